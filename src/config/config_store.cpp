// Loading, creating and saving the configuration file.
#include "config/config_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "utils/output.h"

namespace config {

std::optional<ServiceConfig> LoadOrCreateConfig(const std::string& path, std::string& error) {
  const auto file = std::filesystem::u8path(path);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) {
    error = platform::ReplaceFileContents(path, EncodeConfig(DefaultConfig()));
    if (!error.empty()) return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "read config " + path + ": cannot open the file";
    return std::nullopt;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read config " + path + ": cannot read the file";
    return std::nullopt;
  }
  ServiceConfig record;
  const std::string decodeError = DecodeConfigInto(bytes, record);
  if (!decodeError.empty()) {
    error = "decode config " + path + ": " + decodeError;
    return std::nullopt;
  }
  if (record.connectTimeout == 0) record.connectTimeout = kDefaultConnectTimeout;
  return record;
}

bool SaveConfig(const std::string& path, const ServiceConfig& record) {
  std::string bytes;
  try {
    bytes = EncodeConfig(record);
  } catch (const std::exception& e) {
    // Byte for byte as earlier versions wrote it, stray space included: console logs are searched for it.
    utils::PrintStdout(std::string("save config ,marshal fail ") + e.what() + "\n");
    return false;
  }
  const std::string error = platform::ReplaceFileContents(path, bytes);
  if (!error.empty()) {
    utils::PrintStdout("save config fail " + error + "\n");
    return false;
  }
  return true;
}

}  // namespace config
