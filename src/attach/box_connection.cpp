// Box connections: connect, transfers and the control header.
#include "attach/box_connection.h"

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "logging/diagnostics.h"
#include "platform/tcp_client.h"

namespace attach {
namespace {

using logging::CFormat;
using logging::DiagnoseError;
using logging::DiagnoseInfo;

// Opens TCP connections to a box and moves exact byte counts over them. ConnectToBox resolves the
// host and has the socket options set from the settings held here; SendAll and ReceiveAll both go
// through Transfer, and the control header functions build on those two. Failures that end an
// operation come back as platform errors, while a refused socket option is only diagnosed. The
// settings are a plain global without a lock, so ConfigureBoxConnections has to run before other
// threads connect.
BoxConnectionSettings g_settings;

// Each readiness wait is bounded, the whole transfer is not: a box that keeps answering is served.
constexpr platform::IoBounds kTransferBounds{kReadyWait, platform::kNoDeadline};

platform::Error Transfer(SocketHandle socket, uint8_t* data, size_t length, platform::IoDirection direction) {
  // Nothing to move counts as success without touching the socket, so a lost connection does not
  // show here.
  if (length == 0) return {};
  const platform::Error error = direction == platform::IoDirection::kSend
                                    ? platform::SendExact(socket, data, length, kTransferBounds)
                                    : platform::ReceiveExact(socket, data, length, kTransferBounds);
  // A failed wait is told here as select's result; a closed or failed transfer by the callers.
  if (error.Is(platform::ErrorKind::kTimeout)) DiagnoseError("select failed: 0");
  if (error.Is(platform::ErrorKind::kWaitFailed)) DiagnoseError("select failed: -1");
  return error;
}

void SetNodelay(SocketHandle socket) {
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    DiagnoseInfo("setsockopt: TCP_NODELAY");
  }
}

// Stops at the first failure: when the receive timeout is refused, the send timeout is not tried.
void SetIoTimeouts(SocketHandle socket, uint32_t seconds) {
  if (platform::SetIoTimeout(socket, platform::IoDirection::kReceive, seconds)) {
    DiagnoseError("Error setting receive timeout");
    return;
  }
  if (platform::SetIoTimeout(socket, platform::IoDirection::kSend, seconds)) DiagnoseError("Error setting send timeout");
}

void SetUnacknowledgedLimit(SocketHandle socket) {
  // 0 leaves the system's own limit in place.
  if (g_settings.unacknowledgedLimit == 0) return;
  if (const platform::Error error = platform::SetUnacknowledgedLimit(socket, g_settings.unacknowledgedLimit)) {
    DiagnoseInfo(CFormat("failed to set the unacknowledged data limit: 0x%lx", static_cast<unsigned long>(error.Code())));
  }
}

}  // namespace

void ConfigureBoxConnections(const BoxConnectionSettings& settings) { g_settings = settings; }
const BoxConnectionSettings& BoxConnectionConfiguration() { return g_settings; }

// Reads the leading digits and ignores what follows: " 45s" gives 45. Null, more than 31
// characters, or a first character after the blanks that is no digit ("-5") gives 0.
uint32_t KeepaliveSeconds(const char* text) {
  if (!text || std::strlen(text) > 31) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

uint32_t EffectiveKeepaliveSeconds(const std::optional<uint32_t>& setting, uint32_t unsetSeconds) {
  // A setting of 0 still counts as set: unreadable text in KEEPALIVE_TIMEOUT becomes 0 and so
  // overrides the 30 that -reconnect supplies for an unset one.
  return setting ? *setting : unsetSeconds;
}

void SetKeepalive(SocketHandle socket) {
  SetUnacknowledgedLimit(socket);
  const uint32_t seconds = EffectiveKeepaliveSeconds(g_settings.keepaliveSetting, g_settings.unsetKeepalive);
  if (seconds != 0) {
    // The values passed on are a half and a twentieth of the setting: 30 s is 30000 ms, giving
    // 15000 and 1500.
    const uint32_t ms = seconds * 1000u;  // unsigned 32-bit arithmetic, as the setting is defined
    if (const platform::Error error = platform::SetKeepAliveValues(socket, ms / 2, ms / 20)) {
      DiagnoseInfo(CFormat("failed to set KEEPALIVE via SIO_KEEPALIVE_VALS: 0x%lx", static_cast<unsigned long>(error.Code())));
    }
    return;
  }
  // 0 seconds does not turn keep-alive off: it is switched on with the system's own timing.
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    DiagnoseInfo(
        CFormat("failed to set KEEPALIVE via setsockopt: 0x%lx", static_cast<unsigned long>(platform::LastSocketError())));
  }
}

// Undoes SetNodelay, so the kernel may again hold back small writes to merge them.
void ClearNodelay(SocketHandle socket) {
  const int off = 0;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&off), sizeof off) != 0) {
    DiagnoseInfo("setsockopt: TCP_NODELAY");
  }
}

platform::Result<platform::OwnedSocket> ConnectToBox(const std::string& host, std::optional<std::chrono::seconds> timeout) {
  // The lookup has its own limit; the connect, like the socket's time-outs, the timeout when given.
  const auto addresses = platform::ResolveTcp(host, kControlPort, std::chrono::steady_clock::now() + kReadyWait);
  if (!addresses) {
    DiagnoseInfo(CFormat("getaddrinfo: %s port %s: %s", host.c_str(), kControlPort, addresses.Failure().Text().c_str()));
    return addresses.Failure();
  }
  // Without a timeout the connect has no deadline of its own, and the socket gets no send or
  // receive timeouts below.
  const auto deadline = timeout ? platform::DeadlineAfter(*timeout) : platform::kNoDeadline;
  // The callback returns nothing, so an option that cannot be set never stops the connect.
  return platform::ConnectTcp(*addresses, deadline, [timeout](SocketHandle candidate) {
    SetNodelay(candidate);
    if (timeout) SetIoTimeouts(candidate, static_cast<uint32_t>(timeout->count()));
    SetKeepalive(candidate);
  });
}

platform::Error SendAll(SocketHandle socket, const void* data, size_t length) {
  // The const_cast only fits Transfer's one pointer type for both directions; with kSend the bytes
  // go to SendExact alone.
  return Transfer(socket, static_cast<uint8_t*>(const_cast<void*>(data)), length, platform::IoDirection::kSend);
}

platform::Error ReceiveAll(SocketHandle socket, void* data, size_t length) {
  return Transfer(socket, static_cast<uint8_t*>(data), length, platform::IoDirection::kReceive);
}

platform::Error SendControlHeader(SocketHandle socket, uint16_t code, uint32_t status) {
  std::vector<uint8_t> header;
  usbip::Pack(usbip::ControlHeader{usbip::kProtocolVersion, code, status}, header);
  const platform::Error error = SendAll(socket, header.data(), header.size());
  if (error) DiagnoseInfo("usbip_net_send failed: -1");
  return error;
}

// Checks version, then code, then status, and the first mismatch decides the error. Only the
// header is consumed, so after success any reply body is still to be read from the socket.
platform::Result<usbip::ControlHeader> ExpectControlHeader(SocketHandle socket, std::optional<uint16_t> code) {
  uint8_t bytes[usbip::ControlHeader::kSize];
  if (const platform::Error error = ReceiveAll(socket, bytes, sizeof bytes)) {
    DiagnoseInfo("usbip_net_recv failed: -1");
    return error;
  }
  const usbip::ControlHeader header = usbip::UnpackControlHeader(bytes);
  if (header.version != usbip::kProtocolVersion) {
    DiagnoseInfo(CFormat("version mismatch: %d != %d", header.version, usbip::kProtocolVersion));
    return platform::Error::Bare(platform::ErrorKind::kVersionMismatch, "version mismatch");
  }
  // Without a code any reply is accepted, provided its version and status pass.
  if (code && header.commandCode != *code) {
    DiagnoseInfo(CFormat("unexpected pdu %#0x for %#0x", header.commandCode, *code));
    return platform::Error::Bare(platform::ErrorKind::kMalformed, "unexpected reply code");
  }
  if (header.status != 0) {
    const int status = static_cast<int>(header.status);
    DiagnoseInfo(CFormat("request failed: status: %s", usbip::ReplyStatusName(status).c_str()));
    // The box's status goes into the error, so callers can tell one refusal from another.
    return platform::Error::Bare(platform::ErrorKind::kDeclined, "request failed", status);
  }
  return header;
}

}  // namespace attach
