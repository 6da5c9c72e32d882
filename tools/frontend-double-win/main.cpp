// A stand-in for the Windows front-end in tests: serves \\.\pipe\bramble-pipe to one client and
// records every frame the client writes.
//
// Usage: frontend-double.exe RECORD_FILE SECONDS [HEX_BYTES_TO_SEND]
//
// Creates the pipe, writes "listening" to RECORD_FILE, waits for the client, writes "connected",
// sends HEX_BYTES_TO_SEND (a whole frame, size prefix included, so that tests can also send broken
// frames), then reads frames. Each frame becomes one line
//   frame MS SIZE HEX
// where MS is the time since the client connected and HEX is the frame's bytes, size prefix
// included. Ends with "eof MS" when the client closes, or "timeout" after SECONDS. Every line is
// flushed at once, since the test reads the file while this runs.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const wchar_t* kPipePath = L"\\\\.\\pipe\\bramble-pipe";
constexpr DWORD kBufferSize = 64 * 1024;
constexpr uint32_t kLargestBody = 16 * 1024 * 1024;

FILE* record = nullptr;
CRITICAL_SECTION recordLock;
ULONGLONG connectedAt = 0;

void RecordLine(const std::string& line) {
  EnterCriticalSection(&recordLock);
  std::fputs((line + "\n").c_str(), record);
  std::fflush(record);
  LeaveCriticalSection(&recordLock);
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Unhex(const char* text, std::string& out) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (; text[0]; text += 2) {
    if (!text[1] || value(text[0]) < 0 || value(text[1]) < 0) return false;
    out += static_cast<char>(value(text[0]) * 16 + value(text[1]));
  }
  return true;
}

std::string Milliseconds() { return std::to_string(GetTickCount64() - connectedAt); }

// The life bound: the pipe calls below block, so a thread of its own ends the process.
DWORD WINAPI Watchdog(LPVOID seconds) {
  Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(seconds)) * 1000);
  RecordLine("timeout");
  ExitProcess(0);
}

// Reads exactly length bytes; false at the end of the stream or on an error (recorded).
bool ReadExactly(HANDLE pipe, char* data, DWORD length, DWORD& got) {
  got = 0;
  while (got < length) {
    DWORD moved = 0;
    if (!ReadFile(pipe, data + got, length - got, &moved, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return false;
      RecordLine("error ReadFile " + std::to_string(error));
      return false;
    }
    if (moved == 0) return false;
    got += moved;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: frontend-double.exe RECORD_FILE SECONDS [HEX_BYTES_TO_SEND]\n");
    return 2;
  }
  std::string toSend;
  if (argc == 4 && !Unhex(argv[3], toSend)) {
    std::fprintf(stderr, "frontend-double: not hex: %s\n", argv[3]);
    return 2;
  }
  InitializeCriticalSection(&recordLock);
  record = std::fopen(argv[1], "wb");
  if (!record) {
    std::fprintf(stderr, "frontend-double: cannot open %s\n", argv[1]);
    return 2;
  }
  const uintptr_t seconds = static_cast<uintptr_t>(std::strtoul(argv[2], nullptr, 10));
  CloseHandle(CreateThread(nullptr, 0, Watchdog, reinterpret_cast<LPVOID>(seconds), 0, nullptr));

  // One instance, byte mode both ways, blocking: this end reads and writes on one thread.
  const HANDLE pipe = CreateNamedPipeW(kPipePath, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                       kBufferSize, kBufferSize, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    RecordLine("error CreateNamedPipe " + std::to_string(GetLastError()));
    return 1;
  }
  RecordLine("listening");
  // ERROR_PIPE_CONNECTED: the client came between CreateNamedPipe and ConnectNamedPipe.
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    RecordLine("error ConnectNamedPipe " + std::to_string(GetLastError()));
    return 1;
  }
  connectedAt = GetTickCount64();
  RecordLine("connected");

  if (!toSend.empty()) {
    DWORD written = 0;
    if (!WriteFile(pipe, toSend.data(), static_cast<DWORD>(toSend.size()), &written, nullptr) || written != toSend.size()) {
      RecordLine("error WriteFile " + std::to_string(GetLastError()));
      return 1;
    }
    RecordLine("sent " + std::to_string(written));
  }

  for (;;) {
    unsigned char prefix[4];
    DWORD got = 0;
    if (!ReadExactly(pipe, reinterpret_cast<char*>(prefix), 4, got)) break;
    const uint32_t size = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
    if (size > kLargestBody) {
      RecordLine("error size " + std::to_string(size));
      return 1;
    }
    std::string frame(reinterpret_cast<char*>(prefix), 4);
    frame.resize(4 + size);
    if (!ReadExactly(pipe, &frame[4], size, got)) {
      RecordLine("partial " + Milliseconds() + " " + std::to_string(size) + " " + Hex(frame.substr(0, 4 + got)));
      break;
    }
    RecordLine("frame " + Milliseconds() + " " + std::to_string(size) + " " + Hex(frame));
  }
  RecordLine("eof " + Milliseconds());
  return 0;
}
