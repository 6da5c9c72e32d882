// Big-endian packing of the control records and the submit headers.
#include "usbip/proto.h"

#include <cstdio>

#include <algorithm>
#include <cstring>

#include "utils/byte_order.h"
#include "utils/format_text.h"

namespace usbip {
namespace {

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

template <size_t N>
void GetBytes(const uint8_t* p, std::array<uint8_t, N>& bytes) {
  std::copy(p, p + N, bytes.begin());
}

template <size_t N>
std::string Raw(const std::array<uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string CommandName(USBIPControlCommand code) {
  switch (code) {
    case USBIP_COMMAND_OP_REQ_DEVLIST:
      return "USBIP_COMMAND_OP_REQ_DEVLIST";
    case USBIP_COMMAND_OP_REP_DEVLIST:
      return "USBIP_COMMAND_OP_REP_DEVLIST";
    case USBIP_COMMAND_OP_REQ_IMPORT:
      return "USBIP_COMMAND_OP_REQ_IMPORT";
    case USBIP_COMMAND_OP_REP_IMPORT:
      return "USBIP_COMMAND_OP_REP_IMPORT";
    default:
      return "";
  }
}

void Pack(const USBIPControlHeader& record, std::vector<uint8_t>& out) {
  Put16(out, record.Version);
  Put16(out, record.CommandCode);
  Put32(out, record.Status);
}

void Pack(const USBIPOpReqDevlist& record, std::vector<uint8_t>& out) { Pack(record.Header, out); }

void Pack(const USBIPOpRepDevlist& record, std::vector<uint8_t>& out) {
  Pack(record.Header, out);
  Put32(out, record.NumDevices);
}

void Pack(const USBIPDeviceSummaryHeader& r, std::vector<uint8_t>& out) {
  PutBytes(out, r.Path);
  PutBytes(out, r.BusId);
  Put32(out, r.Busnum);
  Put32(out, r.Devnum);
  Put32(out, r.Speed);
  Put16(out, r.IdVendor);
  Put16(out, r.IdProduct);
  Put16(out, r.BcdDevice);
  for (uint8_t b :
       {r.BDeviceClass, r.BDeviceSubclass, r.BDeviceProtocol, r.BConfigurationValue, r.BNumConfigurations, r.BNumInterfaces}) {
    out.push_back(b);
  }
  Put32(out, static_cast<uint32_t>(r.Status));
  PutBytes(out, r.Serial);
  PutBytes(out, r.Product);
  PutBytes(out, r.ClientHost);
}

void Pack(const USBIPDeviceInterface& r, std::vector<uint8_t>& out) {
  for (uint8_t b : {r.BInterfaceClass, r.BInterfaceSubclass, r.BInterfaceProtocol, r.Padding}) out.push_back(b);
}

USBIPControlHeader UnpackControlHeader(const uint8_t* p) {
  return {utils::GetBe16(p), utils::GetBe16(p + 2), utils::GetBe32(p + 4)};
}

USBIPOpRepDevlist UnpackOpRepDevlist(const uint8_t* p) { return {UnpackControlHeader(p), utils::GetBe32(p + 8)}; }

USBIPDeviceSummaryHeader UnpackDeviceSummaryHeader(const uint8_t* p) {
  USBIPDeviceSummaryHeader r;
  GetBytes(p, r.Path);
  GetBytes(p + 256, r.BusId);
  r.Busnum = utils::GetBe32(p + 288);
  r.Devnum = utils::GetBe32(p + 292);
  r.Speed = utils::GetBe32(p + 296);
  r.IdVendor = utils::GetBe16(p + 300);
  r.IdProduct = utils::GetBe16(p + 302);
  r.BcdDevice = utils::GetBe16(p + 304);
  r.BDeviceClass = p[306];
  r.BDeviceSubclass = p[307];
  r.BDeviceProtocol = p[308];
  r.BConfigurationValue = p[309];
  r.BNumConfigurations = p[310];
  r.BNumInterfaces = p[311];
  r.Status = static_cast<int32_t>(utils::GetBe32(p + 312));
  GetBytes(p + 316, r.Serial);
  GetBytes(p + 572, r.Product);
  GetBytes(p + 828, r.ClientHost);
  return r;
}

USBIPDeviceInterface UnpackDeviceInterface(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

BusIdField MakeBusIdField(std::string_view busid) {
  BusIdField field{};
  std::copy_n(busid.begin(), std::min(busid.size(), field.size()), field.begin());
  return field;
}

USBIPOpReqImport MakeImportRequest(std::string_view busid) {
  USBIPOpReqImport request;
  request.BusId = MakeBusIdField(busid);
  return request;
}

USBIPOpReqRelease MakeReleaseRequest(std::string_view busid) {
  USBIPOpReqRelease request;
  request.BusId = MakeBusIdField(busid);
  return request;
}

void Pack(const USBIPOpReqImport& record, std::vector<uint8_t>& out) {
  Pack(record.Header, out);
  PutBytes(out, record.BusId);
}

void Pack(const USBIPOpReqRelease& record, std::vector<uint8_t>& out) {
  Pack(record.Header, out);
  PutBytes(out, record.BusId);
}

int32_t UnpackDetachCode(const uint8_t* p) { return static_cast<int32_t>(utils::GetBe32(p)); }

uint32_t DeviceId(const USBIPDeviceSummaryHeader& record) { return record.Busnum << 16 | record.Devnum; }

bool SameBusId(const BusIdField& field, const char* busid) {
  return std::strncmp(reinterpret_cast<const char*>(field.data()), busid, field.size()) == 0;
}

std::string BusIdText(const BusIdField& field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

USBIPCmdSubmit MakeGetDescriptorSubmit(uint32_t seqnum, uint32_t devid, uint8_t type, uint16_t length) {
  USBIPCmdSubmit submit;
  submit.Seqnum = seqnum;
  submit.Devid = devid;
  submit.Direction = USBIP_DIR_IN;
  submit.TransferBufferLength = length;
  // bmRequestType device to host, GET_DESCRIPTOR, wValue type << 8 | index 0, wIndex 0, then wLength;
  // the setup packet is little-endian inside, as on USB.
  submit.Setup = {0x80, 0x06, 0x00, type, 0x00, 0x00, 0, 0};
  utils::PutLe16(submit.Setup.data() + 6, length);
  return submit;
}

void Pack(const USBIPCmdSubmit& r, std::vector<uint8_t>& out) {
  Put32(out, r.Command);
  uint8_t seqnum[4];
  utils::PutLe32(seqnum, r.Seqnum);
  out.insert(out.end(), seqnum, seqnum + sizeof seqnum);
  for (uint32_t v :
       {r.Devid, r.Direction, r.Endpoint, r.TransferFlags, r.TransferBufferLength, r.StartFrame, r.NumberOfPackets, r.Interval}) {
    Put32(out, v);
  }
  PutBytes(out, r.Setup);
}

USBIPRetSubmit UnpackRetSubmit(const uint8_t* p) {
  return {utils::GetBe32(p), static_cast<int32_t>(utils::GetLe32(p + 20)), utils::GetBe32(p + 24)};
}

std::string ToString(const USBIPControlHeader& r) {
  std::string command = CommandName(r.CommandCode);
  if (command.empty()) command = utils::FormatText("0x%x", r.CommandCode);
  return utils::FormatText("USBIPControlHeader{ Version: 0x%04x, Command: %s, Status: 0x%08x }", r.Version, command, r.Status);
}

std::string ToString(const USBIPDeviceSummaryHeader& r) {
  return utils::FormatText(
      "USBIPDeviceSummaryHeader{ Path: \"%s\", BusId: \"%s\", Busnum: %d, Devnum %d, Speed %d, IdVendor: %d, "
      "IdProduct: %d, BcdDevice: 0x%x, BDeviceClass: %d, BDeviceSubclass: %d, BDeviceProtocol: %d, "
      "BConfigurationValue: %d, BNumConfigurations: %d, BNumInterfaces: %d, Status: %d, Serial: %s, Product: %s, "
      "ClientHost: %s}",
      Raw(r.Path), Raw(r.BusId), r.Busnum, r.Devnum, r.Speed, r.IdVendor, r.IdProduct, r.BcdDevice, r.BDeviceClass,
      r.BDeviceSubclass, r.BDeviceProtocol, r.BConfigurationValue, r.BNumConfigurations, r.BNumInterfaces, r.Status,
      Raw(r.Serial), Raw(r.Product), Raw(r.ClientHost));
}

std::string ToString(const USBIPDeviceInterface& r) {
  return utils::FormatText(
      "USBIPDeviceInterface{ BInterfaceClass: %d, BInterfaceSubclass %d, BInterfaceProtocol %d, Padding: %d}", r.BInterfaceClass,
      r.BInterfaceSubclass, r.BInterfaceProtocol, r.Padding);
}

std::string ReplyStatusName(int status) {
  static const char* const kNames[] = {"ST_OK", "ST_NA", "ST_DEV_BUSY", "ST_DEV_ERR", "ST_NODEV", "ST_ERROR"};
  if (status >= 0 && status <= 5) return kNames[status];
  char text[64];
  std::snprintf(text, sizeof text, "Unknown op_code_status code: %x", static_cast<unsigned>(status));
  return text;
}

}  // namespace usbip
