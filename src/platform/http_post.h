// A one-shot HTTP POST for the error-reporting transport.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends body to url ("http://host[:port]/path"; the Windows build also takes https) with the
// given headers on a fresh connection that is closed afterwards, within one overall time limit.
// Returns no failure when the server answered with a 2xx status; a failure's Text() is what the
// reporter writes ("post HOST: timed out", "post HOST: status 500", "WinHttpConnect: ...").
Error HttpPost(const std::string& url, const HeaderList& headers, const std::string& body, std::chrono::milliseconds timeout);

// Whether HttpPost can reach URLs of this scheme ("http", "https") on this platform.
bool HttpPostSupportsScheme(const std::string& scheme);

}  // namespace platform
