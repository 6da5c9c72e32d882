/* The driver side of the virtual USB host controller: its port table, the answers to its control
   requests and the USB/IP headers of its test request; shared by the Linux emulator
   (tools/vhci-emu) and the Windows test driver, never part of the service. The records themselves
   are defined in attach/control_device_records.h, which the service's client includes as well. Plain C99:
   fixed arrays, no allocation, no I/O, no locking (the caller serialises access to one table). */
#ifndef BRAMBLE_VHCI_PORTS_H
#define BRAMBLE_VHCI_PORTS_H

#include <stddef.h>
#include <stdint.h>

#include "attach/control_device_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Requests the driver side answers beyond the four of the controller, for the tests only. */
#define VHCI_CODE_TEST_GET_DESCRIPTOR 0x2A4F00u
/* Answered by the Windows test driver only: the last plug-in record it accepted, as it came in. */
#define VHCI_CODE_TEST_LAST_PLUGIN 0x2A4F04u

#define VHCI_DEFAULT_PORTS 8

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
int vhci_plug(vhci_table* table, const uint8_t* record, size_t length, uint8_t reply[VHCI_PLUGIN_REPLY_SIZE], int* port);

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
int vhci_control(vhci_table* table, uint32_t code, const uint8_t* in, size_t in_length, uint8_t* out, size_t capacity,
                 size_t* out_length);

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
void vhci_fill_get_descriptor_submit(uint8_t out[VHCI_USBIP_HEADER_SIZE], uint32_t seqnum, uint32_t devid, uint8_t type,
                                     uint16_t length);

/* Fields of a USB/IP reply header: the command (big-endian), the seqnum (read as it was written
   above) and actual_length (big-endian). */
uint32_t vhci_usbip_command(const uint8_t header[VHCI_USBIP_HEADER_SIZE]);
uint32_t vhci_usbip_seqnum(const uint8_t header[VHCI_USBIP_HEADER_SIZE]);
uint32_t vhci_usbip_actual_length(const uint8_t header[VHCI_USBIP_HEADER_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
