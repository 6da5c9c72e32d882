// libFuzzer target: the configuration file's JSON decoded into the configuration record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/service_config.h"
#include "fuzz_check.h"

namespace {

using config::ServiceConfig;

// A record with every member set, unlike the default one.
ServiceConfig FullRecord() {
  ServiceConfig record;
  record.autoStart = true;
  record.manualBox = std::vector<std::string>{"10.0.0.1"};
  record.autoConnectList = std::vector<std::string>{};
  record.autoDisconnectList = std::vector<std::string>{"10.0.0.2:1-1"};
  record.connectTimeout = -1;
  return record;
}

// The file written from a record names every member, so it reads back as that record whatever
// record it is read into.
void CheckWrittenFile(const ServiceConfig& record) {
  const std::string file = config::EncodeConfig(record);
  (void)nlohmann::json::parse(file);  // throws, and so stops the run, on text that is not strict JSON
  for (ServiceConfig start : {config::DefaultConfig(), FullRecord()}) {
    FUZZ_REQUIRE(!config::DecodeConfigInto(file, start));
    FUZZ_REQUIRE(start == record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (ServiceConfig record : {config::DefaultConfig(), FullRecord()}) {
    const std::string error = config::DecodeConfigInto(text, record).Text();
    // Members are applied in turn, so applying the same text again changes nothing more.
    ServiceConfig twice = record;
    FUZZ_REQUIRE(config::DecodeConfigInto(text, twice).Text() == error);
    FUZZ_REQUIRE(twice == record);
    // Even a record left partly changed by an error is a record that can be written and read.
    CheckWrittenFile(record);
  }
  return 0;
}
