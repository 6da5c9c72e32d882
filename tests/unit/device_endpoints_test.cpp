// Device endpoints, key locks, port text and auto-connect, against a fake native part.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "api/device_handlers.h"
#include "boxes/auto_connect.h"
#include "devices/connected_ports.h"
#include "reconnect/keeper.h"
#include "test_support.h"
#include "logging/logger.h"

using api::Context;

namespace {

// What the fake native part answers and what it was asked.
struct Fake {
  int attacher = ATTACHER_PRESENT;
  int attachResult = ATTACH_OK;
  int attachCode = 0;
  int detachResult = DETACH_OK;
  int sendDetachResult = RELEASE_OK;
  int listResult = LIST_OK;
  std::string ports;
  std::vector<std::string> calls;
};
Fake fake;

native::NativeApi FakeNative() {
  native::NativeApi n;
  n.check_attacher = [] { return fake.attacher; };
  n.attach_device = [](const char* host, const char* busid, const char* serial, int* code, int terse) {
    fake.calls.push_back(std::string("attach ") + host + " " + busid + (serial ? " serial" : "") + " " + std::to_string(terse));
    if (fake.attachResult == ATTACH_REFUSED) *code = fake.attachCode;
    return fake.attachResult;
  };
  n.detach_port = [](const char* port, const char* host, const char* busid) {
    fake.calls.push_back(std::string("detach ") + port + " " + host + " " + busid);
    return fake.detachResult;
  };
  n.send_detach = [](const char* host, const char* busid) {
    fake.calls.push_back(std::string("release ") + host + " " + busid);
    return fake.sendDetachResult;
  };
  n.list_imported_devices = [](int port, char* buffer, int size) {
    EXPECT_EQ(port, -1);
    EXPECT_EQ(size, 8196);
    std::strncpy(buffer, fake.ports.c_str(), static_cast<size_t>(size) - 1);
    return fake.listResult;
  };
  return n;
}

class DeviceEndpoints : public testing::Test {
 protected:
  DeviceEndpoints() : store(dir.File("config.json"), config::DefaultConfig()), services{store} {
    fake = Fake();
    services.devices.native = FakeNative();
  }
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
};

}  // namespace

TEST_F(DeviceEndpoints, AttachAnswers) {
  const struct {
    int attacher, result, code;
    const char* query;
    const char* answer;
  } cases[] = {
      {ATTACHER_MISSING, ATTACH_OK, 0, "", R"({"code":404,"msg":"attacher.exe no found"})"},
      {ATTACHER_PRESENT, ATTACH_OK, 0, "busid=1-1", R"({"code":403,"msg":"ip参数必填"})"},
      {ATTACHER_PRESENT, ATTACH_OK, 0, "ip=10.0.0.2", R"({"code":403,"msg":"busid参数必填"})"},
      {ATTACHER_PRESENT, ATTACH_OK, 0, "ip=10.0.0.2&busid=1-1", R"({"code":200,"data":{"result":0},"msg":"success"})"},
      {ATTACHER_PRESENT, ATTACH_REFUSED, -7, "ip=10.0.0.2&busid=1-1", R"({"code":1007,"msg":"already used bus id: 1-1"})"},
      {ATTACHER_PRESENT, ATTACH_REFUSED, -8, "ip=10.0.0.2&busid=1-1", R"({"code":1008,"msg":"non-existent bus id: 1-1"})"},
      {ATTACHER_PRESENT, ATTACH_REFUSED, -9, "ip=10.0.0.2&busid=1-1", R"({"code":1009,"msg":"vhci driver is not loaded"})"},
      {ATTACHER_PRESENT, ATTACH_REFUSED, -10, "ip=10.0.0.2&busid=1-1", R"({"code":1010,"msg":"no available port"})"},
      {ATTACHER_PRESENT, ATTACH_REFUSED, -3, "ip=10.0.0.2&busid=1-1", R"({"code":1003,"msg":"failed to attach: 3.000000"})"},
      {ATTACHER_PRESENT, ATTACH_BOX_UNREACHABLE, 0, "ip=10.0.0.2&busid=1-1", R"({"code":100,"msg":"发生未知错误，错误码: 2"})"},
      {ATTACHER_PRESENT, ATTACH_NOT_HANDED_OVER, 0, "ip=10.0.0.2&busid=1-1",
       R"({"code":501,"msg":"软件版本与云盒支持版本不一致"})"},
  };
  for (const auto& c : cases) {
    fake.attacher = c.attacher;
    fake.attachResult = c.result;
    fake.attachCode = c.code;
    EXPECT_EQ(Call(api::Attach, c.query), c.answer) << c.query;
  }
  EXPECT_EQ(fake.calls.front(), "attach 10.0.0.2 1-1 1");  // no serial, terse
  EXPECT_EQ(services.devices.portNum.load(), 0);           // -1 plus the one successful attach
}

TEST_F(DeviceEndpoints, DetachAndReleaseAnswers) {
  EXPECT_EQ(Call(api::Detach, ""), R"({"code":403,"msg":"ip参数必填"})");
  EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1"), R"({"code":403,"msg":"port参数必填"})");
  const std::pair<int, const char*> detach[] = {
      {DETACH_OK, R"({"code":200,"data":{"result":0},"msg":"success"})"},
      {DETACH_BAD_PORT, R"({"code":502,"msg":"发生意外错误"})"},
      {DETACH_NO_DRIVER, R"({"code":100,"msg":"发生未知错误，错误码: 2"})"},
      {DETACH_REFUSED, R"({"code":500,"msg":"网络连接失败"})"},
  };
  for (const auto& [result, answer] : detach) {
    fake.detachResult = result;
    EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1&port=*"), answer);
  }
  EXPECT_EQ(fake.calls.back(), "detach * h 1-1");
  EXPECT_EQ(Call(api::ForceDetach, "ip=h"), R"({"code":403,"msg":"busid参数必填"})");
  fake.sendDetachResult = RELEASE_FAILED;
  EXPECT_EQ(Call(api::ForceDetach, "ip=h&busid=1-1"), R"({"code":501,"msg":"软件版本与云盒支持版本不一致"})");
  EXPECT_EQ(fake.calls.back(), "release h 1-1");
  EXPECT_EQ(services.devices.portNum.load(), -1);
}

TEST_F(DeviceEndpoints, ReconnectListsWhatTheUserAttachedUntilADetachOrReleaseEvenWhenAnsweredBusy) {
  EXPECT_EQ(Call(api::Reconnect, ""), R"({"code":404,"msg":"reconnect is off"})");
  reconnect::Keeper keeper(services.devices);
  services.keeper = &keeper;
  EXPECT_EQ(Call(api::Reconnect, ""), R"({"code":200,"data":null,"msg":"success"})");
  fake.attachResult = ATTACH_REFUSED;
  fake.attachCode = -7;
  Call(api::Attach, "ip=h&busid=1-1");  // refused: not wanted
  EXPECT_EQ(Call(api::Reconnect, ""), R"({"code":200,"data":null,"msg":"success"})");
  fake.attachResult = ATTACH_OK;
  for (const auto* busid : {"1-1", "1-2", "1-3"}) Call(api::Attach, std::string("ip=h&busid=") + busid);
  EXPECT_EQ(Call(api::Reconnect, ""),
            R"({"code":200,"data":[{"key":"h:1-1","state":"attached","attempts":0,"lastError":"","nextAttemptInMs":null},)"
            R"({"key":"h:1-2","state":"attached","attempts":0,"lastError":"","nextAttemptInMs":null},)"
            R"({"key":"h:1-3","state":"attached","attempts":0,"lastError":"","nextAttemptInMs":null}],"msg":"success"})");
  Call(api::Detach, "ip=h&busid=1-1");  // no port: the request is not a detach
  EXPECT_EQ(keeper.Snapshot().size(), 3u);
  {
    auto release = services.devices.locks.Lock("h:1-1");
    EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1&port=1"), R"({"code":403,"msg":"正在处理中，请稍后再试"})");
  }
  Call(api::ForceDetach, "ip=h&busid=1-3");
  ASSERT_EQ(keeper.Snapshot().size(), 1u);
  EXPECT_EQ(keeper.Snapshot().front().key, "h:1-2");
}

TEST_F(DeviceEndpoints, BusyKeyIsAnsweredAtOnce) {
  auto release = services.devices.locks.Lock("h:1-1");
  EXPECT_EQ(Call(api::Attach, "ip=h&busid=1-1"), R"({"code":20000,"msg":"正在自动连接中，请稍后再试"})");
  EXPECT_EQ(Call(api::Detach, "ip=h&busid=1-1&port=1"), R"({"code":403,"msg":"正在处理中，请稍后再试"})");
  EXPECT_EQ(Call(api::ForceDetach, "ip=h&busid=1-1"), R"({"code":403,"msg":"正在处理中，请稍后再试"})");
  EXPECT_EQ(Call(api::Attach, "ip=h&busid=1-2"), R"({"code":200,"data":{"result":0},"msg":"success"})");
  release();
  EXPECT_EQ(Call(api::Attach, "ip=h&busid=1-1"), R"({"code":200,"data":{"result":0},"msg":"success"})");
}

TEST_F(DeviceEndpoints, PortList) {
  EXPECT_EQ(Call(api::Port, ""), R"({"code":200,"data":null,"msg":"success","result":0})");
  fake.ports = "port=01#status=2#speed=High Speed(480Mbps)#usbid=0781:5581#product=a:b#busid=1-1#host=192.168.1.20&";
  EXPECT_EQ(Call(api::Port, ""),
            R"x({"code":200,"data":[{"host":"192.168.1.20","busid":"1-1","port":"01","speed":"High Speed(480Mbps)",)x"
            R"x("pid":"5581","vid":"0781","product":"a:b","status":2}],"msg":"success","result":0})x");
  fake.listResult = LIST_NO_DRIVER;
  EXPECT_EQ(Call(api::Port, ""), R"({"code":500,"msg":"网络连接失败"})");
}

TEST(PortText, OddPieces) {
  const auto ports = devices::ParsePortText("port=02#status=x#junk#usbid=1234:abcd#extra=1=2&&nothing&");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Port, "02");
  EXPECT_EQ(ports[0].Status, 0);
  EXPECT_EQ(ports[0].VID, "1234");
  EXPECT_EQ(ports[0].PID, "abcd");
  EXPECT_EQ(ports[1].Port, "");  // a piece without known keys still gives a record
}

TEST(KeyedMutexTest, BusyTestNeverCreatesOrWaits) {
  devices::KeyedMutex locks;
  EXPECT_FALSE(locks.IsLocked("192.168.1.20:1-1"));
  auto release = locks.Lock("192.168.1.20:1-1");
  EXPECT_TRUE(locks.IsLocked("192.168.1.20:1-1"));
  EXPECT_FALSE(locks.IsLocked("192.168.1.20:1-2"));
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    auto r = locks.Lock("192.168.1.20:1-1");
    second = true;
    r();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second);
  release();
  waiter.join();
  EXPECT_TRUE(second);
  EXPECT_FALSE(locks.IsLocked("192.168.1.20:1-1"));
}

TEST_F(DeviceEndpoints, AutoConnectAndTheStartupSweep) {
  auto logger = logging::InitLogger(dir.File("logger.log"));
  logging::SetLogger(logger);
  store.Update([](config::ServiceConfig& r) {
    r.autoConnectList = std::vector<std::string>{"10.0.0.2:1-1", "10.0.0.2", "fe80::1:1-1", "10.0.0.3:2-1", "box:1-1"};
    return true;
  });
  fake.ports = "port=00#status=6#busid=1-1#host=10.0.0.2&port=01#status=6#busid=9-9#host=h&";
  fake.attachResult = ATTACH_REFUSED;
  fake.attachCode = -7;
  boxes::StartupSweep(services.devices, *store.Snapshot().autoConnectList, std::chrono::milliseconds(0));
  EXPECT_EQ(services.devices.portNum.load(), 2);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"attach 10.0.0.3 2-1 1", "attach box 1-1 1"}));
  const std::string log = testing_support::ReadFile(dir.File("logger.log"));
  EXPECT_NE(log.find("\tinfo\tauto connect fail, had connected, IP:10.0.0.2 busid: 1-1\n"), std::string::npos);
  EXPECT_NE(log.find("\tinfo\tauto connect fail IP:10.0.0.3 errCode: 3, rhportCode: -7\n"), std::string::npos);
  fake.attachResult = ATTACH_BOX_UNREACHABLE;
  fake.attachCode = 55;  // not written when the box is unreachable
  boxes::autoConnect(services.devices, {}, "10.0.0.4:1-1");
  fake.attachResult = ATTACH_OK;
  boxes::autoConnect(services.devices, {}, "10.0.0.5:1-1");
  logging::SetLogger(std::make_shared<logging::ServiceLogger>());
  const std::string more = testing_support::ReadFile(dir.File("logger.log"));
  EXPECT_NE(more.find("\tinfo\tauto connect fail IP:10.0.0.4 errCode: 2, rhportCode: 0\n"), std::string::npos);
  EXPECT_NE(more.find("\tinfo\tauto connect success, IP:10.0.0.5\n"), std::string::npos);
}

TEST_F(DeviceEndpoints, AutoConnectWaitsForTheKeyAndLeavesPortNum) {
  services.devices.portNum.store(5);
  auto release = services.devices.locks.Lock("10.0.0.5:1-1");
  std::thread connect([&] { boxes::autoConnect(services.devices, {}, "10.0.0.5:1-1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fake.calls.empty());  // waiting for the key's holder, not answering busy
  release();
  connect.join();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"attach 10.0.0.5 1-1 1"}));
  EXPECT_EQ(services.devices.portNum.load(), 5);
  EXPECT_FALSE(services.devices.locks.IsLocked("10.0.0.5:1-1"));
}

TEST_F(DeviceEndpoints, TheSweepPausesASecondAfterEveryEntry) {
  store.Update([](config::ServiceConfig& r) {
    r.autoConnectList = std::vector<std::string>{"10.0.0.2:1-1", "10.0.0.2:1-2"};
    return true;
  });
  fake.ports = "port=00#status=6#busid=1-1#host=10.0.0.2&port=01#status=6#busid=1-2#host=10.0.0.2&";
  const auto started = std::chrono::steady_clock::now();
  boxes::StartupSweep(services.devices, *store.Snapshot().autoConnectList);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(services.devices.portNum.load(), 2);
}
