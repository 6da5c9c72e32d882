// File replacement that never leaves a partly written file behind.
#pragma once

#include <cstdio>
#include <string>

#include "platform/error.h"

namespace platform {

// Paths are UTF-8.

// Writes bytes to a temporary file beside path, flushes it to disk and renames it over path.
// Returns the failure, naming the failed call and the temporary file. The temporary file is removed
// on failure.
Error ReplaceFileContents(const std::string& path, const std::string& bytes);

enum class OpenMode { kAppend, kTruncate };

// Opens a file for writing whose handle no child process inherits, so that a child never keeps
// it open (on Windows an open copy stops the file from being renamed). nullptr on failure.
std::FILE* OpenPrivateFile(const std::string& path, OpenMode mode);

}  // namespace platform
