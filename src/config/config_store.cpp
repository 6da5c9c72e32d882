// Loading, creating and saving the configuration file.
#include "config/config_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging/logger.h"
#include "platform/files.h"
#include "runtime/output.h"

namespace config {

// Loads the configuration at start, then keeps the record in memory and its file in step. Update
// swaps in a changed copy under recordMutex_, and SaveThrough then writes the newest record under
// saveMutex_, so Snapshot does not wait for the disk. Generation numbers tell a waiting writer
// whether a later write has already carried its change.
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
  // A stored 0 counts as not set; the default goes into the returned record only, and the file
  // keeps its 0 until a later save.
  if (record.connectTimeout == 0) record.connectTimeout = kDefaultConnectTimeout;
  return record;
}

platform::Error SaveConfig(const std::string& path, const ServiceConfig& record) {
  std::string bytes;
  try {
    bytes = EncodeConfig(record);
  } catch (const std::exception& e) {
    return platform::Error::Bare(platform::ErrorKind::kMalformed, e.what());
  }
  return platform::ReplaceFileContents(path, bytes);
}

namespace {

// The standard-output line of a failed save, byte for byte as earlier versions printed it, stray
// space included: console logs are searched for it.
std::string SaveFailureLine(const platform::Error& failure) {
  if (failure.Is(platform::ErrorKind::kMalformed)) return "save config ,marshal fail " + failure.Message() + "\n";
  return "save config fail " + failure.Text() + "\n";
}

void ReportSaveFailure(const platform::Error& failure) {
  runtime::PrintStdout(SaveFailureLine(failure));
  // Error level also reaches error reporting: a file that stops taking changes needs someone.
  logging::Logger()->Error("[config] save config fail", {logging::Field::Error("err", failure.Text())});
}

}  // namespace

ConfigStore::ConfigStore(std::string path, ServiceConfig record, Saver saver)
    : path_(std::move(path)), saver_(std::move(saver)), record_(std::make_shared<const ServiceConfig>(std::move(record))) {}

ServiceConfig ConfigStore::Snapshot() const {
  std::shared_ptr<const ServiceConfig> current;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Only the pointer is copied under the lock. The record behind it is const, so it can be
    // copied after release even if Update installs another meanwhile.
    current = record_;
  }
  return *current;
}

ChangeResult ConfigStore::Update(const std::function<bool(ServiceConfig&)>& change) {
  std::shared_ptr<const ServiceConfig> mine;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    ServiceConfig next = *record_;
    if (!change(next)) return {ChangeOutcome::kUnchanged, *record_, {}};
    // mine keeps this change's record for the result, as another thread may replace record_ during
    // the write.
    record_ = mine = std::make_shared<const ServiceConfig>(std::move(next));
    generation = ++generation_;
  }
  const platform::Error failure = SaveThrough(generation);
  if (!failure) return {ChangeOutcome::kSaved, *mine, {}};
  ReportSaveFailure(failure);
  return {ChangeOutcome::kNotSaved, *mine, failure};
}

platform::Error ConfigStore::SaveThrough(uint64_t generation) {
  std::lock_guard<std::mutex> saving(saveMutex_);
  // If changes 5 and 6 are both in memory and the thread of 6 writes first, savedGeneration_
  // becomes 6 and the thread of 5 returns here without writing.
  if (savedGeneration_ >= generation) return {};  // a later change's write carried this one
  std::shared_ptr<const ServiceConfig> newest;
  uint64_t newestGeneration = 0;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    newest = record_;
    newestGeneration = generation_;
  }
  platform::Error failure = saver_(path_, *newest);
  // Takes the number read together with the record written, which may be above generation. After a
  // failure it stays behind, so the next Update writes again.
  if (!failure) savedGeneration_ = newestGeneration;
  return failure;
}

}  // namespace config
