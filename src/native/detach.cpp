// detach_port, send_detach and list_imported_devices.
#include <cstdlib>
#include <cstring>
#include <string>

#include "native/codes.h"
#include "native/diagnostics.h"
#include "native/kernel_driver.h"
#include "native/native.h"
#include "native/net.h"
#include "native/port_lines.h"
#include "native/vhci.h"
#include "platform/vhci_kernel.h"
#include "usbip/proto.h"

namespace native {
namespace {

// The port number at the start of text (blanks and a sign allowed); false when there is none.
bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // strtol leaves end at text when it converts nothing, so "abc" and "" fail here, while "3x"
  // passes as port 3.
  if (end == text) return false;
  port = static_cast<int>(value);
  return true;
}

// The release exchange after connecting; false when any step failed (each is logged).
bool ReleaseExchange(SocketHandle socket, const char* busid) {
  // The header and the bus id go out as two sends, each with its own failure line.
  const usbip::USBIPOpReqRelease request = usbip::MakeReleaseRequest(busid);
  if (usbip_net_send_op_common(socket, request.Header.CommandCode, request.Header.Status) < 0) {
    LogInfo(Format("usbip_net_send_op_common failed: %#0x\n", request.Header.CommandCode));
    return false;
  }
  const long sent = usbip_net_send(socket, request.BusId.data(), request.BusId.size());
  if (sent < 0) {
    LogInfo(Format("failed to send detach request: %s\n", err_code_text(static_cast<int>(sent)).c_str()));
    return false;
  }
  // A nonzero code going in makes usbip_net_expect_op_common refuse a reply to any other command.
  uint16_t code = usbip::USBIP_COMMAND_OP_REP_RELEASE;
  int status = 0;
  const int expected = usbip_net_expect_op_common(socket, &code, &status);
  if (expected < 0) {
    LogInfo(Format("failed to recv common header: %s\n", err_code_text(expected).c_str()));
    return false;
  }
  uint8_t detach[usbip::kDetachCodeSize];
  // The receive either fills all of detach or fails, so the unpacking below never reads unset
  // bytes.
  const long received = usbip_net_recv(socket, detach, sizeof detach);
  if (received < 0) {
    LogInfo(Format("failed to recv detach: %s\n", err_code_text(static_cast<int>(received)).c_str()));
    return false;
  }
  // The code is only logged: a completed exchange counts as released whatever number the box sent.
  LogInfo(Format("recv detach code: %d\n", usbip::UnpackDetachCode(detach)));
  return true;
}

// Keeps a box that cannot be reached apart from one that was reached but did not complete the
// exchange, since the two have different results. The 10 is in seconds and bounds the connect as
// well as the later socket waits.
int SendDetach(const char* host, const char* busid) {
  const platform::OwnedSocket socket(usbip_net_connect(host, kControlPort, 10));
  if (!socket.Valid()) {
    LogError(Format("failed to connect a remote host: %s\n", host));
    return RELEASE_BOX_UNREACHABLE;
  }
  LogInfo(Format("connected to %s:%s\n", host, kControlPort));
  const bool released = ReleaseExchange(socket.Get(), busid);
  if (!released) LogError(Format("failed to send_detach from %s\n", host));
  return released ? RELEASE_OK : RELEASE_FAILED;
}

// Unplug and ListImportedDevices both branch on this, so a port is listed and freed through the
// same backend.
bool OnKernelDriver() { return platform::ChosenVhciBackend() == platform::VhciBackend::kKernel; }

// 0, or ERR_DRIVER when there is no driver, ERR_NOTEXIST, ERR_INVARG or ERR_GENERAL.
int Unplug(int port) {
  if (OnKernelDriver()) return UnplugKernelPort(port);
  std::vector<std::string> notes;
  platform::DriverHandle driver = platform::OpenVhciDevice(notes);
  LogInfoLines(notes);
  if (!driver.Valid()) return ERR_DRIVER;
  return vhci_unplug_port(driver, port);
}

// Frees the port locally first and asks the box to release the device only afterwards. "*" skips
// the parsing and leaves port at -1, which UnplugKernelPort takes as every port it has a record
// of.
int DetachPort(const char* port_text, const char* host, const char* busid) {
  int port = -1;
  if (std::strcmp(port_text, "*") != 0 && !ParsePort(port_text, port)) {
    LogError(Format("invalid port: %s\n", port_text));
    return DETACH_BAD_PORT;
  }
  const int unplugged = Unplug(port);
  // ERR_DRIVER is negative too, so it has to be tested before the general check below to keep its
  // own result.
  if (unplugged == ERR_DRIVER) {
    LogError("vhci driver is not loaded\n");
    return DETACH_NO_DRIVER;
  }
  if (unplugged < 0) {
    // These cases differ only in the logged line; the caller gets DETACH_REFUSED for each of them.
    // On the kernel driver, a port number missing from its tables arrives as ERR_INVARG.
    if (unplugged == ERR_NOTEXIST) {
      LogError(Format("non-existent port: %d\n", port));
    } else if (unplugged == ERR_INVARG) {
      LogError(Format("invalid port: %d\n", port));
    } else {
      LogError("failed to detach\n");
    }
    return DETACH_REFUSED;
  }
  // With all ports freed there is no single device to name, so the box is not asked, even when
  // host and busid are given.
  if (port < 0) {
    Note("all ports are detached\n");
    return DETACH_OK;
  }
  Note(Format("port %d is succesfully detached\n", port));
  if (host && busid) SendDetach(host, busid);  // the port is free whatever the box answers
  return DETACH_OK;
}

// On the kernel driver, listing is more than a read: ListKernelPorts also drops records of ports
// that lost their device and tells the attacher-ended handler about them.
int ListImportedDevices(int port, char* buffer, int size) {
  if (OnKernelDriver()) {
    std::vector<ImportedDevice> devices;
    if (ListKernelPorts(devices) < 0) {
      LogError("failed to get attach information\n");
      return LIST_NO_RECORDS;
    }
    return AppendPortLines(devices, port, buffer, size);
  }
  std::vector<std::string> notes;
  platform::DriverHandle driver = platform::OpenVhciDevice(notes);
  LogInfoLines(notes);
  if (!driver.Valid()) {
    LogError("failed to open vhci driver\n");
    return LIST_NO_DRIVER;
  }
  std::vector<ImportedDevice> devices;
  if (vhci_get_imported_devices(driver, devices) < 0) {
    driver.Reset();
    LogError("failed to get attach information\n");
    return LIST_NO_RECORDS;
  }
  // The records are already copied into devices, so the driver is closed before the text is built.
  driver.Reset();
  return AppendPortLines(devices, port, buffer, size);
}

}  // namespace
}  // namespace native

// An internal failure answers what each entry point answers for an unexpected failure.
extern "C" int send_detach(const char* host, const char* busid) {
  return native::Guarded(RELEASE_FAILED, [&] { return native::SendDetach(host, busid); });
}

extern "C" int detach_port(const char* port_text, const char* host, const char* busid) {
  // An internal failure shares its number, 1, with unreadable port text; callers can tell them
  // apart only by the log.
  return native::Guarded(DETACH_BAD_PORT, [&] { return native::DetachPort(port_text, host, busid); });
}

extern "C" int list_imported_devices(int port, char* buffer, int size) {
  return native::Guarded(LIST_NO_RECORDS, [&] { return native::ListImportedDevices(port, buffer, size); });
}
