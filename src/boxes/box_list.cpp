// The box list: one entry per usable box, built anew on every request.
#include "boxes/box_list.h"

#include <map>
#include <optional>
#include <set>

#include "logging/logger.h"
#include "platform/http_client.h"
#include "runtime/parallel.h"
#include "json/values.h"

namespace boxes {
namespace {

using Entry = std::optional<nlohmann::ordered_json>;

// A source that holds nothing is looked up as JSON null, with the empty text as the fallback, so
// callers need not test the optional first.
std::string TextAt(const std::optional<nlohmann::json>& source, const char* key) {
  return json_codec::GetStringOrElse(source.value_or(nullptr), "", {std::string(key)});
}

// The prefix has exactly 8 letters, so longer model names that begin with it match too. An empty
// hardware text does not match, which keeps a box of unknown hardware in the list.
bool IsUnsupportedHardware(const std::string& hardware) { return hardware.compare(0, 8, "Vantorix") == 0; }

nlohmann::ordered_json DeviceArray(const std::vector<RemoteDevice>& devices) {
  // Starting from an explicit array makes a box without devices show [] instead of null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& device : devices) list.push_back(ToJson(device));
  return list;
}

// Members in alphabetical order, as every answer object is written.
// Where an entry's box came from: the manualBox setting or discovery.
enum class Origin { kManual, kDiscovered };

// Builds the entry for both kinds of box. The devices are expected to be complete already, since
// they are only converted here.
nlohmann::ordered_json MakeEntry(const std::string& hardware, const std::string& hostname, Origin origin, bool online,
                                 const std::string& sn, const nlohmann::json& software,
                                 const std::vector<RemoteDevice>& devices) {
  nlohmann::ordered_json entry;
  entry["hardware"] = hardware;
  entry["hostname"] = hostname;
  entry["manual"] = origin == Origin::kManual;
  entry["online"] = online;
  entry["sn"] = sn;
  // The value moves from the sorted JSON type to the ordered one through its text. It may be of
  // any JSON type: manual boxes pass a string, discovered ones whatever the Ping answer held.
  entry["software"] = nlohmann::ordered_json::parse(software.dump());
  entry["usbList"] = DeviceArray(devices);
  return entry;
}

// The host name a box gave in its discovery answer, or the empty text.
std::string HostnameOf(const std::string& address, const BoxRecordMap& discovered) {
  const auto found = discovered.find(address);
  return found == discovered.end() ? "" : TextAt(found->second.pingAnswer, "hostname");
}

// Asks for the overview, then the cloud settings, then port 80, then the device list. Failed web
// calls or a closed port only leave the box offline in the list. A failed device list or
// unsupported hardware returns nothing, which lets BuildBoxList fall back to a discovered record
// with the same address.
Entry HandleManualBox(const std::string& address, const BoxRecordMap& discovered, const BoxListSources& sources) {
  bool online = false;
  std::optional<nlohmann::json> baseinfo;
  std::optional<nlohmann::json> cloud;
  const platform::Result<Overview> overview = sources.overview(address);
  if (!overview) {
    logging::Infof("remoteIp: %s get overview: %s", address, overview.Failure().Text());
  } else {
    baseinfo = overview->baseInfo;
    const platform::Result<nlohmann::json> settings = sources.cloud(address);
    if (!settings) {
      logging::Infof("remoteIp: %s get cloud: %s", address, settings.Failure().Text());
    } else {
      // Reached only when both the overview and the cloud settings were read, so a box that
      // refuses the cloud request is listed as offline even though its overview arrived.
      online = true;
      cloud = *settings;
    }
  }
  const std::string sn = TextAt(cloud, "username");
  std::string hostname;
  std::vector<RemoteDevice> devices;
  // This test can still take back the online state set above. An unreachable box keeps its entry,
  // with an empty host name and no devices, so that an address added by hand stays visible.
  if (!sources.canConnect(address + ":80")) {
    logging::Infof("连接失败，设备网络异常");
    online = false;
  } else {
    hostname = HostnameOf(address, discovered);
    auto listed = sources.deviceList(address);
    if (!listed) {
      logging::Infof("remoteIp: %s box_list: %s", address, listed.Failure().Text());
      return std::nullopt;
    }
    devices = std::move(*listed);
  }
  // Without an overview this is the empty text, so the hardware test below cannot drop a box whose
  // overview failed.
  const std::string hardware = TextAt(baseinfo, "hardware");
  if (IsUnsupportedHardware(hardware)) {
    logging::Infof("Vantorix not support, ip: %s", address);
    return std::nullopt;
  }
  return MakeEntry(hardware, hostname, Origin::kManual, online, sn, TextAt(baseinfo, "software"), devices);
}

// Stricter than HandleManualBox: a discovered box that does not accept a connection gets no entry
// at all. Serial number, host name and hardware come from the stored record, so only the port test
// and the device list go to the network.
Entry HandleDiscoveredBox(const std::string& address, const BoxRecord& record, const BoxListSources& sources) {
  const std::string sn = TextAt(record.cloudData, "username");
  if (!sources.canConnect(address + ":80")) {
    logging::Infof("连接失败，设备网络异常");
    return std::nullopt;
  }
  const std::string hostname = TextAt(record.pingAnswer, "hostname");
  const auto listed = sources.deviceList(address);
  if (!listed) {
    logging::Infof("[getRemoteDeviceList] connect fail, remoteIp: %s box_list: %s", address, listed.Failure().Text());
    return std::nullopt;
  }
  const std::string hardware = TextAt(record.pingAnswer, "hardware");
  if (IsUnsupportedHardware(hardware)) {
    logging::Infof("Vantorix not support, ip: %s", address);
    return std::nullopt;
  }
  // value() throws on anything but an object, so a record without a Ping answer is read as an
  // empty object and its software becomes null.
  const nlohmann::json data = record.pingAnswer.value_or(nlohmann::json::object());
  const nlohmann::json software = data.value("software", nlohmann::json(nullptr));  // as received
  const bool online = true;                                                         // it answered the device list just now
  return MakeEntry(hardware, hostname, Origin::kDiscovered, online, sn, software, *listed);
}

// Handles the discovered boxes at the given addresses side by side.
std::vector<Entry> HandleDiscoveredBoxes(const std::vector<std::string>& addresses, const BoxRecordMap& discovered,
                                         const BoxListSources& sources) {
  // The slots exist before the tasks start and each task writes only its own index, so the vector
  // needs no lock and must not be resized meanwhile. An entry left empty marks a box that was
  // dropped.
  std::vector<Entry> entries(addresses.size());
  runtime::ForEachConcurrently(
      addresses.size(), [&](size_t i) { entries[i] = HandleDiscoveredBox(addresses[i], discovered.at(addresses[i]), sources); });
  return entries;
}

}  // namespace

bool CanConnect(const std::string& hostPort) { return platform::CanConnect(hostPort, std::chrono::seconds(1)); }

nlohmann::ordered_json BuildBoxList(const std::vector<std::string>& manualBox, const BoxRecordMap& discovered,
                                    const BoxListSources& sources) {
  // A discovered box whose address no manual entry has can never be skipped, so it is handled
  // together with the manual boxes. One that shares an address with a manual entry waits, since
  // it is handled only when that manual box was left out.
  const std::set<std::string> manualAddresses(manualBox.begin(), manualBox.end());
  // These two lists split the discovered addresses by whether the manual setting names them too.
  // The split decides which boxes can be asked in the first round.
  std::vector<std::string> independent, shared;
  for (const auto& [address, record] : discovered) {
    (manualAddresses.count(address) ? shared : independent).push_back(address);
  }

  std::vector<Entry> manualEntries(manualBox.size());
  std::vector<Entry> independentEntries(independent.size());
  // One index range covers both groups, manual boxes first. With 2 manual and 3 independent boxes,
  // i = 1 is the second manual box and i = 3 is independent[1]. Each task fills a slot of its own.
  runtime::ForEachConcurrently(manualBox.size() + independent.size(), [&](size_t i) {
    if (i < manualBox.size()) {
      manualEntries[i] = HandleManualBox(manualBox[i], discovered, sources);
    } else {
      const std::string& address = independent[i - manualBox.size()];
      independentEntries[i - manualBox.size()] = HandleDiscoveredBox(address, discovered.at(address), sources);
    }
  });

  // The map sorts by address text, and the answer is filled from it, so the members come out in
  // that order whichever box replied first. As text, an address ending in ".10" comes before one
  // ending in ".2".
  std::map<std::string, nlohmann::ordered_json> result;
  for (size_t i = 0; i < manualBox.size(); ++i) {
    // Only a successful entry is stored, so when an address is listed twice, a later failure does
    // not erase the earlier success.
    if (manualEntries[i]) result[manualBox[i]] = std::move(*manualEntries[i]);
  }
  std::vector<std::string> leftOut;
  for (const auto& address : shared) {
    if (!result.count(address)) leftOut.push_back(address);
  }
  // This second round has to wait for the manual results, because only they show which shared
  // addresses still lack an entry.
  std::vector<Entry> leftOutEntries = HandleDiscoveredBoxes(leftOut, discovered, sources);
  for (size_t i = 0; i < leftOut.size(); ++i) {
    if (leftOutEntries[i]) result[leftOut[i]] = std::move(*leftOutEntries[i]);
  }
  // These addresses were chosen for not being in the manual setting, so no assignment here can
  // overwrite a manual entry.
  for (size_t i = 0; i < independent.size(); ++i) {
    if (independentEntries[i]) result[independent[i]] = std::move(*independentEntries[i]);
  }

  // An explicit object makes an empty list answer {} instead of null.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (auto& [address, entry] : result) data[address] = std::move(entry);
  return data;
}

}  // namespace boxes
