// Serves the web console's built-in files with a policy that allows only the service's own origin.
#include "api/console_handlers.h"

namespace api {
namespace {

// The page runs only its own scripts and styles and talks only to the service. It has no inline
// script or style, so nothing needs 'unsafe-inline'; frame-ancestors keeps other pages from
// framing it to trick a click.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

void ServeConsoleAsset(const ConsoleAsset& asset, Context& context) {
  context.Write(200, asset.contentType, std::string(asset.Bytes()));
  context.response.headers = {
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      // A service updated in place serves new files at the same paths: the browser asks each time.
      {"Cache-Control", "no-cache"},
  };
}

void RegisterConsoleRoutes(Router& router) {
  for (size_t i = 0; i < kConsoleAssetCount; ++i) {
    const ConsoleAsset& asset = kConsoleAssets[i];
    // Copying bytes out of the program's image never waits on anything.
    router.GET(
        asset.path, [&asset](Context& c) { ServeConsoleAsset(asset, c); }, Blocking::kNo, Access::kReads);
  }
}

}  // namespace api
