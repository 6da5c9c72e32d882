// Big-endian packing of the control records.
#include "usbip/proto.h"

#include "utils/byte_order.h"
#include "utils/go_format.h"

namespace usbip {
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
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
    case USBIP_COMMAND_OP_REQ_DEVLIST: return "USBIP_COMMAND_OP_REQ_DEVLIST";
    case USBIP_COMMAND_OP_REP_DEVLIST: return "USBIP_COMMAND_OP_REP_DEVLIST";
    case USBIP_COMMAND_OP_REQ_IMPORT: return "USBIP_COMMAND_OP_REQ_IMPORT";
    case USBIP_COMMAND_OP_REP_IMPORT: return "USBIP_COMMAND_OP_REP_IMPORT";
    default: return "";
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
  for (uint8_t b : {r.BDeviceClass, r.BDeviceSubclass, r.BDeviceProtocol, r.BConfigurationValue, r.BNumConfigurations,
                    r.BNumInterfaces}) {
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

USBIPControlHeader UnpackControlHeader(const uint8_t* p) { return {utils::GetBe16(p), utils::GetBe16(p + 2), utils::GetBe32(p + 4)}; }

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

std::string ToString(const USBIPControlHeader& r) {
  std::string command = CommandName(r.CommandCode);
  if (command.empty()) command = utils::GoFormat("0x%x", r.CommandCode);
  return utils::GoFormat("USBIPControlHeader{ Version: 0x%04x, Command: %s, Status: 0x%08x }", r.Version, command,
                         r.Status);
}

std::string ToString(const USBIPDeviceSummaryHeader& r) {
  return utils::GoFormat(
      "USBIPDeviceSummaryHeader{ Path: \"%s\", BusId: \"%s\", Busnum: %d, Devnum %d, Speed %d, IdVendor: %d, "
      "IdProduct: %d, BcdDevice: 0x%x, BDeviceClass: %d, BDeviceSubclass: %d, BDeviceProtocol: %d, "
      "BConfigurationValue: %d, BNumConfigurations: %d, BNumInterfaces: %d, Status: %d, Serial: %s, Product: %s, "
      "ClientHost: %s}",
      Raw(r.Path), Raw(r.BusId), r.Busnum, r.Devnum, r.Speed, r.IdVendor, r.IdProduct, r.BcdDevice, r.BDeviceClass,
      r.BDeviceSubclass, r.BDeviceProtocol, r.BConfigurationValue, r.BNumConfigurations, r.BNumInterfaces, r.Status,
      Raw(r.Serial), Raw(r.Product), Raw(r.ClientHost));
}

std::string ToString(const USBIPDeviceInterface& r) {
  return utils::GoFormat(
      "USBIPDeviceInterface{ BInterfaceClass: %d, BInterfaceSubclass %d, BInterfaceProtocol %d, Padding: %d}",
      r.BInterfaceClass, r.BInterfaceSubclass, r.BInterfaceProtocol, r.Padding);
}

}  // namespace usbip
