// libFuzzer target: the attached-port text ("port=01#status=6#…#host=…&") read into port records,
// and the lines the native side writes for the driver's records read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "devices/connected_ports.h"
#include "fuzz_check.h"
#include "native/port_lines.h"

namespace {

using devices::AttachedPort;

// The records a text gives: one per non-empty piece between '&'.
size_t CountPieces(std::string_view text) {
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('&', start);
    if ((end == std::string_view::npos ? text.size() : end) > start) ++count;
    if (end == std::string_view::npos) return count;
    start = end + 1;
  }
}

bool HasNoSeparator(const std::string& value) { return value.find_first_of("&#=") == std::string::npos; }

bool SameRecord(const AttachedPort& a, const AttachedPort& b) {
  return a.Host == b.Host && a.Busid == b.Busid && a.Port == b.Port && a.Speed == b.Speed && a.PID == b.PID && a.VID == b.VID &&
         a.Product == b.Product && a.Status == b.Status;
}

bool SameRecords(const std::vector<AttachedPort>& a, const std::vector<AttachedPort>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameRecord(a[i], b[i])) return false;
  }
  return true;
}

// The records written back as port text, every field named.
std::string EncodePorts(const std::vector<AttachedPort>& ports) {
  std::string text;
  for (const auto& p : ports) {
    text += "host=" + p.Host + "#busid=" + p.Busid + "#port=" + p.Port + "#speed=" + p.Speed + "#usbid=" + p.VID + ":" + p.PID +
            "#product=" + p.Product + "#status=" + std::to_string(p.Status) + "&";
  }
  return text;
}

void CheckParsedText(const std::string& text) {
  const std::vector<AttachedPort> ports = devices::ParsePortText(text);
  FUZZ_REQUIRE(ports.size() == CountPieces(text));
  for (const auto& p : ports) {
    for (const std::string* field : {&p.Host, &p.Busid, &p.Port, &p.Speed, &p.PID, &p.VID, &p.Product}) {
      FUZZ_REQUIRE(HasNoSeparator(*field));
    }
    FUZZ_REQUIRE(p.VID.find(':') == std::string::npos);
  }
  FUZZ_REQUIRE(SameRecords(devices::ParsePortText(EncodePorts(ports)), ports));
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

native::ImportedDevice ConsumeDevice(FuzzedDataProvider& input) {
  native::ImportedDevice device{};
  device.port = input.ConsumeIntegral<int8_t>();
  device.status = input.ConsumeIntegral<uint32_t>();
  device.vendor = input.ConsumeIntegral<uint16_t>();
  device.product = input.ConsumeIntegral<uint16_t>();
  device.speed = input.ConsumeIntegral<uint8_t>();
  device.busid = input.ConsumeRandomLengthString(40);
  device.host = input.ConsumeRandomLengthString(80);
  return device;
}

// A line the native side writes reads back as the record it was written from, as long as the
// texts carry no separator and the line is not cut.
void CheckLineReadsBack(const native::ImportedDevice& device, const std::string& product) {
  const std::string line = native::format_port_line(device, product);
  FUZZ_REQUIRE(line.size() < 2048);
  for (const std::string* text : {&device.busid, &device.host, &product}) {
    if (!HasNoSeparator(*text) || text->find('\0') != std::string::npos) return;
  }
  if (line.size() == 2047) return;  // cut at the line limit
  const auto ports = devices::ParsePortText(line);
  FUZZ_REQUIRE(ports.size() == 1);
  const AttachedPort& p = ports[0];
  char port[8];
  std::snprintf(port, sizeof port, "%02d", device.port);
  FUZZ_REQUIRE(p.Port == port);
  FUZZ_REQUIRE(p.Status == device.status);
  FUZZ_REQUIRE(p.Speed == native::speed_text(device.speed));
  FUZZ_REQUIRE(p.VID == Hex4(device.vendor) && p.PID == Hex4(device.product));
  FUZZ_REQUIRE(p.Product == product && p.Busid == device.busid && p.Host == device.host);
}

// The lines of several records go into a buffer of a given size without passing its end (the
// sanitizer watches the bytes behind it): each listed line that still fits is appended whole, one
// that does not is left out.
void CheckAppendedLines(FuzzedDataProvider& input) {
  std::vector<native::ImportedDevice> devices(input.ConsumeIntegralInRange<size_t>(0, 4));
  for (auto& device : devices) device = ConsumeDevice(input);
  const int port = input.ConsumeIntegralInRange<int>(-1, 127);
  // The size the service passes unless the input asks for a smaller one.
  const int size = devices::kPortBufferSize - input.ConsumeIntegralInRange<int>(0, devices::kPortBufferSize - 1);
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  const int result = native::AppendPortLines(devices, port, buffer.data(), size);
  FUZZ_REQUIRE(std::memchr(buffer.data(), '\0', buffer.size()) != nullptr);
  std::string expected;
  bool found = false;
  for (const auto& device : devices) {
    if (port >= 0 && device.port != port) continue;
    found = true;
    if (device.status == 4 || device.status == 5) continue;
    const std::string line = native::format_port_line(device, "unknown vendor:unknown product");
    if (expected.size() + line.size() < static_cast<size_t>(size)) expected += line;
  }
  FUZZ_REQUIRE(result == (port >= 0 && !found ? LIST_NO_RECORDS : LIST_OK));
  FUZZ_REQUIRE(expected == buffer.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckParsedText(std::string(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  const native::ImportedDevice device = ConsumeDevice(input);
  CheckLineReadsBack(device, input.ConsumeRandomLengthString(80));
  CheckAppendedLines(input);
  return 0;
}
