// The kernel driver's port tables and the service's own records of the ports it attached: reading
// them, choosing a port, and keeping the records true to the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attach/imported_device.h"

namespace attach {

// One line of a port table: "hs  0000 004 000 00000000 000000 0-0".
struct KernelPort {
  bool super = false;  // a SuperSpeed port ("ss"), else a high-speed one ("hs")
  int port = 0;        // the number written to attach and detach, unique over every controller
  int state = kPortFree;
  int speed = 0;
  uint32_t devid = 0;
  std::string localBusid;
};

// The ports of the tables' lines, in order; the header lines and lines that do not parse are
// passed over. At most kMaxKernelPorts.
constexpr size_t kMaxKernelPorts = 4096;
std::vector<KernelPort> ParsePortTables(std::string_view text);

// The kernel's USB speeds as the box reports them: 1 low, 2 full, 3 high, 4 wireless, 5 super,
// 6 super plus. Super plus is written as super, which is what a SuperSpeed port takes. 0 for a
// speed no port takes.
int SpeedToWrite(uint32_t speed);

// The first free port of the kind the speed needs, leaving out those tried already.
std::optional<int> FreePortFor(const std::vector<KernelPort>& ports, int speedToWrite, const std::set<int>& tried);

const KernelPort* FindPort(const std::vector<KernelPort>& ports, int port);

// What the service keeps about a port it attached; the kernel keeps nothing about the box.
struct PortRecord {
  int port = 0;
  std::string host;
  std::string busid;
  uint32_t devid = 0;
  int speed = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  int64_t since = 0;  // seconds since 1970
};

// One line per record, words separated by a space, under a line that names them.
std::string EncodeRecords(const std::vector<PortRecord>& records);
// Lines that do not read as a record (a hand edit, a cut file) are dropped; at most
// kMaxKernelPorts records, every text bounded.
std::vector<PortRecord> DecodeRecords(std::string_view text);

// Keeps the records whose port still holds their device; the others go to dropped.
std::vector<PortRecord> Reconcile(const std::vector<PortRecord>& records, const std::vector<KernelPort>& ports,
                                  std::vector<PortRecord>& dropped);

}  // namespace attach
