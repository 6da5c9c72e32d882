// Local networks, discovery records, the version gate and UDP commands against a fake box on
// loopback. Whole discovery passes, which broadcast, are in tests/system.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "boxes/ifaces.h"
#include "boxes/udp_cmd.h"
#include "boxes/udp_discover.h"
#include "boxes/udp_socket.h"
#include "fake_udp_box.h"
#include "log_capture.h"
#include "utils/base64.h"
#include "utils/md5.h"
#include "utils/text.h"

using boxes::Ipv4Bytes;
using testing_support::FakeBox;
using testing_support::KnownBox;
using testing_support::kPingAnswer;

namespace {

// Covers the way to a box from the local networks up to a command exchange. Broadcast addresses
// are worked out from interface addresses, answers become records, records go into a table, and
// the version gate and the commands read that table. A command takes its token and password from
// the record stored for the address, so a test must store one before it sends. The exchanges use
// real UDP sockets on loopback, with a fake box or a thread in the test giving the answer.
platform::InterfaceAddress Net(std::vector<uint8_t> ip, std::vector<uint8_t> mask) { return {std::move(ip), std::move(mask)}; }

// The 16-byte IPv6 form of an IPv4 address: ten zero bytes, two of 0xFF, then the four address
// bytes. The table below also uses it to build a 16-byte mask.
std::vector<uint8_t> Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

}  // namespace

TEST(Ifaces, BroadcastAddressOfEachKindOfAddress) {
  struct Case {
    const char* name;
    platform::InterfaceAddress network;
    std::optional<Ipv4Bytes> broadcast;
  };
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  std::vector<uint8_t> v6mask(16, 0xFF);
  const std::vector<Case> cases = {
      {"class C", Net({192, 168, 1, 20}, {255, 255, 255, 0}), Ipv4Bytes{192, 168, 1, 255}},
      {"loopback", Net({127, 0, 0, 1}, {255, 0, 0, 0}), Ipv4Bytes{127, 255, 255, 255}},
      {"host route", Net({10, 1, 2, 3}, {255, 255, 255, 255}), Ipv4Bytes{10, 1, 2, 3}},
      {"odd mask", Net({10, 1, 2, 3}, {255, 255, 240, 0}), Ipv4Bytes{10, 1, 15, 255}},
      {"no mask bits", Net({10, 1, 2, 3}, {0, 0, 0, 0}), Ipv4Bytes{255, 255, 255, 255}},
      {"IPv4-mapped with a 4-byte mask", Net(Mapped(172, 16, 5, 4), {255, 255, 0, 0}), Ipv4Bytes{172, 16, 255, 255}},
      {"IPv4-mapped with a 16-byte mask", Net(Mapped(172, 16, 5, 4), Mapped(255, 255, 0, 0)), Ipv4Bytes{172, 16, 255, 255}},
      {"mask of another length", Net({172, 16, 5, 4}, std::vector<uint8_t>(12, 0xFF)), std::nullopt},
      {"IPv6", Net(v6, v6mask), std::nullopt},
      {"short address", Net({10, 1, 2}, {255, 255, 255}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boxes::BroadcastIpv4(c.network), c.broadcast);
  }
}

TEST(Ifaces, LoopbackCountsAsANetwork) {
  bool found = false;
  for (const auto& iface : boxes::GetIfaceList()) {
    if (boxes::Ipv4Form(iface.address.ip) == Ipv4Bytes{127, 0, 0, 1})
      found = iface.broadcastIpv4 == Ipv4Bytes{127, 255, 255, 255};
  }
  EXPECT_TRUE(found);
}

TEST(DiscoveryRecords, AnswersOfEveryShapeBecomeRecords) {
  struct Case {
    const char* name;
    std::string datagram;
    bool hasData;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"object with a text token", utils::Base64Encode(R"({"token":"t-1","software":"2.1.110"})"), true, "t-1"},
      {"numeric token", utils::Base64Encode(R"({"token":1234})"), true, "1234"},
      {"object token", utils::Base64Encode(R"({"token":{"a":1}})"), true, R"({"a":1})"},
      {"no token", utils::Base64Encode(R"({"hostname":"b"})"), true, ""},
      {"a list", utils::Base64Encode("[1,2]"), false, ""},
      {"not JSON", utils::Base64Encode("hello"), false, ""},
      {"not base64", "\x01\x02garbage!!", false, ""},
      // The decoder stops at the bad character; what came before it still counts.
      {"base64 with trailing junk", utils::Base64Encode(R"({"token":"t-2"})") + "!!!!", true, "t-2"},
      {"empty", "", false, ""},
      {"nested too deep", utils::Base64Encode(R"({"token":"t-3","x":)" + std::string(20000, '[') + "}"), false, ""},
      {"texts that are not UTF-8", utils::Base64Encode("{\"token\":\"t\xFF\",\"hostname\":\"\\udc00\"}"), true, "t\xEF\xBF\xBD"},
  };
  // A token that is not text is kept as its JSON text, so the number 1234 becomes "1234". Only a
  // JSON object counts as data, which is why the valid list [1,2] has none. A byte that is not
  // UTF-8 becomes the replacement character EF BF BD and does not spoil the whole answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = boxes::RecordFromAnswer(c.datagram, "10.0.0.1", "10.0.0.2", "secret");
    EXPECT_EQ(record.pingAnswer.has_value(), c.hasData);
    EXPECT_EQ(record.token, c.token);
    // These members are filled in for unreadable answers as well, so a box that answers with junk
    // still gets a record with its addresses and password.
    EXPECT_EQ(record.localIp, "10.0.0.1");
    EXPECT_EQ(record.remoteIp, "10.0.0.2");
    EXPECT_EQ(record.password, "secret");
    EXPECT_EQ(record.cloudData, nlohmann::json::object());
  }
}

// The command is 14 bytes long, which makes five groups of three with the last one padded, so 20
// characters.
TEST(DiscoveryRecords, PingIsTwentyBase64Characters) { EXPECT_EQ(boxes::PingDatagram(), "eyJjbWQiOiJQaW5nIn0="); }

TEST(VersionGate, KeepsBoxesFrom2_1_105AndLogsTheOthers) {
  // Has to exist before the gate runs, because the messages checked at the end are written during
  // that call.
  testing_support::LogCapture log;
  boxes::DiscoveredBoxes table;
  // The versions are JSON values, since a box may send something other than text: the number 3
  // passes the gate and null does not.
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {"2.1.105", true},  {"2.1.105.1", true}, {"2.2", true}, {"2.1.110", true}, {3, true},
      {"2.1.104", false}, {"2.1.99", false},   {"", false},   {"abc", false},    {nullptr, false},
  };
  std::set<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    boxes::BoxRecord device;
    device.remoteIp = "10.0.0." + std::to_string(i + 2);
    device.pingAnswer = nlohmann::json{{"software", cases[i].first}};
    table.Store(device);
    if (cases[i].second) expected.insert(device.remoteIp);
  }
  // A box whose ping answer could not be read has no version to compare, and it is not kept
  // either.
  boxes::BoxRecord noData;
  noData.remoteIp = "10.0.1.1";
  table.Store(noData);
  std::set<std::string> kept;
  for (const auto& [address, device] : boxes::SupportedBoxes(table)) kept.insert(address);
  EXPECT_EQ(kept, expected);
  const std::string text = log.Text();
  EXPECT_NE(text.find("\tinfo\tbox version error\t{\"version\": \"2.1.104\"}\n"), std::string::npos);
  EXPECT_NE(text.find("\tinfo\tbox version error\t{\"version\": \"\"}\n"), std::string::npos);
  EXPECT_EQ(table.Copy().size(), cases.size() + 1);  // the gate only filters the copy
}

TEST(UdpCommands, PasswdIsTheUpperCaseDigestOfPasswordAndTokenAndReplacesCallerMembers) {
  boxes::DiscoveredBoxes table;
  table.Store(KnownBox("10.0.0.2", "tok-1", "admin"));
  // The caller's cmd, token and passwd must lose to the real ones, while a member with another
  // name, such as extra, goes through untouched.
  const auto text = boxes::EncodeUdpCmd(table, "10.0.0.2", "GetCloud",
                                        nlohmann::json{{"cmd", "x"}, {"token", "y"}, {"passwd", "z"}, {"extra", 5}});
  ASSERT_TRUE(text);
  std::string decoded;
  ASSERT_TRUE(utils::Base64Decode(*text, decoded));
  const auto command = nlohmann::json::parse(decoded);
  EXPECT_EQ(command["cmd"], "GetCloud");
  EXPECT_EQ(command["token"], "tok-1");
  EXPECT_EQ(command["extra"], 5);
  const std::string passwd = command["passwd"];
  // The digest is taken over the password directly followed by the token, admintok-1, with nothing
  // in between.
  EXPECT_EQ(passwd, utils::AsciiUpper(utils::Md5sum("admintok-1")));
  EXPECT_EQ(passwd.size(), 32u);
  EXPECT_EQ(passwd.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(decoded.find(' '), std::string::npos);  // compact
}

TEST(UdpCommands, UnknownAddressFailsWithoutSendingAnything) {
  // The box is listening at the very address and port used below, so silence on its side means
  // nothing was sent, not that a datagram was lost on the way.
  FakeBox box(kPingAnswer, "127.0.0.1");
  boxes::DiscoveredBoxes table;
  const auto answer = boxes::SendUdpCmd(table, "127.0.0.1", "GetCloud", std::nullopt, std::chrono::seconds(1), box.Port());
  EXPECT_TRUE(answer.Failure().Is(platform::ErrorKind::kUnsupported));
  EXPECT_EQ(answer.Failure().Text(), "device token not exist");
  // Leaves time for a stray datagram to arrive; without the wait the check could pass before the
  // box had read it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(box.LastCommand().is_null());
}

TEST(UdpCommands, ExchangeWithABox) {
  FakeBox box(kPingAnswer, "127.0.0.1");
  boxes::DiscoveredBoxes table;
  table.Store(KnownBox("127.0.0.1", "tok-1", "admin"));
  const auto answer = boxes::SendUdpCmd(table, "127.0.0.1", "GetCloud", std::nullopt, std::chrono::seconds(3), box.Port());
  ASSERT_TRUE(answer) << answer.Failure().Text();
  EXPECT_EQ(*answer, R"({"username":"SN-42"})");

  // A wrong password gets no answer: the time-out error comes after the time-out.
  table.Store(KnownBox("127.0.0.1", "tok-1", "wrong"));
  const auto start = std::chrono::steady_clock::now();
  // The record stored just before has the same address, so it replaces the first one and the
  // digest no longer matches. The short time-out keeps the wait down.
  const auto silent = boxes::SendUdpCmd(table, "127.0.0.1", "GetCloud", std::nullopt, std::chrono::milliseconds(300), box.Port());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(silent.Failure().Is(platform::ErrorKind::kTimeout)) << silent.Failure().Text();
  EXPECT_NE(silent.Failure().Text().find("i/o timeout"), std::string::npos) << silent.Failure().Text();
}

// An answer that is not base64 all through gives what decoded before the bad character, as the Go
// service read it, so a box that ends its answer with junk keeps its cloud settings.
TEST(UdpCommands, AnswerWithTrailingJunkGivesWhatDecodedBeforeIt) {
  // A bare socket stands in for the fake box here, because the test has to choose the exact bytes
  // of the answer.
  auto box = boxes::UdpSocket::Open("127.0.0.1");
  ASSERT_TRUE(box) << box.Failure().Text();
  boxes::DiscoveredBoxes table;
  table.Store(KnownBox("127.0.0.1", "tok-1", "admin"));
  const std::string cloud = R"({"username":"SN-42"})";
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"base64 all through", utils::Base64Encode(cloud), cloud},
      {"junk after the padding", utils::Base64Encode(cloud) + "!!", cloud},
      {"junk from the start", "!!!!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SendUdpCmd blocks until it has an answer, so the answer must come from another thread. The
    // socket is already bound, so a command sent before the thread runs waits in its queue. The
    // three-second deadline lets the thread end even if no command comes.
    std::thread responder([&] {
      auto request = box->ReceiveFrom(2048, boxes::Clock::now() + std::chrono::seconds(3));
      if (request) (void)box->SendTo(request->senderIp, request->senderPort, c.answer);
    });
    const auto answer =
        boxes::SendUdpCmd(table, "127.0.0.1", "GetCloud", std::nullopt, std::chrono::seconds(3), box->LocalPort());
    // Joined before the assertion, which returns on failure: destroying a thread that is still
    // joinable would end the whole test program.
    responder.join();
    // Junk from the first character on is still a successful exchange, with an empty text as the
    // answer.
    ASSERT_TRUE(answer) << answer.Failure().Text();
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST(UdpCommands, RawExchangeReadsAtMost1024BytesAndIgnoresOtherSenders) {
  auto box = boxes::UdpSocket::Open("127.0.0.1");
  auto other = boxes::UdpSocket::Open("127.0.0.2");
  ASSERT_TRUE(box && other) << box.Failure().Text() << other.Failure().Text();
  struct Case {
    const char* name;
    boxes::UdpSocket* addressed;  // the socket the command goes to
    boxes::UdpSocket* answerer;
    std::string answer;
    std::string expected;
  };
  const std::string big(1500, 'A');
  // 30 bytes make ten groups of three, so 40 characters without padding. The raw exchange returns
  // them as they came and does not decode them.
  const std::string forty = utils::Base64Encode(std::string(30, 'x'));
  // Wine reports datagrams from a socket bound to 127.0.0.2 as coming from 127.0.0.1, so the
  // stranger's answer comes from 127.0.0.1 to a command sent to 127.0.0.2.
  const std::vector<Case> cases = {
      {"40 base64 characters", &*box, &*box, forty, forty},
      {"1500 bytes cut to 1024", &*box, &*box, big, big.substr(0, 1024)},
      {"answer from another address", &*other, &*box, "QUJD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread responder([&] {
      auto request = c.addressed->ReceiveFrom(2048, boxes::Clock::now() + std::chrono::seconds(3));
      if (request) (void)c.answerer->SendTo(request->senderIp, request->senderPort, c.answer);
    });
    const std::string target = c.addressed == &*box ? "127.0.0.1" : "127.0.0.2";
    const auto answer = boxes::SendUdpCmdRaw(target, "cmd", std::chrono::seconds(3), c.addressed->LocalPort());
    responder.join();
    // The stranger's answer is dropped, and the raw exchange then succeeds with an empty text,
    // whereas SendUdpCmd reports a time-out when a box stays silent.
    ASSERT_TRUE(answer) << answer.Failure().Text();
    EXPECT_EQ(*answer, c.expected);
  }
}
