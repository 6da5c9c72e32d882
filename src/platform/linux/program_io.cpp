// POSIX: arguments are bytes already, and the streams need no set-up.
#include "platform/program_io.h"

namespace platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv + (argc > 0), argv + argc); }

void PrepareStandardStreams() {}

}  // namespace platform
