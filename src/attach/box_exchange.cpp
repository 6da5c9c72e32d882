// The import, descriptor and release exchanges.
#include "attach/box_exchange.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "logging/diagnostics.h"
#include "utils/byte_order.h"

namespace attach {
namespace {

using logging::CFormat;
using logging::DiagnoseError;
using logging::DiagnoseInfo;
using platform::ErrorKind;

// A descriptor is at most 65535 bytes (its lengths are 16 bits); a longer claim is not a reply.
constexpr uint32_t kMaxDescriptorReply = 0xFFFF;
// The size of the stack buffer that surplus bytes are read into, so memory use stays fixed however
// long the reply is.
constexpr size_t kSurplusChunk = 4096;
constexpr uint8_t kDeviceDescriptor = 1;
constexpr uint8_t kConfigDescriptor = 2;
// wTotalLength sits at bytes 2 and 3 of the descriptor, so reading just this header is enough to
// learn the whole length.
constexpr uint16_t kConfigHeaderSize = 9;

// Process-wide; every submit command of every attach takes the next value.
std::atomic<uint32_t> g_submitSeqnum{0x07FFFFFF};

platform::Error Failed(const std::string& what) { return platform::Error::Bare(ErrorKind::kFailed, what); }

// The names these diagnostics have always given a failed header: scripts match them.
const char* HeaderFailureName(const platform::Error& error) {
  // ReleaseDevice and ImportDevice pass only failures of ExpectControlHeader here, so the default
  // stands for a transfer that broke rather than a check that failed.
  switch (error.Kind()) {
    case ErrorKind::kVersionMismatch:
      return "ERR_VERSION";
    case ErrorKind::kMalformed:
      return "ERR_PROTOCOL";
    case ErrorKind::kDeclined:
      return "ERR_STATUS";
    default:
      return "ERR_NETWORK";
  }
}

// Reads and drops the bytes of a reply past the length asked for, so that the stream stays in step.
platform::Error SkipSurplus(SocketHandle socket, size_t left) {
  // The bytes land in a scratch buffer that is overwritten on each pass. A surplus of 5000 takes
  // two passes, 4096 and then 904; a surplus of 0 reads nothing.
  uint8_t surplus[kSurplusChunk];
  while (left > 0) {
    const size_t chunk = std::min(left, sizeof surplus);
    if (const platform::Error error = ReceiveAll(socket, surplus, chunk)) {
      DiagnoseError("fetch_descriptor: failed to recv usbip payload");
      return error.As(ErrorKind::kFailed);
    }
    left -= chunk;
  }
  return {};
}

// Call this only for a kDeclined failure, because only then does Code() hold the box's reply
// status. A status without a case of its own stays kDeclined.
platform::Error RefusalOfStatus(const platform::Error& declined) {
  switch (static_cast<usbip::ReplyStatus>(declined.Code())) {
    case usbip::ReplyStatus::kDeviceBusy:
      return declined.As(ErrorKind::kBusy);
    case usbip::ReplyStatus::kNoDevice:
      return declined.As(ErrorKind::kNotFound);
    default:
      return declined;
  }
}

// True when the transfer itself failed, false when a complete header arrived and one of its checks
// failed. A new check kind in ExpectControlHeader has to be added here, or ImportDevice reports it
// as kExchangeFailed.
bool ExchangeBroke(const platform::Error& error) {
  return !error.Is(ErrorKind::kVersionMismatch) && !error.Is(ErrorKind::kMalformed) && !error.Is(ErrorKind::kDeclined);
}

}  // namespace

// On success the stream stands just past the device record, which is where the submit commands of
// FetchDescriptor begin on the same socket. The socket stays the caller's on every path.
platform::Result<usbip::DeviceSummaryHeader> ImportDevice(SocketHandle socket, const std::string& busid) {
  // The header and the bus id go out as two sends, each with its own failure line.
  const usbip::OpReqImport request = usbip::MakeImportRequest(busid.c_str());
  if (const platform::Error error = SendControlHeader(socket, request.header.commandCode, request.header.status)) {
    DiagnoseInfo("failed to send common header: ERR_GENERAL");
    return error.As(ErrorKind::kExchangeFailed);
  }
  if (const platform::Error error = SendAll(socket, request.busId.data(), request.busId.size())) {
    DiagnoseInfo("failed to send import request: ERR_GENERAL");
    return error.As(ErrorKind::kExchangeFailed);
  }
  const auto header = ExpectControlHeader(socket, usbip::kOpRepImport);
  if (!header) {
    const platform::Error error = header.Failure();
    DiagnoseInfo(CFormat("failed to recv common header: %s", HeaderFailureName(error)));
    // The order matters: a broken transfer becomes kExchangeFailed, a version or reply-code
    // mismatch is returned as it is, and only a refusal gets as far as reading Code() as a reply
    // status.
    if (ExchangeBroke(error)) return error.As(ErrorKind::kExchangeFailed);
    if (!error.Is(ErrorKind::kDeclined)) return error;
    DiagnoseInfo(CFormat("op code error: %s", usbip::ReplyStatusName(error.Code()).c_str()));
    return RefusalOfStatus(error);
  }
  // The record is read only after a header with a good status; a refusal has returned above
  // without waiting for one.
  uint8_t record[usbip::DeviceSummaryHeader::kSize];
  if (const platform::Error error = ReceiveAll(socket, record, sizeof record)) {
    DiagnoseInfo("failed to recv import reply: ERR_GENERAL");
    return error.As(ErrorKind::kExchangeFailed);
  }
  const usbip::DeviceSummaryHeader device = usbip::UnpackDeviceSummaryHeader(record);
  // The box names the device it lent, and a different name ends the import before its descriptors
  // are fetched under the wrong bus id.
  if (!usbip::SameBusId(device.busId, busid.c_str())) {
    DiagnoseInfo(CFormat("recv different busid: %s", usbip::BusIdText(device.busId).c_str()));
    return platform::Error::Bare(ErrorKind::kMalformed, "the box imported another bus id");
  }
  return device;
}

// Takes the next bytes on the socket as the reply to its own command, so nothing else may be in
// flight there. The buffer must hold length bytes. After a failure, part of a reply may still be
// unread, so the stream can no longer be relied on to be in step.
platform::Error FetchDescriptor(SocketHandle socket, uint8_t type, uint32_t devid, uint8_t* buffer, uint16_t length) {
  std::vector<uint8_t> command;
  // fetch_add returns the value before the addition, so the first command carries 0x07FFFFFF and
  // the next 0x08000000. Being atomic, it gives attaches on different threads different numbers.
  usbip::Pack(usbip::MakeGetDescriptorSubmit(g_submitSeqnum.fetch_add(1), devid, type, length), command);
  if (const platform::Error error = SendAll(socket, command.data(), command.size())) {
    DiagnoseInfo("fetch_descriptor: failed to send usbip header");
    return error.As(ErrorKind::kFailed);
  }
  uint8_t bytes[usbip::RetSubmit::kSize];
  if (const platform::Error error = ReceiveAll(socket, bytes, sizeof bytes)) {
    DiagnoseInfo("fetch_descriptor: failed to recv usbip header");
    return error.As(ErrorKind::kFailed);
  }
  const usbip::RetSubmit reply = usbip::UnpackRetSubmit(bytes);
  if (reply.status != 0) {
    DiagnoseInfo(CFormat("fetch_descriptor: command submit error: %d", reply.status));
    return Failed("command submit error");
  }
  // Checked before the payload is read: otherwise ReceiveAll would wait for bytes that the box
  // never announced, and the subtraction at the end would wrap below zero.
  if (reply.actualLength < length) {
    DiagnoseError(CFormat("fetch_descriptor: too short response: actual length: %d", static_cast<int>(reply.actualLength)));
    return Failed("too short response");
  }
  // This also bounds how much SkipSurplus may be made to read.
  if (reply.actualLength > kMaxDescriptorReply) {
    DiagnoseError(CFormat("fetch_descriptor: too long response: actual length: %u", reply.actualLength));
    return Failed("too long response");
  }
  // Reads the length asked for, not the length the box claims, so a longer reply cannot run past
  // the buffer.
  if (const platform::Error error = ReceiveAll(socket, buffer, length)) {
    DiagnoseError("fetch_descriptor: failed to recv usbip payload");
    return error.As(ErrorKind::kFailed);
  }
  // With 9 bytes asked and 32 announced, 9 are in the buffer and 23 are dropped here; the next
  // reply then starts at the right byte.
  return SkipSurplus(socket, reply.actualLength - length);
}

platform::Result<uint16_t> FetchConfigLength(SocketHandle socket, uint32_t devid) {
  uint8_t head[kConfigHeaderSize];
  if (const platform::Error error = FetchDescriptor(socket, kConfigDescriptor, devid, head, sizeof head)) return error;
  // A descriptor starting 09 02 20 00 gives 0x0020, a total of 32 bytes.
  const uint16_t total = utils::GetLe16(head + 2);  // wTotalLength, little-endian as on USB
  // The driver reads at least the descriptor's own 9-byte header.
  if (total < sizeof head) {
    DiagnoseError(CFormat("fetch_conf_descriptor: too short descriptor: total length: %d", total));
    return Failed("too short descriptor");
  }
  return total;
}

// Sends two commands, one for the length and one for the whole descriptor, so it works without an
// earlier FetchConfigLength.
platform::Error FetchConfigDescriptor(SocketHandle socket, uint32_t devid, uint8_t* buffer, uint16_t capacity) {
  const auto total = FetchConfigLength(socket, devid);
  if (!total) return total.Failure();
  // The length is asked afresh and may differ from the one the caller sized the buffer by. A total
  // of 64 against a capacity of 32 fails here instead of overflowing the buffer.
  if (capacity < *total) {
    DiagnoseError("fetch_conf_descriptor: too small descriptor buffer");
    return Failed("too small descriptor buffer");
  }
  return FetchDescriptor(socket, kConfigDescriptor, devid, buffer, *total);
}

platform::Error ReleaseDevice(const std::string& host, const std::string& busid) {
  auto connected = ConnectToBox(host, kReadyWait);
  if (!connected) {
    DiagnoseError(CFormat("failed to connect a remote host: %s", host.c_str()));
    return connected.Failure().As(ErrorKind::kUnreachable);
  }
  // A borrowed handle: connected keeps the ownership and has to outlive every use of it.
  const SocketHandle socket = connected->Get();
  DiagnoseInfo(CFormat("connected to %s:%s", host.c_str(), kControlPort));
  // The header and the bus id go out as two sends, each with its own failure line.
  const usbip::OpReqRelease request = usbip::MakeReleaseRequest(busid.c_str());
  // Each step of the chain runs only if the one before it succeeded, and error carries the first
  // failure to the common end below.
  platform::Error error = SendControlHeader(socket, request.header.commandCode, request.header.status);
  if (error) {
    DiagnoseInfo(CFormat("usbip_net_send_op_common failed: %#0x", request.header.commandCode));
  } else if ((error = SendAll(socket, request.busId.data(), request.busId.size()))) {
    DiagnoseInfo("failed to send detach request: ERR_GENERAL");
  } else if (const auto header = ExpectControlHeader(socket, usbip::kOpRepRelease); !header) {
    error = header.Failure();
    DiagnoseInfo(CFormat("failed to recv common header: %s", HeaderFailureName(error)));
  } else {
    // The detach code is only logged; whether the box agreed was already decided by the status in
    // the header.
    uint8_t detach[usbip::kDetachCodeSize];
    if ((error = ReceiveAll(socket, detach, sizeof detach))) {
      DiagnoseInfo("failed to recv detach: ERR_GENERAL");
    } else {
      DiagnoseInfo(CFormat("recv detach code: %d", usbip::UnpackDetachCode(detach)));
    }
  }
  if (!error) return {};
  // Every failure after the connect, a refusal by the box included, leaves as kExchangeFailed; the
  // line logged above tells them apart.
  DiagnoseError(CFormat("failed to send_detach from %s", host.c_str()));
  return error.As(ErrorKind::kExchangeFailed);
}

}  // namespace attach
