// The attached-port text: one line per port, "port=%02d#status=%d#…#host=%s&".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/native.h"
#include "native/vhci.h"

namespace native {

std::string speed_text(uint32_t code);

// One port line, at most 2047 characters.
std::string format_port_line(const ImportedDevice& device, const std::string& product);

// Appends the lines of the listed ports behind the text in buffer (status 4 and 5 are not
// listed; port 0 or more lists that port only). A line that does not fit is dropped with a log
// line. Returns LIST_OK, or LIST_NO_RECORDS when a single port was asked for and no record has it.
int AppendPortLines(const std::vector<ImportedDevice>& devices, int port, char* buffer, int size);

}  // namespace native
