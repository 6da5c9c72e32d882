// Win32: the control device of the virtual host controller, found through the device set-up
// interface by its interface class and hardware id, driven with overlapped DeviceIoControl.
#include "platform/control_device.h"

#include <windows.h>
// setupapi.h and initguid need windows.h first.
#include <initguid.h>
#include <setupapi.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/handles.h"

namespace platform {
namespace {

// {D35F7840-6A0C-11D2-B841-00C04FAD5171}
const GUID kVhciInterface = {0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

using Notes = std::vector<std::string>;

// The notes keep the C formats ("0x%lx") the native log has always used for these steps.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A longer result is cut to 2047 characters plus the terminator, which vsnprintf always writes.
// The returned string is a copy, so nothing refers to the local array afterwards.
std::string Format(const char* format, ...) {
  char text[2048];  // as long as the native log's own lines
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// Serves only as a check that the device has a readable instance id: the id itself is thrown away,
// and on false FindControlDevicePath skips the device. Each failure leaves one note.
bool ReadInstanceId(HDEVINFO set, SP_DEVINFO_DATA* data, Notes& notes) {
  DWORD size = 0;
  // The size query has no buffer, so the expected answer is failure with ERROR_INSUFFICIENT_BUFFER
  // and the needed length in size. Success here would leave no usable length.
  if (SetupDiGetDeviceInstanceIdA(set, data, nullptr, 0, &size)) {
    notes.push_back("get_id_inst: unexpected case\n");
    return false;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_INSUFFICIENT_BUFFER) {
    notes.push_back(Format("get_id_inst: failed to get instance id: err: 0x%lx\n", error));
    return false;
  }
  std::vector<char> id(size);
  if (!SetupDiGetDeviceInstanceIdA(set, data, id.data(), size, nullptr)) {
    notes.push_back("failed to get instance id\n");
    return false;
  }
  return true;
}

// The first string of the hardware id property: "" when the property is absent, nothing on error.
bool ReadHardwareId(HDEVINFO set, SP_DEVINFO_DATA* data, std::string& id, Notes& notes) {
  // Same two-step read as in ReadInstanceId: ask for the size, then fetch.
  DWORD size = 0;
  if (SetupDiGetDeviceRegistryPropertyA(set, data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size)) {
    notes.push_back("unexpected case\n");
    return false;
  }
  const DWORD error = GetLastError();
  // Windows reports a missing property this way. It counts as a successful read of an empty id,
  // which MatchesVhci then rejects and notes.
  if (error == ERROR_INVALID_DATA) {
    id.clear();
    return true;
  }
  if (error != ERROR_INSUFFICIENT_BUFFER) {
    notes.push_back(Format("failed to get device property: err: %lx\n", error));
    return false;
  }
  // The property is a list of zero-terminated strings taken from the registry, where the
  // terminators may be missing. Two spare zero bytes beyond the size offered to the call guarantee
  // an end: for 30 bytes of data, bytes 30 and 31 stay zero.
  std::vector<char> buffer(size + 2, '\0');
  if (!SetupDiGetDeviceRegistryPropertyA(set, data, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(buffer.data()), size,
                                         nullptr)) {
    notes.push_back(Format("failed to get device property: err: %lx\n", GetLastError()));
    return false;
  }
  // Assigning from a char pointer stops at the first zero, so later strings of the list are
  // ignored.
  id = buffer.data();
  return true;
}

// The whole id must equal one of the two names, ignoring case; a longer id that merely starts with
// one is refused. After a failed read, id is not used and the note shows an empty text, following
// the note ReadHardwareId already left.
bool MatchesVhci(bool haveId, const std::string& id, Notes& notes) {
  if (haveId && (lstrcmpiA(id.c_str(), "usbipwin\\vhci") == 0 || lstrcmpiA(id.c_str(), "root\\vhci_ude") == 0)) {
    return true;
  }
  notes.push_back(Format("invalid hw id: %s\n", haveId ? id.c_str() : ""));
  return false;
}

// Returns the path CreateFileW can open, or an empty string. Only the device's first interface of
// this class (index 0) is looked at.
std::wstring InterfacePath(HDEVINFO set, SP_DEVINFO_DATA* data, Notes& notes) {
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  if (!SetupDiEnumDeviceInterfaces(set, data, &kVhciInterface, 0, &interfaceData)) {
    // Having no such interface is an ordinary outcome and leaves no note; other errors do.
    if (GetLastError() != ERROR_NO_MORE_ITEMS) {
      notes.push_back(Format("SetupDiEnumDeviceInterfaces failed: err: 0x%lx\n", GetLastError()));
    }
    return L"";
  }
  DWORD size = 0;
  if (SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &size, nullptr) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    notes.push_back(Format("SetupDiGetDeviceInterfaceDetail failed: err: 0x%lx\n", GetLastError()));
    return L"";
  }
  std::vector<uint8_t> buffer(size);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  // cbSize holds the size of the fixed structure, not of the buffer; the path runs on past the
  // structure into the rest of the buffer. With any other value the call below fails.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, size, nullptr, nullptr)) {
    notes.push_back(Format("SetupDiGetDeviceInterfaceDetail failed: err: 0x%lx\n", GetLastError()));
    return L"";
  }
  // Copied into the returned wstring before buffer is freed.
  return detail->DevicePath;
}

// Walks the present devices that offer the interface class and returns the path of the first one
// that passes every check. A device that fails one is passed over, so the notes may tell of
// several rejected devices even when a path is found.
std::wstring FindControlDevicePath(Notes& notes) {
  // With DIGCF_DEVICEINTERFACE the GUID is read as an interface class rather than a setup class,
  // and DIGCF_PRESENT leaves out devices that are not currently connected.
  OwnedDeviceSet set(SetupDiGetClassDevsW(&kVhciInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!set.Valid()) {
    notes.push_back(Format("SetupDiGetClassDevs failed: 0x%lx\n", GetLastError()));
    return L"";
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // The loop's way out when nothing matched: ERROR_NO_MORE_ITEMS is the normal end of the list,
    // anything else is noted, and both give an empty path.
    if (!SetupDiEnumDeviceInfo(set.Get(), index, &data)) {
      if (GetLastError() != ERROR_NO_MORE_ITEMS) {
        notes.push_back(Format("SetupDiEnumDeviceInfo failed to get device information: err: 0x%lx\n", GetLastError()));
      }
      return L"";
    }
    if (!ReadInstanceId(set.Get(), &data, notes)) continue;
    std::string id;
    const bool haveId = ReadHardwareId(set.Get(), &data, id, notes);
    if (!MatchesVhci(haveId, id, notes)) continue;
    std::wstring path = InterfacePath(set.Get(), &data, notes);
    // An empty path means this device had no usable interface, so the search goes on with the next
    // index.
    if (!path.empty()) return path;
  }
}

}  // namespace

// Undoes the cast made in OpenVhciDevice, where the HANDLE is stored as an intptr_t.
void DriverTraits::Close(intptr_t value) { CloseHandle(reinterpret_cast<HANDLE>(value)); }

// An invalid handle means either that no device was found or that opening it failed. The search
// steps explain themselves in notes; a failed open adds none.
DriverHandle OpenVhciDevice(Notes& notes) {
  const std::wstring path = FindControlDevicePath(notes);
  if (path.empty()) return DriverHandle();
  // The attacher later uses this handle for overlapped transfers.
  HANDLE device =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return DriverHandle();
  return DriverHandle(reinterpret_cast<intptr_t>(device));
}

uint32_t DeviceControl(const DriverHandle& handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputCapacity, uint32_t* returned) {
  HANDLE device = reinterpret_cast<HANDLE>(handle.Get());
  // Each request gets an event of its own, so requests running at once on the same handle cannot
  // mistake each other's completion for theirs. It is manual-reset, as GetOverlappedResult
  // expects.
  const OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid()) return GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
  DWORD length = 0;
  DWORD error = 0;
  // Success here means the request completed at once, with length already filled in and error left
  // at 0.
  if (!DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputCapacity, &length, &overlapped)) {
    error = GetLastError();
    // The handle is overlapped: wait for the request to complete before its buffers go away.
    if (error == ERROR_IO_PENDING) error = GetOverlappedResult(device, &overlapped, &length, TRUE) ? 0 : GetLastError();
  }
  // The caller may pass null when the length does not matter. A failed request also stores a
  // length; only the early return for a missing event leaves it untouched.
  if (returned) *returned = length;
  return error;
}

}  // namespace platform
