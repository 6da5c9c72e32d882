// GET /api/attach, /api/force_detach, /api/detach, /api/port and /api/reconnect.
#pragma once

#include "api/http_types.h"
#include "api/services.h"

namespace api {

void Attach(Services& services, Context& context);
void ForceDetach(Services& services, Context& context);
void Detach(Services& services, Context& context);
void Port(Services& services, Context& context);
void Reconnect(Services& services, Context& context);

}  // namespace api
