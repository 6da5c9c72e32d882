// Keeps web pages in the user's browser from driving the local API.
#pragma once

#include <string>

#include "api/http_types.h"

namespace api {

// Any page the user opens can send requests to 127.0.0.1, and some endpoints act on GET. A
// request is refused when its Host is not a loopback address or localhost (DNS rebinding), or
// when the browser marks it as cross-site: an Origin that is not a loopback origin, or
// Sec-Fetch-Site: cross-site. Every copy of these headers counts, a second Host is refused, and the
// host of an absolute-form target must be loopback too. A program that sends neither Origin nor
// Sec-Fetch-Site is not affected.
// Returns the reason for refusing, empty when the request may go on.
std::string ForeignCallerReason(const HttpRequest& request);

// Answers 403 with the envelope when the request is refused; otherwise runs next.
void RejectForeignCallers(Context& context, const std::function<void()>& next);

bool IsLoopbackHost(const std::string& hostWithOptionalPort);

}  // namespace api
