// The listing commands: boxes, devices and attached ports.
#include <ostream>
#include <vector>

#include "command_support.h"
#include "table.h"

namespace cli {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// "High Speed(480Mbps)" → "480M": the rate is what tells speeds apart in a narrow column.
std::string ShortSpeed(const std::string& speed) {
  const size_t open = speed.find('(');
  const size_t close = speed.rfind("bps)");
  // Guards the subtraction below: a "bps)" found before the bracket would make the unsigned length
  // wrap. In "High Speed(480Mbps)" the two are at 10 and 15, so the 4 characters from 11 on
  // remain.
  if (open == std::string::npos || close == std::string::npos || close < open) return speed;
  return speed.substr(open + 1, close - open - 1);
}

// Vendor and product from usb.ids, the product text the device itself reports where usb.ids
// has no name for it.
std::string DeviceTitle(const Json& device) {
  // A name counts as missing when it is empty or "Unknown". Vendor "V", product "Unknown" and
  // IProduct "Stick" give "V Stick"; with nothing usable the title is "-".
  const auto known = [](const std::string& name) { return !name.empty() && name != "Unknown"; };
  const std::string vendor = TextOf(device, "vendor");
  std::string product = TextOf(device, "product");
  if (!known(product)) product = TextOf(device, "IProduct");
  std::string title = known(vendor) ? vendor : "";
  if (!product.empty()) title += (title.empty() ? "" : " ") + product;
  return title.empty() ? "-" : title;
}

// Attached here (GET /api/port), or in use by the client the box names; a box marks a device
// that is taken with status 2.
std::string DeviceState(const Json& device, const Json& ports) {
  // The order matters: an attachment here wins over clientHost, which wins over status 2. The
  // match uses the device's own "host" member, not the address it is listed under.
  const Json* port = FindPort(ports, {TextOf(device, "host"), TextOf(device, "busid")});
  if (port) return "attached here, port " + PortNumber(TextOf(*port, "port"));
  const std::string client = TextOf(device, "clientHost");
  if (!client.empty()) return "in use by " + client;
  if (NumberOf(device, "status") == 2) return "in use by another computer";
  return "free";
}

std::string AutoMarks(const Json& device) {
  const bool connect = FlagOf(device, "autoConnect");
  const bool disconnect = FlagOf(device, "autoDisconnect");
  if (connect && disconnect) return "conn,disc";
  return connect ? "conn" : disconnect ? "disc" : "";
}

// The box list's data, an object keyed by address; refused when it is anything else.
Reply BoxList(Session& session) {
  Reply reply = Request(session, "GET", "/api/box_list", std::nullopt, {});
  // Missing or null data is refused too, so after kDone the callers can iterate the members and
  // look boxes up by address.
  if (reply.status == kDone && !DataOf(reply.envelope).is_object()) {
    session.err << "bramble: the service's box list is not an object\n";
    reply.status = kRefused;
  }
  return reply;
}

std::string SoftwareText(const Json& entry) {
  const auto software = entry.find("software");
  if (software == entry.end() || software->is_null()) return "";
  // A string is taken without its JSON quotes; another value, such as an object, is shown as
  // compact JSON on one line.
  return software->is_string() ? software->get<std::string>() : software->dump();
}

}  // namespace

int ListBoxes(Session& session) {
  const Reply reply = BoxList(session);
  if (reply.status != kDone) return reply.status;
  // Kept in a named variable because items() only refers to its object: before C++23, looping over
  // DataOf(...).items() directly would read a destroyed temporary.
  const Json data = DataOf(reply.envelope);
  if (session.json) return Print(session, JsonText(data) + "\n");
  Rows rows;
  for (const auto& [address, entry] : data.items()) {
    const auto devices = entry.is_object() ? entry.find("usbList") : entry.end();
    // end() stands for a missing list and must not be dereferenced, hence the checks before
    // is_array(). A malformed entry still gets a row, with 0 devices.
    const size_t count = entry.is_object() && devices != entry.end() && devices->is_array() ? devices->size() : 0;
    rows.push_back({address, TextOf(entry, "hostname"), TextOf(entry, "sn"), SoftwareText(entry),
                    FlagOf(entry, "online") ? "yes" : "no", std::to_string(count)});
  }
  if (rows.empty()) return Print(session, "no boxes: none found on the network, none added (bramble add-box ADDRESS)\n");
  session.out << RenderTable({{"ADDRESS", 7}, {"NAME", 6, true}, {"SERIAL", 6}, {"SOFTWARE"}, {"ONLINE"}, {"DEVICES"}}, rows);
  return kDone;
}

int ListDevices(Session& session, const std::optional<std::string>& box) {
  const Reply reply = BoxList(session);
  if (reply.status != kDone) return reply.status;
  const Json data = DataOf(reply.envelope);
  // Tells an unknown box apart from a known one without devices, which ends in "no devices" and
  // kDone. The name must equal a key exactly.
  if (box && !data.contains(*box)) {
    session.err << "bramble: " << *box << " is not in the box list (bramble boxes shows the boxes)\n";
    return kRefused;
  }
  // Without the ports every device reads free or in use; better a note than a failure.
  const ApiAnswer ports = CallApi(session.target, "GET", "/api/port", std::nullopt);
  const Json portData = ports.outcome == ApiAnswer::Outcome::kEnvelope ? DataOf(ports.envelope) : Json();
  // One test covers both failures: without an envelope NumberOf() gives 0, and a refusal has
  // another code. The note goes to standard error, which keeps JSON on standard output intact.
  if (NumberOf(ports.envelope, "code") != 200) session.err << "bramble: note: the attached ports could not be read\n";
  Json devices = Json::array();
  Rows rows;
  for (const auto& [address, entry] : data.items()) {
    if (box && address != *box) continue;
    const auto list = entry.is_object() ? entry.find("usbList") : entry.end();
    if (!entry.is_object() || list == entry.end() || !list->is_array()) continue;
    for (const auto& device : *list) {
      // Two results are gathered in step: the device object unchanged for --json, and a table row
      // with the derived title, speed and state.
      devices.push_back(device);
      rows.push_back({address, TextOf(device, "busid"), TextOf(device, "vid") + ":" + TextOf(device, "pid"), DeviceTitle(device),
                      ShortSpeed(TextOf(device, "speed")), DeviceState(device, portData), AutoMarks(device)});
    }
  }
  // Comes before the empty check so that --json prints [] rather than a sentence.
  if (session.json) return Print(session, JsonText(devices) + "\n");
  if (rows.empty()) return Print(session, "no devices\n");
  session.out << RenderTable({{"BOX", 7}, {"BUSID", 5}, {"ID"}, {"NAME", 10, true}, {"SPEED", 5}, {"STATE", 10}, {"AUTO"}}, rows);
  return kDone;
}

int ListPorts(Session& session) {
  const Reply reply = Request(session, "GET", "/api/port", std::nullopt, {});
  if (reply.status != kDone) return reply.status;
  const Json data = DataOf(reply.envelope);
  // Data of another type is treated like null, so --json prints [] and the loop below has nothing
  // to do.
  const Json ports = data.is_array() ? data : Json::array();  // null: no port attached
  if (session.json) return Print(session, JsonText(ports) + "\n");
  Rows rows;
  for (const auto& port : ports) {
    rows.push_back({PortNumber(TextOf(port, "port")), TextOf(port, "host"), TextOf(port, "busid"),
                    TextOf(port, "vid") + ":" + TextOf(port, "pid"), ShortSpeed(TextOf(port, "speed")), TextOf(port, "product")});
  }
  if (rows.empty()) return Print(session, "no device is attached here\n");
  session.out << RenderTable({{"PORT"}, {"BOX", 7}, {"BUSID", 5}, {"ID"}, {"SPEED", 5}, {"PRODUCT", 10, true}}, rows);
  return kDone;
}

}  // namespace cli
