// One cold load of usb.ids, as the service does it once at start: a fresh process (run this once
// per measure), the file copied into a scratch working folder and, with --evict, dropped from the
// page cache first, so that the load reads it from the disk.
//   usbids_bench [--evict] [path-to-usb.ids]
// Prints one JSON object: the load time, the heap bytes the tables hold, the resident memory the
// load added (after the scratch memory of the parse is handed back, as the service does) and the
// number of vendors.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/heap.h"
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

// Drops the file's pages from the page cache; they are clean, so this loses nothing.
bool Evict(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fdatasync(fd);
  const bool done = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return done;
}
}  // namespace

int main(int argc, char** argv) {
  bool evict = false;
  std::string source = "/usr/share/misc/usb.ids";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--evict") == 0) {
      evict = true;
    } else {
      source = argv[i];
    }
  }
  // The service's heap settings, so that what the tables cost is measured as it ships.
  platform::TuneHeap();
  const fs::path dir = fs::temp_directory_path() / ("bramble-usbids-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(source, dir / "usb.ids", fs::copy_options::overwrite_existing);
  fs::current_path(dir);
  if (evict && !Evict(dir / "usb.ids")) {
    std::fprintf(stderr, "usbids_bench: could not drop usb.ids from the page cache\n");
    return 1;
  }

  const long rssBefore = ResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  usbids::LoadUSBIDS();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  platform::ReturnFreeHeap();
  const long rssGrowth = ResidentKiB() - rssBefore;
  const auto tables = usbids::CurrentTables();
  std::printf("{\"loadMs\": %.3f, \"evicted\": %s, \"tableBytes\": %zu, \"rssGrowthKiB\": %ld, \"vendors\": %zu}\n", ms,
              evict ? "true" : "false", tables->HeldBytes(), rssGrowth, tables->VendorCount());
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return tables->VendorCount() > 0 ? 0 : 1;
}
