/* datapath_wire.h: the USB/IP submit records and socket helpers shared by the data-path pump and echo box. */
#ifndef BRAMBLE_BENCH_DATAPATH_WIRE_H
#define BRAMBLE_BENCH_DATAPATH_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET wire_socket;
#define WIRE_BAD_SOCKET INVALID_SOCKET
#define wire_close closesocket
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int wire_socket;
#define WIRE_BAD_SOCKET (-1)
#define wire_close close
#endif

#define WIRE_HEADER 48
#define WIRE_CMD_SUBMIT 1u
#define WIRE_RET_SUBMIT 3u
#define WIRE_DIR_OUT 0u
#define WIRE_DIR_IN 1u
/* Neither side accepts a transfer larger than this: every length read from the other side is bounded. */
#define WIRE_MAX_TRANSFER (1024u * 1024u)

/* Header offsets; every field is big-endian except the sequence number, which is copied as it is. */
#define WIRE_OFF_COMMAND 0
#define WIRE_OFF_SEQNUM 4
#define WIRE_OFF_DEVID 8
#define WIRE_OFF_DIRECTION 12
#define WIRE_OFF_ENDPOINT 16
#define WIRE_OFF_STATUS 20
#define WIRE_OFF_LENGTH 24
#define WIRE_OFF_SETUP 40

static inline uint32_t wire_get32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void wire_put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* Reads exactly length bytes; 0 when they came, -1 on an error or the end of the stream. */
static inline int wire_recv_all(wire_socket s, uint8_t* data, size_t length) {
  while (length > 0) {
    int chunk = length > (1u << 30) ? (1 << 30) : (int)length;
    int got = (int)recv(s, (char*)data, chunk, 0);
    if (got <= 0) return -1;
    data += got;
    length -= (size_t)got;
  }
  return 0;
}

static inline int wire_send_all(wire_socket s, const uint8_t* data, size_t length) {
#ifdef MSG_NOSIGNAL
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  while (length > 0) {
    int chunk = length > (1u << 30) ? (1 << 30) : (int)length;
    int sent = (int)send(s, (const char*)data, chunk, flags);
    if (sent <= 0) return -1;
    data += sent;
    length -= (size_t)sent;
  }
  return 0;
}

/* Small records go out at once, as the service's own box connection sends them. */
static inline void wire_nodelay(wire_socket s) {
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof on);
}

#endif
