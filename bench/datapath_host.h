/* datapath_host.h: what the data-path pump needs from the system: clock, threads, slots and its channel. */
#ifndef BRAMBLE_BENCH_DATAPATH_HOST_H
#define BRAMBLE_BENCH_DATAPATH_HOST_H

#include <stdint.h>

#include "datapath_wire.h"

#ifdef _WIN32
#include <windows.h>
typedef struct {
  HANDLE thread;
} host_thread;
typedef struct {
  HANDLE semaphore;
} host_slots;
typedef struct {
  wire_socket s;   /* what the pump reads and writes: the driver side's end, or the box socket */
  HANDLE attacher; /* the attacher's process, or NULL in direct mode */
} host_channel;
#else
#include <pthread.h>
#include <sys/types.h>
typedef struct {
  pthread_t thread;
  void (*run)(void*);
  void* arg;
} host_thread;
typedef struct {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  unsigned free;
  int closed;
} host_slots;
typedef struct {
  wire_socket s;
  pid_t attacher; /* 0 in direct mode */
} host_channel;
#endif

void host_start(void);
uint64_t host_now_ns(void);
int host_thread_start(host_thread* thread, void (*run)(void*), void* arg);
void host_thread_join(host_thread* thread);

/* A counting semaphore for the transfers in flight; take fails once the slots are closed. */
int host_slots_init(host_slots* slots, unsigned count);
int host_slots_take(host_slots* slots);
void host_slots_give(host_slots* slots);
void host_slots_close(host_slots* slots);

/* Connects to the echo box on 127.0.0.1:port; with an attacher path, starts it between the two. */
int host_open(host_channel* channel, unsigned port, const char* attacher);
/* Closes the channel and waits for the attacher to end; -1 when it did not end with status 0.
   Sets cpu_ms to the attacher's user and system time (0 in direct mode). */
int host_close(host_channel* channel, double* cpu_ms);

#endif
