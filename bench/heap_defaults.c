/* Preloaded into the service by the burst benchmark, to measure it with glibc's own heap
 * behaviour beside the settings it ships with: its heap settings and its hand-backs do nothing. */
#include <stddef.h>

int mallopt(int param, int value) {
  (void)param;
  (void)value;
  return 1;
}

int malloc_trim(size_t pad) {
  (void)pad;
  return 0;
}
