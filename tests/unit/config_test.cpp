// The configuration record, its file, and saving it safely.
#include <gtest/gtest.h>

#include <thread>

#include "config/config_store.h"
#include "test_support.h"

using config::ServiceConfig;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

namespace {
const char* kDefaultFile =
    R"({"autoStart":false,"manualBox":null,"autoConnectList":null,"autoDisconnectList":null,"connectTimeout":5000000000})";
}

TEST(ConfigCodec, DefaultRecordEncodesByteForByte) { EXPECT_EQ(config::EncodeConfig(config::DefaultConfig()), kDefaultFile); }

TEST(ConfigCodec, EmptyListStaysDistinctFromNullAndTextsAreHtmlEscaped) {
  ServiceConfig record = config::DefaultConfig();
  record.manualBox = std::vector<std::string>{};
  record.autoConnectList = std::vector<std::string>{"<a>&b"};
  EXPECT_EQ(config::EncodeConfig(record), R"({"autoStart":false,"manualBox":[],"autoConnectList":["\u003ca\u003e\u0026b"],)"
                                          R"("autoDisconnectList":null,"connectTimeout":5000000000})");
}

TEST(ConfigCodec, DecodesLikeTheFileFormatSays) {
  struct Case {
    const char* json;
    std::function<void(const ServiceConfig&)> check;
  };
  const Case cases[] = {
      {R"({"AUTOSTART":true,"ManualBox":["1.2.3.4"]})",
       [](const ServiceConfig& r) {
         EXPECT_TRUE(r.autoStart);
         EXPECT_EQ(r.manualBox, (std::vector<std::string>{"1.2.3.4"}));
       }},
      {R"({"unknown":1,"connectTimeout":-3})", [](const ServiceConfig& r) { EXPECT_EQ(r.connectTimeout, -3); }},
      {R"({"manualBox":null,"autoStart":null})",
       [](const ServiceConfig& r) {
         EXPECT_FALSE(r.manualBox.has_value());
         EXPECT_TRUE(r.autoStart);  // null leaves a non-list member as it was
       }},
      {R"({"autoConnectList":[]})", [](const ServiceConfig& r) { EXPECT_EQ(r.autoConnectList, std::vector<std::string>{}); }},
      {"null", [](const ServiceConfig& r) { EXPECT_EQ(r.manualBox, std::vector<std::string>{"kept"}); }},
      {R"({"connectTimeout":9223372036854775807})", [](const ServiceConfig& r) { EXPECT_EQ(r.connectTimeout, INT64_MAX); }},
      // Members apply in the order they come, a repeated one at its last place.
      {R"({"manualBox":["a"],"MANUALBOX":["b"],"manualBox":["c"]})",
       [](const ServiceConfig& r) { EXPECT_EQ(r.manualBox, std::vector<std::string>{"c"}); }},
      // Names match under Unicode simple case folding: long s and the Kelvin sign.
      {"{\"auto\xC5\xBFtart\":false,\"autoConnectList\":[\"\\ud800\"],\"\xE2\x84\xAA\":1}",
       [](const ServiceConfig& r) {
         EXPECT_FALSE(r.autoStart);
         EXPECT_EQ(r.autoConnectList, std::vector<std::string>{"\xEF\xBF\xBD"});
       }},
      {"{\"manual\xC5\xBF\":[\"x\"],\"connectTimeout\":7}",
       [](const ServiceConfig& r) {
         EXPECT_EQ(r.manualBox, std::vector<std::string>{"kept"});  // "manualſ" is another name
         EXPECT_EQ(r.connectTimeout, 7);
       }},
  };
  for (const auto& c : cases) {
    ServiceConfig record;
    record.autoStart = true;
    record.manualBox = std::vector<std::string>{"kept"};
    ASSERT_EQ(config::DecodeConfigInto(c.json, record).Text(), "") << c.json;
    c.check(record);
  }
}

TEST(ConfigCodec, InvalidUtf8InTextsBecomesReplacementCharacters) {
  ServiceConfig record;
  ASSERT_EQ(config::DecodeConfigInto("{\"manualBox\":[\"a\xFF\xC3\"]}", record).Text(), "");
  EXPECT_EQ(record.manualBox, std::vector<std::string>{"a\xEF\xBF\xBD\xEF\xBF\xBD"});
}

TEST(ConfigCodec, RejectsWhatCannotBeDecoded) {
  for (const char* json :
       {"", "  ", "{", "[]", "1", R"({"autoStart":"true"})", R"({"connectTimeout":5e9})", R"({"connectTimeout":5000000000.0})",
        R"({"connectTimeout":9223372036854775808})", R"({"manualBox":"x"})", R"({"manualBox":[1]})", R"({"autoStart":true} x)",
        R"({"connectTimeout":1e400})", "\xEF\xBB\xBF{}"}) {
    ServiceConfig record;
    EXPECT_NE(config::DecodeConfigInto(json, record).Text(), "") << json;
  }
  ServiceConfig record;
  EXPECT_NE(config::DecodeConfigInto(std::string("{}\0x", 4), record).Text(), "");  // a NUL ends no JSON text
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"autoStart":true})";
  EXPECT_EQ(config::DecodeConfigInto(deep, record).Text(), "invalid JSON: invalid character '[' exceeded max depth");
  EXPECT_FALSE(record.autoStart);
}

TEST(ConfigFile, MissingFileIsCreatedWithTheDefaultRecord) {
  ScratchDir dir;
  const auto record = config::LoadOrCreateConfig(dir.File("config.json"));
  ASSERT_TRUE(record) << record.Failure().Text();
  EXPECT_EQ(*record, config::DefaultConfig());
  EXPECT_EQ(ReadFile(dir.File("config.json")), kDefaultFile);
}

TEST(ConfigFile, ZeroTimeoutLoadsAsFiveSecondsWithoutRewritingTheFile) {
  ScratchDir dir;
  WriteFile(dir.File("c.json"), R"({"connectTimeout":0})");
  const auto record = config::LoadOrCreateConfig(dir.File("c.json"));
  ASSERT_TRUE(record) << record.Failure().Text();
  EXPECT_EQ(record->connectTimeout, config::kDefaultConnectTimeout);
  EXPECT_EQ(ReadFile(dir.File("c.json")), R"({"connectTimeout":0})");
}

TEST(ConfigFile, UnreadableOrUndecodableFileIsAnError) {
  ScratchDir dir;
  for (const char* content : {"", "{\"autoStart\":1}", "not json"}) {
    WriteFile(dir.File("c.json"), content);
    const auto loaded = config::LoadOrCreateConfig(dir.File("c.json"));
    EXPECT_FALSE(loaded) << content;
    EXPECT_NE(loaded.Failure().Text(), "");
  }
  const auto missing = config::LoadOrCreateConfig(dir.File("missing-folder/c.json"));
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.Failure().Text(), "");
}

TEST(ConfigFile, SaveReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  WriteFile(path, std::string(4096, 'x'));  // longer than what replaces it
  ServiceConfig record = config::DefaultConfig();
  record.autoStart = true;
  ASSERT_TRUE(config::SaveConfig(path, record));
  EXPECT_EQ(ReadFile(path), config::EncodeConfig(record));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(ConfigFile, FailedSaveLeavesTheOldFileAndSaysSoOnStandardOutput) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  WriteFile(path, kDefaultFile);
  // A folder where the temporary file must go makes the write fail on every platform.
  std::filesystem::create_directory(path + ".tmp");
  testing::internal::CaptureStdout();
  ServiceConfig record = config::DefaultConfig();
  record.autoStart = true;
  EXPECT_FALSE(config::SaveConfig(path, record));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("save config fail ", 0), 0u) << printed;
  EXPECT_EQ(ReadFile(path), kDefaultFile);
}

TEST(ConfigStore, RefusedChangeKeepsRecordAndFile) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  config::ConfigStore store(path, config::DefaultConfig());
  EXPECT_FALSE(store.Update([](ServiceConfig& r) {
    r.autoStart = true;
    return false;
  }));
  EXPECT_FALSE(store.Snapshot().autoStart);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ConfigStore, ConcurrentChangesAreNeverLost) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  config::ConfigStore store(path, config::DefaultConfig());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 10; ++i) {
        store.Update([&](ServiceConfig& r) {
          if (!r.manualBox) r.manualBox.emplace();
          r.manualBox->push_back(std::to_string(t) + "-" + std::to_string(i));
          return true;
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(store.Snapshot().manualBox->size(), 40u);
  ServiceConfig fromFile;
  ASSERT_EQ(config::DecodeConfigInto(ReadFile(path), fromFile).Text(), "");
  EXPECT_EQ(fromFile, store.Snapshot());
}

TEST(ConfigFile, PathsAreUtf8) {
  ScratchDir dir;
  const std::string path = dir.File("\xE9\x85\x8D\xE7\xBD\xAE.json");  // 配置.json
  const auto created = config::LoadOrCreateConfig(path);
  ASSERT_TRUE(created) << created.Failure().Text();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
  ServiceConfig record = config::DefaultConfig();
  record.autoStart = true;
  EXPECT_TRUE(config::SaveConfig(path, record));
  EXPECT_TRUE(config::LoadOrCreateConfig(path)->autoStart);
}
