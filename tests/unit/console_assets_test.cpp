// The web console's built-in files: their routes, headers and size, natively and in the Windows build.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/console_handlers.h"

namespace {

// Checks the table of built-in console files twice: first the entries themselves, then each one
// fetched through a router. The router is told its own port before the routes are registered, and
// the requests built here carry a Host header with that same port, 17980. What is served is
// compared with the table entry, so a file added to the table is covered without a change here.
api::Context Get(const std::string& path) {
  api::Context c;
  c.request.method = "GET";
  c.request.path = c.request.target = path;
  c.request.headers = {{"Host", "127.0.0.1:17980"}};
  return c;
}

// Gives an empty text for an absent header, so a missing header fails the comparisons with the
// expected values.
std::string HeaderOf(const api::Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (api::EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

}  // namespace

TEST(ConsoleAssets, ThePageAndItsFilesAreBuiltInUnderTheirPaths) {
  std::set<std::string> paths;
  size_t total = 0;
  for (size_t i = 0; i < api::kConsoleAssetCount; ++i) {
    const api::ConsoleAsset& asset = api::kConsoleAssets[i];
    const std::string path = asset.path;
    // With position 0, rfind matches only at the start, so a path that has /console/ further on
    // fails.
    EXPECT_TRUE(path == "/" || path.rfind("/console/", 0) == 0) << path;
    // insert reports false for a path already in the set, which catches two assets under one path.
    EXPECT_TRUE(paths.insert(path).second) << path;
    EXPECT_NE(std::string(asset.contentType).find("; charset=utf-8"), std::string::npos) << path;
    EXPECT_GT(asset.size, 0u) << path;
    total += asset.size;
  }
  EXPECT_EQ(paths.count("/"), 1u);
  EXPECT_EQ(paths.count("/console/app.js"), 1u);
  // The limit of 102400 bytes is for all files together, not for each.
  EXPECT_LE(total, 100u * 1024u);
}

TEST(ConsoleAssets, EachIsServedAtOnceWithThePolicyOfItsOwnOrigin) {
  api::Router router;
  router.SetOwnPort(17980);
  api::RegisterConsoleRoutes(router);
  for (size_t i = 0; i < api::kConsoleAssetCount; ++i) {
    const api::ConsoleAsset& asset = api::kConsoleAssets[i];
    api::Context c = Get(asset.path);
    EXPECT_FALSE(router.Blocks(c.request)) << asset.path;
    router.Serve(c);
    EXPECT_EQ(c.response.status, 200) << asset.path;
    EXPECT_EQ(c.response.contentType, asset.contentType);
    EXPECT_EQ(c.response.body, asset.Bytes());
    EXPECT_EQ(HeaderOf(c.response, "Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(HeaderOf(c.response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderOf(c.response, "Referrer-Policy"), "no-referrer");
  }
  api::Context page = Get("/");
  router.Serve(page);
  EXPECT_NE(page.response.body.find("<script type=\"module\" src=\"/console/app.js\"></script>"), std::string::npos);
  // The bare /console/ prefix is not a route of its own, and /index.html is no second name for the
  // page at /.
  for (const char* unknown : {"/console/", "/console/nope.js", "/index.html"}) {
    api::Context c = Get(unknown);
    router.Serve(c);
    EXPECT_EQ(c.response.status, 404) << unknown;
    EXPECT_EQ(c.response.body, "404 page not found");
  }
}
