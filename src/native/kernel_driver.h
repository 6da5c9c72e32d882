// Attach, detach and list on the kernel's own virtual host controller (Linux vhci-hcd): the
// kernel carries the device's traffic on the box connection itself, so there are no descriptors
// to fetch and no attacher; the service keeps a record of each port it attached, since the kernel
// keeps nothing about the box.
#pragma once

#include <vector>

#include "native/vhci.h"
#include "platform/socket_api.h"
#include "usbip/proto.h"

namespace native {

// Hands the connection of an imported device to a free port of the right kind and waits until the
// kernel has given the device an address. Returns the port, or a native error code (each failure
// logged). The caller still closes its own copy of the socket: the kernel holds its own.
int PlugIntoKernel(platform::SocketHandle socket, const char* host, const char* busid,
                   const usbip::USBIPDeviceSummaryHeader& device);

// Unplugs port (or every port the service attached, for -1) and waits until the kernel has freed
// it. 0, ERR_DRIVER when the port tables cannot be read, ERR_INVARG for a port number the kernel
// has not, or ERR_GENERAL.
int UnplugKernelPort(int port);

// The ports the service attached that still hold their device, after dropping the records of those
// that do not: each dropped port the service did not unplug itself is a lost device, told to the
// attacher-ended listener. 0, or ERR_DRIVER when the tables cannot be read.
int ListKernelPorts(std::vector<ImportedDevice>& devices);

}  // namespace native
