// The process's arguments and standard streams, the same on both systems.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The arguments, program name included, as UTF-8 (on Windows from the wide command line).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Makes a Windows console show the UTF-8 the client writes; nothing to do elsewhere.
void PrepareStandardStreams();

// Whether standard output is a terminal, where a spinner may be drawn.
bool StandardOutputIsTerminal();

}  // namespace cli
