// The configuration endpoints: read and change the configuration record.
#pragma once

#include "api/http_types.h"
#include "api/services.h"

namespace api {

// Answers the record as it is in the file.
void GetConfig(Services& services, Context& context);

// Replaces the members the JSON body names, saves, and answers the new record. A body that does
// not decode (any content type is read as JSON) answers 502 "格式错误" and changes nothing.
void PostConfig(Services& services, Context& context);

// POST /api/add_ip: appends "remoteIp" to manualBox once the box's overview answers.
void AddIp(Services& services, Context& context);
// POST /api/del_ip: removes every manualBox entry equal to "remoteIp".
void DelIp(Services& services, Context& context);
// POST /api/set_device_auto: sets or clears the device key in autoConnectList and autoDisconnectList.
void SetDeviceAuto(Services& services, Context& context);

}  // namespace api
