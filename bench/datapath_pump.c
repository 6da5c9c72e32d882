/* datapath_pump: plays the virtual host controller against datapath_echo, straight or through the attacher. */
/*
 * Usage: datapath_pump PORT MODE latency COUNT
 *        datapath_pump PORT MODE bulk IN_FLIGHT COUNT
 * MODE is "direct" (the pump speaks to the echo box on 127.0.0.1:PORT itself) or the path of an
 * attacher, which is started as the service starts it: a connected socket to the box and the
 * driver side's channel, handed over as two 8-byte values on its standard input. Prints one JSON
 * object. latency: COUNT control transfers one at a time (IN, 8-byte setup, 8 bytes back), after a
 * warm-up, round-trip median and p99. bulk: COUNT transfers of 64 KiB, OUT and IN in turn, with
 * IN_FLIGHT outstanding; payload bytes moved either way per second.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "datapath_wire.h"
#include "datapath_host.h"

#define CONTROL_LENGTH 8
#define BULK_LENGTH (64u * 1024u)
#define WARM_UP 2000

static uint8_t g_payload[WIRE_HEADER + BULK_LENGTH];
/* The measurement's JSON members, printed once the attacher's CPU time is known. */
static char g_result[256];

static void command(uint8_t* header, uint32_t seqnum, uint32_t direction, uint32_t endpoint, uint32_t length) {
  memset(header, 0, WIRE_HEADER);
  wire_put32(header + WIRE_OFF_COMMAND, WIRE_CMD_SUBMIT);
  memcpy(header + WIRE_OFF_SEQNUM, &seqnum, 4);
  wire_put32(header + WIRE_OFF_DEVID, 0x00010002u);
  wire_put32(header + WIRE_OFF_DIRECTION, direction);
  wire_put32(header + WIRE_OFF_ENDPOINT, endpoint);
  wire_put32(header + WIRE_OFF_LENGTH, length);
}

/* Reads one reply and checks it answers seqnum with the expected length; its data is dropped. */
static int expect_reply(wire_socket s, uint32_t seqnum, uint32_t direction, uint32_t length, uint8_t* data) {
  uint8_t header[WIRE_HEADER];
  if (wire_recv_all(s, header, sizeof header) != 0) return -1;
  if (wire_get32(header + WIRE_OFF_COMMAND) != WIRE_RET_SUBMIT || memcmp(header + WIRE_OFF_SEQNUM, &seqnum, 4) != 0 ||
      wire_get32(header + WIRE_OFF_LENGTH) != length) {
    fprintf(stderr, "datapath_pump: unexpected reply to %u (command %u, length %u)\n", seqnum,
            wire_get32(header + WIRE_OFF_COMMAND), wire_get32(header + WIRE_OFF_LENGTH));
    return -1;
  }
  return direction == WIRE_DIR_IN ? wire_recv_all(s, data, length) : 0;
}

static int compare_ns(const void* a, const void* b) {
  const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static int control_transfer(wire_socket s, uint32_t seqnum) {
  uint8_t request[WIRE_HEADER];
  uint8_t data[CONTROL_LENGTH];
  static const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, CONTROL_LENGTH, 0x00};
  command(request, seqnum, WIRE_DIR_IN, 0, CONTROL_LENGTH);
  memcpy(request + WIRE_OFF_SETUP, setup, sizeof setup);
  if (wire_send_all(s, request, sizeof request) != 0) return -1;
  return expect_reply(s, seqnum, WIRE_DIR_IN, CONTROL_LENGTH, data);
}

static int run_latency(wire_socket s, unsigned count) {
  uint64_t* times = malloc(sizeof *times * count);
  uint32_t seqnum = 1;
  if (!times) return -1;
  for (unsigned i = 0; i < WARM_UP; ++i) {
    if (control_transfer(s, seqnum++) != 0) return free(times), -1;
  }
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t start = host_now_ns();
    if (control_transfer(s, seqnum++) != 0) return free(times), -1;
    times[i] = host_now_ns() - start;
  }
  qsort(times, count, sizeof *times, compare_ns);
  snprintf(g_result, sizeof g_result, "\"test\": \"latency\", \"count\": %u, \"medianUs\": %.2f, \"p99Us\": %.2f", count,
           times[count / 2] / 1000.0, times[(size_t)count * 99 / 100] / 1000.0);
  free(times);
  return 0;
}

/* Sends the bulk commands, each once a slot is free; OUT and IN in turn. */
struct bulk_state {
  wire_socket s;
  unsigned count;
  host_slots slots;
  int failed;
};

static void send_bulk(void* arg) {
  struct bulk_state* state = arg;
  for (unsigned i = 0; i < state->count; ++i) {
    if (host_slots_take(&state->slots) != 0) return;
    const uint32_t direction = i % 2 ? WIRE_DIR_IN : WIRE_DIR_OUT;
    command(g_payload, i + 1, direction, 1 + direction, BULK_LENGTH);
    const size_t size = WIRE_HEADER + (direction == WIRE_DIR_OUT ? BULK_LENGTH : 0);
    if (wire_send_all(state->s, g_payload, size) != 0) {
      state->failed = 1;
      return;
    }
  }
}

static int run_bulk(wire_socket s, unsigned inflight, unsigned count) {
  static uint8_t data[BULK_LENGTH];
  struct bulk_state state;
  host_thread sender;
  int result = 0;
  memset(&state, 0, sizeof state);
  state.s = s;
  state.count = count;
  memset(g_payload + WIRE_HEADER, 0x5A, BULK_LENGTH);
  if (host_slots_init(&state.slots, inflight) != 0) return -1;
  const uint64_t start = host_now_ns();
  if (host_thread_start(&sender, send_bulk, &state) != 0) return -1;
  for (unsigned i = 0; i < count && result == 0; ++i) {
    result = expect_reply(s, i + 1, i % 2 ? WIRE_DIR_IN : WIRE_DIR_OUT, BULK_LENGTH, data);
    if (result == 0 && i % 2 && (data[0] != 0xA5 || data[BULK_LENGTH - 1] != 0xA5)) {
      fprintf(stderr, "datapath_pump: IN data of %u altered\n", i + 1);
      result = -1;
    }
    host_slots_give(&state.slots);
  }
  const uint64_t elapsed = host_now_ns() - start;
  if (result != 0) host_slots_close(&state.slots);
  host_thread_join(&sender);
  if (result != 0 || state.failed) return -1;
  snprintf(g_result, sizeof g_result, "\"test\": \"bulk\", \"inFlight\": %u, \"count\": %u, \"seconds\": %.4f, \"mbPerS\": %.1f",
           inflight, count, elapsed / 1e9, (double)count * BULK_LENGTH / 1e6 / (elapsed / 1e9));
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: datapath_pump PORT direct|ATTACHER latency COUNT | bulk IN_FLIGHT COUNT\n");
    return 2;
  }
  host_start();
  const unsigned port = (unsigned)strtoul(argv[1], NULL, 10);
  const int bulk = strcmp(argv[3], "bulk") == 0;
  const unsigned first = (unsigned)strtoul(argv[4], NULL, 10);
  const unsigned second = argc > 5 ? (unsigned)strtoul(argv[5], NULL, 10) : 0;
  if (port == 0 || port > 65535 || first == 0 || first > 10000000 || (bulk && (second == 0 || second > 10000000))) {
    fprintf(stderr, "datapath_pump: bad arguments\n");
    return 2;
  }
  host_channel channel;
  if (host_open(&channel, port, strcmp(argv[2], "direct") == 0 ? NULL : argv[2]) != 0) return 1;
  const int result = bulk ? run_bulk(channel.s, first, second) : run_latency(channel.s, first);
  double attacherCpuMs = 0;
  if (host_close(&channel, &attacherCpuMs) != 0) {
    fprintf(stderr, "datapath_pump: the attacher did not end cleanly\n");
    return 1;
  }
  if (result != 0) return 1;
  printf("{%s, \"attacherCpuMs\": %.1f}\n", g_result, attacherCpuMs);
  return 0;
}
