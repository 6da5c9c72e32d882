/* The five entry points of the virtual host controller client. Each call runs to completion on
 * the calling thread, keeps nothing open afterwards (except the two handles a successful attach
 * hands to the attacher), and reports failures by its result and by diagnostic lines on stderr. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 0 attached; 2 box unreachable; 3 refused, *code_out holds the native error code; 4 the attacher
 * could not be started or handed its handles (the port stays plugged). */
int attach_device(const char* host, const char* busid, const char* serial, int* code_out, int terse);

/* 1 when the attacher executable is in the current directory and is a program the system runs. */
int check_attacher(void);

/* port is decimal text or "*" for every port. 0 unplugged; 1 bad port text; 2 no driver; 3 the
 * driver refused. After unplugging one port, asks the box to release the device when host and
 * busid are given. */
int detach_port(const char* port, const char* host, const char* busid);

/* Asks the box to release the device. 0 answered; 3 box unreachable; 4 the exchange failed. */
int send_detach(const char* host, const char* busid);

/* Appends one line per plugged port (or only port, when it is 0 or more) to the text in buffer.
 * 0 listed; 2 the driver's records could not be read, or the port asked for has no record;
 * 3 no driver. */
int list_imported_devices(int port, char* buffer, int size);

#ifdef __cplusplus
}
#endif
