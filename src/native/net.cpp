// Box connections of the native part.
#include "native/net.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "native/codes.h"
#include "native/diagnostics.h"
#include "platform/tcp_client.h"
#include "usbip/proto.h"

namespace native {
namespace {

// Each readiness wait is bounded, the whole transfer is not: a box that keeps answering is served.
constexpr platform::IoBounds kTransferBounds{std::chrono::seconds(kReadyWaitSeconds), platform::kNoDeadline};

// All or nothing: the result is the full length or -1, never a partial count, so callers need only
// test for a negative value.
long Transfer(SocketHandle socket, uint8_t* buffer, size_t length, platform::IoDirection direction) {
  // An empty transfer succeeds without touching the socket.
  if (length == 0) return 0;
  const platform::Error error = direction == platform::IoDirection::kSend
                                    ? platform::SendExact(socket, buffer, length, kTransferBounds)
                                    : platform::ReceiveExact(socket, buffer, length, kTransferBounds);
  if (!error) return static_cast<long>(length);
  // A failed wait is logged here as select's result; a closed or failed transfer by the callers.
  if (error.Is(platform::ErrorKind::kTimeout)) LogError("select failed: 0\n");
  if (error.Is(platform::ErrorKind::kWaitFailed)) LogError("select failed: -1\n");
  return -1;
}

}  // namespace

long usbip_net_send(SocketHandle socket, const void* buffer, size_t length) {
  // The const is cast away only because Transfer has one buffer type for both directions.
  return Transfer(socket, static_cast<uint8_t*>(const_cast<void*>(buffer)), length, platform::IoDirection::kSend);
}

long usbip_net_recv(SocketHandle socket, void* buffer, size_t length) {
  return Transfer(socket, static_cast<uint8_t*>(buffer), length, platform::IoDirection::kReceive);
}

int usbip_net_send_op_common(SocketHandle socket, uint32_t code, uint32_t status) {
  std::vector<uint8_t> header;
  // The code is narrowed to the header's 16-bit field.
  usbip::Pack(usbip::USBIPControlHeader{usbip::kProtocolVersion, static_cast<uint16_t>(code), status}, header);
  const long result = usbip_net_send(socket, header.data(), header.size());
  if (result < 0) {
    LogInfo(Format("usbip_net_send failed: %ld\n", result));
    return -1;
  }
  return 0;
}

// *code works both ways: a nonzero value is the only reply accepted, while 0 accepts any reply and
// receives its code on success. The checks run in the order version, code, status, and *status is
// left untouched until the first two pass.
int usbip_net_expect_op_common(SocketHandle socket, uint16_t* code, int* status) {
  uint8_t bytes[usbip::USBIPControlHeader::kSize];
  const long result = usbip_net_recv(socket, bytes, sizeof bytes);
  if (result < 0) {
    LogInfo(Format("usbip_net_recv failed: %ld\n", result));
    return ERR_NETWORK;
  }
  const usbip::USBIPControlHeader header = usbip::UnpackControlHeader(bytes);
  if (header.Version != usbip::kProtocolVersion) {
    LogInfo(Format("version mismatch: %d != %d\n", header.Version, usbip::kProtocolVersion));
    return ERR_VERSION;
  }
  if (*code != 0 && header.CommandCode != *code) {
    LogInfo(Format("unexpected pdu %#0x for %#0x\n", header.CommandCode, *code));
    return ERR_PROTOCOL;
  }
  const int replyStatus = static_cast<int>(header.Status);
  *status = replyStatus;
  // *status is already set here, so a caller given ERR_STATUS can still read the box's reason: a
  // reply with status 4 is logged as ST_NODEV and leaves 4 in *status.
  if (replyStatus != 0) {
    LogInfo(Format("request failed: status: %s\n", op_status_text(replyStatus).c_str()));
    return ERR_STATUS;
  }
  *code = header.CommandCode;
  return 0;
}

// Undoes the set_nodelay made while connecting; a failure is only logged and the connection stays
// in use.
void clear_nodelay(SocketHandle socket) {
  const int off = 0;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&off), sizeof off) != 0) {
    LogInfo("setsockopt: TCP_NODELAY\n");
  }
}

void set_nodelay(SocketHandle socket) {
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    LogInfo("setsockopt: TCP_NODELAY\n");
  }
}

// The value is converted to unsigned, so -1 would become 4294967295; usbip_net_connect therefore
// skips this call for -1.
void set_io_timeouts(SocketHandle socket, int value) {
  if (platform::SetIoTimeout(socket, platform::IoDirection::kReceive, static_cast<uint32_t>(value))) {
    LogError("Error setting receive timeout\n");
    return;
  }
  if (platform::SetIoTimeout(socket, platform::IoDirection::kSend, static_cast<uint32_t>(value)))
    LogError("Error setting send timeout\n");
}

// Answers 0 for text that gives no usable number: " 30s" gives 30, while "abc", "-5", an empty
// text or one longer than 31 characters gives 0.
uint32_t KeepaliveSeconds(const char* text) {
  if (!text || std::strlen(text) > 31) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  // strtoul would accept a minus sign and wrap the number into a huge one, so the first character
  // must be a digit.
  if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

namespace {
// Process-wide settings read by each set_keepalive call, so a change reaches later connections,
// not those already set up. They are atomic because connections may be made on other threads.
std::atomic<uint32_t> g_unsetKeepaliveSeconds{0};
std::atomic<uint32_t> g_unacknowledgedLimitSeconds{0};

void SetUnacknowledgedLimit(SocketHandle socket) {
  const uint32_t seconds = g_unacknowledgedLimitSeconds.load();
  // 0 leaves the system's own limit in place.
  if (seconds == 0) return;
  if (const platform::Error error = platform::SetUnacknowledgedLimit(socket, seconds)) {
    LogInfo(Format("failed to set the unacknowledged data limit: 0x%lx\n", static_cast<unsigned long>(error.Code())));
  }
}
}  // namespace

void SetUnsetKeepaliveSeconds(uint32_t seconds) { g_unsetKeepaliveSeconds.store(seconds); }
void SetUnacknowledgedLimitSeconds(uint32_t seconds) { g_unacknowledgedLimitSeconds.store(seconds); }

// Only a missing text takes unsetSeconds. A text that is present but unusable gives 0, so
// KEEPALIVE_TIMEOUT=0 overrides a configured default.
uint32_t EffectiveKeepaliveSeconds(const char* text, uint32_t unsetSeconds) {
  return text ? KeepaliveSeconds(text) : unsetSeconds;
}

void set_keepalive(SocketHandle socket) {
  // Comes first so that it applies on both paths below, including the one that returns early.
  SetUnacknowledgedLimit(socket);
  const uint32_t seconds = EffectiveKeepaliveSeconds(std::getenv("KEEPALIVE_TIMEOUT"), g_unsetKeepaliveSeconds.load());
  if (seconds != 0) {
    const uint32_t ms = seconds * 1000u;  // unsigned 32-bit arithmetic, as the setting is defined
    // For 30 seconds ms is 30000, and the two values passed are 15000 and 1500.
    if (const platform::Error error = platform::SetKeepAliveValues(socket, ms / 2, ms / 20)) {
      LogInfo(Format("failed to set KEEPALIVE via SIO_KEEPALIVE_VALS: 0x%lx\n", static_cast<unsigned long>(error.Code())));
    }
    return;
  }
  // With no seconds given, keep-alive is still switched on, with the system's own timing.
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    LogInfo(Format("failed to set KEEPALIVE via setsockopt: 0x%lx\n", static_cast<unsigned long>(platform::LastSocketError())));
  }
}

SocketHandle usbip_net_connect(const char* host, const char* port, int timeout) {
  // The lookup has its own limit; the connect, like the socket's time-outs, timeout seconds when given.
  const auto addresses = platform::ResolveTcp(host, port, std::chrono::steady_clock::now() + kLookupLimit);
  if (!addresses) {
    LogInfo(Format("getaddrinfo: %s port %s: %s\n", host, port, addresses.Failure().Text().c_str()));
    return platform::kInvalidSocket;
  }
  // Both 0 and -1 connect without a deadline; they differ below, where 0 is still passed on as the
  // socket time-out and -1 is not.
  const auto connectDeadline = timeout > 0 ? platform::DeadlineAfter(std::chrono::seconds(timeout)) : platform::kNoDeadline;
  // The options are applied to the candidate inside ConnectTcp, so the socket returned already
  // carries them.
  auto connected = platform::ConnectTcp(*addresses, connectDeadline, [timeout](SocketHandle candidate) {
    set_nodelay(candidate);
    if (timeout != -1) set_io_timeouts(candidate, timeout);
    set_keepalive(candidate);
  });
  // Release hands the socket to the caller, who must then close it; SendDetach does so by wrapping
  // it in an OwnedSocket.
  return connected ? connected->Release() : platform::kInvalidSocket;
}

}  // namespace native
