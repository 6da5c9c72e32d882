/* Test only: "handle_count.exe NAME" prints the handle count of the one running process whose
   image name is NAME; exits 1 when there is not exactly one. "handle_count.exe --running NAME"
   prints how many processes of that name run. The handle count comes from
   GetProcessHandleCount; where that answers 0 for a live process (Wine 8 does not count), it is
   the number of the process's entries in the system handle table instead. */
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* SystemHandleInformation (16): a count, then one entry per open handle in the system. */
typedef struct {
  ULONG process_id;
  UCHAR object_type;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
} handle_entry;

typedef struct {
  ULONG count;
  handle_entry entries[1];
} handle_table;

#define STATUS_INFO_LENGTH_MISMATCH_VALUE ((NTSTATUS)0xC0000004L)

/* How many processes have this image name (-1 without a snapshot); *pid gets one of them. */
static int find_processes(const char *name, DWORD *pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32 entry = {.dwSize = sizeof entry};
  int matches = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (lstrcmpiA(entry.szExeFile, name) == 0) {
      *pid = entry.th32ProcessID;
      ++matches;
    }
  }
  CloseHandle(snapshot);
  return matches;
}

/* The process's entries in the system handle table, or -1. */
static long count_in_system_table(DWORD pid) {
  ULONG size = 1 << 20;
  handle_table *table = NULL;
  NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH_VALUE;
  while (status == STATUS_INFO_LENGTH_MISMATCH_VALUE && size <= (1u << 30)) {
    handle_table *bigger = realloc(table, size);
    if (bigger == NULL) break;
    table = bigger;
    status = NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)16, table, size, NULL);
    size *= 2;
  }
  long count = -1;
  if (status == 0) {
    count = 0;
    for (ULONG i = 0; i < table->count; ++i) count += table->entries[i].process_id == pid;
  }
  free(table);
  return count;
}

int main(int argc, char **argv) {
  DWORD pid = 0;
  if (argc == 3 && strcmp(argv[1], "--running") == 0) {
    int running = find_processes(argv[2], &pid);
    printf("%d\n", running);
    return running < 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: handle_count [--running] NAME\n");
    return 2;
  }
  int matches = find_processes(argv[1], &pid);
  if (matches != 1) {
    fprintf(stderr, "handle_count: %d processes named %s\n", matches, argv[1]);
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  DWORD count = 0;
  if (process == NULL || !GetProcessHandleCount(process, &count)) {
    fprintf(stderr, "handle_count: error %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(process);
  long counted = count > 0 ? (long)count : count_in_system_table(pid);
  if (counted <= 0) {
    fprintf(stderr, "handle_count: no count for process %lu\n", pid);
    return 1;
  }
  printf("%ld\n", counted);
  return 0;
}
