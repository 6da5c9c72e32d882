// Starting the attacher, which carries an attached device's USB/IP traffic between the box
// connection and the driver handle, and handing it those two handles.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/error.h"
#include "platform/socket_api.h"

namespace platform {

// Starts the attacher from the current directory only (never the search path), with its standard
// input on a pipe and no output, gives it copies of the two handles that are valid in its own
// process, and writes their values on the pipe, 8 bytes each, least significant byte first:
// device handle first, then the socket. A launch that fails returns the error, whose call names
// the step ("create stdin pipe", "create process", "dup hdev", "dup sockfd", "write handle value",
// "resume process") and whose code is the system's error number (none for the write); a missing
// attacher is kNotFound.
// onExit, when given, is called once the started attacher has ended, with its exit status, or -1
// when it did not exit by itself (killed). It runs on a thread of its own; what it throws is
// dropped there.
using AttacherExit = std::function<void(int status)>;
Error LaunchAttacher(intptr_t driverHandle, SocketHandle socket, AttacherExit onExit = {});

// Whether the attacher is in the current directory and is a program this system can run.
bool AttacherPresent();

// Eight bytes of value, least significant first, written whole.
bool WriteHandleValue(intptr_t pipe, uint64_t value);

}  // namespace platform
