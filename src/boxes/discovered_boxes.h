// The table of boxes found by discovery, keyed by the address their answers came from.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace boxes {

// One discovered box.
struct BoxRecord {
  std::string localIp;                                  // the local address the answer arrived on
  std::string remoteIp;                                 // the box's address; the table key
  nlohmann::json cloudData = nlohmann::json::object();  // the "GetCloud" answer, or an empty object
  std::optional<nlohmann::json> pingAnswer;             // the Ping answer, when it was a JSON object
  std::string password;                                 // the administrator password presented to the box
  std::string token;                                    // the Ping answer's "token" member as text
};

using BoxRecordMap = std::map<std::string, BoxRecord>;

// The lowest box software that the service works with.
constexpr const char* kMinimumBoxVersion = "2.1.105";

// Written by the discovery task, read by API requests and the command encoder; every access holds
// the lock. Entries are only added or replaced while the process runs.
class DiscoveredBoxes {
 public:
  void Store(const BoxRecord& device);
  std::optional<BoxRecord> Find(const std::string& remoteIp) const;
  bool Contains(const std::string& remoteIp) const { return Find(remoteIp).has_value(); }
  BoxRecordMap Copy() const;

 private:
  mutable std::mutex mutex_;
  BoxRecordMap table_;
};

// A copy of the table without the boxes whose "software" is below kMinimumBoxVersion; each box left
// out logs "box version error", after the lock is released.
BoxRecordMap SupportedBoxes(const DiscoveredBoxes& boxes);

}  // namespace boxes
