/* datapath_host_win32.c: the pump's clock, threads and channel on Windows; attacher.exe started as the service starts it. */
/*
 * There is no driver here: the driver side's channel is a loopback TCP connection, which the
 * attacher moves with overlapped ReadFile/WriteFile as it moves a driver handle.
 */
#include <stdio.h>
#include <string.h>

#include "datapath_host.h"

/* Connects the pump to the echo box and, given an attacher path, puts that program between the two
   over a loopback socket pair. The attacher is created suspended, receives duplicates of both
   sockets, reads their handle values from its standard input and only then matters to the run;
   host_close ends the channel, waits for it and reads its CPU time. A NULL attacher handle marks
   direct mode throughout. host_start must come before the first socket call, because it starts
   Winsock. */
#define END_WAIT_MS 60000

void host_start(void) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

uint64_t host_now_ns(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  /* Zero means not read yet; the frequency is fixed while the system runs, so one query serves all
     later calls. */
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  /* Computed in double because ticks times 1e9 would overflow 64 bits once the counter passes
     about 18.4 billion. At 10 MHz, 25 ticks give 2500 ns. */
  return (uint64_t)((double)now.QuadPart * 1e9 / (double)frequency.QuadPart);
}

/* Carries both pointers through the single argument CreateThread passes on; run cannot be the
   entry point itself, as its signature differs. */
struct thread_start {
  void (*run)(void*);
  void* arg;
};

static DWORD WINAPI thread_main(LPVOID arg) {
  struct thread_start start = *(struct thread_start*)arg;
  /* The block belongs to the new thread once it exists, and is freed before run, which may last
     for the whole measurement. */
  free(arg);
  start.run(start.arg);
  return 0;
}

int host_thread_start(host_thread* thread, void (*run)(void*), void* arg) {
  struct thread_start* start = malloc(sizeof *start);
  if (!start) return -1;
  start->run = run;
  start->arg = arg;
  thread->thread = CreateThread(NULL, 0, thread_main, start, 0, NULL);
  /* No thread came into being to free the block, so it is freed here. */
  if (!thread->thread) free(start);
  return thread->thread ? 0 : -1;
}

/* Also closes the handle, so call it once for each successful start. */
void host_thread_join(host_thread* thread) {
  WaitForSingleObject(thread->thread, INFINITE);
  CloseHandle(thread->thread);
}

/* Closing releases more slots than can ever be taken; the taker sees the closed mark. */
static volatile LONG g_slots_closed;

int host_slots_init(host_slots* slots, unsigned count) {
  /* The mark is one for the whole process, not one per host_slots, so only one set of slots can be
     in use at a time. */
  g_slots_closed = 0;
  slots->semaphore = CreateSemaphoreW(NULL, (LONG)count, 0x7FFFFFFF, NULL);
  return slots->semaphore ? 0 : -1;
}

int host_slots_take(host_slots* slots) {
  WaitForSingleObject(slots->semaphore, INFINITE);
  /* Read after the wait, so a sender blocked when the slots close wakes up and sees the mark. */
  return g_slots_closed ? -1 : 0;
}

void host_slots_give(host_slots* slots) { ReleaseSemaphore(slots->semaphore, 1, NULL); }

void host_slots_close(host_slots* slots) {
  /* The mark is set before the release; the other way round, a woken sender could still read 0 and
     go on sending. */
  InterlockedExchange(&g_slots_closed, 1);
  ReleaseSemaphore(slots->semaphore, 0x10000, NULL);
}

/* Every socket here stays out of the attacher, which gets only what is duplicated into it: an
   inherited copy of the pump's own end would keep the channel open after the pump closes it. */
static wire_socket new_socket(void) {
  wire_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  /* Winsock sockets are inheritable by default, and spawn_attacher has to create the process with
     inheritance on. */
  if (s != WIRE_BAD_SOCKET) SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
  return s;
}

static int loopback(unsigned port, struct sockaddr_in* address) {
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* Port 0 lets the system pick one, which socket_pair then learns from getsockname. */
  address->sin_port = htons((uint16_t)port);
  return 0;
}

static wire_socket connect_to(unsigned port) {
  struct sockaddr_in address;
  wire_socket s = new_socket();
  loopback(port, &address);
  if (s == WIRE_BAD_SOCKET) return s;
  if (connect(s, (struct sockaddr*)&address, sizeof address) != 0) {
    closesocket(s);
    return WIRE_BAD_SOCKET;
  }
  wire_nodelay(s);
  return s;
}

/* A connected pair of loopback sockets: the pump's end and the attacher's. */
static int socket_pair(wire_socket* mine, wire_socket* theirs) {
  struct sockaddr_in address;
  int size = sizeof address;
  wire_socket listener = new_socket();
  loopback(0, &address);
  *mine = *theirs = WIRE_BAD_SOCKET;
  if (listener != WIRE_BAD_SOCKET && bind(listener, (struct sockaddr*)&address, sizeof address) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, (struct sockaddr*)&address, &size) == 0) {
    *mine = connect_to(ntohs(address.sin_port));
    /* One thread can do both ends in turn: the connect completes against the listen backlog,
       before accept is called. */
    if (*mine != WIRE_BAD_SOCKET) *theirs = accept(listener, NULL, NULL);
  }
  if (listener != WIRE_BAD_SOCKET) closesocket(listener);
  if (*theirs != WIRE_BAD_SOCKET) {
    /* This socket comes from accept, not new_socket, so its inherit flag is cleared separately. */
    SetHandleInformation((HANDLE)*theirs, HANDLE_FLAG_INHERIT, 0);
    wire_nodelay(*theirs);
    return 0;
  }
  if (*mine != WIRE_BAD_SOCKET) closesocket(*mine);
  return -1;
}

static int write_value(HANDLE pipe, uint64_t value) {
  uint8_t bytes[8];
  DWORD written = 0;
  /* Lowest byte first: a handle value of 0x1A4 is sent as A4 01 and six zero bytes. */
  for (int i = 0; i < 8; ++i) bytes[i] = (uint8_t)(value >> (8 * i));
  return WriteFile(pipe, bytes, sizeof bytes, &written, NULL) && written == sizeof bytes ? 0 : -1;
}

/* Starts the attacher suspended with a standard-input pipe, duplicates both sockets into it,
   writes their values and lets it run; its process handle, or NULL. */
static HANDLE spawn_attacher(const char* path, wire_socket device, wire_socket box) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE readEnd = NULL, writeEnd = NULL, deviceCopy = NULL, boxCopy = NULL;
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  char commandLine[] = "attacher.exe";
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return NULL;
  /* CreatePipe made both ends inheritable; with a copy of the write end, the attacher would keep
     its own standard input from ever ending. */
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd;
  /* Inheritance is on for the sake of readEnd. Suspended, the process cannot run before its
     sockets exist in it. */
  const BOOL started = CreateProcessA(path, commandLine, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &startup, &process);
  CloseHandle(readEnd);
  if (!started) {
    fprintf(stderr, "datapath_pump: cannot start %s: error %lu\n", path, GetLastError());
    CloseHandle(writeEnd);
    return NULL;
  }
  /* A duplicated handle is valid only in the attacher, so its value there is what gets written,
     not the pump's own. The chain stops at the first failure. */
  const BOOL handed =
      DuplicateHandle(GetCurrentProcess(), (HANDLE)device, process.hProcess, &deviceCopy, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
      DuplicateHandle(GetCurrentProcess(), (HANDLE)box, process.hProcess, &boxCopy, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
      write_value(writeEnd, (uint64_t)(uintptr_t)deviceCopy) == 0 && write_value(writeEnd, (uint64_t)(uintptr_t)boxCopy) == 0;
  CloseHandle(writeEnd);
  /* ResumeThread returns the previous suspend count, 1 here, and (DWORD)-1 on failure. A process
     left suspended would never end by itself, so it is terminated. */
  if (!handed || ResumeThread(process.hThread) == (DWORD)-1) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return NULL;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

int host_open(host_channel* channel, unsigned port, const char* attacher) {
  wire_socket theirs;
  channel->attacher = NULL;
  const wire_socket box = connect_to(port);
  if (box == WIRE_BAD_SOCKET) {
    fprintf(stderr, "datapath_pump: cannot connect to 127.0.0.1:%u\n", port);
    return -1;
  }
  if (!attacher) {
    channel->s = box;
    return 0;
  }
  if (socket_pair(&channel->s, &theirs) != 0) return closesocket(box), -1;
  channel->attacher = spawn_attacher(attacher, theirs, box);
  /* The attacher has its own duplicates; keeping these open would hide its exit from the pump and
     the box. They are closed when the start failed too. */
  closesocket(theirs);
  closesocket(box);
  if (!channel->attacher) return closesocket(channel->s), -1;
  return 0;
}

/* A FILETIME counts units of 100 ns in two 32-bit halves, 10000 to the millisecond: 156250 units
   are 15.625 ms. */
static double filetime_ms(FILETIME time) { return (double)(((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime) / 1e4; }

int host_close(host_channel* channel, double* cpu_ms) {
  FILETIME created, ended, kernel, user;
  /* Starts as a failure, so an exit code that cannot be read is not taken for success. */
  DWORD code = 1;
  /* Closed before the wait, since the end of this connection is what shows the attacher that the
     run is over. */
  closesocket(channel->s);
  *cpu_ms = 0;
  if (!channel->attacher) return 0;
  const DWORD waited = WaitForSingleObject(channel->attacher, END_WAIT_MS);
  if (waited == WAIT_OBJECT_0 && GetProcessTimes(channel->attacher, &created, &ended, &kernel, &user)) {
    *cpu_ms = filetime_ms(kernel) + filetime_ms(user);
  }
  /* Past the limit the attacher is terminated and the result is -1 whatever its exit code, because
     the last line also tests the wait. */
  if (waited != WAIT_OBJECT_0) TerminateProcess(channel->attacher, 1);
  GetExitCodeProcess(channel->attacher, &code);
  CloseHandle(channel->attacher);
  return waited == WAIT_OBJECT_0 && code == 0 ? 0 : -1;
}
