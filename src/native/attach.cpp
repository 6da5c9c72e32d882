// attach_device: import a box's device, fetch its descriptors, plug it into a free port, and hand
// the connection and the driver handle to the attacher.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "native/attacher_ended.h"
#include "native/codes.h"
#include "native/diagnostics.h"
#include "native/kernel_driver.h"
#include "native/native.h"
#include "native/net.h"
#include "native/vhci.h"
#include "platform/attacher_launch.h"
#include "platform/attacher_status.h"
#include "platform/vhci_kernel.h"
#include "usbip/proto.h"
#include "utils/byte_order.h"

namespace native {
namespace {

// A descriptor is at most 65535 bytes (its lengths are 16 bits); a longer claim is not a reply.
constexpr uint32_t kMaxDescriptorReply = 0xFFFF;
constexpr size_t kSurplusChunk = 4096;

// Process-wide; every submit command of every attach takes the next value.
std::atomic<uint32_t> submit_seqnum{0x07FFFFFF};

// Reads and drops the bytes of a reply past the length asked for, so that the stream stays in step.
int SkipSurplus(SocketHandle socket, size_t left) {
  uint8_t surplus[kSurplusChunk];
  while (left > 0) {
    const size_t chunk = std::min(left, sizeof surplus);
    if (usbip_net_recv(socket, surplus, chunk) < 0) {
      LogError("fetch_descriptor: failed to recv usbip payload\n\n");
      return -1;
    }
    left -= chunk;
  }
  return 0;
}

int fetch_descriptor(SocketHandle socket, uint8_t type, uint32_t devid, uint8_t* buffer, uint16_t length) {
  std::vector<uint8_t> command;
  usbip::Pack(usbip::MakeGetDescriptorSubmit(submit_seqnum.fetch_add(1), devid, type, length), command);
  if (usbip_net_send(socket, command.data(), command.size()) < 0) {
    LogInfo("fetch_descriptor: failed to send usbip header\n\n");
    return -1;
  }
  uint8_t bytes[usbip::USBIPRetSubmit::kSize];
  if (usbip_net_recv(socket, bytes, sizeof bytes) < 0) {
    LogInfo("fetch_descriptor: failed to recv usbip header\n\n");
    return -1;
  }
  const usbip::USBIPRetSubmit reply = usbip::UnpackRetSubmit(bytes);
  if (reply.Status != 0) {
    LogInfo(Format("fetch_descriptor: command submit error: %d\n\n", reply.Status));
    return -1;
  }
  if (reply.ActualLength < length) {
    const int actual = static_cast<int>(reply.ActualLength);
    LogError(Format("fetch_descriptor: too short response: actual length: %d\n\n", actual));
    return -1;
  }
  if (reply.ActualLength > kMaxDescriptorReply) {
    LogError(Format("fetch_descriptor: too long response: actual length: %u\n\n", reply.ActualLength));
    return -1;
  }
  if (usbip_net_recv(socket, buffer, length) < 0) {
    LogError("fetch_descriptor: failed to recv usbip payload\n\n");
    return -1;
  }
  return SkipSurplus(socket, reply.ActualLength - length);
}

int fetch_conf_descriptor(SocketHandle socket, uint32_t devid, uint8_t* buffer, uint16_t* length) {
  uint8_t head[9];
  if (fetch_descriptor(socket, 2, devid, head, sizeof head) < 0) return -1;
  const uint16_t total = utils::GetLe16(head + 2);  // wTotalLength, little-endian as on USB
  // The driver reads at least the descriptor's own 9-byte header.
  if (total < sizeof head) {
    LogError(Format("fetch_conf_descriptor: too short descriptor: total length: %d\n\n", total));
    return -1;
  }
  if (!buffer) {
    *length = total;
    return 0;
  }
  if (*length < total) {
    LogError("fetch_conf_descriptor: too small descriptor buffer\n\n");
    return -1;
  }
  *length = total;
  return fetch_descriptor(socket, 2, devid, buffer, total);
}

int ImportStatusCode(int status) {
  if (status == ST_DEV_BUSY) return ERR_EXIST;
  if (status == ST_NODEV) return ERR_NOTEXIST;
  return ERR_STATUS;
}

// The import exchange up to the received device record; returns 0 or a native error code.
int ImportDevice(SocketHandle socket, const char* busid, usbip::USBIPDeviceSummaryHeader& device) {
  // The header and the bus id go out as two sends, each with its own failure line.
  const usbip::USBIPOpReqImport request = usbip::MakeImportRequest(busid);
  int result = usbip_net_send_op_common(socket, request.Header.CommandCode, request.Header.Status);
  if (result < 0) {
    LogInfo(Format("failed to send common header: %s\n", err_code_text(result).c_str()));
    return ERR_NETWORK;
  }
  const long sent = usbip_net_send(socket, request.BusId.data(), request.BusId.size());
  if (sent < 0) {
    LogInfo(Format("failed to send import request: %s\n", err_code_text(static_cast<int>(sent)).c_str()));
    return ERR_NETWORK;
  }
  uint16_t code = usbip::USBIP_COMMAND_OP_REP_IMPORT;
  int status = 0;
  result = usbip_net_expect_op_common(socket, &code, &status);
  if (result < 0) {
    LogInfo(Format("failed to recv common header: %s\n", err_code_text(result).c_str()));
    if (result != ERR_STATUS) return result;
    LogInfo(Format("op code error: %s\n", op_status_text(status).c_str()));
    return ImportStatusCode(status);
  }
  uint8_t record[usbip::USBIPDeviceSummaryHeader::kSize];
  const long received = usbip_net_recv(socket, record, sizeof record);
  if (received < 0) {
    LogInfo(Format("failed to recv import reply: %s\n", err_code_text(static_cast<int>(received)).c_str()));
    return ERR_NETWORK;
  }
  device = usbip::UnpackDeviceSummaryHeader(record);
  if (!usbip::SameBusId(device.BusId, busid)) {
    LogInfo(Format("recv different busid: %s\n", usbip::BusIdText(device.BusId).c_str()));
    return ERR_PROTOCOL;
  }
  return 0;
}

// Returns the assigned port (0 or more) with the open driver handle, or a native error code. On the
// kernel's driver, the port without a handle.
int request_import(SocketHandle socket, const char* host, const char* busid, const char* serial, platform::DriverHandle& driver) {
  usbip::USBIPDeviceSummaryHeader device;
  const int imported = ImportDevice(socket, busid, device);
  if (imported < 0) return imported;
  if (platform::ChosenVhciBackend() == platform::VhciBackend::kKernel) return PlugIntoKernel(socket, host, busid, device);
  const uint32_t devid = usbip::DeviceId(device);
  uint16_t configLength = 0;
  if (fetch_conf_descriptor(socket, devid, nullptr, &configLength) < 0) {
    LogInfo("failed to get configuration descriptor size\n");
    return ERR_GENERAL;
  }
  PluginInfo info(configLength);
  if (fetch_descriptor(socket, 1, devid, info.DeviceDescriptor(), 18) < 0) {
    LogInfo("failed to fetch device descriptor\n");
    return ERR_GENERAL;
  }
  uint16_t capacity = configLength;
  if (fetch_conf_descriptor(socket, devid, info.ConfigDescriptor(), &capacity) < 0) {
    LogInfo("failed to fetch configuration descriptor\n");
    return ERR_GENERAL;
  }
  info.Fill(devid, serial, busid, host);
  std::vector<std::string> notes;
  driver = platform::OpenVhciDevice(notes);
  LogInfoLines(notes);
  if (!driver.Valid()) {
    LogInfo("failed to open vhci driver\n");
    return ERR_DRIVER;
  }
  const int plugged = usbip_vhci_attach_device(driver, info);
  if (plugged < 0) {
    if (plugged == ERR_PORTFULL) {
      LogInfo("no free port\n");
    } else {
      LogInfo(Format("failed to attach device: %d\n", plugged));
    }
    driver.Reset();
    return plugged;
  }
  return info.Port();
}

void LogRefusal(int code, const char* busid) {
  switch (code) {
    case ERR_NOTEXIST:
      LogError(Format("non-existent bus id: %s\n", busid));
      break;
    case ERR_EXIST:
      LogError(Format("already used bus id: %s\n", busid));
      break;
    case ERR_PORTFULL:
      LogError("no available port\n");
      break;
    case ERR_DRIVER:
      LogError("vhci driver is not loaded\n");
      break;
    default:
      LogError("failed to attach\n");
      break;
  }
}

int AttachDevice(const char* host, const char* busid, const char* serial, int* code_out, int terse) {
  const platform::OwnedSocket socket(usbip_net_connect(host, kControlPort, -1));
  if (!socket.Valid()) {
    LogError(Format("failed to connect a remote host: %s\n", host));
    return ATTACH_BOX_UNREACHABLE;
  }
  platform::DriverHandle driver;
  const int port = request_import(socket.Get(), host, busid, serial, driver);
  if (port < 0) {
    LogRefusal(port, busid);
    *code_out = port;
    return ATTACH_REFUSED;
  }
  if (!driver.Valid()) {  // the kernel's driver carries the traffic: no attacher
    Note(terse ? Format("%d\n", port) : Format("succesfully attached to port %d\n", port));
    return ATTACH_OK;
  }
  platform::Error launchError;
  AttacherEnded ended{host, busid, port, static_cast<int>(platform::AttacherStatus::kDriverEnded)};
  const platform::LaunchOutcome launched =
      platform::LaunchAttacher(driver.Get(), socket.Get(), launchError, [ended](int status) mutable {
        ended.status = status;
        TellAttacherEnded(ended);
      });
  if (launchError) LogFailedStep(launchError);
  if (launched == platform::LaunchOutcome::NotFound) {
    LogError("attacher.exe not found\n");
  } else if (launched == platform::LaunchOutcome::Failed) {
    LogError("failed to running attacher.exe\n");
  } else {
    Note(terse ? Format("%d\n", port) : Format("succesfully attached to port %d\n", port));
  }
  // Either the attacher holds its own copies now, or the port stays plugged without traffic.
  driver.Reset();
  return launched == platform::LaunchOutcome::Started ? ATTACH_OK : ATTACH_NOT_HANDED_OVER;
}

}  // namespace
}  // namespace native

extern "C" int attach_device(const char* host, const char* busid, const char* serial, int* code_out, int terse) {
  return native::Guarded(ATTACH_FAILED, [&] { return native::AttachDevice(host, busid, serial, code_out, terse); });
}

extern "C" int check_attacher(void) {
  // The kernel's driver needs no attacher: there is nothing to check.
  return native::Guarded(ATTACHER_MISSING, [] {
    const bool needed = platform::ChosenVhciBackend() == platform::VhciBackend::kControlDevice;
    return !needed || platform::AttacherPresent() ? ATTACHER_PRESENT : ATTACHER_MISSING;
  });
}
