// The vhci-emu daemon: one poll loop that serves every connection to the Unix socket.
//
// A single thread owns the port table, the connections and the pending test requests, so nothing
// needs a lock; a test request waiting for its reply never blocks the loop, it only parks the
// connection that sent it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frames.h"
#include "vhci-ports/vhci_ports.h"
#include "unix_socket.h"

namespace vhci_emu {

class Server {
 public:
  Server(int ports, std::chrono::milliseconds replyTimeout);

  // Listens on path, prints "listening on PATH", and serves until SIGTERM or SIGINT; then removes
  // the socket file. Returns an error text, empty after a clean stop.
  std::string Run(const std::string& path);

 private:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  enum class Role {
    kControl,  // framed control requests
    kChannel,  // after a plug-in: the port's USB/IP traffic
  };

  struct Connection {
    Fd fd;
    Role role = Role::kControl;
    int port = 0;              // kChannel: the port it carries
    bool awaiting = false;     // kControl: a test request waits for its reply; frames after it wait too
    bool peerDone = false;     // the peer sent its last byte (it may still read the replies)
    bool closing = false;      // removed at the end of this loop turn
    uint64_t skip = 0;         // input bytes of a refused oversized request still to drop
    std::vector<uint8_t> in;   // received, not yet consumed
    std::vector<uint8_t> out;  // to send
  };

  // A test request whose CMD_SUBMIT went out on a channel.
  struct Pending {
    uint32_t seqnum;
    Id requester;
    Id channel;
    int port;
    uint8_t type;
    uint16_t length;
    uint32_t capacity;
    Clock::time_point deadline;
  };

  // Loop (server.cpp).
  std::string Serve(int signalFd);
  int PollTimeout() const;
  void AcceptAll();
  static bool WantsInput(const Connection& c);
  void ReadFrom(Id id, Connection& c);
  void Consume(Id id, Connection& c, const uint8_t* data, size_t length);
  void OnPeerDone(Id id, Connection& c);
  void WriteTo(Id id, Connection& c);
  void OnEvents(Id id, short revents);
  void ProcessParked();
  void RemoveClosing();
  void Close(Id id, const std::string& why);

  // Control requests (server_requests.cpp).
  void ProcessFrames(Id id, Connection& c);
  void RefuseOversized(Connection& c, const RequestHeader& header);
  void HandleRequest(Id id, Connection& c, const RequestHeader& header, const std::vector<uint8_t>& input);
  void HandleTableRequest(Id id, Connection& c, const RequestHeader& header, const std::vector<uint8_t>& input);
  void HandleTestRequest(Id id, Connection& c, const RequestHeader& header, const std::vector<uint8_t>& input);
  int StartSubmit(Id requester, uint32_t capacity, int port, uint8_t type, uint16_t length);
  void AfterUnplug(const std::vector<uint8_t>& input);
  static void Reply(Connection& c, uint32_t error, const uint8_t* output, size_t length);

  // Data channels (server_channel.cpp).
  void BindChannel(Id id, Connection& c, int port);
  void ProcessReplies(Id id, Connection& c);
  bool TakeReply(Id id, Connection& c);
  static std::string Describe(const Pending& pending);
  std::vector<Pending> TakePending(Id channel);
  void Deliver(const Pending& pending, const uint8_t* reply, size_t length);
  void Finish(const Pending& pending, uint32_t error, const uint8_t* output, size_t length, const std::string& note);
  void ExpirePending();
  void DropChannel(int port, uint32_t error, const std::string& why);

  vhci_table table_{};
  std::chrono::milliseconds replyTimeout_;
  Listener listener_;
  std::map<Id, Connection> connections_;
  std::array<Id, VHCI_MAX_PORTS + 1> channelOfPort_{};  // 0: the port has no data channel
  std::vector<Pending> pending_;
  Id nextId_ = 1;
  uint32_t nextSeqnum_ = 1;
};

}  // namespace vhci_emu
