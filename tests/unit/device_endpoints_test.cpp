// Device endpoints, key locks and auto-connect, against fake device operations.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "api/compatibility.h"
#include "api/device_handlers.h"
#include "boxes/auto_connect.h"
#include "fake_device_operations.h"
#include "logging/logger.h"
#include "reconnect/keeper.h"
#include "test_support.h"

using api::Context;
using platform::ErrorKind;

namespace {

// Runs the device endpoints as plain function calls and compares their JSON answers as exact text,
// so member order and wording count. The fake device operations sit behind the services: a test
// sets the failure they are to report, calls an endpoint, then reads the recorded calls to see
// what got through. The port counter, the key locks and the optional keeper live in the same
// services object, so one call's effect shows in the next. The later tests use that state without
// endpoints, through the locks, the startup sweep and single automatic connections.
class DeviceEndpoints : public testing::Test {
 protected:
  // Members are built in declaration order: dir before store, which needs a path inside it, and
  // store before services. The fake is declared last but exists by the time the body runs, so it
  // can be put into services here.
  DeviceEndpoints() : store(dir.File("config.json"), config::DefaultConfig()), services{store} {
    services.devices.operations = fake;
  }
  // Expects HTTP status 200 whatever the outcome, because these endpoints report failures in the
  // code member of the JSON body. The query is passed raw, just as it would stand after the
  // question mark.
  std::string Call(void (*endpoint)(api::Services&, Context&), const std::string& query) {
    Context c;
    c.request.method = "GET";
    c.request.rawQuery = query;
    endpoint(services, c);
    EXPECT_EQ(c.response.status, 200);
    return c.response.body;
  }
  testing_support::ScratchDir dir;
  config::ConfigStore store;
  api::Services services;
  std::shared_ptr<testing_support::FakeDeviceOperations> fake = std::make_shared<testing_support::FakeDeviceOperations>();
};

reconnect::Wording ApiWording() { return {api::AttemptFailureText, api::NumberOfDetach}; }

}  // namespace

TEST_F(DeviceEndpoints, AttachAnswers) {
  // The first row has no parameters at all and still gets 404, so the check for the attacher comes
  // before the parameter checks. In the rows whose message ends in a number, the code is 1000 plus
  // that number: 3.000000 goes with 1003 and 11.000000 with 1011.
  const struct {
    bool canCarry;
    ErrorKind failure;
    const char* query;
    const char* answer;
  } cases[] = {
      {false, ErrorKind::kNone, "", R"({"code":404,"msg":"attacher.exe no found"})"},
      {true, ErrorKind::kNone, "busid=1-1", R"({"code":403,"msg":"ip参数必填"})"},
      {true, ErrorKind::kNone, "ip=10.0.0.2", R"({"code":403,"msg":"busid参数必填"})"},
      {true, ErrorKind::kNone, "ip=10.0.0.2&busid=1-1", R"({"code":200,"data":{"result":0},"msg":"success"})"},
      {true, ErrorKind::kBusy, "ip=10.0.0.2&busid=1-1", R"({"code":1007,"msg":"already used bus id: 1-1"})"},
      {true, ErrorKind::kNotFound, "ip=10.0.0.2&busid=1-1", R"({"code":1008,"msg":"non-existent bus id: 1-1"})"},
      {true, ErrorKind::kNoDriver, "ip=10.0.0.2&busid=1-1", R"({"code":1009,"msg":"vhci driver is not loaded"})"},
      {true, ErrorKind::kNoFreePort, "ip=10.0.0.2&busid=1-1", R"({"code":1010,"msg":"no available port"})"},
      {true, ErrorKind::kExchangeFailed, "ip=10.0.0.2&busid=1-1", R"({"code":1003,"msg":"failed to attach: 3.000000"})"},
      {true, ErrorKind::kFailed, "ip=10.0.0.2&busid=1-1", R"({"code":1001,"msg":"failed to attach: 1.000000"})"},
      {true, ErrorKind::kAccessDenied, "ip=10.0.0.2&busid=1-1", R"({"code":1011,"msg":"failed to attach: 11.000000"})"},
      {true, ErrorKind::kUnreachable, "ip=10.0.0.2&busid=1-1", R"({"code":100,"msg":"发生未知错误，错误码: 2"})"},
      {true, ErrorKind::kNotHandedOver, "ip=10.0.0.2&busid=1-1", R"({"code":501,"msg":"软件版本与云盒支持版本不一致"})"},
      {true, ErrorKind::kInternal, "ip=10.0.0.2&busid=1-1", R"({"code":502,"msg":"发生意外错误"})"},
  };
  for (const auto& c : cases) {
    // One fake serves all rows, so both settings are written each time; otherwise a row would
    // inherit the failure of the one before.
    fake->canCarry = c.canCarry;
    fake->attachFailure = c.failure;
    EXPECT_EQ(Call(api::Attach, c.query), c.answer) << c.query;
  }
  // The first recorded call has both an address and a bus id, so the three rows refused earlier
  // never reached the device operations.
  EXPECT_EQ(fake->Calls().front(), "attach 10.0.0.2 1-1");
  EXPECT_EQ(services.devices.portNum.load(), 0);  // -1 plus the one successful attach
}

TEST_F(DeviceEndpoints, DetachAndReleaseAnswers) {
  // With nothing given, ip is the parameter complained about, so it is checked first.
  EXPECT_EQ(Call(api::Detach, ""), R"({"code":403,"msg":"ip参数必填"})");
  EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1"), R"({"code":403,"msg":"port参数必填"})");
  // The same failure can be worded differently by each endpoint: kNoDriver is code 100 here, but
  // 1009 from Attach and 500 from Port.
  const std::pair<ErrorKind, const char*> detach[] = {
      {ErrorKind::kNone, R"({"code":200,"data":{"result":0},"msg":"success"})"},
      {ErrorKind::kInternal, R"({"code":502,"msg":"发生意外错误"})"},
      {ErrorKind::kNoDriver, R"({"code":100,"msg":"发生未知错误，错误码: 2"})"},
      {ErrorKind::kNotFound, R"({"code":500,"msg":"网络连接失败"})"},
      {ErrorKind::kBadArgument, R"({"code":500,"msg":"网络连接失败"})"},
  };
  for (const auto& [failure, answer] : detach) {
    fake->detachFailure = failure;
    EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1&port=*"), answer);
  }
  // The port text * is handed on as it is and not read as a number.
  EXPECT_EQ(fake->Calls().back(), "detach * h 1-1");
  // The loop above ends with kBadArgument set, and the calls that follow expect success.
  fake->detachFailure = ErrorKind::kNone;
  // A port text is read as strtol reads it; one without a number is the unexpected failure.
  const std::pair<const char*, const char*> ports[] = {{" 5x", "detach 5 h 1-1"}, {"-1", "detach -1 h 1-1"}};
  // For example, " 5x" skips the blank, stops at x and detaches port 5, while -1 keeps its sign
  // and is passed on.
  for (const auto& [port, call] : ports) {
    EXPECT_EQ(Call(api::Detach, std::string("ip=h&busid=1-1&port=") + port),
              R"({"code":200,"data":{"result":0},"msg":"success"})");
    EXPECT_EQ(fake->Calls().back(), call);
  }
  // The count is taken before the bad port is sent, so an equal count afterwards shows that port=x
  // is refused without asking the device operations.
  const size_t asked = fake->Calls().size();
  EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1&port=x"), R"({"code":502,"msg":"发生意外错误"})");
  EXPECT_EQ(fake->Calls().size(), asked);
  EXPECT_EQ(Call(api::ForceDetach, "ip=h"), R"({"code":403,"msg":"busid参数必填"})");
  // kInternal shares the answer of kExchangeFailed here, whereas Detach gives it a code of its
  // own, 502.
  const std::pair<ErrorKind, const char*> release[] = {
      {ErrorKind::kExchangeFailed, R"({"code":501,"msg":"软件版本与云盒支持版本不一致"})"},
      {ErrorKind::kUnreachable, R"({"code":500,"msg":"网络连接失败"})"},
      {ErrorKind::kInternal, R"({"code":501,"msg":"软件版本与云盒支持版本不一致"})"},
  };
  for (const auto& [failure, answer] : release) {
    fake->releaseFailure = failure;
    EXPECT_EQ(Call(api::ForceDetach, "ip=h&busid=1-1"), answer);
  }
  EXPECT_EQ(fake->Calls().back(), "release h 1-1");
  // Three detaches succeeded above, yet the counter still has its starting value of -1: only
  // attaching raises it, not detaching lowers it.
  EXPECT_EQ(services.devices.portNum.load(), -1);
}

TEST_F(DeviceEndpoints, ReconnectListsWhatTheUserAttachedUntilADetachOrReleaseEvenWhenAnsweredBusy) {
  // No keeper is set yet, which is a 404. Once there is one, an empty list is a success with data
  // null, not an empty array.
  EXPECT_EQ(Call(api::Reconnect, ""), R"({"code":404,"msg":"reconnect is off"})");
  reconnect::Keeper keeper(services.devices, ApiWording());
  services.keeper = &keeper;
  EXPECT_EQ(Call(api::Reconnect, ""), R"({"code":200,"data":null,"msg":"success"})");
  fake->attachFailure = ErrorKind::kBusy;
  Call(api::Attach, "ip=h&busid=1-1");  // refused: not wanted
  EXPECT_EQ(Call(api::Reconnect, ""), R"({"code":200,"data":null,"msg":"success"})");
  fake->attachFailure = ErrorKind::kNone;
  for (const auto* busid : {"1-1", "1-2", "1-3"}) Call(api::Attach, std::string("ip=h&busid=") + busid);
  // The entries carry the key as address, colon, bus id, which is also the form the locks use.
  EXPECT_EQ(Call(api::Reconnect, ""),
            R"({"code":200,"data":[{"key":"h:1-1","state":"attached","attempts":0,"lastError":"","nextAttemptInMs":null},)"
            R"({"key":"h:1-2","state":"attached","attempts":0,"lastError":"","nextAttemptInMs":null},)"
            R"({"key":"h:1-3","state":"attached","attempts":0,"lastError":"","nextAttemptInMs":null}],"msg":"success"})");
  Call(api::Detach, "ip=h&busid=1-1");  // no port: the request is not a detach
  EXPECT_EQ(keeper.Snapshot().size(), 3u);
  {
    // Holding the lock of h:1-1 makes the detach below answer busy. The user's wish to detach
    // still counts, which the snapshot further down shows.
    auto release = services.devices.locks.Lock("h:1-1");
    EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1&port=1"), R"({"code":403,"msg":"正在处理中，请稍后再试"})");
  }
  Call(api::ForceDetach, "ip=h&busid=1-3");
  // Three entries have become one: the release took out h:1-3, and the detach that was answered
  // busy had already taken out h:1-1.
  ASSERT_EQ(keeper.Snapshot().size(), 1u);
  EXPECT_EQ(keeper.Snapshot().front().key, "h:1-2");
}

TEST_F(DeviceEndpoints, BusyKeyIsAnsweredAtOnce) {
  // The test holds the key itself, so each endpoint must answer at once; one that waited for the
  // lock would hang here, as release is called later on the same thread.
  auto release = services.devices.locks.Lock("h:1-1");
  EXPECT_EQ(Call(api::Attach, "ip=h&busid=1-1"), R"({"code":20000,"msg":"正在自动连接中，请稍后再试"})");
  EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1&port=1"), R"({"code":403,"msg":"正在处理中，请稍后再试"})");
  EXPECT_EQ(Call(api::ForceDetach, "ip=h&busid=1-1"), R"({"code":403,"msg":"正在处理中，请稍后再试"})");
  // The lock is for one address and bus id together, so another device of the same host is not
  // held up.
  EXPECT_EQ(Call(api::Attach, "ip=h&busid=1-2"), R"({"code":200,"data":{"result":0},"msg":"success"})");
  release();
  EXPECT_EQ(Call(api::Attach, "ip=h&busid=1-1"), R"({"code":200,"data":{"result":0},"msg":"success"})");
}

TEST_F(DeviceEndpoints, PortList) {
  // An empty port list gives data null. Unlike in the attach answer, result stands beside data and
  // not inside it.
  EXPECT_EQ(Call(api::Port, ""), R"({"code":200,"data":null,"msg":"success","result":0})");
  // The two entries cover the formatting: port 1 is padded to 01 while 123 stays whole, 0x12
  // becomes the four digits 0012, and speed 9 has no name and falls back to Unknown Speed.
  fake->ports = {{1, 2, 0x0781, 0x5581, 3, "1-1", "192.168.1.20"}, {123, 6, 0xabcd, 0x12, 9, "2-1", "h"}};
  // The raw strings need the delimiter x because the speed text contains a closing bracket
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(Call(api::Port, ""),
            R"x({"code":200,"data":[{"host":"192.168.1.20","busid":"1-1","port":"01","speed":"High Speed(480Mbps)",)x"
            R"x("pid":"5581","vid":"0781","product":"unknown vendor:unknown product","status":2},)x"
            R"x({"host":"h","busid":"2-1","port":"123","speed":"Unknown Speed",)x"
            R"x("pid":"0012","vid":"abcd","product":"unknown vendor:unknown product","status":6}],"msg":"success","result":0})x");
  const std::pair<ErrorKind, const char*> failures[] = {
      {ErrorKind::kNoDriver, R"({"code":500,"msg":"网络连接失败"})"},
      {ErrorKind::kFailed, R"({"code":100,"msg":"发生未知错误，错误码: 2"})"},
      {ErrorKind::kInternal, R"({"code":100,"msg":"发生未知错误，错误码: 2"})"},
  };
  // The fake still has its two ports, so these answers also show that a failure leaves no partial
  // list in the text.
  for (const auto& [failure, answer] : failures) {
    fake->listFailure = failure;
    EXPECT_EQ(Call(api::Port, ""), answer);
  }
}

TEST(DeviceLocksTest, BusyTestNeverCreatesOrWaits) {
  attach::DeviceLocks locks;
  EXPECT_FALSE(locks.IsLocked("192.168.1.20:1-1"));
  auto release = locks.Lock("192.168.1.20:1-1");
  EXPECT_TRUE(locks.IsLocked("192.168.1.20:1-1"));
  EXPECT_FALSE(locks.IsLocked("192.168.1.20:1-2"));
  // Written by the waiting thread and read by this one, hence atomic.
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    auto r = locks.Lock("192.168.1.20:1-1");
    second = true;
    r();
  });
  // Gives the waiter time to get past the lock if it wrongly could. A slow start of the thread
  // cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second);
  // Must come before the join, since the waiter cannot end while this thread holds the key.
  release();
  waiter.join();
  EXPECT_TRUE(second);
  EXPECT_FALSE(locks.IsLocked("192.168.1.20:1-1"));
}

TEST_F(DeviceEndpoints, AutoConnectAndTheStartupSweep) {
  auto logger = logging::InitLogger(dir.File("logger.log"));
  logging::SetLogger(logger);
  // Only three of the five entries are usable. The one without a bus id and the one with extra
  // colons are passed over, while a host name such as box is accepted.
  store.Update([](config::ServiceConfig& r) {
    r.autoConnectList = std::vector<std::string>{"10.0.0.2:1-1", "10.0.0.2", "fe80::1:1-1", "10.0.0.3:2-1", "box:1-1"};
    return true;
  });
  fake->ports = {{0, 6, 0, 0, 3, "1-1", "10.0.0.2"}, {1, 6, 0, 0, 3, "9-9", "h"}};
  fake->attachFailure = ErrorKind::kBusy;
  boxes::StartupSweep(services.devices, *store.Snapshot().autoConnectList, std::chrono::milliseconds(0), api::LogSweepOutcome);
  // The sweep moves the counter from -1 to 2, as many as the fake has ports. The port of h is
  // among them although it is in no list.
  EXPECT_EQ(services.devices.portNum.load(), 2);
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"attach 10.0.0.3 2-1", "attach box 1-1"}));
  const std::string log = testing_support::ReadFile(dir.File("logger.log"));
  EXPECT_NE(log.find("\tinfo\tauto connect fail, had connected, IP:10.0.0.2 busid: 1-1\n"), std::string::npos);
  EXPECT_NE(log.find("\tinfo\tauto connect fail IP:10.0.0.3 errCode: 3, rhportCode: -7\n"), std::string::npos);
  fake->attachFailure = ErrorKind::kUnreachable;
  boxes::AutoConnect(services.devices, {}, "10.0.0.4:1-1", api::LogSweepOutcome);
  fake->attachFailure = ErrorKind::kNone;
  boxes::AutoConnect(services.devices, {}, "10.0.0.5:1-1", api::LogSweepOutcome);
  // Another logger is put in place so that later log lines do not go to this test's file.
  logging::SetLogger(std::make_shared<logging::ServiceLogger>());
  const std::string more = testing_support::ReadFile(dir.File("logger.log"));
  EXPECT_NE(more.find("\tinfo\tauto connect fail IP:10.0.0.4 errCode: 2, rhportCode: 0\n"), std::string::npos);
  EXPECT_NE(more.find("\tinfo\tauto connect success, IP:10.0.0.5\n"), std::string::npos);
}

TEST_F(DeviceEndpoints, AutoConnectWaitsForTheKeyAndLeavesPortNum) {
  // 5 is neither the starting value nor one the sweep would give here, so any change by
  // AutoConnect would show.
  services.devices.portNum.store(5);
  auto release = services.devices.locks.Lock("10.0.0.5:1-1");
  std::thread connect([&] { boxes::AutoConnect(services.devices, {}, "10.0.0.5:1-1", api::LogSweepOutcome); });
  // Time for the other thread to reach the lock; had it not waited there, its attach would be
  // recorded by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fake->Calls().empty());  // waiting for the key's holder, not answering busy
  release();
  connect.join();
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"attach 10.0.0.5 1-1"}));
  EXPECT_EQ(services.devices.portNum.load(), 5);
  // AutoConnect takes the key itself, so it must also give it back when done.
  EXPECT_FALSE(services.devices.locks.IsLocked("10.0.0.5:1-1"));
}

TEST_F(DeviceEndpoints, TheSweepPausesASecondAfterEveryEntry) {
  store.Update([](config::ServiceConfig& r) {
    r.autoConnectList = std::vector<std::string>{"10.0.0.2:1-1", "10.0.0.2:1-2"};
    return true;
  });
  // Both entries are already attached, so the time measured is pauses alone.
  fake->ports = {{0, 6, 0, 0, 3, "1-1", "10.0.0.2"}, {1, 6, 0, 0, 3, "1-2", "10.0.0.2"}};
  const auto started = std::chrono::steady_clock::now();
  boxes::StartupSweep(services.devices, *store.Snapshot().autoConnectList, std::chrono::seconds(1), api::LogSweepOutcome);
  // Two entries with one second each make two seconds; a pause only between entries would give
  // one. The steady clock is used because changes to the system time do not affect it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_EQ(services.devices.portNum.load(), 2);
}
