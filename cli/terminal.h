// The process's arguments and standard streams, and the words that differ between the systems.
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

// How the system's own service manager starts the service, as a line ending in a newline; empty
// where the service is started by hand (Windows).
std::string ServiceStartAdvice();

}  // namespace cli
