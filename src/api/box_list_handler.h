// GET /api/box_list: every box with its devices.
#pragma once

#include "api/http_types.h"
#include "api/services.h"

namespace api {

void BoxList(Services& services, Context& context);

}  // namespace api
