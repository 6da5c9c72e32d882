// The native part's box connections: connect, whole-buffer transfers with bounded waits, and the
// common 8-byte header of every control exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/socket_api.h"

namespace native {

using platform::SocketHandle;

constexpr const char* kControlPort = "17979";
constexpr int kReadyWaitSeconds = 10;
// A box's name is looked up for at most as long as the box has to answer.
constexpr std::chrono::seconds kLookupLimit{kReadyWaitSeconds};

// Connects to host:port. timeout -1 sets no socket time-outs. The invalid socket on failure.
SocketHandle usbip_net_connect(const char* host, const char* port, int timeout);

// Moves exactly length bytes; each readiness wait is bounded by 10 s. Returns the length, 0 for
// a zero length, or -1.
long usbip_net_send(SocketHandle socket, const void* buffer, size_t length);
long usbip_net_recv(SocketHandle socket, void* buffer, size_t length);

int usbip_net_send_op_common(SocketHandle socket, uint32_t code, uint32_t status);
// code holds the expected reply code (0 accepts any) and receives the one received. Returns 0,
// ERR_NETWORK, ERR_VERSION, ERR_PROTOCOL or ERR_STATUS.
int usbip_net_expect_op_common(SocketHandle socket, uint16_t* code, int* status);

// Keep-alive from KEEPALIVE_TIMEOUT (seconds): idle time T*1000/2 ms, interval T*1000/20 ms; the
// plain keep-alive option when it is unset or unusable.
void set_keepalive(SocketHandle socket);
void set_nodelay(SocketHandle socket);
void clear_nodelay(SocketHandle socket);
void set_io_timeouts(SocketHandle socket, int value);

// The keep-alive time in seconds that KEEPALIVE_TIMEOUT gives, or 0 when it gives none.
uint32_t KeepaliveSeconds(const char* text);

// The keep-alive time to use while KEEPALIVE_TIMEOUT is unset (0, the default: none, the plain
// keep-alive option). A value that is set, usable or not, is taken as it stands.
void SetUnsetKeepaliveSeconds(uint32_t seconds);
// How long data may go unacknowledged on a box connection before it ends (0, the default: as long
// as the system allows, about a quarter of an hour).
void SetUnacknowledgedLimitSeconds(uint32_t seconds);
// The time set_keepalive uses: what text gives, or unsetSeconds when there is no text.
uint32_t EffectiveKeepaliveSeconds(const char* text, uint32_t unsetSeconds);

}  // namespace native
