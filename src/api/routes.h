// The route table of the local API.
#pragma once

#include "api/router.h"
#include "api/services.h"

namespace api {

void RegisterRoutes(Router& router, Services& services);

}  // namespace api
