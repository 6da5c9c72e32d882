/* Port table of the virtual USB host controller, its control records and the USB/IP headers of its
   test request, byte for byte; shared by the Linux emulator (tools/vhci-emu) and the Windows test
   driver. Plain C99: fixed arrays, no allocation, no I/O, no locking (the caller serialises access
   to one table). */
#ifndef BRAMBLE_NATIVE_VHCI_PORTS_H
#define BRAMBLE_NATIVE_VHCI_PORTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Control codes of the driver (the framed requests of tools/vhci-emu/PROTOCOL.md). */
#define VHCI_CODE_PLUGIN 0x2A4000u
#define VHCI_CODE_UNPLUG 0x2A4004u
#define VHCI_CODE_PORT_COUNT 0x2A400Cu
#define VHCI_CODE_PORT_RECORDS 0x2A4010u
#define VHCI_CODE_TEST_GET_DESCRIPTOR 0x2A4F00u
/* Answered by the Windows test driver only: the last plug-in record it accepted, as it came in. */
#define VHCI_CODE_TEST_LAST_PLUGIN 0x2A4F04u

/* The Windows error numbers the driver answers with. */
#define VHCI_OK 0
#define VHCI_ERROR_INVALID_FUNCTION 1 /* unknown control code; also "no reply" in the test request */
#define VHCI_ERROR_NO_DEVICE 2        /* ERROR_FILE_NOT_FOUND: the port has no device */
#define VHCI_ERROR_NO_FREE_PORT 38    /* ERROR_HANDLE_EOF: every port is in use */
#define VHCI_ERROR_BAD_ARGUMENT 87    /* ERROR_INVALID_PARAMETER */

#define VHCI_DEFAULT_PORTS 8
/* A port number travels as a signed byte, so 127 is the most there can be. */
#define VHCI_MAX_PORTS 127
/* Unplug's port that stands for every port. */
#define VHCI_ALL_PORTS (-1)

/* Plug-in record: busid[32], host[46], 2 reserved, size u32, devid u32, port s8, 1 reserved,
   serial (UTF-16) [256], device descriptor [18], configuration descriptor [L], 3 reserved. */
#define VHCI_PLUGIN_BUSID 0
#define VHCI_PLUGIN_HOST 32
#define VHCI_PLUGIN_SIZE 80
#define VHCI_PLUGIN_DEVID 84
#define VHCI_PLUGIN_PORT 88
#define VHCI_PLUGIN_SERIAL 90
#define VHCI_PLUGIN_DEVICE_DESCRIPTOR 346
#define VHCI_PLUGIN_CONFIG_DESCRIPTOR 364
/* Every byte of the record but the configuration descriptor's L. */
#define VHCI_PLUGIN_FIXED_SIZE 367
/* The shortest record, one with a bare 9-byte configuration descriptor; also the reply's size. */
#define VHCI_PLUGIN_REPLY_SIZE 376
/* wTotalLength is 16 bits, so no configuration descriptor is longer. */
#define VHCI_PLUGIN_MAX_SIZE (VHCI_PLUGIN_FIXED_SIZE + 65535)

#define VHCI_BUSID_SIZE 32
#define VHCI_HOST_SIZE 46
#define VHCI_DEVICE_DESCRIPTOR_SIZE 18
#define VHCI_CONFIG_HEADER_SIZE 9

/* Port-count record: N in byte 0, then byte p is 1 while port p has a device, else 0. */
#define VHCI_PORT_COUNT_SIZE 128

/* Port record: port s8, 3 reserved, status u32, vendor u16, product u16, speed u8, busid[32],
   host[46], 1 reserved. */
#define VHCI_RECORD_PORT 0
#define VHCI_RECORD_STATUS 4
#define VHCI_RECORD_VENDOR 8
#define VHCI_RECORD_PRODUCT 10
#define VHCI_RECORD_SPEED 12
#define VHCI_RECORD_BUSID 13
#define VHCI_RECORD_HOST 45
#define VHCI_RECORD_SIZE 92
#define VHCI_STATUS_PORT_IN_USE 6

/* Speed codes of the port records. */
#define VHCI_SPEED_UNKNOWN 0
#define VHCI_SPEED_FULL 2
#define VHCI_SPEED_HIGH 3
#define VHCI_SPEED_SUPER 5

typedef struct vhci_port {
  uint8_t plugged;
  uint32_t devid;
  uint16_t vendor;
  uint16_t product;
  uint8_t speed;
  char busid[VHCI_BUSID_SIZE];
  char host[VHCI_HOST_SIZE];
} vhci_port;

/* Ports are numbered 1..count: port 0 then never names a device in a zero-filled record, and
   byte p of the port-count record belongs to port p. ports[p - 1] is port p. */
typedef struct vhci_table {
  int count;
  vhci_port ports[VHCI_MAX_PORTS];
} vhci_table;

/* Empties the table and gives it count ports. 0, or 87 when count is not 1..127. */
int vhci_table_init(vhci_table* table, int count);

/* The port's entry, or NULL when port is not 1..count. */
const vhci_port* vhci_port_at(const vhci_table* table, int port);

/* Speed code from a device descriptor's bcdUSB. */
uint8_t vhci_speed_from_bcd_usb(uint16_t bcd_usb);

/* 0 when record[0..length) holds a well-formed plug-in record, else 87. Well-formed means:
   - the size field is at least 376 and at most 367 + 65535, and length holds that many bytes
     (bytes past the size are ignored: a DeviceIoControl buffer may be larger than its record);
   - busid and host each end with a zero byte inside their fields, and busid is not empty;
   - the device descriptor has bLength 18 and type 1;
   - the configuration descriptor has bLength 9, type 2 and a wTotalLength of size - 367.
   The port, serial and reserved bytes are not looked at. */
int vhci_check_plugin_record(const uint8_t* record, size_t length);

/* Puts a well-formed record's device into the lowest free port. On success writes the port to
   *port and the reply (the record's first 376 bytes with the port at offset 88) to reply. Returns
   0, 87 for a malformed record, or 38 when every port is in use. */
int vhci_plug(vhci_table* table, const uint8_t* record, size_t length, uint8_t reply[VHCI_PLUGIN_REPLY_SIZE],
              int* port);

/* Frees one port, or all with -1. Returns 0, 2 when that port has no device, or 87 when port is
   neither -1 nor 1..count. Freeing all ports succeeds even when none had a device. */
int vhci_unplug(vhci_table* table, int port);

void vhci_fill_port_count(const vhci_table* table, uint8_t out[VHCI_PORT_COUNT_SIZE]);

/* (count + 1) records: the size of the port-record array. */
size_t vhci_port_records_size(const vhci_table* table);

/* Writes vhci_port_records_size bytes: one record per plugged port in port order, then terminating
   records (port -1, every other byte zero) up to the end, so that the array's first port -1 and its
   last record both mark the end. */
void vhci_fill_port_records(const vhci_table* table, uint8_t* out);

/* Carries out one control request of the table (plug-in, unplug, port count, port records) as the
   driver does: input in[0..in_length), output into out[0..capacity). Writes the output length to
   *out_length (0 on error) and returns the error number: 1 for any other code, 87 for an input
   too short for its request or an output capacity too small for its reply. The test request
   0x2A4F00 is not the table's and answers 1 here. */
int vhci_control(vhci_table* table, uint32_t code, const uint8_t* in, size_t in_length, uint8_t* out,
                 size_t capacity, size_t* out_length);

/* The test request 0x2A4F00 asks the driver to send one GET_DESCRIPTOR to a port's device and
   answers with the USB/IP reply. Its input: port s8, descriptor type u8, length u16. */
#define VHCI_TEST_REQUEST_SIZE 4

/* USB/IP submit headers, 48 bytes, fields big-endian: command, seqnum, devid, direction, endpoint,
   then in CMD_SUBMIT transfer flags, transfer_buffer_length, start frame, packet count, interval
   and the 8-byte setup packet; in RET_SUBMIT status, actual_length, start frame, packet count,
   error count and 8 bytes of padding. */
#define VHCI_USBIP_HEADER_SIZE 48
#define VHCI_USBIP_CMD_SUBMIT 1u
#define VHCI_USBIP_RET_SUBMIT 3u
#define VHCI_USBIP_COMMAND 0
#define VHCI_USBIP_SEQNUM 4
#define VHCI_USBIP_DEVID 8
#define VHCI_USBIP_DIRECTION 12
#define VHCI_USBIP_ENDPOINT 16
#define VHCI_USBIP_STATUS 20
#define VHCI_USBIP_TRANSFER_LENGTH 24 /* transfer_buffer_length in a command, actual_length in a reply */
#define VHCI_USBIP_SETUP 40

/* Reads the test request's input. 0, or 87 when it is shorter than 4 bytes. */
int vhci_read_test_request(const uint8_t* in, size_t in_length, int* port, uint8_t* type, uint16_t* length);

/* The CMD_SUBMIT of a GET_DESCRIPTOR on endpoint 0, device to host (direction 1), for length bytes
   of descriptor index 0 of the given type. The boxes of this system echo the seqnum's bytes as
   they are and read them least significant byte first, so it is written that way; every other
   field is big-endian. Transfer flags, start frame, packet count and interval are 0. */
void vhci_fill_get_descriptor_submit(uint8_t out[VHCI_USBIP_HEADER_SIZE], uint32_t seqnum, uint32_t devid,
                                     uint8_t type, uint16_t length);

/* Fields of a USB/IP reply header: the command (big-endian), the seqnum (read as it was written
   above) and actual_length (big-endian). */
uint32_t vhci_usbip_command(const uint8_t header[VHCI_USBIP_HEADER_SIZE]);
uint32_t vhci_usbip_seqnum(const uint8_t header[VHCI_USBIP_HEADER_SIZE]);
uint32_t vhci_usbip_actual_length(const uint8_t header[VHCI_USBIP_HEADER_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
