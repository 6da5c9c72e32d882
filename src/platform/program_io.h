// The program's arguments and its standard streams, in the form the rest of the service expects.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments after the program name, as UTF-8. On Windows they are read from the wide command
// line, so that paths outside the ANSI code page survive.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Makes standard output and error carry the service's UTF-8 bytes as they are: on Windows the
// console shows UTF-8 and "\n" is not turned into "\r\n".
void PrepareStandardStreams();

}  // namespace platform
