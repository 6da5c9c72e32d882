// Times LoadUSBIDS on a usb.ids file and measures the memory its tables hold.
//   usbids_bench [path-to-usb.ids] [runs]
// Prints one JSON object: median and fastest load time, heap bytes held by the tables, and the
// growth of resident memory.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "usbids/parser.h"

namespace fs = std::filesystem;

namespace {
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string source = argc > 1 ? argv[1] : "/usr/share/misc/usb.ids";
  const int runs = argc > 2 ? std::stoi(argv[2]) : 30;
  // LoadUSBIDS reads "usb.ids" from the working directory, as the service does.
  const fs::path dir = fs::temp_directory_path() / ("bramble-usbids-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(source, dir / "usb.ids", fs::copy_options::overwrite_existing);
  fs::current_path(dir);

  malloc_trim(0);
  const size_t heapBefore = mallinfo2().uordblks;
  const long rssBefore = ResidentKiB();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    usbids::LoadUSBIDS();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  malloc_trim(0);
  const size_t heapHeld = mallinfo2().uordblks - heapBefore;
  const long rssGrowth = ResidentKiB() - rssBefore;
  const size_t vendors = usbids::CurrentTables()->vendors.size();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "{\"runs\": %d, \"medianMs\": %.3f, \"fastestMs\": %.3f, \"vendors\": %zu, \"tableHeapBytes\": %zu, "
      "\"rssGrowthKiB\": %ld}\n",
      runs, ms[ms.size() / 2], ms.front(), vendors, heapHeld, rssGrowth);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return vendors > 0 ? 0 : 1;
}
