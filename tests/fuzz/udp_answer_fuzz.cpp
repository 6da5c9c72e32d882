// libFuzzer target: a box's answer to the discovery Ping (base64 of a JSON object) read into the
// record of a discovered box. Each input is read as a datagram and, base64-encoded, as the JSON
// inside one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "boxes/udp_discover.h"
#include "fuzz_check.h"
#include "utils/base64.h"

namespace {

boxes::BoxRecord Read(const std::string& datagram) {
  boxes::BoxRecord record = boxes::RecordFromAnswer(datagram, "10.0.0.1", "10.0.0.2", "secret");
  // The addresses and password are the caller's, and cloud settings come only from a later command.
  FUZZ_REQUIRE(record.localIp == "10.0.0.1" && record.remoteIp == "10.0.0.2" && record.password == "secret");
  FUZZ_REQUIRE(record.cloudData == nlohmann::json::object());
  if (!record.pingAnswer) {
    FUZZ_REQUIRE(record.token.empty());
    return record;
  }
  FUZZ_REQUIRE(record.pingAnswer->is_object());
  const auto token = record.pingAnswer->find("token");
  if (token == record.pingAnswer->end()) {
    FUZZ_REQUIRE(record.token.empty());
  } else {
    FUZZ_REQUIRE(record.token == (token->is_string() ? token->get<std::string>() : token->dump()));
  }
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  FUZZ_REQUIRE(utils::Base64Decode(utils::Base64Encode(bytes), decoded) && decoded == bytes);

  for (const std::string& datagram : {bytes, utils::Base64Encode(bytes)}) {
    const boxes::BoxRecord record = Read(datagram);
    if (!record.pingAnswer) continue;
    // The answer, written again as a box sends it (dump throws on text that is not UTF-8), gives
    // the same record.
    const boxes::BoxRecord again = Read(utils::Base64Encode(record.pingAnswer->dump()));
    FUZZ_REQUIRE(again.pingAnswer == record.pingAnswer && again.token == record.token);
  }
  return 0;
}
