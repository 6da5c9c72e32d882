// The vhci-emu daemon's poll loop: signals, accepting, reading, writing and closing connections.
#include "server.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "log.h"

namespace vhci_emu {

Server::Server(int ports, std::chrono::milliseconds replyTimeout) : replyTimeout_(replyTimeout) {
  vhci_table_init(&table_, ports);  // the options keep ports within 1..127
}

// Returns an empty text after a stop signal, otherwise what failed.
std::string Server::Run(const std::string& path) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked, the stop signals arrive on a descriptor: one more poll event, no handler races.
  if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return "sigprocmask: " + ErrnoText();
  // A stop signal that arrives between the block and this call stays pending and shows up here, so
  // the socket file still gets removed.
  Fd signals(signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.Valid()) return "signalfd: " + ErrnoText();
  signal(SIGPIPE, SIG_IGN);
  if (std::string error = ListenUnix(path, listener_); !error.empty()) return error;
  // Printed only after ListenUnix succeeded and flushed at once, so a program that waits for this
  // line can go on to connect.
  std::printf("listening on %s\n", path.c_str());
  std::fflush(stdout);
  std::string error = Serve(signals.Get());
  RemoveSocketFile(listener_);
  return error;
}

// Each round rebuilds the poll set, handles the events, then does the work that no event
// announces. Closed connections are erased only at the end of the round, so references held by the
// handlers stay valid until then.
std::string Server::Serve(int signalFd) {
  for (;;) {
    std::vector<pollfd> fds{{signalFd, POLLIN, 0}, {listener_.fd.Get(), POLLIN, 0}};
    std::vector<Id> ids;
    for (auto& [id, c] : connections_) {
      // With no events asked for, poll still reports hang-ups and errors, so a connection waiting
      // for its answer is noticed when its peer goes away.
      const short events = static_cast<short>((WantsInput(c) ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT));
      fds.push_back({c.fd.Get(), events, 0});
      ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), PollTimeout()) < 0) {
      if (errno == EINTR) continue;
      return "poll: " + ErrnoText();
    }
    if (fds[0].revents != 0) {
      Log("stopping on a signal");
      return "";
    }
    if (fds[1].revents & POLLIN) AcceptAll();
    for (size_t i = 0; i < ids.size(); ++i) {
      // The first two entries are the signal and the listener, so ids[i] belongs to fds[i + 2].
      // Connections accepted just above are in neither list and wait for the next round.
      if (fds[i + 2].revents != 0) OnEvents(ids[i], fds[i + 2].revents);
    }
    ExpirePending();
    ProcessParked();
    RemoveClosing();
  }
}

// Milliseconds until the earliest deadline, or -1 to wait without limit when nothing is pending.
int Server::PollTimeout() const {
  if (pending_.empty()) return -1;
  auto first = pending_.front().deadline;
  for (const auto& p : pending_) first = std::min(first, p.deadline);
  // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and make the loop spin
  // until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  // A passed deadline gives 0. The cap only causes an early wake-up, after which the time left is
  // computed again.
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
}

void Server::AcceptAll() {
  for (;;) {
    const int fd = ::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Log("accept: " + ErrnoText());
      return;
    }
    Connection c;
    c.fd.Reset(fd);
    connections_.emplace(nextId_++, std::move(c));
  }
}

// A control connection is not read while its request awaits an answer; a channel is, since replies
// arrive there. After the peer's end the socket would stay readable, and polling it for input
// would never block.
bool Server::WantsInput(const Connection& c) {
  if (c.closing || c.peerDone) return false;
  return c.role == Role::kChannel || !c.awaiting;
}

void Server::OnEvents(Id id, short revents) {
  auto it = connections_.find(id);
  // An event handled earlier in the same round may have closed this connection.
  if (it == connections_.end() || it->second.closing) return;
  Connection& c = it->second;
  // Reading comes before the hang-up check, so that bytes sent just before the peer closed are
  // still processed.
  if (revents & POLLIN) ReadFrom(id, c);
  if (!c.closing && (revents & POLLOUT)) WriteTo(id, c);
  // A hang-up means the peer can no longer read either: nothing left to do for it.
  if (!c.closing && (revents & (POLLHUP | POLLERR))) {
    Close(id, c.role == Role::kChannel ? "port " + std::to_string(c.port) + ": data channel hung up" : "");
  }
}

void Server::ReadFrom(Id id, Connection& c) {
  uint8_t buffer[65536];
  // Asked again on each turn, because Consume can close the connection or leave it awaiting an
  // answer.
  while (WantsInput(c)) {
    const ssize_t n = ::recv(c.fd.Get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      Consume(id, c, buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      OnPeerDone(id, c);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Close(id, "recv: " + ErrnoText());
      return;
    }
  }
}

void Server::Consume(Id id, Connection& c, const uint8_t* data, size_t length) {
  // skip counts incoming bytes still to be thrown away, possibly over several reads: with skip
  // 100, a read of 60 is dropped whole and leaves 40, and the next read of 60 keeps its last 20.
  const size_t dropped = static_cast<size_t>(std::min<uint64_t>(c.skip, length));
  c.skip -= dropped;
  c.in.insert(c.in.end(), data + dropped, data + length);
  if (c.role == Role::kControl) {
    ProcessFrames(id, c);
  } else {
    ProcessReplies(id, c);
  }
}

// A channel closes at once. A control connection with an answer still due or unsent stays open,
// and WriteTo closes it later.
void Server::OnPeerDone(Id id, Connection& c) {
  c.peerDone = true;
  if (c.role == Role::kChannel) {
    Close(id, "port " + std::to_string(c.port) + ": data channel closed; the port stays plugged");
  } else if (c.out.empty() && !c.awaiting) {
    Close(id, "");  // every complete frame is answered; a partial one can no longer complete
  }
}

void Server::WriteTo(Id id, Connection& c) {
  size_t sent = 0;
  while (sent < c.out.size()) {
    const ssize_t n = ::send(c.fd.Get(), c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Close(id, "send: " + ErrnoText());
        return;
      }
      break;
    }
  }
  // What the socket did not take stays in out, which makes Serve ask for POLLOUT again.
  c.out.erase(c.out.begin(), c.out.begin() + static_cast<long>(sent));
  // A peer that sent its last request is let go once every reply has gone out.
  if (c.out.empty() && c.peerDone && !c.awaiting) Close(id, "");
}

// Frames that arrived while a test request waited, now that it has its answer.
void Server::ProcessParked() {
  // These bytes have already left the socket, so poll would not report them again.
  for (auto& [id, c] : connections_) {
    if (!c.closing && c.role == Role::kControl && !c.awaiting && c.in.size() >= kRequestHeaderSize) {
      ProcessFrames(id, c);
    }
  }
}

// Only marks the connection; RemoveClosing erases it. A second call does nothing, and closing is
// set before Finish runs, so a nested Close of the same connection returns at once.
void Server::Close(Id id, const std::string& why) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.closing) return;
  Connection& c = it->second;
  c.closing = true;
  if (!why.empty()) Log(why);
  if (c.role == Role::kChannel) {
    // The port may already belong to a newer channel, whose entry must stay.
    if (channelOfPort_[c.port] == id) channelOfPort_[c.port] = 0;
    // No reply can come through this channel any more, so its waiting requests are answered with
    // an error now instead of at their deadline.
    for (const Pending& p : TakePending(id)) Finish(p, VHCI_ERROR_INVALID_FUNCTION, nullptr, 0, "the data channel closed");
  }
  // Requests this connection waits for are forgotten; their late replies are dropped as unknown.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.requester == id; }),
                 pending_.end());
}

void Server::RemoveClosing() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    it = it->second.closing ? connections_.erase(it) : std::next(it);
  }
}

}  // namespace vhci_emu
