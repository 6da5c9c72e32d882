// Attaching, detaching and releasing one device of a box.
#include <ostream>

#include "command_support.h"
#include "display_width.h"

namespace cli {
namespace {

// For messages only: requests are built from the raw names, since a replaced character would name
// another device.
std::string Named(const DeviceName& device) { return Printable(device.busid + " of " + device.box); }

// GET /api/port's data; kDone only when the service answered it.
Reply AttachedPorts(Session& session, const DeviceName& device) {
  Reply reply = Request(session, "GET", "/api/port", std::nullopt, {device.box, device.busid});
  // Only a success is unwrapped; a refused reply still carries the whole envelope, so callers
  // check status before using it as a port list.
  if (reply.status == kDone) reply.envelope = DataOf(reply.envelope);
  return reply;
}

}  // namespace

int Attach(Session& session, const DeviceName& device) {
  const Subject subject{device.box, device.busid};
  Spinner spinner(session, "attaching " + Named(device));
  const Reply attached = Request(session, "GET", DevicePath("attach", device), std::nullopt, subject, &spinner);
  if (attached.status != kDone) return attached.status;
  // The port is not taken from the attach answer: a second request looks the device up in the port
  // list, and if that fails its status becomes the command's.
  const Reply ports = AttachedPorts(session, device);
  if (ports.status != kDone) return ports.status;
  const Json* port = FindPort(ports.envelope, device);
  if (session.json) return Print(session, JsonText(port ? *port : Json()) + "\n");
  // A device missing from the list still counts as attached: the exit status is kDone, and with
  // --json the line above has printed null.
  if (!port) return Print(session, "attached " + Named(device) + " (its port is not listed yet: bramble ports)\n");
  return Print(session, "attached " + Named(device) + " on port " + Printable(PortNumber(TextOf(*port, "port"))) + "\n");
}

int Detach(Session& session, const DeviceName& device, const std::optional<std::string>& portNumber) {
  std::string port;
  if (portNumber) {
    // A port given by the caller skips the lookup and goes to the service as typed.
    port = *portNumber;
  } else {
    const Reply ports = AttachedPorts(session, device);
    if (ports.status != kDone) return ports.status;
    const Json* found = FindPort(ports.envelope, device);
    if (!found) {
      session.err << "bramble: " << Named(device) << " is not attached here (bramble ports lists what is)\n";
      return kRefused;
    }
    // Kept as the service wrote it for the request; only the final message shortens it, so "01" is
    // sent and "1" is shown.
    port = TextOf(*found, "port");
  }
  const Reply detached = Request(session, "GET", DevicePath("detach", device) + "&port=" + QueryEscape(port), std::nullopt,
                                 {device.box, device.busid});
  if (detached.status != kDone) return detached.status;
  if (session.json) return Print(session, JsonText(detached.envelope) + "\n");
  return Print(session, "detached " + Named(device) + " from port " + Printable(PortNumber(port)) + "\n");
}

// Needs no port and does not consult the attached ones. The message claims only the request,
// because nothing is read back to confirm the release.
int Release(Session& session, const DeviceName& device) {
  const Reply released = Request(session, "GET", DevicePath("force_detach", device), std::nullopt, {device.box, device.busid});
  if (released.status != kDone) return released.status;
  if (session.json) return Print(session, JsonText(released.envelope) + "\n");
  return Print(session, "asked " + Printable(device.box) + " to release " + Printable(device.busid) + "\n");
}

}  // namespace cli
