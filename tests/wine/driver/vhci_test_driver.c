/* Test-only WDM driver of the virtual host controller that Wine loads, so that the Windows build's
   attach path runs end to end under Wine. Never shipped, never installed outside a scratch prefix.
   The port table and its records come from tools/vhci-ports/vhci_ports.c, the same unit the Linux
   emulator uses, so the two cannot drift apart. */
#include <ddk/wdm.h>

#include "vhci-ports/vhci_ports.h"

/* {D35F7840-6A0C-11D2-B841-00C04FAD5171}: the interface class the service looks the driver up by. */
static const GUID vhci_interface = {0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

/* The test request's length is 16 bits, so no reply to it carries more data. */
#define REPLY_MAX (VHCI_USBIP_HEADER_SIZE + 65535)
/* Commands queued for the attacher's next read; a test submit is one header. */
#define OUTBOX_MAX (VHCI_USBIP_HEADER_SIZE * 32)
#define POOL_TAG 0x69687654u /* "Tvhi" */

/* One per open handle (FileObject->FsContext). A duplicated handle shares its file object, so the
   attacher reads and writes the channel of the handle that did the plug-in. */
typedef struct channel {
  BOOLEAN ended; /* every port it plugged was unplugged: reads and writes fail from then on */
  size_t outbox_length;
  uint8_t outbox[OUTBOX_MAX];
  size_t inbox_length;
  uint8_t inbox[REPLY_MAX];
} channel;

typedef struct extension {
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  UNICODE_STRING link;
  KSPIN_LOCK lock; /* guards everything below */
  vhci_table table;
  PFILE_OBJECT port_channel[VHCI_MAX_PORTS]; /* the handle that plugged port p is [p - 1] */
  LIST_ENTRY reads;                          /* pending IRP_MJ_READ of the channels */
  LIST_ENTRY tests;                          /* pending test requests waiting for their reply */
  uint32_t next_seqnum;
  uint8_t *last_plugin; /* VHCI_PLUGIN_MAX_SIZE bytes: the input of the last plug-in that succeeded */
  size_t last_plugin_length;
} extension;

static NTSTATUS status_of(int error) {
  switch (error) {
    case VHCI_OK:
      return STATUS_SUCCESS;
    case VHCI_ERROR_NO_DEVICE:
      return STATUS_NO_SUCH_FILE; /* Win32 2 */
    case VHCI_ERROR_NO_FREE_PORT:
      return STATUS_END_OF_FILE; /* Win32 38 */
    case VHCI_ERROR_BAD_ARGUMENT:
      return STATUS_INVALID_PARAMETER; /* Win32 87 */
    default:
      return STATUS_INVALID_DEVICE_REQUEST; /* Win32 1 */
  }
}

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static void *irp_buffer(PIRP irp) { return irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer : irp->UserBuffer; }

/* Pending IRPs: the usual cancel-safe list. An IRP taken off a list gets a self-linked entry, so a
   cancel routine that already runs removes nothing. */
static void take_off_list(PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
}

static VOID NTAPI cancel_pending(PDEVICE_OBJECT device, PIRP irp) {
  extension *ext = device->DeviceExtension;
  KIRQL irql;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&ext->lock, &irql);
  take_off_list(irp);
  KeReleaseSpinLock(&ext->lock, irql);
  finish(irp, STATUS_CANCELLED, 0);
}

/* Called with the lock held. FALSE when the IRP is already cancelled: the caller completes it. */
static BOOLEAN park(LIST_ENTRY *list, PIRP irp) {
  IoSetCancelRoutine(irp, cancel_pending);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) return FALSE;
  IoMarkIrpPending(irp);
  InsertTailList(list, &irp->Tail.Overlay.ListEntry);
  return TRUE;
}

/* Called with the lock held: the IRP, off its list, or NULL when its cancel routine owns it. */
static PIRP claim(PIRP irp) {
  take_off_list(irp);
  return IoSetCancelRoutine(irp, NULL) ? irp : NULL;
}

static PIRP entry_irp(LIST_ENTRY *entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

static channel *channel_of(PIO_STACK_LOCATION stack) { return stack->FileObject ? stack->FileObject->FsContext : NULL; }

/* Called with the lock held: moves queued commands into a pending read of that channel. */
static PIRP serve_read(extension *ext, PFILE_OBJECT file) {
  channel *ch = file->FsContext;
  if (ch == NULL || ch->outbox_length == 0) return NULL;
  for (LIST_ENTRY *e = ext->reads.Flink; e != &ext->reads; e = e->Flink) {
    PIRP irp = entry_irp(e);
    if (IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
    if (claim(irp) == NULL) return NULL;
    ULONG capacity = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    size_t n = ch->outbox_length < capacity ? ch->outbox_length : capacity;
    memcpy(irp_buffer(irp), ch->outbox, n);
    memmove(ch->outbox, ch->outbox + n, ch->outbox_length - n);
    ch->outbox_length -= n;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    return irp;
  }
  return NULL;
}

static NTSTATUS NTAPI dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  (void)device;
  channel *ch = ExAllocatePoolWithTag(NonPagedPool, sizeof *ch, POOL_TAG);
  if (ch == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  ch->ended = FALSE;
  ch->outbox_length = 0;
  ch->inbox_length = 0;
  if (stack->FileObject) stack->FileObject->FsContext = ch;
  return finish(irp, STATUS_SUCCESS, 0);
}

/* Called with the lock held: moves the pending reads and test requests of this handle to done. */
static void claim_handle_irps(extension *ext, PFILE_OBJECT file, LIST_ENTRY *done) {
  LIST_ENTRY *lists[2] = {&ext->reads, &ext->tests};
  for (int i = 0; i < 2; ++i) {
    for (LIST_ENTRY *e = lists[i]->Flink; e != lists[i];) {
      PIRP irp = entry_irp(e);
      e = e->Flink;
      if (IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
      if (claim(irp)) InsertTailList(done, &irp->Tail.Overlay.ListEntry);
    }
  }
}

static void finish_all(LIST_ENTRY *done, NTSTATUS status) {
  while (!IsListEmpty(done)) finish(entry_irp(RemoveHeadList(done)), status, 0);
}

/* Called with the lock held, after an unplug of port (or of all ports with -1): a handle left
   without a plugged port ends, as the real driver ends the data path of a removed device, so
   that the attacher sees its device read fail and exits. */
static void end_unplugged_channels(extension *ext, int port, LIST_ENTRY *done) {
  for (int p = 1; p <= VHCI_MAX_PORTS; ++p) {
    PFILE_OBJECT file = ext->port_channel[p - 1];
    if (file == NULL || (port != VHCI_ALL_PORTS && port != p)) continue;
    ext->port_channel[p - 1] = NULL;
    BOOLEAN still_plugged = FALSE;
    for (int q = 0; q < VHCI_MAX_PORTS; ++q) still_plugged |= ext->port_channel[q] == file;
    if (still_plugged) continue;
    if (file->FsContext) ((channel *)file->FsContext)->ended = TRUE;
    claim_handle_irps(ext, file, done);
  }
}

/* Completes the pending reads and test requests that came through this handle. */
static void cancel_handle_irps(extension *ext, PFILE_OBJECT file) {
  LIST_ENTRY done;
  KIRQL irql;
  InitializeListHead(&done);
  KeAcquireSpinLock(&ext->lock, &irql);
  claim_handle_irps(ext, file, &done);
  /* The port stays plugged when its handle closes, as with the real driver; its data goes. */
  for (int p = 0; p < VHCI_MAX_PORTS; ++p) {
    if (ext->port_channel[p] == file) ext->port_channel[p] = NULL;
  }
  KeReleaseSpinLock(&ext->lock, irql);
  finish_all(&done, STATUS_CANCELLED);
}

static NTSTATUS NTAPI dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->FileObject) cancel_handle_irps(device->DeviceExtension, stack->FileObject);
  return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI dispatch_close(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->FileObject) {
    cancel_handle_irps(device->DeviceExtension, stack->FileObject);
    if (stack->FileObject->FsContext) ExFreePool(stack->FileObject->FsContext);
    stack->FileObject->FsContext = NULL;
  }
  return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI dispatch_read(PDEVICE_OBJECT device, PIRP irp) {
  extension *ext = device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  KIRQL irql;
  channel *ch = channel_of(stack);
  if (ch == NULL) return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  KeAcquireSpinLock(&ext->lock, &irql);
  if (ch->ended) {
    KeReleaseSpinLock(&ext->lock, irql);
    return finish(irp, STATUS_DEVICE_REMOVED, 0);
  }
  BOOLEAN parked = park(&ext->reads, irp);
  PIRP ready = parked ? serve_read(ext, stack->FileObject) : NULL;
  KeReleaseSpinLock(&ext->lock, irql);
  if (!parked) return finish(irp, STATUS_CANCELLED, 0);
  if (ready) IoCompleteRequest(ready, IO_NO_INCREMENT);
  return STATUS_PENDING;
}

/* Called with the lock held: the test request waiting for this seqnum, claimed, or NULL. */
static PIRP claim_test(extension *ext, uint32_t seqnum) {
  for (LIST_ENTRY *e = ext->tests.Flink; e != &ext->tests; e = e->Flink) {
    PIRP irp = entry_irp(e);
    if ((uint32_t)(ULONG_PTR)irp->Tail.Overlay.DriverContext[0] != seqnum) continue;
    return claim(irp);
  }
  return NULL;
}

/* The attacher writes what the box sent: whole or partial RET_SUBMITs. Each whole one completes
   the test request with its seqnum; one that no request waits for is dropped. */
static NTSTATUS NTAPI dispatch_write(PDEVICE_OBJECT device, PIRP irp) {
  extension *ext = device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  channel *ch = channel_of(stack);
  const uint8_t *data = irp_buffer(irp);
  size_t length = stack->Parameters.Write.Length;
  LIST_ENTRY done;
  KIRQL irql;
  if (ch == NULL) return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  InitializeListHead(&done);
  KeAcquireSpinLock(&ext->lock, &irql);
  if (ch->ended) {
    KeReleaseSpinLock(&ext->lock, irql);
    return finish(irp, STATUS_DEVICE_REMOVED, 0);
  }
  size_t room = sizeof ch->inbox - ch->inbox_length;
  if (length > room) {
    KeReleaseSpinLock(&ext->lock, irql);
    return finish(irp, STATUS_INVALID_PARAMETER, 0);
  }
  memcpy(ch->inbox + ch->inbox_length, data, length);
  ch->inbox_length += length;
  while (ch->inbox_length >= VHCI_USBIP_HEADER_SIZE) {
    size_t whole = VHCI_USBIP_HEADER_SIZE + vhci_usbip_actual_length(ch->inbox);
    if (whole > sizeof ch->inbox) whole = sizeof ch->inbox;
    if (ch->inbox_length < whole) break;
    PIRP test = claim_test(ext, vhci_usbip_seqnum(ch->inbox));
    if (test) {
      ULONG capacity = IoGetCurrentIrpStackLocation(test)->Parameters.DeviceIoControl.OutputBufferLength;
      if (whole <= capacity) {
        memcpy(test->AssociatedIrp.SystemBuffer, ch->inbox, whole);
        test->IoStatus.Status = STATUS_SUCCESS;
        test->IoStatus.Information = whole;
      } else {
        test->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        test->IoStatus.Information = 0;
      }
      InsertTailList(&done, &test->Tail.Overlay.ListEntry);
    }
    memmove(ch->inbox, ch->inbox + whole, ch->inbox_length - whole);
    ch->inbox_length -= whole;
  }
  KeReleaseSpinLock(&ext->lock, irql);
  while (!IsListEmpty(&done)) IoCompleteRequest(entry_irp(RemoveHeadList(&done)), IO_NO_INCREMENT);
  return finish(irp, STATUS_SUCCESS, length);
}

/* 0x2A4F00: queues a GET_DESCRIPTOR for the port's channel and waits for its reply. */
static NTSTATUS test_get_descriptor(extension *ext, PIRP irp, PIO_STACK_LOCATION stack) {
  const uint8_t *in = irp->AssociatedIrp.SystemBuffer;
  ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG capacity = stack->Parameters.DeviceIoControl.OutputBufferLength;
  int port = 0;
  uint8_t type = 0;
  uint16_t length = 0;
  KIRQL irql;
  int error = vhci_read_test_request(in, in_length, &port, &type, &length);
  if (error == VHCI_OK && capacity < (ULONG)VHCI_USBIP_HEADER_SIZE + length) error = VHCI_ERROR_BAD_ARGUMENT;
  if (error != VHCI_OK) return finish(irp, status_of(error), 0);
  KeAcquireSpinLock(&ext->lock, &irql);
  const vhci_port *entry = vhci_port_at(&ext->table, port);
  PFILE_OBJECT file = entry && entry->plugged ? ext->port_channel[port - 1] : NULL;
  channel *ch = file ? file->FsContext : NULL;
  if (entry == NULL || !entry->plugged)
    error = entry ? VHCI_ERROR_NO_DEVICE : VHCI_ERROR_BAD_ARGUMENT;
  else if (ch == NULL || ch->outbox_length + VHCI_USBIP_HEADER_SIZE > sizeof ch->outbox)
    error = VHCI_ERROR_INVALID_FUNCTION;
  if (error != VHCI_OK) {
    KeReleaseSpinLock(&ext->lock, irql);
    return finish(irp, status_of(error), 0);
  }
  const uint32_t seqnum = ext->next_seqnum++;
  irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)seqnum;
  if (!park(&ext->tests, irp)) {
    KeReleaseSpinLock(&ext->lock, irql);
    return finish(irp, STATUS_CANCELLED, 0);
  }
  vhci_fill_get_descriptor_submit(ch->outbox + ch->outbox_length, seqnum, entry->devid, type, length);
  ch->outbox_length += VHCI_USBIP_HEADER_SIZE;
  PIRP ready = serve_read(ext, file);
  KeReleaseSpinLock(&ext->lock, irql);
  if (ready) IoCompleteRequest(ready, IO_NO_INCREMENT);
  return STATUS_PENDING;
}

/* 0x2A4F04: the last plug-in record accepted, byte for byte as the caller sent it. */
static NTSTATUS test_last_plugin(extension *ext, PIRP irp, PIO_STACK_LOCATION stack) {
  ULONG capacity = stack->Parameters.DeviceIoControl.OutputBufferLength;
  KIRQL irql;
  KeAcquireSpinLock(&ext->lock, &irql);
  size_t length = ext->last_plugin_length;
  int error = length == 0 ? VHCI_ERROR_NO_DEVICE : capacity < length ? VHCI_ERROR_BAD_ARGUMENT : VHCI_OK;
  if (error == VHCI_OK) memcpy(irp->AssociatedIrp.SystemBuffer, ext->last_plugin, length);
  KeReleaseSpinLock(&ext->lock, irql);
  return finish(irp, status_of(error), error == VHCI_OK ? length : 0);
}

/* Called with the lock held, before the table answers: the reply overwrites the shared buffer. */
static void keep_plugin_input(extension *ext, const uint8_t *buffer, ULONG length) {
  size_t kept = length < VHCI_PLUGIN_MAX_SIZE ? length : VHCI_PLUGIN_MAX_SIZE;
  if (ext->last_plugin && buffer) memcpy(ext->last_plugin, buffer, kept);
}

static NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
  extension *ext = device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  uint8_t *buffer = irp->AssociatedIrp.SystemBuffer;
  size_t written = 0;
  LIST_ENTRY ended;
  KIRQL irql;
  InitializeListHead(&ended);
  if (code == VHCI_CODE_TEST_GET_DESCRIPTOR) return test_get_descriptor(ext, irp, stack);
  if (code == VHCI_CODE_TEST_LAST_PLUGIN) return test_last_plugin(ext, irp, stack);
  const ULONG in_length = buffer ? stack->Parameters.DeviceIoControl.InputBufferLength : 0;
  KeAcquireSpinLock(&ext->lock, &irql);
  if (code == VHCI_CODE_PLUGIN) keep_plugin_input(ext, buffer, in_length);
  /* METHOD_BUFFERED: input and output share the system buffer; vhci_plug allows that. */
  const ULONG capacity = buffer ? stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
  int error = vhci_control(&ext->table, code, buffer, in_length, buffer, capacity, &written);
  if (error == VHCI_OK && code == VHCI_CODE_PLUGIN) {
    ext->port_channel[(int8_t)buffer[VHCI_PLUGIN_PORT] - 1] = stack->FileObject;
    if (channel_of(stack)) channel_of(stack)->ended = FALSE;
    /* a well-formed record: its size field is its length */
    ext->last_plugin_length = buffer[VHCI_PLUGIN_SIZE] | buffer[VHCI_PLUGIN_SIZE + 1] << 8 |
                              (size_t)buffer[VHCI_PLUGIN_SIZE + 2] << 16 | (size_t)buffer[VHCI_PLUGIN_SIZE + 3] << 24;
  }
  /* an unplug has no output: the buffer still holds its port */
  if (error == VHCI_OK && code == VHCI_CODE_UNPLUG) end_unplugged_channels(ext, (int8_t)buffer[0], &ended);
  KeReleaseSpinLock(&ext->lock, irql);
  finish_all(&ended, STATUS_DEVICE_REMOVED);
  return finish(irp, status_of(error), written);
}

static NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  extension *ext = device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      IoSetDeviceInterfaceState(&ext->link, TRUE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      IoSetDeviceInterfaceState(&ext->link, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      IoSetDeviceInterfaceState(&ext->link, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(ext->lower, irp);
      IoDetachDevice(ext->lower);
      RtlFreeUnicodeString(&ext->link);
      if (ext->last_plugin) ExFreePool(ext->last_plugin);
      IoDeleteDevice(device);
      return status;
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

static NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(extension), NULL, FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  extension *ext = device->DeviceExtension;
  RtlZeroMemory(ext, sizeof *ext);
  ext->pdo = pdo;
  KeInitializeSpinLock(&ext->lock);
  InitializeListHead(&ext->reads);
  InitializeListHead(&ext->tests);
  ext->next_seqnum = 1;
  vhci_table_init(&ext->table, VHCI_DEFAULT_PORTS);
  ext->last_plugin = ExAllocatePoolWithTag(NonPagedPool, VHCI_PLUGIN_MAX_SIZE, POOL_TAG);
  status = IoRegisterDeviceInterface(pdo, &vhci_interface, NULL, &ext->link);
  if (!NT_SUCCESS(status)) {
    if (ext->last_plugin) ExFreePool(ext->last_plugin);
    IoDeleteDevice(device);
    return status;
  }
  ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI unload(PDRIVER_OBJECT driver) { (void)driver; }

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry) {
  (void)registry;
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
  driver->MajorFunction[IRP_MJ_READ] = dispatch_read;
  driver->MajorFunction[IRP_MJ_WRITE] = dispatch_write;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}
