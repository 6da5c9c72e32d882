// The service log: line layout, levels, fields and rotation.
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"
#include "logging/logger.h"
#include "logging/rotating_log_sink.h"

using logging::Field;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

namespace {

// Directory iteration has no set order, so the names are sorted; with the stamp running from year
// to millisecond, name order is also time order. Files the logger did not write are listed too.
std::vector<std::string> Backups(const ScratchDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    if (name != "logger.log") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ServiceLog, StartEntryThenFieldsInTheirOrder) {
  ScratchDir dir;
  // InitLogger writes the start entry itself and the debug entry is dropped, which makes the four
  // lines expected below.
  auto logger = logging::InitLogger(dir.File("logger.log"));
  logger->Debug("hidden");
  logger->Info("/api/port", {Field::Int("status", 200), Field::Text("method", "GET"), Field::Text("errors", ""),
                             Field::Duration("cost", std::chrono::microseconds(1500))});
  logger->Warn("careful");
  logger->Error("bad", {Field::Error("error", "it \"broke\"")});
  // The logger is still open here, so this holds only if each entry has reached the file by the
  // time its call returns.
  const auto lines = Lines(ReadFile(dir.File("logger.log")));
  ASSERT_EQ(lines.size(), 4u);
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "\tinfo\t\\[logger\\] start"))) << lines[0];
  // 1500 microseconds come out as 0.0015 seconds, and an empty text keeps its key. The match
  // covers the whole line.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(stamp + R"(\tinfo\t/api/port\t\{"status": 200, "method": "GET", "errors": "", "cost": 0\.0015\})")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "\twarn\tcareful"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + R"(\terror\tbad\t\{"error": "it \\"broke\\""\})"))) << lines[3];
}

TEST(ServiceLog, DurationsAreSecondsWithoutExponent) {
  EXPECT_EQ(logging::RenderFields({Field::Duration("cost", std::chrono::nanoseconds(1234))}), R"({"cost": 0.000001234})");
  EXPECT_EQ(logging::RenderFields({Field::Duration("cost", std::chrono::seconds(2))}), R"({"cost": 2})");
  EXPECT_EQ(logging::RenderFields({}), "{}");
}

class RotationTest : public testing::Test {
 protected:
  // The sink reads the time through the captured fixture, so a test moves the log's clock by
  // changing now; the logger must not outlive the fixture.
  std::shared_ptr<logging::ServiceLogger> Logger(size_t maxBytes) {
    logging::RotationPolicy policy;
    policy.maxBytes = maxBytes;
    auto sink = std::make_shared<logging::RotatingLogSink>(dir.File("logger.log"), policy, [this] { return now; });
    return logging::MakeServiceLogger(sink);
  }
  // 2024-01-17T03:20:50Z
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1705461650));
  ScratchDir dir;
};

TEST_F(RotationTest, FileIsMovedAsideUnderItsUtcTimeWhenItWouldPassTheLimit) {
  auto logger = Logger(100);
  const std::string message(50, 'a');  // with time and level each line is about 77 bytes
  logger->Info(message);
  EXPECT_TRUE(Backups(dir).empty());
  // The first line alone fits in 100 bytes. The extra millisecond shows that a backup is named
  // after the moment of rotation, not after its first entry.
  now += std::chrono::milliseconds(1);
  logger->Info("second");
  EXPECT_EQ(Backups(dir), std::vector<std::string>{"logger-2024-01-17T03-20-50.001.log"});
  EXPECT_NE(ReadFile(dir.File("logger-2024-01-17T03-20-50.001.log")).find(message), std::string::npos);
  EXPECT_NE(ReadFile(dir.File("logger.log")).find("second"), std::string::npos);
}

TEST_F(RotationTest, KeepsAtMostThreeRotatedFiles) {
  auto logger = Logger(10);
  // Each line is over 10 bytes, so every entry after the first rotates. Entry 0 is written at
  // 03:20:51 and moved aside at :52 by entry 1, and so on to :55, which makes four backups; the
  // oldest goes, leaving :53 with entry 1 as the first.
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::seconds(1);
    logger->Info("entry " + std::to_string(i));
  }
  EXPECT_EQ(Backups(dir), (std::vector<std::string>{"logger-2024-01-17T03-20-53.000.log", "logger-2024-01-17T03-20-54.000.log",
                                                    "logger-2024-01-17T03-20-55.000.log"}));
  EXPECT_NE(ReadFile(dir.File("logger-2024-01-17T03-20-53.000.log")).find("entry 1"), std::string::npos);
}

TEST_F(RotationTest, RemovesRotatedFilesOlderThanThreeDays) {
  // These files are written just now, so only the stamps in their names can tell their ages:
  // against the fixture's clock one is a week old, the other little more than a day.
  WriteFile(dir.File("logger-2024-01-10T00-00-00.000.log"), "old\n");
  WriteFile(dir.File("logger-2024-01-16T00-00-00.000.log"), "recent\n");
  WriteFile(dir.File("logger-notastamp.log"), "not ours\n");
  auto logger = Logger(10);
  logger->Info("one");
  logger->Info("two");
  EXPECT_EQ(Backups(dir), (std::vector<std::string>{"logger-2024-01-16T00-00-00.000.log", "logger-2024-01-17T03-20-50.000.log",
                                                    "logger-notastamp.log"}));
}

TEST_F(RotationTest, ExistingLargeFileIsRotatedBeforeTheFirstEntry) {
  // These 91 bytes are still under the limit; only together with the start line, about 40 bytes,
  // do they pass it. The sink must therefore count what the file already held.
  WriteFile(dir.File("logger.log"), std::string(90, 'x') + "\n");
  auto logger = Logger(100);
  logger->Info("[logger] start");
  EXPECT_EQ(Backups(dir), std::vector<std::string>{"logger-2024-01-17T03-20-50.000.log"});
  EXPECT_EQ(Lines(ReadFile(dir.File("logger.log"))).size(), 1u);
}

TEST_F(RotationTest, SmallExistingFileIsAppendedTo) {
  WriteFile(dir.File("logger.log"), "earlier\n");
  Logger(1000)->Info("later");
  const auto lines = Lines(ReadFile(dir.File("logger.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
}
