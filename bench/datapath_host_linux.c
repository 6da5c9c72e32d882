/* datapath_host_linux.c: the pump's clock, threads and channel on Linux, the attacher started as the service starts it. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "datapath_host.h"

/* Connects the pump to the echo box and, given an attacher path, starts that program between the
   two. host_open fills the host_channel that host_close ends; its pid, 0 in direct mode, tells
   host_close whether there is a process to wait for. The slots are a counter and a closed mark
   under one mutex, shared by the sending and the receiving thread. host_start comes first, since
   write_value needs SIGPIPE ignored. */
extern char** environ;

/* Where the service puts the two descriptors in the attacher. */
#define CHILD_DEVICE 3
#define CHILD_SOCKET 4
/* A hung attacher ends the run instead of stalling it. */
#define END_WAIT_SECONDS 60

/* Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the pump. An
   ignored signal stays ignored across exec, so the attacher starts with it ignored too. */
void host_start(void) { signal(SIGPIPE, SIG_IGN); }

uint64_t host_now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* The cast comes before the product, which would not fit 32 bits: 2 s and 5 ns give 2000000005. */
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

static void* thread_main(void* arg) {
  host_thread* thread = arg;
  thread->run(thread->arg);
  return NULL;
}

/* The new thread reads run and arg through this host_thread, so both are set before pthread_create
   and the struct must stay in place until the join. */
int host_thread_start(host_thread* thread, void (*run)(void*), void* arg) {
  thread->run = run;
  thread->arg = arg;
  return pthread_create(&thread->thread, NULL, thread_main, thread) == 0 ? 0 : -1;
}

void host_thread_join(host_thread* thread) { pthread_join(thread->thread, NULL); }

int host_slots_init(host_slots* slots, unsigned count) {
  slots->free = count;
  slots->closed = 0;
  if (pthread_mutex_init(&slots->lock, NULL) != 0) return -1;
  return pthread_cond_init(&slots->changed, NULL) == 0 ? 0 : -1;
}

int host_slots_take(host_slots* slots) {
  pthread_mutex_lock(&slots->lock);
  while (slots->free == 0 && !slots->closed) pthread_cond_wait(&slots->changed, &slots->lock);
  /* Closed wins over free slots: with three free and the mark set, take still fails and leaves the
     count alone. */
  const int result = slots->closed ? -1 : 0;
  if (result == 0) --slots->free;
  pthread_mutex_unlock(&slots->lock);
  return result;
}

static void slots_update(host_slots* slots, int close) {
  pthread_mutex_lock(&slots->lock);
  if (close)
    slots->closed = 1;
  else
    ++slots->free;
  /* One signal is enough because a single thread, the bulk sender, takes slots. */
  pthread_cond_signal(&slots->changed);
  pthread_mutex_unlock(&slots->lock);
}

void host_slots_give(host_slots* slots) { slots_update(slots, 0); }
void host_slots_close(host_slots* slots) { slots_update(slots, 1); }

static wire_socket connect_echo(unsigned port) {
  struct sockaddr_in address;
  wire_socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return s;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  if (connect(s, (struct sockaddr*)&address, sizeof address) != 0) {
    close(s);
    return -1;
  }
  /* The option belongs to the socket, not the descriptor, so it also holds for the copy the
     attacher gets. */
  wire_nodelay(s);
  return s;
}

static int write_value(int fd, uint64_t value) {
  uint8_t bytes[8];
  /* Lowest byte first on any machine: 3 is sent as 03 followed by seven zero bytes. */
  for (int i = 0; i < 8; ++i) bytes[i] = (uint8_t)(value >> (8 * i));
  return write(fd, bytes, sizeof bytes) == (ssize_t)sizeof bytes ? 0 : -1;
}

/* Starts the attacher with device and box at 3 and 4 and their values on its standard input. */
static pid_t spawn_attacher(const char* path, int device, int box) {
  int input[2];
  pid_t child = 0;
  posix_spawn_file_actions_t actions;
  if (pipe2(input, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  /* The copies made by dup2 lack the close-on-exec flag, so 0, 3 and 4 survive into the attacher
     while the originals do not. */
  posix_spawn_file_actions_adddup2(&actions, device, CHILD_DEVICE);
  posix_spawn_file_actions_adddup2(&actions, box, CHILD_SOCKET);
  char* const argv[] = {(char*)"attacher", NULL};
  const int error = posix_spawn(&child, path, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (error != 0 || write_value(input[1], CHILD_DEVICE) != 0 || write_value(input[1], CHILD_SOCKET) != 0) {
    fprintf(stderr, "datapath_pump: cannot start %s: %s\n", path, strerror(error ? error : errno));
    /* The child already runs here, so it is killed and then reaped, leaving no zombie. */
    if (error == 0) kill(child, SIGKILL), waitpid(child, NULL, 0);
    close(input[1]);
    return -1;
  }
  close(input[1]);
  return child;
}

int host_open(host_channel* channel, unsigned port, const char* attacher) {
  int pair[2];
  channel->attacher = 0;
  const wire_socket box = connect_echo(port);
  if (box < 0) {
    fprintf(stderr, "datapath_pump: cannot connect to 127.0.0.1:%u\n", port);
    return -1;
  }
  if (!attacher) {
    channel->s = box;
    return 0;
  }
  /* The driver emulator hands the attacher one end of a Unix stream connection: the same here. */
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return close(box), -1;
  /* Above the child's slots, so that placing one cannot overwrite the other. */
  const int device = fcntl(pair[1], F_DUPFD_CLOEXEC, CHILD_SOCKET + 1);
  /* Example: with box left at 3, placing the device at 3 first would make 4 a copy of the device
     as well. */
  const int boxCopy = fcntl(box, F_DUPFD_CLOEXEC, CHILD_SOCKET + 1);
  const pid_t child = device < 0 || boxCopy < 0 ? -1 : spawn_attacher(attacher, device, boxCopy);
  /* The attacher must hold the only copies of its ends; one kept here would hide its exit from the
     pump's reads and from the box. */
  close(pair[1]);
  close(box);
  if (device >= 0) close(device);
  if (boxCopy >= 0) close(boxCopy);
  if (child < 0) return close(pair[0]), -1;
  channel->s = pair[0];
  channel->attacher = child;
  return 0;
}

int host_close(host_channel* channel, double* cpu_ms) {
  int status = 0;
  struct rusage usage;
  /* Closed before the wait, as the end of this stream is the only sign the attacher gets that the
     run is over. */
  close(channel->s);
  *cpu_ms = 0;
  if (channel->attacher == 0) return 0;
  /* SIGALRM keeps its default action, so expiry ends the pump itself before any result is printed. */
  alarm(END_WAIT_SECONDS);
  const pid_t ended = wait4(channel->attacher, &status, 0, &usage);
  alarm(0);
  *cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  /* Death by a signal fails WIFEXITED and counts as a failure, like a non-zero status. */
  return ended == channel->attacher && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
