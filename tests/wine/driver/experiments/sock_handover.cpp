// Experiment: which ways of handing a connected TCP socket to a child process work under Wine.
//
//   sock_handover.exe METHOD CREATE CHILD-STARTUP
//     METHOD   dup       DuplicateHandle into the child, value on the child's stdin (as the service does)
//              inherit   SetHandleInformation(HANDLE_FLAG_INHERIT), bInheritHandles TRUE, value on stdin
//              inheritlist  as inherit, with PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming the pipe and socket
//              wsadup    WSADuplicateSocketW for the child's pid, WSAPROTOCOL_INFOW on stdin,
//                        child calls WSASocketW(FROM_PROTOCOL_INFO, ..., &info)
//     CREATE   plain     socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
//              wsa0      WSASocketW(..., 0)
//              ovl       WSASocketW(..., WSA_FLAG_OVERLAPPED)
//              ovlnoinh  WSASocketW(..., WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)  (the service)
//     CHILD-STARTUP  startup | nostartup: whether the child calls WSAStartup before using the socket
//
// The parent connects a socket to its own listener on 127.0.0.1, hands the connected end to a
// child (this program started again as "child"), closes its own copy as the service does, and then
// plays the box on the accepted end: it expects "ping" and answers "pong". The child prints one
// line: getsockopt(SO_TYPE), send, recv, and a WriteFile/ReadFile attempt on the same value.
// Loopback only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs one handover from start to verdict, with both roles in the same program. Parent builds the
// loopback connection, starts the child with a pipe as its standard input and only then sends the
// socket's value or description, because two of the methods need the child process to exist. Child
// blocks on that pipe, rebuilds a socket from what arrives and tries to use it. The verdict needs
// both sides: the ping seen on the accepted end and an exit code of 0 from the child.
bool ReadAll(HANDLE in, void* data, DWORD length) {
  auto* p = static_cast<char*>(data);
  while (length > 0) {
    DWORD got = 0;
    // A pipe may deliver fewer bytes than asked for, hence the loop. A failed read or one of 0
    // bytes means the rest won't come.
    if (!ReadFile(in, p, length, &got, nullptr) || got == 0) return false;
    p += got;
    length -= got;
  }
  return true;
}

bool WriteAll(HANDLE out, const void* data, DWORD length) {
  DWORD written = 0;
  // A write that takes fewer bytes than given counts as failure; there is no second attempt.
  return WriteFile(out, data, length, &written, nullptr) && written == length;
}

// Returns 2 when the pipe ends early, 0 when the whole exchange over the socket worked, and 1
// otherwise.
int Child(const std::string& method, bool startup) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  SOCKET s = INVALID_SOCKET;
  std::string how;
  if (startup) {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    // The result is only reported, and the socket is tried whatever it was.
    how += "WSAStartup=" + std::to_string(rc) + " ";
  }
  if (method == "wsadup") {
    WSAPROTOCOL_INFOW info;
    if (!ReadAll(in, &info, sizeof info)) {
      std::printf("child: short read of WSAPROTOCOL_INFOW\n");
      return 2;
    }
    // FROM_PROTOCOL_INFO makes Winsock take family, type and protocol from the structure that was
    // read.
    s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
    how += "WSASocketW=" + std::string(s == INVALID_SOCKET ? "INVALID(" + std::to_string(WSAGetLastError()) + ")"
                                                           : "ok") + " ";
  } else {
    unsigned char values[16];
    if (!ReadAll(in, values, sizeof values)) {
      std::printf("child: short read of the 16 bytes\n");
      return 2;
    }
    unsigned long long v = 0;
    // Bytes 8 to 15 hold the value with the least significant first, so the loop starts at the
    // top: 34 12 followed by zeros gives 0x1234. The first eight bytes are ignored.
    for (int i = 15; i >= 8; --i) v = v << 8 | values[i];
    s = static_cast<SOCKET>(v);
  }
  int type = 0;
  int typeLength = sizeof type;
  const int g = getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength);
  // The error code is fetched right after each call, before the next one can replace it.
  const int gErr = g == 0 ? 0 : WSAGetLastError();
  const int n = send(s, "ping", 4, 0);
  const int sErr = n == 4 ? 0 : WSAGetLastError();
  char reply[5] = {};
  int r = -1;
  int rErr = 0;
  // Without a ping the parent sends no pong, so recv is tried only after a full send.
  if (n == 4) {
    r = recv(s, reply, 4, MSG_WAITALL);
    rErr = r == 4 ? 0 : WSAGetLastError();
  }
  // The same value used as a file handle (only tried when send failed, so the box sees one ping).
  std::string fileIo = "-";
  if (n != 4) {
    DWORD written = 0;
    OVERLAPPED ov{};
    // If the handle was opened for overlapped use, the write may return as pending; the event lets
    // GetOverlappedResult wait for its end.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = WriteFile(reinterpret_cast<HANDLE>(s), "ping", 4, &written, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(reinterpret_cast<HANDLE>(s), &ov, &written, TRUE);
    std::string w = ok ? "ok" : "err" + std::to_string(GetLastError());
    DWORD got = 0;
    // The event is manual-reset and the same OVERLAPPED serves the read, so the signal from the
    // write is cleared first.
    ResetEvent(ov.hEvent);
    ok = ReadFile(reinterpret_cast<HANDLE>(s), reply, 4, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(reinterpret_cast<HANDLE>(s), &ov, &got, TRUE);
    std::string rd = ok ? "ok(" + std::string(reply, got) + ")" : "err" + std::to_string(GetLastError());
    CloseHandle(ov.hEvent);
    fileIo = "WriteFile=" + w + " ReadFile=" + rd;
  }
  // The temporary strings behind these c_str() calls live until the end of the full expression,
  // which covers the printf call.
  std::printf("child: %sgetsockopt=%s send=%s recv=%s file=%s\n", how.c_str(),
              g == 0 ? ("ok(type " + std::to_string(type) + ")").c_str() : ("err" + std::to_string(gErr)).c_str(),
              n == 4 ? "ok" : ("err" + std::to_string(sErr)).c_str(),
              r == 4 ? ("ok(" + std::string(reply, 4) + ")").c_str()
                     : (n == 4 ? "err" + std::to_string(rErr) : std::string("-")).c_str(),
              fileIo.c_str());
  std::fflush(stdout);
  closesocket(s);
  // The file attempt has no influence on the result, since it is made only when send has already
  // failed.
  return (g == 0 && n == 4 && r == 4 && std::memcmp(reply, "pong", 4) == 0) ? 0 : 1;
}

SOCKET Create(const std::string& create) {
  if (create == "plain") return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // "wsa0" keeps flags at 0, and so does any word not recognised here.
  DWORD flags = 0;
  if (create == "ovl") flags = WSA_FLAG_OVERLAPPED;
  if (create == "ovlnoinh") flags = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, flags);
}

// Returns 0 when the handover worked, 1 when it didn't and 3 when the setup failed before the
// child was running.
int Parent(const std::string& method, const std::string& create, const std::string& childStartup) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // The port is left at 0, so the system picks a free one, and getsockname writes it back into
  // address for the connect below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::printf("parent: listener failed %d\n", WSAGetLastError());
    return 3;
  }
  SOCKET client = Create(create);
  // The connect completes against the listen backlog, so one thread can connect first and accept
  // afterwards.
  if (client == INVALID_SOCKET || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::printf("parent: connect failed %d\n", WSAGetLastError());
    return 3;
  }
  SOCKET box = accept(listener, nullptr, nullptr);
  // Five seconds at most for the ping, so that a child with an unusable socket can't block the
  // parent for good.
  DWORD timeout = 5000;
  setsockopt(box, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  DWORD flagsBefore = 0;
  // Read before the method changes the inherit flag, so the report shows what the way of creation
  // alone produced.
  GetHandleInformation(reinterpret_cast<HANDLE>(client), &flagsBefore);

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  CreatePipe(&readEnd, &writeEnd, &inheritable, 0);
  // Only the read end may reach the child. If it inherited the write end too, its own copy would
  // keep the pipe open and a short message would never end in a failed read.
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  const bool inherit = method == "inherit" || method == "inheritlist";
  if (inherit && !SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    std::printf("parent: SetHandleInformation failed %lu\n", GetLastError());
  }

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The "child" word sends the new process into Child. Widening character by character is enough
  // for the plain ASCII words used here.
  std::wstring commandLine = L"sock_handover.exe child " + std::wstring(method.begin(), method.end()) + L" " +
                             std::wstring(childStartup.begin(), childStartup.end());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = readEnd;
  startup.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  DWORD creationFlags = 0;
  HANDLE list[2] = {readEnd, reinterpret_cast<HANDLE>(client)};
  std::string listNote;
  if (method == "inheritlist") {
    SIZE_T size = 0;
    // The first call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(size));
    if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list,
                                   nullptr, nullptr)) {
      std::printf("parent: attribute list failed %lu\n", GetLastError());
      return 3;
    }
    // The larger size and the creation flag go together: they tell CreateProcessW that the
    // attribute list follows the basic structure.
    startup.StartupInfo.cb = sizeof startup;
    creationFlags = EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process{};
  // Inheritance is on for all methods, because the child needs the pipe as its standard input. The
  // command line is passed as a writable buffer, which CreateProcessW requires.
  if (!CreateProcessW(self, &commandLine[0], nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr,
                      &startup.StartupInfo, &process)) {
    std::printf("parent: CreateProcess failed %lu\n", GetLastError());
    return 3;
  }
  CloseHandle(readEnd);

  bool wrote = false;
  if (method == "wsadup") {
    WSAPROTOCOL_INFOW info{};
    // The description is made for one process id, so this can't happen before the launch.
    if (WSADuplicateSocketW(client, process.dwProcessId, &info) != 0) {
      std::printf("parent: WSADuplicateSocketW failed %d\n", WSAGetLastError());
    } else {
      wrote = WriteAll(writeEnd, &info, sizeof info);
    }
  } else {
    // An inherited handle has the same value in the child, so it is sent as it is. For "dup" the
    // call below replaces it with the value valid in the child.
    HANDLE value = reinterpret_cast<HANDLE>(client);
    if (method == "dup" &&
        !DuplicateHandle(GetCurrentProcess(), value, process.hProcess, &value, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      std::printf("parent: DuplicateHandle failed %lu\n", GetLastError());
    }
    unsigned char values[16] = {};
    const auto v = reinterpret_cast<unsigned long long>(value);
    // Least significant byte first into the upper half, the order Child reads back; the lower
    // eight bytes stay zero.
    for (int i = 0; i < 8; ++i) values[8 + i] = static_cast<unsigned char>(v >> (8 * i));
    wrote = WriteAll(writeEnd, values, sizeof values);
  }
  // With the last write end gone, a child still waiting for more bytes gets a failed read instead
  // of hanging.
  CloseHandle(writeEnd);
  closesocket(client);  // as the service does right after the launch
  std::printf("parent: method=%s create=%s child=%s handle-flags-before=%lu sizeof(WSAPROTOCOL_INFOW)=%u wrote=%d\n",
              method.c_str(), create.c_str(), childStartup.c_str(), flagsBefore,
              static_cast<unsigned>(sizeof(WSAPROTOCOL_INFOW)), wrote ? 1 : 0);
  // Flushed before the wait, so this line comes out ahead of the report of a child that waits for
  // the pong.
  std::fflush(stdout);

  char got[5] = {};
  const int r = recv(box, got, 4, MSG_WAITALL);
  const bool ping = r == 4 && std::memcmp(got, "ping", 4) == 0;
  if (ping) send(box, "pong", 4, 0);
  WaitForSingleObject(process.hProcess, 10000);
  // 99 remains if no exit code can be fetched, and like any code other than 0 it counts as a
  // failure.
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("parent: box received %s; child exit %lu => %s\n", ping ? "ping" : "nothing", code,
              ping && code == 0 ? "WORKS" : "FAILS");
  std::fflush(stdout);
  return ping && code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Both roles take three arguments, so the first word decides, and "child" has to be tested
  // before the general case.
  if (argc == 4 && std::string(argv[1]) == "child") return Child(argv[2], std::string(argv[3]) == "startup");
  if (argc == 4) return Parent(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: sock_handover METHOD CREATE CHILD-STARTUP (see the source)\n");
  return 2;
}
