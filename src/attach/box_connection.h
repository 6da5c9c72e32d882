// Connections to a box's control port: connect with the service's socket options, whole-buffer
// transfers with bounded waits, and the common 8-byte header of every control exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/socket_api.h"
#include "platform/sockets.h"
#include "usbip/proto.h"

namespace attach {

using platform::SocketHandle;

constexpr const char* kControlPort = "17979";
// Each readiness wait of a transfer, and a box name's lookup, is bounded by this.
constexpr std::chrono::seconds kReadyWait{10};

// How box connections are set up, read once at start.
struct BoxConnectionSettings {
  // Keep-alive time in seconds from KEEPALIVE_TIMEOUT (see KeepaliveSeconds); unset: unsetKeepalive.
  std::optional<uint32_t> keepaliveSetting;
  // The keep-alive time while the setting is unset: 0 is none, the plain keep-alive option.
  uint32_t unsetKeepalive = 0;
  // How long data may go unacknowledged before the connection ends; 0 leaves the system's limit
  // (about a quarter of an hour).
  uint32_t unacknowledgedLimit = 0;
  // Whether a connection handed to the kernel's driver keeps TCP_NODELAY (BRAMBLE_KERNEL_NODELAY=0
  // hands it over without, to measure what the option is worth).
  bool kernelNodelay = true;
};
void ConfigureBoxConnections(const BoxConnectionSettings& settings);
const BoxConnectionSettings& BoxConnectionConfiguration();

// The keep-alive time in seconds that a KEEPALIVE_TIMEOUT text gives, or 0 when it gives none.
uint32_t KeepaliveSeconds(const char* text);
// The time a connection uses: what the setting gives, or unsetSeconds when it is unset.
uint32_t EffectiveKeepaliveSeconds(const std::optional<uint32_t>& setting, uint32_t unsetSeconds);

// Sets keep-alive (idle T*1000/2 ms, interval T*1000/20 ms for a time T, else the plain option) and
// the unacknowledged-data limit on socket, as configured; a failure is a diagnostic.
void SetKeepalive(SocketHandle socket);
void ClearNodelay(SocketHandle socket);

// Connects to host's control port with TCP_NODELAY and keep-alive. With a timeout, the connect
// and the socket's send and receive waits are bounded by it. Fails with the lookup's or the
// connect's error.
platform::Result<platform::OwnedSocket> ConnectToBox(const std::string& host, std::optional<std::chrono::seconds> timeout);

// Moves exactly length bytes; each readiness wait is bounded by kReadyWait, the whole transfer is
// not. A failed wait is a diagnostic ("select failed: 0" for a time-out).
platform::Error SendAll(SocketHandle socket, const void* data, size_t length);
platform::Error ReceiveAll(SocketHandle socket, void* data, size_t length);

platform::Error SendControlHeader(SocketHandle socket, uint16_t code, uint32_t status);
// Receives a control header and checks it: the protocol version (kVersionMismatch), the reply code
// when one is expected (kMalformed), and the status (kDeclined, with Code() holding the status).
// Each check that fails is a diagnostic.
platform::Result<usbip::ControlHeader> ExpectControlHeader(SocketHandle socket, std::optional<uint16_t> code);

}  // namespace attach
