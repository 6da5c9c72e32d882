// Keeps web pages in the user's browser from driving the local API.
#pragma once

#include <cstdint>
#include <string>

#include "api/http_types.h"

namespace api {

// Any page the user opens can send requests to 127.0.0.1, and some endpoints act on GET. A
// request is refused when
// - its Host is not a loopback address or localhost (DNS rebinding); every copy counts, a second
//   Host is refused, and the host of an absolute-form target must be loopback too;
// - it asks for a protocol upgrade (a WebSocket handshake carries no Sec-Fetch headers);
// - a browser marks it as coming from a page: an Origin other than the service's own
//   (http://127.0.0.1:ownPort or http://localhost:ownPort), or a Sec-Fetch-Site other than
//   same-origin or none (none: the user opened the address);
// - it is a browser navigation (Sec-Fetch-Mode: navigate, Sec-Fetch-Dest: document, iframe or
//   frame) to anything but GET /api/config, /api/box_list, /api/port or the web console (/ and
//   /console/…), so that a link opened from outside the browser can read but never change
//   anything. A navigation that another site starts is refused by the origin checks before.
// A program that sends none of these browser headers is not affected.
// Returns the reason for refusing, empty when the request may go on.
std::string ForeignCallerReason(const Request& request, uint16_t ownPort);

// Answers 403 with the envelope when the request is refused; otherwise runs next.
void RejectForeignCallers(Context& context, uint16_t ownPort, const std::function<void()>& next);

bool IsLoopbackHost(const std::string& hostWithOptionalPort);

}  // namespace api
