/* The driver side's port table of the virtual USB host controller and its control records (see vhci_ports.h). */
#include "vhci_ports.h"

#include <string.h>

/* Keeps the ports of a virtual USB host controller in a table the caller owns, and translates
   between that table and byte records. vhci_control picks a handler by request code; the handler
   checks the buffer sizes, then calls the table function that does the work. A plug-in record is
   checked in full before the table changes, so a refused one leaves no trace. The test request
   takes another path: the caller reads it, builds a USB/IP submit header here and later picks the
   reply header apart. vhci_table_init must run before the other table functions. */
static uint16_t get_le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static uint32_t get_le32(const uint8_t* p) {
  /* The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as a signed
     int, would overflow. */
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void put_le16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

static void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, (uint16_t)v);
  put_le16(p + 2, (uint16_t)(v >> 16));
}

/* Most USB/IP header fields are big-endian, unlike the control records: bytes 00 00 00 12 read as
   18. */
static uint32_t get_be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* A signed port number as its byte in a record. */
static uint8_t port_byte(int port) { return (uint8_t)(int8_t)port; }

/* Tells whether a text ends inside its fixed field of n bytes, without reading past it. */
static int has_zero_byte(const uint8_t* p, size_t n) { return memchr(p, 0, n) != NULL; }

int vhci_table_init(vhci_table* table, int count) {
  if (count < 1 || count > VHCI_MAX_PORTS) return VHCI_ERROR_BAD_ARGUMENT;
  /* Zeroed entries are unplugged ports, so the table starts empty. A refused count leaves the
     table untouched. */
  memset(table, 0, sizeof *table);
  table->count = count;
  return VHCI_OK;
}

/* Ports are numbered from 1, array entries from 0. The result points into the table and may be an
   unplugged port, so callers still check plugged; a later unplug clears the entry behind the
   pointer. */
const vhci_port* vhci_port_at(const vhci_table* table, int port) {
  if (port < 1 || port > table->count) return NULL;
  return &table->ports[port - 1];
}

/* The version is binary-coded decimal, so 0x0210 is USB 2.1 and counts as high speed. Below 2.0
   only exactly 1.1 and 1.0 are known; 0x0101, for instance, gives unknown. */
uint8_t vhci_speed_from_bcd_usb(uint16_t bcd_usb) {
  if (bcd_usb >= 0x0300) return VHCI_SPEED_SUPER;
  if (bcd_usb >= 0x0200) return VHCI_SPEED_HIGH;
  if (bcd_usb == 0x0110 || bcd_usb == 0x0100) return VHCI_SPEED_FULL;
  return VHCI_SPEED_UNKNOWN;
}

/* The bus id must not be empty, while the host may be. Both need their zero inside the field,
   because take_device copies whole fields and the copies must end too. */
static int texts_are_well_formed(const uint8_t* record) {
  return record[VHCI_PLUGIN_BUSID] != 0 && has_zero_byte(record + VHCI_PLUGIN_BUSID, VHCI_BUSID_SIZE) &&
         has_zero_byte(record + VHCI_PLUGIN_HOST, VHCI_HOST_SIZE);
}

static int descriptors_are_well_formed(const uint8_t* record, uint32_t size) {
  const uint8_t* device = record + VHCI_PLUGIN_DEVICE_DESCRIPTOR;
  const uint8_t* config = record + VHCI_PLUGIN_CONFIG_DESCRIPTOR;
  /* Bytes 0 and 1 of a USB descriptor are its length and type: 1 is a device, 2 a configuration.
     The configuration's total length at offset 2 must fill the rest of the record exactly, so with
     a total of 32 the record size has to be the fixed size plus 32. */
  return device[0] == VHCI_DEVICE_DESCRIPTOR_SIZE && device[1] == 1 && config[0] == VHCI_CONFIG_HEADER_SIZE && config[1] == 2 &&
         get_le16(config + 2) == size - VHCI_PLUGIN_FIXED_SIZE;
}

int vhci_check_plugin_record(const uint8_t* record, size_t length) {
  if (record == NULL || length < VHCI_PLUGIN_REPLY_SIZE) return VHCI_ERROR_BAD_ARGUMENT;
  const uint32_t size = get_le32(record + VHCI_PLUGIN_SIZE);
  /* The size stated in the record governs, not the received length. It may be smaller, and the
     bytes after it are then ignored, but it may not reach past what was received. */
  if (size < VHCI_PLUGIN_REPLY_SIZE || size > VHCI_PLUGIN_MAX_SIZE || size > length) return VHCI_ERROR_BAD_ARGUMENT;
  if (!texts_are_well_formed(record) || !descriptors_are_well_formed(record, size)) return VHCI_ERROR_BAD_ARGUMENT;
  return VHCI_OK;
}

/* Returns a port number from 1, so 0 is free to mean that every port is taken. */
static int lowest_free_port(const vhci_table* table) {
  for (int i = 0; i < table->count; ++i) {
    if (!table->ports[i].plugged) return i + 1;
  }
  return 0;
}

static void take_device(vhci_port* entry, const uint8_t* record) {
  const uint8_t* device = record + VHCI_PLUGIN_DEVICE_DESCRIPTOR;
  entry->plugged = 1;
  entry->devid = get_le32(record + VHCI_PLUGIN_DEVID);
  /* Offsets 2, 8 and 10 of a device descriptor hold its USB version, vendor and product, all
     little-endian. */
  entry->speed = vhci_speed_from_bcd_usb(get_le16(device + 2));
  entry->vendor = get_le16(device + 8);
  entry->product = get_le16(device + 10);
  memcpy(entry->busid, record + VHCI_PLUGIN_BUSID, VHCI_BUSID_SIZE);
  memcpy(entry->host, record + VHCI_PLUGIN_HOST, VHCI_HOST_SIZE);
}

/* Checks the record, takes the lowest free port and echoes the start of the record with the port
   filled in. On an error the table, reply and port stay as they were. */
int vhci_plug(vhci_table* table, const uint8_t* record, size_t length, uint8_t reply[VHCI_PLUGIN_REPLY_SIZE], int* port) {
  const int error = vhci_check_plugin_record(record, length);
  if (error != VHCI_OK) return error;
  const int free_port = lowest_free_port(table);
  if (free_port == 0) return VHCI_ERROR_NO_FREE_PORT;
  /* Reads the record before the reply is written, since both may share one buffer. */
  take_device(&table->ports[free_port - 1], record);
  memmove(reply, record, VHCI_PLUGIN_REPLY_SIZE); /* the caller may answer in the request buffer */
  reply[VHCI_PLUGIN_PORT] = port_byte(free_port);
  *port = free_port;
  return VHCI_OK;
}

int vhci_unplug(vhci_table* table, int port) {
  /* Unplugging all ports succeeds even when none is in use, whereas a single empty port gives
     VHCI_ERROR_NO_DEVICE. */
  if (port == VHCI_ALL_PORTS) {
    for (int i = 0; i < table->count; ++i) memset(&table->ports[i], 0, sizeof table->ports[i]);
    return VHCI_OK;
  }
  if (port < 1 || port > table->count) return VHCI_ERROR_BAD_ARGUMENT;
  vhci_port* entry = &table->ports[port - 1];
  if (!entry->plugged) return VHCI_ERROR_NO_DEVICE;
  memset(entry, 0, sizeof *entry);
  return VHCI_OK;
}

void vhci_fill_port_count(const vhci_table* table, uint8_t out[VHCI_PORT_COUNT_SIZE]) {
  memset(out, 0, VHCI_PORT_COUNT_SIZE);
  out[0] = (uint8_t)table->count;
  /* With three ports and only port 2 in use the bytes are 3, 0, 1, 0, and the rest stay zero. */
  for (int i = 0; i < table->count; ++i) out[i + 1] = table->ports[i].plugged ? 1 : 0;
}

/* One record more than there are ports, so that a full table still ends with a record marked -1. */
size_t vhci_port_records_size(const vhci_table* table) { return (size_t)(table->count + 1) * VHCI_RECORD_SIZE; }

static void fill_port_record(const vhci_port* entry, int port, uint8_t* out) {
  out[VHCI_RECORD_PORT] = port_byte(port);
  put_le32(out + VHCI_RECORD_STATUS, VHCI_STATUS_PORT_IN_USE);
  put_le16(out + VHCI_RECORD_VENDOR, entry->vendor);
  put_le16(out + VHCI_RECORD_PRODUCT, entry->product);
  out[VHCI_RECORD_SPEED] = entry->speed;
  memcpy(out + VHCI_RECORD_BUSID, entry->busid, VHCI_BUSID_SIZE);
  memcpy(out + VHCI_RECORD_HOST, entry->host, VHCI_HOST_SIZE);
}

/* Packs the ports in use at the front without gaps and marks the remaining records with port -1.
   With three ports, of which 1 and 3 are in use, the four records carry 1, 3, -1, -1. The buffer
   must hold vhci_port_records_size bytes. */
void vhci_fill_port_records(const vhci_table* table, uint8_t* out) {
  const size_t size = vhci_port_records_size(table);
  memset(out, 0, size);
  size_t at = 0;
  for (int i = 0; i < table->count; ++i) {
    if (!table->ports[i].plugged) continue;
    fill_port_record(&table->ports[i], i + 1, out + at);
    at += VHCI_RECORD_SIZE;
  }
  for (; at < size; at += VHCI_RECORD_SIZE) out[at + VHCI_RECORD_PORT] = port_byte(-1);
}

static int control_plugin(vhci_table* table, const uint8_t* in, size_t in_length, uint8_t* out, size_t capacity,
                          size_t* out_length) {
  int port = 0;
  /* Checked before plugging; otherwise a device could take a port while its reply has no room. */
  if (capacity < VHCI_PLUGIN_REPLY_SIZE) return VHCI_ERROR_BAD_ARGUMENT;
  const int error = vhci_plug(table, in, in_length, out, &port);
  if (error == VHCI_OK) *out_length = VHCI_PLUGIN_REPLY_SIZE;
  return error;
}

static int control_unplug(vhci_table* table, const uint8_t* in, size_t in_length) {
  if (in == NULL || in_length < VHCI_UNPLUG_SIZE) return VHCI_ERROR_BAD_ARGUMENT;
  /* The byte is signed: 0xFF becomes -1, not 255. */
  return vhci_unplug(table, (int8_t)in[0]);
}

static int control_port_count(const vhci_table* table, uint8_t* out, size_t capacity, size_t* out_length) {
  if (capacity < VHCI_PORT_COUNT_SIZE) return VHCI_ERROR_BAD_ARGUMENT;
  vhci_fill_port_count(table, out);
  *out_length = VHCI_PORT_COUNT_SIZE;
  return VHCI_OK;
}

static int control_port_records(const vhci_table* table, uint8_t* out, size_t capacity, size_t* out_length) {
  const size_t size = vhci_port_records_size(table);
  if (capacity < size) return VHCI_ERROR_BAD_ARGUMENT;
  vhci_fill_port_records(table, out);
  *out_length = size;
  return VHCI_OK;
}

int vhci_control(vhci_table* table, uint32_t code, const uint8_t* in, size_t in_length, uint8_t* out, size_t capacity,
                 size_t* out_length) {
  *out_length = 0;
  /* The output length is already 0, so errors and an unplug report no output; the other handlers
     set it only on success. */
  switch (code) {
    case VHCI_CODE_PLUGIN:
      return control_plugin(table, in, in_length, out, capacity, out_length);
    case VHCI_CODE_UNPLUG:
      return control_unplug(table, in, in_length);
    case VHCI_CODE_PORT_COUNT:
      return control_port_count(table, out, capacity, out_length);
    case VHCI_CODE_PORT_RECORDS:
      return control_port_records(table, out, capacity, out_length);
    default:
      return VHCI_ERROR_INVALID_FUNCTION;
  }
}

/* Only splits the bytes: 02 01 12 00 is port 2, type 1, length 18. The port's range is not checked
   here; StartSubmit does that through vhci_port_at. */
int vhci_read_test_request(const uint8_t* in, size_t in_length, int* port, uint8_t* type, uint16_t* length) {
  if (in == NULL || in_length < VHCI_TEST_REQUEST_SIZE) return VHCI_ERROR_BAD_ARGUMENT;
  *port = (int8_t)in[0];
  *type = in[1];
  *length = get_le16(in + 2);
  return VHCI_OK;
}

void vhci_fill_get_descriptor_submit(uint8_t out[VHCI_USBIP_HEADER_SIZE], uint32_t seqnum, uint32_t devid, uint8_t type,
                                     uint16_t length) {
  /* Standard request: device to host, GET_DESCRIPTOR (6), wValue type << 8 | index 0, wIndex 0. */
  const uint8_t setup[8] = {0x80, 0x06, 0x00, type, 0x00, 0x00, (uint8_t)length, (uint8_t)(length >> 8)};
  /* Clears the header fields not set below. */
  memset(out, 0, VHCI_USBIP_HEADER_SIZE);
  put_be32(out + VHCI_USBIP_COMMAND, VHCI_USBIP_CMD_SUBMIT);
  /* Written little-endian, as vhci_usbip_seqnum reads it. The two must agree, or a reply would not
     match its pending request. */
  put_le32(out + VHCI_USBIP_SEQNUM, seqnum);
  put_be32(out + VHCI_USBIP_DEVID, devid);
  /* In USB/IP, direction 1 is device to host; endpoint 0 is the control endpoint. */
  put_be32(out + VHCI_USBIP_DIRECTION, 1);
  put_be32(out + VHCI_USBIP_ENDPOINT, 0);
  /* The length appears twice in different byte orders: 18 is 00 00 00 12 here, but 12 00 at the
     end of the setup packet, which USB defines as little-endian. */
  put_be32(out + VHCI_USBIP_TRANSFER_LENGTH, length);
  memcpy(out + VHCI_USBIP_SETUP, setup, sizeof setup);
}

uint32_t vhci_usbip_command(const uint8_t header[VHCI_USBIP_HEADER_SIZE]) { return get_be32(header + VHCI_USBIP_COMMAND); }

uint32_t vhci_usbip_seqnum(const uint8_t header[VHCI_USBIP_HEADER_SIZE]) { return get_le32(header + VHCI_USBIP_SEQNUM); }

/* In a RET_SUBMIT the actual length sits at the offset where a CMD_SUBMIT has its transfer length.
   The value comes straight from the peer, so TakeReply bounds it before using it as a size. */
uint32_t vhci_usbip_actual_length(const uint8_t header[VHCI_USBIP_HEADER_SIZE]) {
  return get_be32(header + VHCI_USBIP_TRANSFER_LENGTH);
}
