// Adding and removing boxes, the automatic marks of a device, and the configuration.
#include <ostream>

#include "command_support.h"
#include "display_width.h"

namespace cli {
namespace {

// Request bodies and values on one line; bytes that are not UTF-8 as U+FFFD.
std::string Compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string OnOff(bool value) { return value ? "on" : "off"; }

// The device's current marks from the box list; nullopt (reported) when the service refused or
// the device is not listed.
std::optional<std::pair<bool, bool>> CurrentMarks(Session& session, const DeviceName& device, int& status) {
  // Box and bus id go along as the subject, so that a refusal can name them.
  const Reply reply = Request(session, "GET", "/api/box_list", std::nullopt, {device.box, device.busid});
  status = reply.status;
  if (status != kDone) return std::nullopt;
  const Json data = DataOf(reply.envelope);
  // An answer of another shape is treated like a box that is not listed, and ends in the message
  // below.
  const auto entry = data.is_object() ? data.find(device.box) : data.end();
  if (data.is_object() && entry != data.end() && entry->is_object()) {
    const auto list = entry->find("usbList");
    // A missing or odd usbList is replaced by an empty array, so the loop runs zero times. The
    // loop keeps that temporary alive while it runs.
    for (const auto& listed : list != entry->end() && list->is_array() ? *list : Json::array()) {
      if (TextOf(listed, "busid") == device.busid) {
        return std::make_pair(FlagOf(listed, "autoConnect"), FlagOf(listed, "autoDisconnect"));
      }
    }
  }
  // The advice holds because SetAuto skips this lookup when both marks are given.
  session.err << "bramble: " << Printable(device.box) << " lists no device " << Printable(device.busid)
              << "; give both --connect and --disconnect to set its marks anyway\n";
  status = kRefused;
  return std::nullopt;
}

// The record's own spelling of key: members are matched without regard to ASCII case, as the
// service matches them.
std::optional<std::string> MemberName(const Json& record, const std::string& key) {
  // Only A to Z are changed. Bytes of non-ASCII UTF-8 characters stay as they are and must match
  // exactly.
  const auto lower = [](std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  for (const auto& [name, value] : record.items()) {
    // If two members differ only in case, the first in the record's order wins.
    if (lower(name) == lower(key)) return name;
  }
  return std::nullopt;
}

int PrintConfig(Session& session, const Json& record) {
  if (session.json) return Print(session, JsonText(record) + "\n");
  std::string text;
  for (const auto& [name, value] : record.items()) {
    // Values are shown as JSON, so a text keeps its quotes while true or a number stands bare.
    text += Printable(name) + ": " + Printable(Compact(value)) + "\n";
  }
  return Print(session, text);
}

}  // namespace

// The address is put into the body as a JSON value, so quotes or backslashes in it are escaped.
// The subject has no bus id, as the request concerns a whole box.
int AddBox(Session& session, const std::string& address) {
  const Reply reply = Request(session, "POST", "/api/add_ip", Compact(Json{{"remoteIp", address}}), {address, ""});
  if (reply.status != kDone) return reply.status;
  if (session.json) return Print(session, JsonText(reply.envelope) + "\n");
  return Print(session, "added the box " + Printable(address) + "\n");
}

int RemoveBox(Session& session, const std::string& address) {
  const Reply reply = Request(session, "POST", "/api/del_ip", Compact(Json{{"remoteIp", address}}), {address, ""});
  if (reply.status != kDone) return reply.status;
  if (session.json) return Print(session, JsonText(reply.envelope) + "\n");
  return Print(session, "removed the box " + Printable(address) + "\n");
}

// The request always carries both marks, so one that was not given is first read from the service
// and sent back unchanged. With "--connect on" for a device whose marks are off and on,
// CurrentMarks returns (false, true), and the body says true and true.
int SetAuto(Session& session, const DeviceName& device, const std::optional<std::string>& connect,
            const std::optional<std::string>& disconnect) {
  // An empty optional equals no string, so a mark not given starts as false and is replaced below.
  bool autoConnect = connect == std::string("on");
  bool autoDisconnect = disconnect == std::string("on");
  if (!connect || !disconnect) {
    int status = kDone;
    const auto current = CurrentMarks(session, device, status);
    // CurrentMarks has set status to something other than kDone whenever it returns nothing.
    if (!current) return status;
    if (!connect) autoConnect = current->first;
    if (!disconnect) autoDisconnect = current->second;
  }
  const Json body{
      {"remoteIp", device.box}, {"busid", device.busid}, {"autoConnect", autoConnect}, {"autoDisconnect", autoDisconnect}};
  const Reply reply = Request(session, "POST", "/api/set_device_auto", Compact(body), {device.box, device.busid});
  if (reply.status != kDone) return reply.status;
  if (session.json) return Print(session, JsonText(reply.envelope) + "\n");
  // Shows the marks that were sent, not marks read back from the answer.
  return Print(session, Printable(device.busid + " of " + device.box) + ": auto-connect " + OnOff(autoConnect) +
                            ", auto-disconnect " + OnOff(autoDisconnect) + "\n");
}

int ShowConfig(Session& session) {
  const Reply reply = Request(session, "GET", "/api/config", std::nullopt, {});
  if (reply.status != kDone) return reply.status;
  return PrintConfig(session, DataOf(reply.envelope));
}

// Reads the configuration first, to check the key and to learn its exact spelling. "config set
// autostart true" finds the member autoStart and posts {"autoStart":true}; the result printed is
// the record from the second answer.
int SetConfig(Session& session, const std::string& key, const std::string& value) {
  const Reply current = Request(session, "GET", "/api/config", std::nullopt, {});
  if (current.status != kDone) return current.status;
  const Json data = DataOf(current.envelope);
  // Anything but an object counts as having no settings, so every key is then reported as unknown.
  const Json record = data.is_object() ? data : Json::object();
  const auto name = MemberName(record, key);
  if (!name) {
    std::string names;
    for (const auto& [member, ignored] : record.items()) names += (names.empty() ? "" : ", ") + member;
    session.err << "bramble: there is no setting " << Printable(key) << "; the settings are " << Printable(names) << "\n";
    // A mistyped name is a usage error, and nothing has been posted at this point.
    return kUsage;
  }
  // The value as JSON when it is JSON (true, 3000000000, ["10.0.0.5"]), else as a text.
  std::string ignored;
  const auto parsed = DecodeBoundedJson(value, ignored);
  const Json body{{*name, parsed ? *parsed : Json(value)}};
  const Reply reply = Request(session, "POST", "/api/config", Compact(body), {});
  if (reply.status != kDone) return reply.status;
  return PrintConfig(session, DataOf(reply.envelope));
}

}  // namespace cli
