// The web console's files, built into the program (generated from web/console by cmake/embed_console.py).
#pragma once

#include <cstddef>
#include <string_view>

namespace api {

struct ConsoleAsset {
  const char* path;         // "/" for the page, "/console/NAME" for the others
  const char* contentType;  // with its charset
  const unsigned char* data;
  size_t size;

  std::string_view Bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

extern const ConsoleAsset kConsoleAssets[];
extern const size_t kConsoleAssetCount;

}  // namespace api
