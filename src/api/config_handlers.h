// GET and POST /api/config: read and change the configuration record.
#pragma once

#include "api/http_types.h"
#include "api/services.h"

namespace api {

// Answers the record as it is in the file.
void GetConfig(Services& services, Context& context);

// Replaces the members the JSON body names, saves, and answers the new record. A body that does
// not decode (any content type is read as JSON) answers 502 "格式错误" and changes nothing.
void PostConfig(Services& services, Context& context);

}  // namespace api
