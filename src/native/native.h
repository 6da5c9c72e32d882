/* The five entry points of the virtual host controller client. Each call runs to completion on
 * the calling thread, keeps nothing open afterwards (except the two handles a successful attach
 * hands to the attacher), and reports failures by its result and by diagnostic lines on stderr. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Each entry point has results of its own: the same number means different things from different
 * calls. The calls return int, not these enums, so that the result's size does not depend on the
 * compiler; the numbers are what callers have always been given. */

enum AttachResult {
  ATTACH_OK = 0,
  ATTACH_FAILED = 1, /* an unexpected failure inside the call */
  ATTACH_BOX_UNREACHABLE = 2,
  ATTACH_REFUSED = 3,         /* *code_out holds the native error code */
  ATTACH_NOT_HANDED_OVER = 4, /* the attacher could not be started or handed its handles; the
                                  port stays plugged */
};

enum AttacherCheck {
  ATTACHER_MISSING = 0,
  ATTACHER_PRESENT = 1, /* in the current directory, and a program the system runs */
};

enum DetachResult {
  DETACH_OK = 0,
  DETACH_BAD_PORT = 1, /* the port text holds no number; also an unexpected failure */
  DETACH_NO_DRIVER = 2,
  DETACH_REFUSED = 3, /* the driver refused */
};

enum ReleaseResult {
  RELEASE_OK = 0, /* the box answered */
  RELEASE_BOX_UNREACHABLE = 3,
  RELEASE_FAILED = 4, /* the exchange failed */
};

enum ListResult {
  LIST_OK = 0,
  LIST_NO_RECORDS = 2, /* the driver's records could not be read, or the port asked for has none */
  LIST_NO_DRIVER = 3,
};

/* An AttachResult. */
int attach_device(const char* host, const char* busid, const char* serial, int* code_out, int terse);

/* An AttacherCheck. */
int check_attacher(void);

/* port is decimal text or "*" for every port. A DetachResult. After unplugging one port, asks the
 * box to release the device when host and busid are given. */
int detach_port(const char* port, const char* host, const char* busid);

/* Asks the box to release the device. A ReleaseResult. */
int send_detach(const char* host, const char* busid);

/* Appends one line per plugged port (or only port, when it is 0 or more) to the text in buffer.
 * A ListResult. */
int list_imported_devices(int port, char* buffer, int size);

#ifdef __cplusplus
}
#endif
