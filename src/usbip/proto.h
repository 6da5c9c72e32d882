// USB/IP control records of the box control port: layout, packing and their diagnostic text forms.
// Pure: bytes in, records out, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace usbip {

using USBIPControlCommand = uint16_t;

// A request code is its reply code with bit 15 set.
constexpr USBIPControlCommand USBIP_COMMAND_OP_REQ_DEVLIST = 0x8005;
constexpr USBIPControlCommand USBIP_COMMAND_OP_REP_DEVLIST = 0x0005;
constexpr USBIPControlCommand USBIP_COMMAND_OP_REQ_IMPORT = 0x8003;
constexpr USBIPControlCommand USBIP_COMMAND_OP_REP_IMPORT = 0x0003;

// Boxes of this system speak version 1, not the 0x0111 of other USB/IP peers.
constexpr uint16_t kProtocolVersion = 1;

struct USBIPControlHeader {
  static constexpr size_t kSize = 8;
  uint16_t Version = 0;
  USBIPControlCommand CommandCode = 0;
  uint32_t Status = 0;
};

struct USBIPOpReqDevlist {
  static constexpr size_t kSize = 8;
  USBIPControlHeader Header{kProtocolVersion, USBIP_COMMAND_OP_REQ_DEVLIST, 0};
};

struct USBIPOpRepDevlist {
  static constexpr size_t kSize = 12;
  USBIPControlHeader Header;
  uint32_t NumDevices = 0;
};

// One exported device: the standard 312-byte record followed by this system's 580-byte extension
// (Status to ClientHost), which its boxes always send.
struct USBIPDeviceSummaryHeader {
  static constexpr size_t kSize = 892;
  std::array<uint8_t, 256> Path{};
  std::array<uint8_t, 32> BusId{};
  uint32_t Busnum = 0;
  uint32_t Devnum = 0;
  uint32_t Speed = 0;
  uint16_t IdVendor = 0;
  uint16_t IdProduct = 0;
  uint16_t BcdDevice = 0;
  uint8_t BDeviceClass = 0;
  uint8_t BDeviceSubclass = 0;
  uint8_t BDeviceProtocol = 0;
  uint8_t BConfigurationValue = 0;
  uint8_t BNumConfigurations = 0;
  uint8_t BNumInterfaces = 0;
  int32_t Status = 0;
  std::array<uint8_t, 256> Serial{};
  std::array<uint8_t, 256> Product{};
  std::array<uint8_t, 64> ClientHost{};
};

struct USBIPDeviceInterface {
  static constexpr size_t kSize = 4;
  uint8_t BInterfaceClass = 0;
  uint8_t BInterfaceSubclass = 0;
  uint8_t BInterfaceProtocol = 0;
  uint8_t Padding = 0;
};

// One device entry of a device-list reply, with its interfaces in wire order.
struct USBIPDeviceSummary {
  USBIPDeviceSummaryHeader Header;
  std::vector<USBIPDeviceInterface> DeviceInterface;
};

// Packing appends exactly kSize bytes; unpacking reads exactly kSize bytes from data.
void Pack(const USBIPControlHeader& record, std::vector<uint8_t>& out);
void Pack(const USBIPOpReqDevlist& record, std::vector<uint8_t>& out);
void Pack(const USBIPOpRepDevlist& record, std::vector<uint8_t>& out);
void Pack(const USBIPDeviceSummaryHeader& record, std::vector<uint8_t>& out);
void Pack(const USBIPDeviceInterface& record, std::vector<uint8_t>& out);

USBIPControlHeader UnpackControlHeader(const uint8_t* data);
USBIPOpRepDevlist UnpackOpRepDevlist(const uint8_t* data);
USBIPDeviceSummaryHeader UnpackDeviceSummaryHeader(const uint8_t* data);
USBIPDeviceInterface UnpackDeviceInterface(const uint8_t* data);

// Diagnostic text forms, for debugging output only.
std::string ToString(const USBIPControlHeader& record);
std::string ToString(const USBIPDeviceSummaryHeader& record);
std::string ToString(const USBIPDeviceInterface& record);

// Name of a known command code, or empty.
std::string CommandName(USBIPControlCommand code);

}  // namespace usbip
