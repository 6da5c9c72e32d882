// GET and POST /api/config as plain functions.
#include "api/config_handlers.h"

#include <gtest/gtest.h>

#include "test_support.h"

using testing_support::ReadFile;
using testing_support::ScratchDir;

namespace {
api::Context Post(const std::string& body, const std::string& contentType) {
  api::Context c;
  c.request.method = "POST";
  c.request.body = body;
  c.request.headers.emplace_back("Content-Type", contentType);
  return c;
}
}  // namespace

TEST(ConfigEndpoints, PostReplacesNamedMembersWhateverTheContentTypeAndSaves) {
  ScratchDir dir;
  config::ConfigStore store(dir.File("config.json"), config::DefaultConfig());
  api::Services services{store};
  api::Context post = Post(R"({"manualBox":["10.0.0.2"],"autoConnectList":[]})", "text/plain");
  api::PostConfig(services, post);
  const std::string record =
      R"({"autoStart":false,"manualBox":["10.0.0.2"],"autoConnectList":[],"autoDisconnectList":null,"connectTimeout":5000000000})";
  EXPECT_EQ(post.response.status, 200);
  EXPECT_EQ(post.response.body, R"({"code":200,"data":)" + record + R"(,"msg":"success"})");
  EXPECT_EQ(ReadFile(dir.File("config.json")), record);

  api::Context get;
  api::GetConfig(services, get);
  EXPECT_EQ(get.response.body, post.response.body);
}

TEST(ConfigEndpoints, UndecodableBodyAnswers502UnderStatus200AndChangesNothing) {
  ScratchDir dir;
  config::ConfigStore store(dir.File("config.json"), config::DefaultConfig());
  api::Services services{store};
  for (const char* body : {"", "{", R"({"autoStart":true,"connectTimeout":"5"})", "[]"}) {
    api::Context post = Post(body, "application/json");
    api::PostConfig(services, post);
    EXPECT_EQ(post.response.status, 200);
    EXPECT_EQ(post.response.body, R"({"code":502,"msg":"格式错误"})");
  }
  EXPECT_EQ(store.Snapshot(), config::DefaultConfig());
  EXPECT_FALSE(std::filesystem::exists(dir.File("config.json")));
}
