// GET / and /console/…: the web console, served from the files built into the program.
#pragma once

#include "api/console_assets.h"
#include "api/router.h"

namespace api {

// Answers with the asset and the headers that keep the page to its own origin.
void ServeConsoleAsset(const ConsoleAsset& asset, Context& context);

// One route per built-in file; a path under /console/ that names none stays an unknown route.
void RegisterConsoleRoutes(Router& router);

}  // namespace api
