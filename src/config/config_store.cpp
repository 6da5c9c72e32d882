// Loading, creating and saving the configuration file.
#include "config/config_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "utils/output.h"

namespace config {

platform::Result<ServiceConfig> LoadOrCreateConfig(const std::string& path) {
  using platform::Error;
  const auto file = std::filesystem::u8path(path);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) {
    if (Error created = platform::ReplaceFileContents(path, EncodeConfig(DefaultConfig()))) return created;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::Reason("read config", path, "cannot open the file");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::Reason("read config", path, "cannot read the file");
  ServiceConfig record;
  if (const Error decoded = DecodeConfigInto(bytes, record)) return decoded.Within("decode config", path);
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
  if (const platform::Error error = platform::ReplaceFileContents(path, bytes)) {
    utils::PrintStdout("save config fail " + error.Text() + "\n");
    return false;
  }
  return true;
}

}  // namespace config
