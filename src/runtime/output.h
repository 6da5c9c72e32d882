// Whole writes to standard output and standard error, one writer at a time.
#pragma once

#include <string>

namespace runtime {

// Writes text to standard output and flushes at once, so that a reader sees each line as it
// happens. The text is written as given; add the newline yourself.
void PrintStdout(const std::string& text);

// The same for standard error.
void PrintStderr(const std::string& text);

}  // namespace runtime
