// GET and POST /api/config as plain functions.
#include "api/config_handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <thread>

#include "test_support.h"

using testing_support::ReadFile;
using testing_support::ScratchDir;

namespace {
// Drives the configuration endpoints by building a request context by hand and calling the handler
// directly, without an HTTP server. Each request goes through api::Services to a ConfigStore whose
// file lies in a scratch folder. The tests then compare three things that must agree: the answer,
// the record in memory and the bytes of the file. For the box endpoints a fixture replaces the
// overview request with a fake, so reachability depends only on the address.
api::Context Post(const std::string& body, const std::string& contentType) {
  api::Context c;
  c.request.method = "POST";
  c.request.body = body;
  c.request.headers.emplace_back("Content-Type", contentType);
  return c;
}
}  // namespace

// The body is decoded as JSON even though it is labelled text/plain. Members it does not name,
// here autoStart, autoDisconnectList and connectTimeout, keep their previous values.
TEST(ConfigEndpoints, PostReplacesNamedMembersWhateverTheContentTypeAndSaves) {
  ScratchDir dir;
  config::ConfigStore store(dir.File("config.json"), config::DefaultConfig());
  api::Services services{store};
  api::Context post = Post(R"({"manualBox":["10.0.0.2"],"autoConnectList":[]})", "text/plain");
  api::PostConfig(services, post);
  // The same text is expected in the answer and in the file. The list sent as [] stays [], while
  // the one not sent stays null.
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
  // The third body has a valid autoStart before the wrong connectTimeout. The valid part must not
  // be applied either, so a body takes effect as a whole or not at all.
  for (const char* body : {"", "{", R"({"autoStart":true,"connectTimeout":"5"})", "[]"}) {
    api::Context post = Post(body, "application/json");
    api::PostConfig(services, post);
    EXPECT_EQ(post.response.status, 200);
    EXPECT_EQ(post.response.body, R"({"code":502,"msg":"格式错误"})");
  }
  EXPECT_EQ(store.Snapshot(), config::DefaultConfig());
  // Constructing the store writes nothing, so a missing file shows that no save was attempted.
  EXPECT_FALSE(std::filesystem::exists(dir.File("config.json")));
}

// A member given twice is applied twice, as Go's decoder does: the first one's type error refuses
// the body even when the last one is valid. The outcomes are Go 1.19's json.Unmarshal into the
// record.
TEST(ConfigEndpoints, RepeatedMembersAreAppliedInTurn) {
  struct Case {
    const char* body;
    const char* savedRecord;  // nullptr: refused
  };
  const Case cases[] = {
      {R"({"autoStart":"x","autoStart":false})", nullptr},
      {R"({"autoStart":false,"autoStart":"x"})", nullptr},
      {R"({"AutoStart":"x","autoStart":true})", nullptr},
      {R"({"manualBox":[1],"manualBox":["a"]})", nullptr},
      {R"({"manualBox":"a","manualBox":["a"]})", nullptr},
      {R"({"autoConnectList":{},"autoConnectList":["k"]})", nullptr},
      {R"({"connectTimeout":"x","connectTimeout":7})", nullptr},
      {R"({"connectTimeout":1e3,"connectTimeout":7})", nullptr},
      {R"({"connectTimeout":99999999999999999999,"connectTimeout":7})", nullptr},
      {R"({"autoStart":true,"autoStart":false})",
       R"({"autoStart":false,"manualBox":null,"autoConnectList":null,"autoDisconnectList":null,"connectTimeout":5000000000})"},
      {R"({"manualBox":["a"],"manualBox":null,"autoConnectList":["b"],"autoConnectList":["c","d"]})",
       R"({"autoStart":false,"manualBox":null,"autoConnectList":["c","d"],"autoDisconnectList":null,"connectTimeout":5000000000})"},
      {R"({"other":1,"other":"x","connectTimeout":7})",
       R"({"autoStart":false,"manualBox":null,"autoConnectList":null,"autoDisconnectList":null,"connectTimeout":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every case gets its own folder and store, because a record saved by one case would otherwise
    // be the starting point of the next.
    ScratchDir dir;
    config::ConfigStore store(dir.File("config.json"), config::DefaultConfig());
    api::Services services{store};
    api::Context post = Post(c.body, "application/json");
    api::PostConfig(services, post);
    EXPECT_EQ(post.response.status, 200);
    if (c.savedRecord == nullptr) {
      EXPECT_EQ(post.response.body, R"({"code":502,"msg":"格式错误"})");
      // For a pair such as a wrong autoStart followed by a valid one, the later value must not
      // reach the record.
      EXPECT_EQ(store.Snapshot(), config::DefaultConfig());
      EXPECT_FALSE(std::filesystem::exists(dir.File("config.json")));
    } else {
      EXPECT_EQ(post.response.body, std::string(R"({"code":200,"data":)") + c.savedRecord + R"(,"msg":"success"})");
      EXPECT_EQ(ReadFile(dir.File("config.json")), c.savedRecord);
    }
  }
}

namespace {

// Boxes whose overview answers: only addresses starting with "10.".
platform::Result<boxes::Overview> FakeOverview(const std::string& host, std::chrono::nanoseconds) {
  if (host.rfind("10.", 0) != 0) {
    return platform::Error::Reason("Get", "\"http://" + host + "/api/overview\"", "Connection refused",
                                   platform::ErrorKind::kRefused);
  }
  return boxes::Overview();
}

class BoxConfigEndpoints : public ::testing::Test {
 protected:
  BoxConfigEndpoints() : store(dir.File("config.json"), config::DefaultConfig()), services{store} {
    // This must be set before AddIp runs, because adding a box depends on whether its overview can
    // be fetched. With the fake no test contacts a real address.
    services.boxWeb.fetchOverview = FakeOverview;
  }

  std::string File() { return ReadFile(dir.File("config.json")); }
  void SetLists(config::TextList manual, config::TextList connect, config::TextList disconnect) {
    // The lists go through the store, not just into a local record, so the file is rewritten as
    // well and File() afterwards gives the baseline for the case.
    store.Update([&](config::ServiceConfig& r) {
      r.manualBox = manual;
      r.autoConnectList = connect;
      r.autoDisconnectList = disconnect;
      // Returning true tells the store that the record changed. With false it would drop the new
      // lists and leave the file alone.
      return true;
    });
  }

  // The order of these three members matters, since they are constructed as declared: the store
  // needs the folder's path and services works on the store. Destruction runs in reverse, so the
  // folder goes last.
  ScratchDir dir;
  config::ConfigStore store;
  api::Services services;
};

using Handler = void (*)(api::Services&, api::Context&);
using List = std::vector<std::string>;

// One request together with the answer and the three lists expected after it. In the lists
// std::nullopt stands for null, which is not equal to an empty list.
struct EndpointCase {
  const char* name;
  Handler handler;
  std::string body;
  std::string contentType;
  int status;
  std::string answer;
  config::TextList manualAfter;
  config::TextList connectAfter;
  config::TextList disconnectAfter;
};

}  // namespace

// A body that cannot be decoded for the endpoint answers status 400, while a request refused by a
// rule answers status 200 with a refusing code. SetDeviceAuto treats a bus id of the wrong type as
// a missing one, so that case gets code 403 under status 200.
TEST_F(BoxConfigEndpoints, EachEdgeCase) {
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  const std::string ok = R"({"code":200,"msg":"success"})";
  const std::string badBody = R"({"code":502,"msg":"json格式错误"})";
  // Every case starts from manualBox ["10.0.0.2"], autoConnectList ["10.0.0.2:1-1"] and
  // autoDisconnectList ["10.0.0.2:1-1","10.0.0.3:1-1"].
  const List manual{"10.0.0.2"};
  // A mark is the address and the bus id joined by a colon, so the same bus id on two boxes gives
  // two different marks.
  const List connect{"10.0.0.2:1-1"};
  const List disconnect{"10.0.0.2:1-1", "10.0.0.3:1-1"};
  const std::vector<EndpointCase> cases = {
      {"add a new box", api::AddIp, R"({"remoteIp":"10.0.0.5"})", json, 200, ok, List{"10.0.0.2", "10.0.0.5"}, connect,
       disconnect},
      {"add by form", api::AddIp, "remoteIp=10.0.0.6", form, 200, ok, List{"10.0.0.2", "10.0.0.6"}, connect, disconnect},
      {"add a box already there", api::AddIp, R"({"remoteIp":"10.0.0.2"})", json, 200, R"({"code":503,"msg":"数据已存在"})",
       manual, connect, disconnect},
      {"add an unreachable box", api::AddIp, R"({"remoteIp":"192.0.2.1"})", json, 200,
       R"({"code":502,"msg":"连接设备失败，请检查是否输入错误"})", manual, connect, disconnect},
      {"add without an address", api::AddIp, "{}", json, 200, R"({"code":502,"msg":"连接设备失败，请检查是否输入错误"})", manual,
       connect, disconnect},
      {"add with a number", api::AddIp, R"({"remoteIp":5})", json, 400, badBody, manual, connect, disconnect},
      {"add with bad JSON", api::AddIp, "{", json, 400, badBody, manual, connect, disconnect},
      {"delete the only box", api::DelIp, R"({"remoteIp":"10.0.0.2"})", json, 200, ok, std::nullopt, connect, disconnect},
      {"delete an absent box", api::DelIp, R"({"remoteIp":"10.0.0.9"})", json, 200, R"({"code":503,"msg":"数据不存在"})", manual,
       connect, disconnect},
      {"delete with a list", api::DelIp, R"({"remoteIp":["10.0.0.2"]})", json, 400, badBody, manual, connect, disconnect},
      {"only address and bus id clear both marks", api::SetDeviceAuto, R"({"remoteIp":"10.0.0.2","busid":"1-1"})", json, 200, ok,
       manual, std::nullopt, List{"10.0.0.3:1-1"}},
      {"the text true counts as false", api::SetDeviceAuto,
       R"({"remoteIp":"10.0.0.2","busid":"1-1","autoConnect":"true","autoDisconnect":true})", json, 200, ok, manual, std::nullopt,
       disconnect},
      {"set both marks", api::SetDeviceAuto, R"({"remoteIp":"10.0.0.4","busid":"2-1","autoConnect":true,"autoDisconnect":true})",
       json, 200, ok, manual, List{"10.0.0.2:1-1", "10.0.0.4:2-1"}, List{"10.0.0.2:1-1", "10.0.0.3:1-1", "10.0.0.4:2-1"}},
      {"missing bus id", api::SetDeviceAuto, R"({"remoteIp":"10.0.0.2","autoConnect":true})", json, 200,
       R"({"code":403,"msg":"参数必填"})", manual, connect, disconnect},
      {"bus id that is not text", api::SetDeviceAuto, R"({"remoteIp":"10.0.0.2","busid":1})", json, 200,
       R"({"code":403,"msg":"参数必填"})", manual, connect, disconnect},
      {"form body", api::SetDeviceAuto, "remoteIp=10.0.0.2&busid=1-1", form, 400, badBody, manual, connect, disconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the lists before each case keeps the cases independent of their order and of what
    // an earlier one saved.
    SetLists(manual, connect, disconnect);
    // Taken after the reset and before the request, so a later difference can only come from the
    // handler.
    const std::string before = File();
    api::Context post = Post(c.body, c.contentType);
    c.handler(services, post);
    EXPECT_EQ(post.response.status, c.status);
    EXPECT_EQ(post.response.body, c.answer);
    const config::ServiceConfig record = store.Snapshot();
    EXPECT_EQ(record.manualBox, c.manualAfter);
    EXPECT_EQ(record.autoConnectList, c.connectAfter);
    EXPECT_EQ(record.autoDisconnectList, c.disconnectAfter);
    if (c.answer != ok) {
      // A refused request must leave the file's bytes alone, even when its answer has status 200.
      EXPECT_EQ(File(), before);
    } else {
      // After a success the file must hold exactly the record in memory, so a handler that changed
      // only one of them would fail here.
      EXPECT_EQ(File(), config::EncodeConfig(record));
    }
  }
  // An address already listed but not answering is refused for not answering.
  SetLists(List{"192.0.2.1"}, std::nullopt, std::nullopt);
  // This address is in the list and also fails the fake's prefix test, so both refusals would
  // apply. Checking for duplicates first would answer code 503 instead.
  api::Context again = Post(R"({"remoteIp":"192.0.2.1"})", json);
  api::AddIp(services, again);
  EXPECT_EQ(again.response.body, R"({"code":502,"msg":"连接设备失败，请检查是否输入错误"})");
  // A list emptied by an endpoint is written as null, like a list that never held an entry.
  SetLists(List{"10.0.0.2"}, std::nullopt, std::nullopt);
  api::Context del = Post(R"({"remoteIp":"10.0.0.2"})", json);
  api::DelIp(services, del);
  // An empty list would be encoded as [], so DelIp has to reset the list to null when it removes
  // the last entry.
  EXPECT_NE(File().find(R"("manualBox":null)"), std::string::npos);
}

// Handlers run on several threads against one store. If reading, changing and storing the record
// were not one step, two threads could start from the same list and one entry would vanish.
TEST_F(BoxConfigEndpoints, ConcurrentChangesAllReachTheFile) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 3 at step 7 uses 10.1.3.7. No two steps share an address, so nothing is refused
        // as a duplicate, and the prefix 10. makes the fake answer for each.
        const std::string ip = "10.1." + std::to_string(t) + "." + std::to_string(i);
        api::Context add = Post(R"({"remoteIp":")" + ip + R"("})", "application/json");
        api::AddIp(services, add);
        // The mark changes another list of the same record, so adding boxes and marking devices
        // compete with each other too.
        api::Context mark = Post(R"({"remoteIp":")" + ip + R"(","busid":"1-1","autoConnect":true})", "application/json");
        api::SetDeviceAuto(services, mark);
      }
    });
  }
  // The file and the counts are final only after all threads have ended.
  for (auto& thread : threads) thread.join();
  config::ServiceConfig fromFile = config::DefaultConfig();
  ASSERT_EQ(config::DecodeConfigInto(File(), fromFile).Text(), "");
  // Both lists are dereferenced below, so a null one has to stop the test here.
  ASSERT_TRUE(fromFile.manualBox && fromFile.autoConnectList);
  // 8 threads with 25 addresses each give 200 entries; a lost change would leave fewer.
  EXPECT_EQ(fromFile.manualBox->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(fromFile.autoConnectList->size(), static_cast<size_t>(kThreads * kEach));
  // This compares the order of the entries as well, so the last write must carry the newest record
  // and not an older one with other contents.
  EXPECT_EQ(fromFile, store.Snapshot());
}

// While the file cannot be written, each change answers code 502 "发生意外错误" instead of
// success, keeps the file's bytes, and stays in memory.
TEST_F(BoxConfigEndpoints, AChangeTheFileCannotTakeAnswersTheFailureAndStaysInMemory) {
  // The starting lists have to be saved before the folder blocks the temporary file, because
  // SetLists itself writes through the store.
  SetLists(List{"10.0.0.2"}, std::nullopt, std::nullopt);
  const std::string before = File();
  // A folder where the temporary file must go makes every write fail.
  std::filesystem::create_directory(dir.File("config.json.tmp"));
  const struct {
    const char* name;
    Handler handler;
    std::string body;
    std::function<void(config::ServiceConfig&)> change;  // what the request changes in memory
  } cases[] = {
      {"settings", api::PostConfig, R"({"autoStart":true})", [](config::ServiceConfig& r) { r.autoStart = true; }},
      {"add a box", api::AddIp, R"({"remoteIp":"10.0.0.5"})",
       [](config::ServiceConfig& r) {
         r.manualBox = List{"10.0.0.2", "10.0.0.5"};
       }},
      {"delete a box", api::DelIp, R"({"remoteIp":"10.0.0.2"})",
       [](config::ServiceConfig& r) { r.manualBox = List{"10.0.0.5"}; }},
      {"mark a device", api::SetDeviceAuto, R"({"remoteIp":"10.0.0.5","busid":"1-1","autoConnect":true})",
       [](config::ServiceConfig& r) { r.autoConnectList = List{"10.0.0.5:1-1"}; }},
  };
  config::ServiceConfig expected = store.Snapshot();
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Context post = Post(c.body, "application/json");
    c.handler(services, post);
    EXPECT_EQ(post.response.status, 200);
    EXPECT_EQ(post.response.body, R"({"code":502,"msg":"发生意外错误"})");
    // Earlier failed changes are in memory only, so the file still equals its first state after
    // every case.
    EXPECT_EQ(File(), before);
    // The request's effect is applied to the expectation even though the answer was a failure,
    // since the store keeps the change.
    c.change(expected);
    EXPECT_EQ(store.Snapshot(), expected);
  }
  // One line per failed save, as earlier versions printed.
  const auto printed = testing_support::Lines(testing::internal::GetCapturedStdout());
  // Four requests must give four lines. A retry that printed again, or a failure that stayed
  // silent, would change the count.
  EXPECT_EQ(printed.size(), std::size(cases));
  for (const auto& line : printed) EXPECT_EQ(line.rfind("save config fail open ", 0), 0u) << line;
}
