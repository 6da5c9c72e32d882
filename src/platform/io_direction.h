// Which way data moves through a socket or pipe.
#pragma once

namespace platform {

enum class IoDirection { kReceive, kSend };

}  // namespace platform
