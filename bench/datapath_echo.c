/* datapath_echo: a box that answers every USB/IP CMD_SUBMIT with a RET_SUBMIT, for the data-path benchmark. */
/*
 * Usage: datapath_echo [PORT]. Listens on 127.0.0.1 (PORT, or one the system picks), prints the
 * port on a line of its own, then serves each connection on a thread of its own until it ends:
 * OUT transfers are read and dropped, IN transfers are answered with transfer_buffer_length bytes.
 * A record that is not a submit, or announces more than WIRE_MAX_TRANSFER bytes, ends the connection.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "datapath_wire.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#endif

/* Serves one connection; returns when it ends or breaks the protocol. */
static void serve(wire_socket s) {
  /* The reply (header, then the IN data every answer carries) and a sink for the OUT data. */
  uint8_t* buffer = malloc(WIRE_HEADER + WIRE_MAX_TRANSFER);
  uint8_t* sink = malloc(WIRE_MAX_TRANSFER);
  uint8_t command[WIRE_HEADER];
  if (buffer && sink) memset(buffer + WIRE_HEADER, 0xA5, WIRE_MAX_TRANSFER);
  while (buffer && sink) {
    if (wire_recv_all(s, command, sizeof command) != 0) break;
    const uint32_t kind = wire_get32(command + WIRE_OFF_COMMAND);
    const uint32_t direction = wire_get32(command + WIRE_OFF_DIRECTION);
    const uint32_t length = wire_get32(command + WIRE_OFF_LENGTH);
    if (kind != WIRE_CMD_SUBMIT || direction > WIRE_DIR_IN || length > WIRE_MAX_TRANSFER) {
      fprintf(stderr, "datapath_echo: bad record (command %u, direction %u, length %u)\n", kind, direction, length);
      break;
    }
    if (direction == WIRE_DIR_OUT && wire_recv_all(s, sink, length) != 0) break;
    memset(buffer, 0, WIRE_HEADER);
    wire_put32(buffer + WIRE_OFF_COMMAND, WIRE_RET_SUBMIT);
    memcpy(buffer + WIRE_OFF_SEQNUM, command + WIRE_OFF_SEQNUM, 12); /* seqnum, devid, direction */
    memcpy(buffer + WIRE_OFF_ENDPOINT, command + WIRE_OFF_ENDPOINT, 4);
    wire_put32(buffer + WIRE_OFF_LENGTH, length);
    const size_t reply = WIRE_HEADER + (direction == WIRE_DIR_IN ? length : 0);
    if (wire_send_all(s, buffer, reply) != 0) break;
  }
  free(buffer);
  free(sink);
  wire_close(s);
}

#ifdef _WIN32
static DWORD WINAPI serve_thread(LPVOID arg) {
  serve((wire_socket)(uintptr_t)arg);
  return 0;
}

static int start_serving(wire_socket s) {
  HANDLE thread = CreateThread(NULL, 0, serve_thread, (LPVOID)(uintptr_t)s, 0, NULL);
  if (!thread) return -1;
  CloseHandle(thread);
  return 0;
}
#else
static void* serve_thread(void* arg) {
  serve((wire_socket)(intptr_t)arg);
  return NULL;
}

static int start_serving(wire_socket s) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, serve_thread, (void*)(intptr_t)s) != 0) return -1;
  pthread_detach(thread);
  return 0;
}
#endif

static wire_socket listen_loopback(unsigned port) {
  wire_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in address;
  socklen_t size = sizeof address;
  int on = 1;
  if (s == WIRE_BAD_SOCKET) return s;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char*)&on, sizeof on);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  if (bind(s, (struct sockaddr*)&address, sizeof address) != 0 || listen(s, 16) != 0 ||
      getsockname(s, (struct sockaddr*)&address, &size) != 0) {
    wire_close(s);
    return WIRE_BAD_SOCKET;
  }
  printf("%u\n", (unsigned)ntohs(address.sin_port));
  fflush(stdout);
  return s;
}

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#else
  signal(SIGPIPE, SIG_IGN);
#endif
  const unsigned port = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 10) : 0;
  wire_socket listener = listen_loopback(port > 65535 ? 0 : port);
  if (listener == WIRE_BAD_SOCKET) {
    fprintf(stderr, "datapath_echo: cannot listen on 127.0.0.1\n");
    return 1;
  }
  for (;;) {
    wire_socket s = accept(listener, NULL, NULL);
    if (s == WIRE_BAD_SOCKET) continue;
    wire_nodelay(s);
    if (start_serving(s) != 0) wire_close(s);
  }
}
