// File replacement that never leaves a partly written file behind.
#pragma once

#include <string>

namespace platform {

// Paths are UTF-8.

// Writes bytes to a temporary file beside path, flushes it to disk and renames it over path.
// Returns an error text naming the failed call, empty on success. The temporary file is removed
// on failure.
std::string ReplaceFileContents(const std::string& path, const std::string& bytes);

}  // namespace platform
