// Arguments and standard streams on Linux: already UTF-8 bytes.
#include <unistd.h>

#include "terminal.h"

namespace cli {

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void PrepareStandardStreams() {}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace cli
