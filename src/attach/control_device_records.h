/* The virtual host controller driver's control codes, error numbers and records, byte for byte
   (integers little-endian): the one definition that the service's client (attach/control_device) and the
   driver side (tools/vhci-ports, used by the Linux emulator and the Windows test driver) share.
   Plain C99 macros, so that a kernel driver can include it. */
#ifndef BRAMBLE_ATTACH_CONTROL_DEVICE_RECORDS_H
#define BRAMBLE_ATTACH_CONTROL_DEVICE_RECORDS_H

/* Control codes of the driver (the framed requests of tools/vhci-emu/PROTOCOL.md). */
#define VHCI_CODE_PLUGIN 0x2A4000u
#define VHCI_CODE_UNPLUG 0x2A4004u
#define VHCI_CODE_PORT_COUNT 0x2A400Cu
#define VHCI_CODE_PORT_RECORDS 0x2A4010u

/* The Windows error numbers the driver answers with. */
#define VHCI_OK 0
#define VHCI_ERROR_INVALID_FUNCTION 1 /* unknown control code; also "no reply" in the test request */
#define VHCI_ERROR_NO_DEVICE 2        /* ERROR_FILE_NOT_FOUND: the port has no device */
#define VHCI_ERROR_NO_FREE_PORT 38    /* ERROR_HANDLE_EOF: every port is in use */
#define VHCI_ERROR_BAD_ARGUMENT 87    /* ERROR_INVALID_PARAMETER */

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
#define VHCI_SERIAL_SIZE 256
#define VHCI_DEVICE_DESCRIPTOR_SIZE 18
#define VHCI_CONFIG_HEADER_SIZE 9

/* Unplug record: port s8, 3 reserved. */
#define VHCI_UNPLUG_SIZE 4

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

#endif
