// GET /api/attach, /api/force_detach, /api/detach and /api/port.
#pragma once

#include "api/http_types.h"
#include "api/services.h"

namespace api {

void Attach(Services& services, Context& context);
void ForceDetach(Services& services, Context& context);
void Detach(Services& services, Context& context);
void Port(Services& services, Context& context);

// The answer text of a refused attach (1000 + n).
std::string RefusalMessage(int n, const std::string& busid);

}  // namespace api
