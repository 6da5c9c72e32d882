// The box connections' one connect and exact transfer: how each way of ending is told apart, and
// that the limits hold.
#include "platform/tcp_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace {

using platform::ErrorKind;
using namespace std::chrono_literals;

// A listening socket on a port of 127.0.0.1 the system picks.
class Loopback {
 public:
  Loopback() {
    EXPECT_FALSE(platform::StartSocketLibrary());
    auto opened = platform::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_TRUE(opened) << opened.Failure().Text();
    if (opened) listener_ = std::move(*opened);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_.Get(), 4);
    socklen_t length = sizeof address_;
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address_), &length);
  }

  std::vector<platform::TcpAddress> Addresses() const {
    platform::TcpAddress address;
    std::memcpy(&address.address, &address_, sizeof address_);
    address.length = sizeof address_;
    address.family = AF_INET;
    return {address};
  }

  std::string Port() const { return std::to_string(ntohs(address_.sin_port)); }

  // Connects a client and accepts it: the client's end first, the box's end second.
  std::pair<platform::OwnedSocket, platform::OwnedSocket> Pair() {
    auto client = platform::ConnectTcp(Addresses(), platform::DeadlineAfter(5s));
    EXPECT_TRUE(client) << client.Failure().Text();
    platform::OwnedSocket box(::accept(listener_.Get(), nullptr, nullptr));
    return {std::move(*client), std::move(box)};
  }

  void Close() { listener_.Reset(); }

 private:
  platform::OwnedSocket listener_;
  sockaddr_in address_{};
};

void Send(const platform::OwnedSocket& socket, const std::string& bytes) {
  ASSERT_FALSE(platform::SendExact(socket.Get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {}));
}

TEST(TcpClient, ReceiveExactTellsEachEndApart) {
  struct Case {
    const char* name;
    std::string sent;
    bool closeAfter;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"whole record", "12345678", false, ErrorKind::kNone, ""},
      {"closed before the record", "", true, ErrorKind::kPeerClosed, "EOF"},
      {"closed inside the record", "123", true, ErrorKind::kTruncated, "unexpected EOF"},
      {"silent past the wait", "123", false, ErrorKind::kTimeout, "i/o timeout"},
  };
  Loopback loopback;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, box] = loopback.Pair();
    Send(box, c.sent);
    if (c.closeAfter) box.Reset();
    uint8_t record[8];
    const platform::Error error =
        platform::ReceiveExact(client.Get(), record, sizeof record, platform::IoBounds{200ms, platform::kNoDeadline});
    EXPECT_EQ(error.Kind(), c.kind);
    EXPECT_EQ(error.Text(), c.text);
    if (!error) {
      EXPECT_EQ(std::string(record, record + sizeof record), c.sent);
    }
  }
}

TEST(TcpClient, APassedDeadlineEndsATransferWhoseBytesAreWaiting) {
  Loopback loopback;
  auto [client, box] = loopback.Pair();
  Send(box, "12345678");
  uint8_t record[8];
  const auto passed = platform::SteadyClock::now() - 1ms;
  EXPECT_TRUE(platform::ReceiveExact(client.Get(), record, sizeof record, {std::chrono::milliseconds::max(), passed})
                  .Is(ErrorKind::kTimeout));
}

TEST(TcpClient, ConnectNamesWhyItFailed) {
  Loopback loopback;
  const auto addresses = loopback.Addresses();
  loopback.Close();
  const auto refused = platform::ConnectTcp(addresses, platform::DeadlineAfter(5s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.Failure().Is(ErrorKind::kRefused)) << refused.Failure().Text();
  EXPECT_EQ(refused.Failure().Text(), platform::SystemErrorText(refused.Failure().Code()));
  EXPECT_TRUE(platform::ConnectTcp({}, platform::DeadlineAfter(5s)).Failure().Is(ErrorKind::kLookup));
}

TEST(TcpClient, ConnectByNameAndPrepareTheSocketFirst) {
  Loopback loopback;
  int prepared = 0;
  const auto connected = platform::ConnectTcp("127.0.0.1", loopback.Port(), platform::DeadlineAfter(5s),
                                              [&](platform::SocketHandle) { ++prepared; });
  EXPECT_TRUE(connected) << connected.Failure().Text();
  EXPECT_EQ(prepared, 1);
}

TEST(Error, AStepNamedAroundALowerFailureKeepsItsKind) {
  struct Case {
    platform::Error error;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {platform::Error::Bare(ErrorKind::kTimeout, "i/o timeout").Within("dial tcp", "10.0.0.2:17979"), ErrorKind::kTimeout,
       "dial tcp 10.0.0.2:17979: i/o timeout"},
      {platform::Error::Reason("bind", "", "in use").Within("listen udp", "1.2.3.4:0"), ErrorKind::kSystem,
       "listen udp 1.2.3.4:0: bind: in use"},
      {platform::Error::Bare(ErrorKind::kHttpStatus, "http request fail, code: 404", 404), ErrorKind::kHttpStatus,
       "http request fail, code: 404"},
      {platform::Error().Within("read tcp", "x"), ErrorKind::kNone, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.Text(), c.text);
  }
}

TEST(Result, HoldsTheValueOrTheFailure) {
  const platform::Result<int> value(7);
  const platform::Result<int> failed(platform::Error::Bare(ErrorKind::kMalformed, "bad"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_FALSE(value.Failure());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.Failure().Is(ErrorKind::kMalformed));
}

}  // namespace
