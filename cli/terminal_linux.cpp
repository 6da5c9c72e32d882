// Arguments and standard streams on Linux (already UTF-8 bytes), and how the service is started here.
#include <unistd.h>

#include "terminal.h"

namespace cli {

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void PrepareStandardStreams() {}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// The Debian package runs the service as the system unit bramble.service.
std::string ServiceStartAdvice() { return "Where it is installed as a system service: systemctl start bramble\n"; }

}  // namespace cli
