/* Test only: under Wine, finds the test driver as the service does (SetupDi, interface class,
   hardware id), opens it overlapped and checks its answers to the control requests and its data
   path. Prints one line per check and exits 0 only when every check passed.
   "probe_driver.exe get-descriptor PORT TYPE LENGTH" instead sends the test request for a port
   that the service attached and prints the USB/IP reply in hex, as vhci-emu's client does;
   "last-plugin", "fill", "ports" and "unplug-all" are single requests for the end-to-end tests. */
#include <windows.h>
// setupapi.h and initguid need windows.h first.
#include <initguid.h>
#include <setupapi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhci-ports/vhci_ports.h"

// Resolves the driver's interface path once, then either sends one request for a named mode or
// runs the full series of checks against the live driver. Requests that may block the caller go
// through control, which hides the overlapped wait; the data-path checks issue their own
// overlapped calls because several must be pending at once. Each check prints its line and adds to
// a shared failure count that decides the exit status. The order matters: the control checks start
// and finish by emptying every port, and the data-path checks then need a free one.
static const GUID vhci_interface = {0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
static int failures;

static void check(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

/* The interface path of the first present device whose hardware id is root\vhci_ude. */
static int find_device(char *path, size_t capacity) {
  // With DIGCF_DEVICEINTERFACE the GUID is read as an interface class, so the set holds only
  // present devices that expose that interface.
  HDEVINFO set = SetupDiGetClassDevsA(&vhci_interface, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  int found = 0;
  SP_DEVINFO_DATA data = {.cbSize = sizeof data};
  for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    // The zeroed buffer and the two bytes held back from the call keep the text terminated
    // whatever the registry value contains.
    char id[256] = {0};
    if (!SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, NULL, (BYTE *)id, sizeof id - 2, NULL)) continue;
    fprintf(stderr, "probe_driver: device %lu hardware id %s\n", i, id);
    // The hardware id property is a multi-string, so this compares its first string only, ignoring
    // case.
    if (lstrcmpiA(id, "root\\vhci_ude") != 0) continue;
    SP_DEVICE_INTERFACE_DATA iface = {.cbSize = sizeof iface};
    if (!SetupDiEnumDeviceInterfaces(set, &data, &vhci_interface, 0, &iface)) continue;
    char buffer[1024];
    SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_A *)buffer;
    // cbSize is the size of the fixed structure, not of the buffer; SetupDi rejects the call
    // otherwise. The real room is passed separately as sizeof buffer.
    detail->cbSize = sizeof *detail;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof buffer, NULL, NULL)) continue;
    snprintf(path, capacity, "%s", detail->DevicePath);
    found = 1;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

static HANDLE open_device(const char *path) {
  // Share mode 0 does not keep further handles out here: the driver's create routine does no
  // sharing check, and check_data_path opens two more while main still holds one. The overlapped
  // flag lets a read stay pending while the same thread goes on.
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}

/* One overlapped DeviceIoControl as the service sends it: the Win32 error, 0 on success. */
static DWORD control(HANDLE device, DWORD code, const void *in, DWORD in_length, void *out, DWORD capacity, DWORD *returned) {
  OVERLAPPED overlapped = {0};
  // Each call has its own event and OVERLAPPED, so the wait below cannot be woken by another
  // request.
  overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  DWORD length = 0, error = 0;
  if (!DeviceIoControl(device, code, (void *)in, in_length, out, capacity, &length, &overlapped)) {
    error = GetLastError();
    // ERROR_IO_PENDING means the request was accepted, so the final result comes from the wait.
    // There is no timeout: a request the driver never completes blocks here.
    if (error == ERROR_IO_PENDING) error = GetOverlappedResult(device, &overlapped, &length, TRUE) ? 0 : GetLastError();
  }
  CloseHandle(overlapped.hEvent);
  if (returned) *returned = length;
  return error;
}

// Plug-in records and descriptors are little-endian: 0x5678 is stored as 78 56, which is why the
// port record check looks for 0x78 in the first product byte.
static void put_le16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static void put_le32(uint8_t *p, uint32_t v) {
  put_le16(p, (uint16_t)v);
  put_le16(p + 2, (uint16_t)(v >> 16));
}
// USB/IP header fields are big-endian: 18 is stored as 00 00 00 12.
static void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* A plug-in record with a 32-byte configuration descriptor: 367 + 32 bytes. */
#define CONFIG_LENGTH 32
// Writes exactly VHCI_PLUGIN_FIXED_SIZE + CONFIG_LENGTH bytes, so the caller's buffer must hold at
// least that. The strings are copied without a length check; callers pass short literals.
static void fill_record(uint8_t *record, const char *busid, uint32_t devid) {
  memset(record, 0, VHCI_PLUGIN_FIXED_SIZE + CONFIG_LENGTH);
  strcpy((char *)record + VHCI_PLUGIN_BUSID, busid);
  strcpy((char *)record + VHCI_PLUGIN_HOST, "127.0.0.2");
  // The size field must equal the record's true length; the driver takes the length of its kept
  // copy from it.
  put_le32(record + VHCI_PLUGIN_SIZE, VHCI_PLUGIN_FIXED_SIZE + CONFIG_LENGTH);
  put_le32(record + VHCI_PLUGIN_DEVID, devid);
  uint8_t *device = record + VHCI_PLUGIN_DEVICE_DESCRIPTOR;
  // A device descriptor starts with its length, 18, and its type, 1; USB version, vendor and
  // product follow at offsets 2, 8 and 10.
  device[0] = 18, device[1] = 1;
  put_le16(device + 2, 0x0200);
  put_le16(device + 8, 0x1234);
  put_le16(device + 10, 0x5678);
  uint8_t *config = record + VHCI_PLUGIN_CONFIG_DESCRIPTOR;
  config[0] = 9, config[1] = 2;
  // wTotalLength has to agree with the bytes that follow the fixed part. check_control_requests
  // breaks this one field on purpose to provoke a refusal.
  put_le16(config + 2, CONFIG_LENGTH);
}

static DWORD unplug(HANDLE device, int port) {
  // The port travels as a signed byte, so -1 becomes 0xFF and means every port.
  uint8_t in[4] = {(uint8_t)(int8_t)port, 0, 0, 0};
  return control(device, VHCI_CODE_UNPLUG, in, sizeof in, NULL, 0, NULL);
}

static void check_control_requests(HANDLE device) {
  uint8_t record[VHCI_PLUGIN_FIXED_SIZE + CONFIG_LENGTH], reply[VHCI_PLUGIN_REPLY_SIZE], out[128 * VHCI_RECORD_SIZE];
  DWORD n = 0;
  // Clears whatever an earlier run left plugged, since the checks below expect exact port numbers.
  check(unplug(device, -1) == 0, "unplug of every port: success");
  check(control(device, VHCI_CODE_PORT_COUNT, NULL, 0, out, VHCI_PORT_COUNT_SIZE, &n) == 0 && n == 128 && out[0] == 8 &&
            out[1] == 0,
        "port count: 128 bytes, 8 ports, none plugged");
  check(unplug(device, 1) == ERROR_FILE_NOT_FOUND, "unplug of an empty port: error 2");
  check(unplug(device, 0) == ERROR_INVALID_PARAMETER, "unplug of port 0: error 87");
  check(control(device, 0x2A4008, NULL, 0, out, 16, &n) == ERROR_INVALID_FUNCTION, "unknown code: error 1");
  fill_record(record, "1-1", 0x00010002);
  check(control(device, VHCI_CODE_PLUGIN, record, sizeof record, reply, sizeof reply, &n) == 0 && n == 376 &&
            reply[VHCI_PLUGIN_PORT] == 1 && strcmp((char *)reply, "1-1") == 0,
        "plug-in of 367 + 32 bytes: port 1, 376-byte reply");
  // Lowers the low byte of wTotalLength from 32 to 31 while the record keeps its 32 configuration
  // bytes, so the two disagree.
  record[VHCI_PLUGIN_CONFIG_DESCRIPTOR + 2] = 31;
  check(control(device, VHCI_CODE_PLUGIN, record, sizeof record, reply, sizeof reply, &n) == ERROR_INVALID_PARAMETER,
        "plug-in with a wrong wTotalLength: error 87");
  DWORD error = control(device, VHCI_CODE_PORT_RECORDS, NULL, 0, out, 9 * VHCI_RECORD_SIZE, &n);
  // The second record's port of -1 also shows that the refused plug-in just above took no port.
  check(error == 0 && n == 9 * VHCI_RECORD_SIZE && out[0] == 1 && out[VHCI_RECORD_STATUS] == 6 &&
            out[VHCI_RECORD_SPEED] == VHCI_SPEED_HIGH && out[VHCI_RECORD_VENDOR] == 0x34 && out[VHCI_RECORD_PRODUCT] == 0x78 &&
            strcmp((char *)out + VHCI_RECORD_BUSID, "1-1") == 0 && strcmp((char *)out + VHCI_RECORD_HOST, "127.0.0.2") == 0 &&
            (int8_t)out[VHCI_RECORD_SIZE] == -1,
        "port records: port 1 in use (6), high speed, busid and host as given, then port -1");
  // Only one port is in use, yet room for eight records is refused: the buffer must fit all eight
  // ports and the closing record, however many are plugged.
  check(control(device, VHCI_CODE_PORT_RECORDS, NULL, 0, out, 8 * VHCI_RECORD_SIZE, &n) == ERROR_INVALID_PARAMETER,
        "port records into too small a buffer: error 87");
  // Makes the record valid again; the plug-ins below reuse it.
  record[VHCI_PLUGIN_CONFIG_DESCRIPTOR + 2] = CONFIG_LENGTH;
  int ports_ok = 1;
  for (int port = 2; port <= 8; ++port) {
    // The &= keeps the loop going after a failure, so all seven ports are tried and reported as
    // one check.
    ports_ok &=
        control(device, VHCI_CODE_PLUGIN, record, sizeof record, reply, sizeof reply, &n) == 0 && reply[VHCI_PLUGIN_PORT] == port;
  }
  check(ports_ok, "plug-ins 2..8: the lowest free port each");
  check(control(device, VHCI_CODE_PLUGIN, record, sizeof record, reply, sizeof reply, &n) == ERROR_HANDLE_EOF,
        "plug-in with every port full: error 38");
  check(unplug(device, 3) == 0 && unplug(device, 3) == ERROR_FILE_NOT_FOUND, "unplug of port 3, then again: 0, 2");
  // Byte 0 holds the number of ports and byte p the state of port p, so bytes 1 and 8 are the
  // first and last port. This also leaves the table empty for check_data_path.
  check(
      unplug(device, -1) == 0 && control(device, VHCI_CODE_PORT_COUNT, NULL, 0, out, 128, &n) == 0 && out[1] == 0 && out[8] == 0,
      "unplug of every port empties the table");
}

/* The attacher's side (reads and writes on the plug-in handle) and a test's side (the test
   request on another handle). */
static void check_data_path(const char *path) {
  // The driver queues commands per open handle, so the plug-in must be sent on channel for its
  // reads to receive them; tester stands for an unrelated caller.
  HANDLE channel = open_device(path), tester = open_device(path);
  uint8_t record[VHCI_PLUGIN_FIXED_SIZE + CONFIG_LENGTH], reply[VHCI_PLUGIN_REPLY_SIZE];
  DWORD n = 0;
  fill_record(record, "2-1", 0x00020003);
  check(channel != INVALID_HANDLE_VALUE && tester != INVALID_HANDLE_VALUE, "two more handles open");
  check(control(channel, VHCI_CODE_PLUGIN, record, sizeof record, reply, sizeof reply, &n) == 0, "plug-in on the channel");
  int port = reply[VHCI_PLUGIN_PORT];

  uint8_t command[256];
  OVERLAPPED read = {0};
  read.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  // Issued before any command exists, so the driver has to deliver into a read that already waits.
  // command and read must stay untouched until the result is collected.
  BOOL done = ReadFile(channel, command, sizeof command, &n, &read);
  check(!done && GetLastError() == ERROR_IO_PENDING, "a read with nothing queued stays pending");

  uint8_t request[4] = {(uint8_t)port, 1, 18, 0}, answer[512];
  OVERLAPPED test = {0};
  test.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  // Sent directly rather than through control, which would wait for a reply that this same thread
  // has yet to write.
  done = DeviceIoControl(tester, VHCI_CODE_TEST_GET_DESCRIPTOR, request, sizeof request, answer, sizeof answer, &n, &test);
  check(!done && GetLastError() == ERROR_IO_PENDING, "the test request waits for its reply");

  DWORD got = 0;
  // Bytes 0 to 3 are the big-endian command and byte 11 is the low byte of devid 0x00020003. The
  // setup packet starts at 40: 0x80, request 6, descriptor type 1 in the high byte of wValue, and
  // length 18 at 46.
  check(GetOverlappedResult(channel, &read, &got, TRUE) && got == VHCI_USBIP_HEADER_SIZE && command[0] == 0 &&
            command[3] == VHCI_USBIP_CMD_SUBMIT && command[11] == 3 && command[40] == 0x80 && command[41] == 6 &&
            command[43] == 1 && command[46] == 18,
        "the read returns a 48-byte CMD_SUBMIT GET_DESCRIPTOR(device, 18) for the port's devid");

  uint8_t ret[VHCI_USBIP_HEADER_SIZE + 18] = {0};
  put_be32(ret + VHCI_USBIP_COMMAND, VHCI_USBIP_RET_SUBMIT);
  // Copied as raw bytes, so no byte order conversion is needed. The driver finds the waiting
  // request by this number.
  memcpy(ret + VHCI_USBIP_SEQNUM, command + VHCI_USBIP_SEQNUM, 4);
  put_be32(ret + VHCI_USBIP_TRANSFER_LENGTH, 18);
  // The bytes run from 0xA0 to 0xB1, so a lost or shifted byte shows up in the comparison.
  for (int i = 0; i < 18; ++i) ret[VHCI_USBIP_HEADER_SIZE + i] = (uint8_t)(0xA0 + i);
  /* The box's reply in two writes, as a socket may hand it over. */
  OVERLAPPED write = {0};
  write.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  int wrote = 1;
  for (int part = 0; part < 2; ++part) {
    // The 66-byte reply is split into 20 and 46 bytes. The first part ends inside the 48-byte
    // header, so the driver must hold it until the rest arrives.
    DWORD length = part ? sizeof ret - 20 : 20;
    if (!WriteFile(channel, ret + (part ? 20 : 0), length, &n, &write) &&
        !(GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(channel, &write, &n, TRUE)))
      wrote = 0;
    wrote &= n == length;
  }
  check(wrote, "the reply goes back in two writes");
  check(GetOverlappedResult(tester, &test, &got, TRUE) && got == sizeof ret && memcmp(answer, ret, sizeof ret) == 0,
        "the test request answers with the reply, header and descriptor");
  CloseHandle(read.hEvent);
  CloseHandle(test.hEvent);
  CloseHandle(write.hEvent);

  /* A read pending when its handle closes must end, not hang the driver. */
  OVERLAPPED last = {0};
  last.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  ReadFile(channel, command, sizeof command, &n, &last);
  CancelIo(channel);
  // Waiting for the cancelled read also makes sure the driver is done with command and last before
  // they are used again.
  check(!GetOverlappedResult(channel, &last, &n, TRUE) && GetLastError() == ERROR_OPERATION_ABORTED,
        "CancelIo ends a pending read");
  CloseHandle(last.hEvent);
  CloseHandle(channel);
  check(unplug(tester, port) == 0, "the port stays plugged after its handle closes; unplug succeeds");

  /* Unplugging ends the data path, so that an attacher waiting on it exits. */
  channel = open_device(path);
  control(channel, VHCI_CODE_PLUGIN, record, sizeof record, reply, sizeof reply, &n);
  port = reply[VHCI_PLUGIN_PORT];
  // The earlier event was closed, so the reused OVERLAPPED needs a new one.
  last.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  done = ReadFile(channel, command, sizeof command, &n, &last);
  // The order of the terms matters: the read must be pending before the unplug, and the unplug
  // must come before the wait, or the wait would not end. An error other than
  // ERROR_OPERATION_ABORTED tells removal from a plain cancel.
  check(!done && GetLastError() == ERROR_IO_PENDING && unplug(tester, port) == 0 &&
            !GetOverlappedResult(channel, &last, &n, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED,
        "unplugging the port fails the read pending on its handle");
  check(!ReadFile(channel, command, sizeof command, &n, &last) && GetLastError() != ERROR_IO_PENDING,
        "later reads on the unplugged port's handle fail at once");
  CloseHandle(last.hEvent);
  CloseHandle(channel);
  CloseHandle(tester);
}

/* The reply to one test request in hex on standard output; the Win32 error as exit status. */
static int get_descriptor(const char *path, int port, int type, int length) {
  // Room for a header and the largest 16-bit length; static keeps these 64 KB off the stack.
  static uint8_t answer[VHCI_USBIP_HEADER_SIZE + 65535];
  // The length goes low byte first: 300 becomes 2C 01.
  uint8_t request[4] = {(uint8_t)port, (uint8_t)type, (uint8_t)length, (uint8_t)(length >> 8)};
  HANDLE device = open_device(path);
  if (device == INVALID_HANDLE_VALUE) return (int)GetLastError();
  DWORD n = 0;
  // The output room is the header plus the requested length, the least the driver accepts. The
  // call returns once someone writes the matching reply to the handle that plugged the port.
  DWORD error =
      control(device, VHCI_CODE_TEST_GET_DESCRIPTOR, request, sizeof request, answer, VHCI_USBIP_HEADER_SIZE + (DWORD)length, &n);
  CloseHandle(device);
  if (error) {
    fprintf(stderr, "get-descriptor: error %lu\n", error);
    return (int)error;
  }
  for (DWORD i = 0; i < n; ++i) printf("%02x", answer[i]);
  printf("\n");
  return 0;
}

/* "last-plugin": the last plug-in record the driver accepted, in hex. */
static int last_plugin(HANDLE device) {
  // The record's length is not known beforehand, so the buffer takes the largest one. Before any
  // accepted plug-in the driver answers error 2.
  static uint8_t record[VHCI_PLUGIN_MAX_SIZE];
  DWORD n = 0;
  DWORD error = control(device, VHCI_CODE_TEST_LAST_PLUGIN, NULL, 0, record, sizeof record, &n);
  if (error) {
    fprintf(stderr, "last-plugin: error %lu\n", error);
    return (int)error;
  }
  for (DWORD i = 0; i < n; ++i) printf("%02x", record[i]);
  printf("\n");
  return 0;
}

/* "fill": plugs test devices until the driver answers 38; prints how many went in. */
static int fill(HANDLE device) {
  uint8_t record[VHCI_PLUGIN_FIXED_SIZE + CONFIG_LENGTH], reply[VHCI_PLUGIN_REPLY_SIZE];
  DWORD n = 0, error = 0;
  int plugged = 0;
  fill_record(record, "9-9", 0x00090009);
  while ((error = control(device, VHCI_CODE_PLUGIN, record, sizeof record, reply, sizeof reply, &n)) == 0) ++plugged;
  printf("%d\n", plugged);
  // A full table is the expected end and counts as success; another error becomes the exit status,
  // after the count is printed.
  return error == ERROR_HANDLE_EOF ? 0 : (int)error;
}

/* "ports": one line "PORT BUSID HOST" per plugged port. */
static int ports(HANDLE device) {
  uint8_t out[128 * VHCI_RECORD_SIZE];
  DWORD n = 0;
  DWORD error = control(device, VHCI_CODE_PORT_RECORDS, NULL, 0, out, sizeof out, &n);
  if (error) return (int)error;
  // Stops at the closing record with its negative port, or where no whole record is left in the n
  // returned bytes.
  for (const uint8_t *r = out; r + VHCI_RECORD_SIZE <= out + n && (int8_t)r[VHCI_RECORD_PORT] >= 0; r += VHCI_RECORD_SIZE) {
    printf("%d %s %s\n", (int8_t)r[VHCI_RECORD_PORT], (const char *)r + VHCI_RECORD_BUSID, (const char *)r + VHCI_RECORD_HOST);
  }
  return 0;
}

/* The one-request modes the end-to-end tests use; -1 when mode is none of them. */
static int run_mode(const char *path, const char *mode) {
  HANDLE device = open_device(path);
  if (device == INVALID_HANDLE_VALUE) return (int)GetLastError();
  // Stays -1 only if no mode matches; main relies on that to tell an unknown mode from a Win32
  // error.
  int result = -1;
  if (strcmp(mode, "last-plugin") == 0)
    result = last_plugin(device);
  else if (strcmp(mode, "fill") == 0)
    result = fill(device);
  else if (strcmp(mode, "ports") == 0)
    result = ports(device);
  else if (strcmp(mode, "unplug-all") == 0)
    result = (int)unplug(device, -1);
  CloseHandle(device);
  return result;
}

int main(int argc, char **argv) {
  char path[1024];
  // Unbuffered output puts each line out at once, so the last one printed shows how far the run
  // got if a later wait never ends.
  setvbuf(stdout, NULL, _IONBF, 0);
  if (!find_device(path, sizeof path)) {
    printf("FAIL no present device with the interface class and hardware id root\\vhci_ude\n");
    return 1;
  }
  if (argc == 5 && strcmp(argv[1], "get-descriptor") == 0) {
    return get_descriptor(path, atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  }
  if (argc == 2) {
    int result = run_mode(path, argv[1]);
    if (result != -1) return result;
    fprintf(stderr, "probe_driver: unknown mode %s\n", argv[1]);
    return 2;
  }
  printf("ok   found %s\n", path);
  HANDLE device = open_device(path);
  check(device != INVALID_HANDLE_VALUE, "the interface path opens with FILE_FLAG_OVERLAPPED");
  // Without this handle the remaining checks would only repeat the same failure.
  if (device == INVALID_HANDLE_VALUE) return 1;
  check_control_requests(device);
  check_data_path(path);
  CloseHandle(device);
  printf("%s\n", failures ? "FAILED" : "ALL PASSED");
  return failures ? 1 : 0;
}
