// Big-endian packing of the control records and the submit headers.
#include "usbip/proto.h"

#include <cstdio>

#include <algorithm>
#include <cstring>

#include "utils/byte_order.h"
#include "utils/format_text.h"

namespace usbip {
namespace {

// Converts the USB/IP records between structs and wire bytes, and into text for people. The Pack
// functions append to the caller's vector without clearing it, so records can be built up one
// after another. The Unpack functions read at fixed offsets from a bare pointer and check no
// length, so the caller must first have read the whole record. Field order in a Pack function and
// offsets in its Unpack counterpart describe the same layout and have to change together.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t bytes[2];
  utils::PutBe16(bytes, v);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t bytes[4];
  utils::PutBe32(bytes, v);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

template <size_t N>
void PutBytes(std::vector<uint8_t>& out, const std::array<uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The array's type sets how many bytes are read, so p must have N bytes left.
template <size_t N>
void GetBytes(const uint8_t* p, std::array<uint8_t, N>& bytes) {
  std::copy(p, p + N, bytes.begin());
}

// Keeps the zero bytes of a fixed-size field, unlike BusIdText, which stops at the first one.
template <size_t N>
std::string Raw(const std::array<uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// An empty result marks an unknown code; ToString relies on it to fall back to the number.
std::string CommandName(ControlCommand code) {
  switch (code) {
    case kOpReqDevlist:
      return "USBIP_COMMAND_OP_REQ_DEVLIST";
    case kOpRepDevlist:
      return "USBIP_COMMAND_OP_REP_DEVLIST";
    case kOpReqImport:
      return "USBIP_COMMAND_OP_REQ_IMPORT";
    case kOpRepImport:
      return "USBIP_COMMAND_OP_REP_IMPORT";
    default:
      return "";
  }
}

// Eight bytes: version at 0, command at 2, status at 4. The records that carry a header pack it
// first, which puts their own fields at offset 8.
void Pack(const ControlHeader& record, std::vector<uint8_t>& out) {
  Put16(out, record.version);
  Put16(out, record.commandCode);
  Put32(out, record.status);
}

void Pack(const OpReqDevlist& record, std::vector<uint8_t>& out) { Pack(record.header, out); }

void Pack(const OpRepDevlist& record, std::vector<uint8_t>& out) {
  Pack(record.header, out);
  Put32(out, record.numDevices);
}

void Pack(const DeviceSummaryHeader& r, std::vector<uint8_t>& out) {
  PutBytes(out, r.path);
  PutBytes(out, r.busId);
  Put32(out, r.busnum);
  Put32(out, r.devnum);
  Put32(out, r.speed);
  Put16(out, r.idVendor);
  Put16(out, r.idProduct);
  Put16(out, r.bcdDevice);
  // Single bytes have no byte order, but their sequence is fixed: UnpackDeviceSummaryHeader
  // expects them at offsets 306 to 311 in this order.
  for (uint8_t b :
       {r.bDeviceClass, r.bDeviceSubclass, r.bDeviceProtocol, r.bConfigurationValue, r.bNumConfigurations, r.bNumInterfaces}) {
    out.push_back(b);
  }
  // The cast keeps the bit pattern, so -1 travels as four 0xFF bytes and is turned back by the
  // opposite cast when unpacked.
  Put32(out, static_cast<uint32_t>(r.status));
  PutBytes(out, r.serial);
  PutBytes(out, r.product);
  PutBytes(out, r.clientHost);
}

void Pack(const DeviceInterface& r, std::vector<uint8_t>& out) {
  // The padding byte is sent as well, which keeps each interface record at four bytes.
  for (uint8_t b : {r.bInterfaceClass, r.bInterfaceSubclass, r.bInterfaceProtocol, r.padding}) out.push_back(b);
}

ControlHeader UnpackControlHeader(const uint8_t* p) { return {utils::GetBe16(p), utils::GetBe16(p + 2), utils::GetBe32(p + 4)}; }

// The device count follows the eight header bytes.
OpRepDevlist UnpackOpRepDevlist(const uint8_t* p) { return {UnpackControlHeader(p), utils::GetBe32(p + 8)}; }

// The offsets add up from the field sizes: the path fills 0 to 255, the bus id 256 to 287, and the
// numbers run from 288 to 315. The serial and the product then take 256 bytes each, which puts
// clientHost at 828. Resizing one field shifts all those after it.
DeviceSummaryHeader UnpackDeviceSummaryHeader(const uint8_t* p) {
  DeviceSummaryHeader r;
  GetBytes(p, r.path);
  GetBytes(p + 256, r.busId);
  r.busnum = utils::GetBe32(p + 288);
  r.devnum = utils::GetBe32(p + 292);
  r.speed = utils::GetBe32(p + 296);
  r.idVendor = utils::GetBe16(p + 300);
  r.idProduct = utils::GetBe16(p + 302);
  r.bcdDevice = utils::GetBe16(p + 304);
  r.bDeviceClass = p[306];
  r.bDeviceSubclass = p[307];
  r.bDeviceProtocol = p[308];
  r.bConfigurationValue = p[309];
  r.bNumConfigurations = p[310];
  r.bNumInterfaces = p[311];
  r.status = static_cast<int32_t>(utils::GetBe32(p + 312));
  GetBytes(p + 316, r.serial);
  GetBytes(p + 572, r.product);
  GetBytes(p + 828, r.clientHost);
  return r;
}

DeviceInterface UnpackDeviceInterface(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

// Pads a short id with zeros and cuts a long one at the field's size. An id that fills the field
// leaves no terminating zero, so the field must not be read as a plain C string.
BusIdField MakeBusIdField(std::string_view busid) {
  BusIdField field{};
  std::copy_n(busid.begin(), std::min(busid.size(), field.size()), field.begin());
  return field;
}

// Sets only the bus id; the header stays as the record's default construction leaves it.
OpReqImport MakeImportRequest(std::string_view busid) {
  OpReqImport request;
  request.busId = MakeBusIdField(busid);
  return request;
}

OpReqRelease MakeReleaseRequest(std::string_view busid) {
  OpReqRelease request;
  request.busId = MakeBusIdField(busid);
  return request;
}

void Pack(const OpReqImport& record, std::vector<uint8_t>& out) {
  Pack(record.header, out);
  PutBytes(out, record.busId);
}

void Pack(const OpReqRelease& record, std::vector<uint8_t>& out) {
  Pack(record.header, out);
  PutBytes(out, record.busId);
}

int32_t UnpackDetachCode(const uint8_t* p) { return static_cast<int32_t>(utils::GetBe32(p)); }

// The bus number takes the upper half: bus 1, device 2 gives 0x00010002. The halves stay apart
// only while devnum fits in 16 bits.
uint32_t DeviceId(const DeviceSummaryHeader& record) { return record.busnum << 16 | record.devnum; }

// The comparison stops at the first zero or at the field's end, so a field without a terminator is
// not overrun. A busid longer than the field matches on its leading part, in line with the cut
// MakeBusIdField makes.
bool SameBusId(const BusIdField& field, const char* busid) {
  return std::strncmp(reinterpret_cast<const char*>(field.data()), busid, field.size()) == 0;
}

std::string BusIdText(const BusIdField& field) {
  // Without a zero, find returns the end and the whole field becomes the text.
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

// The length goes in twice, as the transfer buffer's size and as wLength in the setup packet, and
// the two must agree. Type 1 with length 18 gives the setup bytes 80 06 00 01 00 00 12 00.
CmdSubmit MakeGetDescriptorSubmit(uint32_t seqnum, uint32_t devid, uint8_t type, uint16_t length) {
  CmdSubmit submit;
  submit.seqnum = seqnum;
  submit.devid = devid;
  submit.direction = kDirIn;
  submit.transferBufferLength = length;
  // bmRequestType device to host, GET_DESCRIPTOR, wValue type << 8 | index 0, wIndex 0, then wLength;
  // the setup packet is little-endian inside, as on USB.
  submit.setup = {0x80, 0x06, 0x00, type, 0x00, 0x00, 0, 0};
  // Fills the last two setup bytes, left 0 above, with the low byte first.
  utils::PutLe16(submit.setup.data() + 6, length);
  return submit;
}

void Pack(const CmdSubmit& r, std::vector<uint8_t>& out) {
  Put32(out, r.command);
  uint8_t seqnum[4];
  utils::PutLe32(seqnum, r.seqnum);
  out.insert(out.end(), seqnum, seqnum + sizeof seqnum);
  for (uint32_t v :
       {r.devid, r.direction, r.endpoint, r.transferFlags, r.transferBufferLength, r.startFrame, r.numberOfPackets, r.interval}) {
    Put32(out, v);
  }
  // The setup packet is copied byte for byte, since it already has USB's own byte order inside.
  PutBytes(out, r.setup);
}

RetSubmit UnpackRetSubmit(const uint8_t* p) {
  return {utils::GetBe32(p), static_cast<int32_t>(utils::GetLe32(p + 20)), utils::GetBe32(p + 24)};
}

std::string ToString(const ControlHeader& r) {
  std::string command = CommandName(r.commandCode);
  // A code without a name is shown as hexadecimal, for instance 0x1234.
  if (command.empty()) command = utils::FormatText("0x%x", r.commandCode);
  return utils::FormatText("USBIPControlHeader{ Version: 0x%04x, Command: %s, Status: 0x%08x }", r.version, command, r.status);
}

// The text fields go through Raw, so their zero padding is handed to the formatter along with the
// text.
std::string ToString(const DeviceSummaryHeader& r) {
  return utils::FormatText(
      "USBIPDeviceSummaryHeader{ Path: \"%s\", BusId: \"%s\", Busnum: %d, Devnum %d, Speed %d, IdVendor: %d, "
      "IdProduct: %d, BcdDevice: 0x%x, BDeviceClass: %d, BDeviceSubclass: %d, BDeviceProtocol: %d, "
      "BConfigurationValue: %d, BNumConfigurations: %d, BNumInterfaces: %d, Status: %d, Serial: %s, Product: %s, "
      "ClientHost: %s}",
      Raw(r.path), Raw(r.busId), r.busnum, r.devnum, r.speed, r.idVendor, r.idProduct, r.bcdDevice, r.bDeviceClass,
      r.bDeviceSubclass, r.bDeviceProtocol, r.bConfigurationValue, r.bNumConfigurations, r.bNumInterfaces, r.status,
      Raw(r.serial), Raw(r.product), Raw(r.clientHost));
}

std::string ToString(const DeviceInterface& r) {
  return utils::FormatText(
      "USBIPDeviceInterface{ BInterfaceClass: %d, BInterfaceSubclass %d, BInterfaceProtocol %d, Padding: %d}", r.bInterfaceClass,
      r.bInterfaceSubclass, r.bInterfaceProtocol, r.padding);
}

std::string ReplyStatusName(int status) {
  static const char* const kNames[] = {"ST_OK", "ST_NA", "ST_DEV_BUSY", "ST_DEV_ERR", "ST_NODEV", "ST_ERROR"};
  // The range test guards the array index, negative values included, and its upper limit must
  // follow the length of kNames.
  if (status >= 0 && status <= 5) return kNames[status];
  char text[64];
  // The cast shows a negative status as its bit pattern, so -1 ends in ffffffff. The fixed text
  // and eight digits fit well within 64 bytes.
  std::snprintf(text, sizeof text, "Unknown op_code_status code: %x", static_cast<unsigned>(status));
  return text;
}

}  // namespace usbip
