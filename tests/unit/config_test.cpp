// The configuration record, its file, and saving it safely.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config_store.h"
#include "log_capture.h"
#include "test_support.h"

using config::ChangeOutcome;
using config::ServiceConfig;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

namespace {
// Covers the configuration from its JSON text to concurrent saving. DecodeConfigInto lays the
// members of a text over an existing record and EncodeConfig produces the exact bytes that
// SaveConfig puts in the file by way of a temporary one. LoadOrCreateConfig builds on these, and
// ConfigStore keeps the record in memory and saves it after each accepted change. Tests that touch
// the disk use their own scratch folder, and a folder named like the temporary file forces a write
// to fail. One test replaces the file with a saver that blocks, which fixes the order of the
// threads.
const char* kDefaultFile =
    R"({"autoStart":false,"manualBox":null,"autoConnectList":null,"autoDisconnectList":null,"connectTimeout":5000000000})";

// A saver in place of the file that holds its first write until it is let go, and keeps the
// record each write was given.
class HeldSaver {
 public:
  // Only the first call blocks, because only then does the list hold one record. Later calls add
  // theirs and return success at once.
  platform::Error Save(const ServiceConfig& record) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The record is stored before the notification, so a thread woken in WaitForFirstWrite finds
    // the list filled.
    written_.push_back(record);
    if (written_.size() == 1) {
      changed_.notify_all();
      // Waiting gives up the mutex, so the other methods can run meanwhile. The condition is
      // checked first, so a release that came earlier is not missed.
      changed_.wait(lock, [this] { return released_; });
    }
    return {};
  }
  void WaitForFirstWrite() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if the write has already begun; otherwise the notification from Save wakes
    // it.
    changed_.wait(lock, [this] { return !written_.empty(); });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    // Save and WaitForFirstWrite wait on the same condition variable for different conditions, so
    // all waiters are woken and each checks its own.
    changed_.notify_all();
  }
  std::vector<ServiceConfig> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so the caller can read it while further writes arrive.
    return written_;
  }

 private:
  // Guards released_ and written_, which the test thread and the saving threads both use.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<ServiceConfig> written_;
};

// A null list counts as 0, so the result can be compared without first checking that the list
// exists.
size_t ManualBoxes(const ServiceConfig& record) { return record.manualBox ? record.manualBox->size() : 0; }
}  // namespace

TEST(ConfigCodec, DefaultRecordEncodesByteForByte) { EXPECT_EQ(config::EncodeConfig(config::DefaultConfig()), kDefaultFile); }

TEST(ConfigCodec, EmptyListStaysDistinctFromNullAndTextsAreHtmlEscaped) {
  ServiceConfig record = config::DefaultConfig();
  // An empty list is a value of its own: it is written as [], while the untouched
  // autoDisconnectList is written as null.
  record.manualBox = std::vector<std::string>{};
  record.autoConnectList = std::vector<std::string>{"<a>&b"};
  EXPECT_EQ(config::EncodeConfig(record), R"({"autoStart":false,"manualBox":[],"autoConnectList":["\u003ca\u003e\u0026b"],)"
                                          R"("autoDisconnectList":null,"connectTimeout":5000000000})");
}

TEST(ConfigCodec, DecodesLikeTheFileFormatSays) {
  struct Case {
    const char* json;
    // Each case checks only the members it is about, so the check is a function and not a whole
    // expected record.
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
         // The escape names half of a surrogate pair, which is no character. It decodes to U+FFFD
         // and does not refuse the text.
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
    // These starting values differ from the default record, so a member left alone can be told
    // from one reset to its default. The text null, for instance, must leave "kept" in place.
    record.autoStart = true;
    record.manualBox = std::vector<std::string>{"kept"};
    // A failed decode ends the test here, before the check looks at a record that was not filled.
    ASSERT_EQ(config::DecodeConfigInto(c.json, record).Text(), "") << c.json;
    c.check(record);
  }
}

TEST(ConfigCodec, InvalidUtf8InTextsBecomesReplacementCharacters) {
  ServiceConfig record;
  ASSERT_EQ(config::DecodeConfigInto("{\"manualBox\":[\"a\xFF\xC3\"]}", record).Text(), "");
  // The stray byte FF and the unfinished sequence C3 each become one U+FFFD, so two follow the
  // "a".
  EXPECT_EQ(record.manualBox, std::vector<std::string>{"a\xEF\xBF\xBD\xEF\xBF\xBD"});
}

TEST(ConfigCodec, RejectsWhatCannotBeDecoded) {
  // The timeout must be written as an integer: 5e9 and 5000000000.0 are refused although their
  // values are whole, and 9223372036854775808 is one more than int64 can hold. Text after the
  // closing brace and a leading byte order mark are refused too.
  for (const char* json :
       {"", "  ", "{", "[]", "1", R"({"autoStart":"true"})", R"({"connectTimeout":5e9})", R"({"connectTimeout":5000000000.0})",
        R"({"connectTimeout":9223372036854775808})", R"({"manualBox":"x"})", R"({"manualBox":[1]})", R"({"autoStart":true} x)",
        R"({"connectTimeout":1e400})", "\xEF\xBB\xBF{}"}) {
    ServiceConfig record;
    EXPECT_NE(config::DecodeConfigInto(json, record).Text(), "") << json;
  }
  ServiceConfig record;
  // The length 4 is given explicitly, because a plain C string would end at the NUL and leave the
  // valid text {}.
  EXPECT_NE(config::DecodeConfigInto(std::string("{}\0x", 4), record).Text(), "");  // a NUL ends no JSON text
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"autoStart":true})";
  EXPECT_EQ(config::DecodeConfigInto(deep, record).Text(), "invalid JSON: invalid character '[' exceeded max depth");
  // The member after the deep value must not be applied once the text has been refused.
  EXPECT_FALSE(record.autoStart);
}

TEST(ConfigFile, MissingFileIsCreatedWithTheDefaultRecord) {
  ScratchDir dir;
  const auto record = config::LoadOrCreateConfig(dir.File("config.json"));
  // The record is dereferenced next, so a failure has to stop the test and show its reason.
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
  // The default replaces the zero only in memory. Loading an existing file does not write to it.
  EXPECT_EQ(ReadFile(dir.File("c.json")), R"({"connectTimeout":0})");
}

TEST(ConfigFile, UnreadableOrUndecodableFileIsAnError) {
  ScratchDir dir;
  // An empty file is an error, unlike a missing one: it is not replaced by the default record.
  for (const char* content : {"", "{\"autoStart\":1}", "not json"}) {
    WriteFile(dir.File("c.json"), content);
    const auto loaded = config::LoadOrCreateConfig(dir.File("c.json"));
    EXPECT_FALSE(loaded) << content;
    EXPECT_NE(loaded.Failure().Text(), "");
  }
  // The file is missing here too, but its folder does not exist either, so the default file cannot
  // be created and the load reports that.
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
  ASSERT_EQ(config::SaveConfig(path, record).Text(), "");
  // Comparing the whole content would reveal any old bytes left behind the shorter new text.
  EXPECT_EQ(ReadFile(path), config::EncodeConfig(record));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(ConfigFile, FailedSaveLeavesTheOldFileAndNamesTheFailedCallWithoutPrinting) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  WriteFile(path, kDefaultFile);
  // A folder where the temporary file must go makes the write fail on every platform.
  std::filesystem::create_directory(path + ".tmp");
  testing::internal::CaptureStdout();
  ServiceConfig record = config::DefaultConfig();
  record.autoStart = true;
  const platform::Error failure = config::SaveConfig(path, record);
  // SaveConfig only returns the failure. The printed line belongs to ConfigStore, and printing
  // here as well would give two lines for one failed save.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure.Is(platform::ErrorKind::kMalformed));
  // The failure names the temporary file, which shows that the write stops there before the real
  // file is touched.
  EXPECT_EQ(failure.Subject(), path + ".tmp");
  EXPECT_EQ(ReadFile(path), kDefaultFile);
}

TEST(ConfigStore, RefusedChangeKeepsRecordAndFile) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  config::ConfigStore store(path, config::DefaultConfig());
  const config::ChangeResult change = store.Update([](ServiceConfig& r) {
    // The function has already changed the record it was given when it returns false, so the store
    // must discard that change and not merely skip the save.
    r.autoStart = true;
    return false;
  });
  EXPECT_EQ(change.outcome, config::ChangeOutcome::kUnchanged);
  EXPECT_FALSE(change.Changed());
  EXPECT_EQ(change.saveFailure.Text(), "");
  EXPECT_EQ(change.record, config::DefaultConfig());
  EXPECT_FALSE(store.Snapshot().autoStart);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ConfigStore, ConcurrentChangesAreNeverLost) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  config::ConfigStore store(path, config::DefaultConfig());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run; the store is shared on purpose.
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 10; ++i) {
        const auto change = store.Update([&](ServiceConfig& r) {
          // The list starts as null, and whichever thread comes first creates it. This is free of
          // races only because the store runs one change at a time.
          if (!r.manualBox) r.manualBox.emplace();
          r.manualBox->push_back(std::to_string(t) + "-" + std::to_string(i));
          return true;
        });
        EXPECT_EQ(change.outcome, config::ChangeOutcome::kSaved);
      }
    });
  }
  for (auto& w : writers) w.join();
  // 4 threads with 10 changes each give 40 entries. Two changes based on the same old record would
  // leave fewer.
  EXPECT_EQ(store.Snapshot().manualBox->size(), 40u);
  ServiceConfig fromFile;
  ASSERT_EQ(config::DecodeConfigInto(ReadFile(path), fromFile).Text(), "");
  EXPECT_EQ(fromFile, store.Snapshot());
}

TEST(ConfigStore, FailedSaveKeepsTheChangeReportsItAndTheNextSaveCatchesUp) {
  ScratchDir dir;
  const std::string path = dir.File("config.json");
  WriteFile(path, kDefaultFile);
  config::ConfigStore store(path, config::DefaultConfig());
  // The writes fail while a folder stands where the temporary file must go.
  std::filesystem::create_directory(path + ".tmp");
  testing_support::LogCapture log;
  // Capturing begins right before the change and ends right after it, so the printed text can be
  // compared as a whole.
  testing::internal::CaptureStdout();
  const config::ChangeResult failed = store.Update([](ServiceConfig& r) {
    r.autoStart = true;
    return true;
  });
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(failed.outcome, ChangeOutcome::kNotSaved);
  ASSERT_TRUE(failed.saveFailure);
  // Changed() tells whether the record in memory differs from before, not whether the file does,
  // so it is true although the save failed.
  EXPECT_TRUE(failed.Changed());
  EXPECT_TRUE(failed.record.autoStart);
  EXPECT_TRUE(store.Snapshot().autoStart);
  EXPECT_EQ(ReadFile(path), kDefaultFile);
  // Byte for byte as earlier versions printed it, once per failed write.
  EXPECT_EQ(printed, "save config fail " + failed.saveFailure.Text() + "\n");
  const auto lines = Lines(log.Text());
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  // The text as a JSON string: a Windows path's backslashes come doubled.
  const std::string entry =
      "\terror\t[config] save config fail\t{\"err\": " + nlohmann::json(failed.saveFailure.Text()).dump() + "}";
  // Without this check a shorter line would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(lines[0].size(), entry.size());
  // Only the end of the line is compared, so whatever the log puts before the level does not
  // matter.
  EXPECT_EQ(lines[0].substr(lines[0].size() - entry.size()), entry);

  std::filesystem::remove(path + ".tmp");
  // This change sets only the timeout. The file must still receive autoStart from the failed save,
  // because a save writes the whole record and not just the latest change.
  const config::ChangeResult saved = store.Update([](ServiceConfig& r) {
    r.connectTimeout = 7;
    return true;
  });
  EXPECT_EQ(saved.outcome, ChangeOutcome::kSaved);
  EXPECT_EQ(saved.saveFailure.Text(), "");
  ServiceConfig both = config::DefaultConfig();
  both.autoStart = true;
  both.connectTimeout = 7;
  EXPECT_EQ(saved.record, both);
  EXPECT_EQ(ReadFile(path), config::EncodeConfig(both));
}

TEST(ConfigStore, ReadersAndLaterChangesGoOnWhileASaveIsUnderWayAndTheNewestIsWrittenNext) {
  HeldSaver saver;
  // The third argument takes the place of the file writer, so the path is only a name here and
  // nothing reaches the disk.
  config::ConfigStore store("config.json", config::DefaultConfig(),
                            [&saver](const std::string&, const ServiceConfig& record) { return saver.Save(record); });
  // The vector has its full size before the threads start. Each thread writes only its own
  // element, so no lock is needed and no element moves.
  std::vector<ChangeOutcome> outcomes(3, ChangeOutcome::kUnchanged);
  const auto addBox = [&store, &outcomes](size_t index, std::string box) {
    outcomes[index] = store
                          .Update([&box](ServiceConfig& r) {
                            if (!r.manualBox) r.manualBox.emplace();
                            r.manualBox->push_back(box);
                            return true;
                          })
                          .outcome;
  };
  std::thread first(addBox, 0, "a");
  // The later threads must not start before this returns, or one of their changes could be part of
  // the first write.
  saver.WaitForFirstWrite();
  // The first change's write is under way: reading does not wait for it, and sees the change.
  EXPECT_EQ(store.Snapshot().manualBox, (std::vector<std::string>{"a"}));
  std::thread second(addBox, 1, "b");
  std::thread third(addBox, 2, "c");
  // Both later changes are made, and seen, while that write still holds; a store that kept its
  // lock across the write would never get past this line.
  while (ManualBoxes(store.Snapshot()) < 3) std::this_thread::yield();
  // Releasing before all three boxes were visible could let a later change miss the second write
  // and cause a third.
  saver.Release();
  first.join();
  second.join();
  third.join();
  // Both later changes report success although they shared one write: a change counts as saved
  // once a write contains it.
  EXPECT_EQ(outcomes, std::vector<ChangeOutcome>(3, ChangeOutcome::kSaved));
  // The held write, then one write of the newest record, which carries both later changes: no
  // write of an older record comes after it.
  const std::vector<ServiceConfig> written = saver.Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].manualBox, (std::vector<std::string>{"a"}));
  // Only the count is checked, since b and c may have been added in either order.
  EXPECT_EQ(ManualBoxes(written[1]), 3u);
  EXPECT_EQ(written[1], store.Snapshot());
}

TEST(ConfigFile, PathsAreUtf8) {
  ScratchDir dir;
  const std::string path = dir.File("\xE9\x85\x8D\xE7\xBD\xAE.json");  // 配置.json
  const auto created = config::LoadOrCreateConfig(path);
  ASSERT_TRUE(created) << created.Failure().Text();
  // The name is UTF-8, and u8path says so. A path built from the plain string would be read in the
  // system's code page on Windows and could name another file.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
  ServiceConfig record = config::DefaultConfig();
  record.autoStart = true;
  EXPECT_EQ(config::SaveConfig(path, record).Text(), "");
  // Reading the change back through the same path shows that saving and loading turn the name into
  // the same file.
  EXPECT_TRUE(config::LoadOrCreateConfig(path)->autoStart);
}
