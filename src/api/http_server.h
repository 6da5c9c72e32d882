// The HTTP/1.1 transport of the local API: asynchronous connections on a few I/O threads, handlers
// that may block on worker threads; handlers never see sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http_types.h"
#include "platform/error.h"

namespace api {

struct ServerSettings {
  std::string address = "127.0.0.1";
  int64_t port = 17980;
  std::chrono::seconds readTimeout{20};
  std::chrono::seconds writeTimeout{20};
  size_t maxHeaderBytes = 1024 * 1024;
  size_t maxBodyBytes = 8 * 1024 * 1024;
  // Open connections at most. At the cap the server stops accepting: new connections wait in the
  // system's listen backlog until an open one closes, while the open ones keep being served.
  // 4096 holds a few thousand idle keep-alive clients in a few tens of MiB (bench/ idleconns).
  size_t maxConnections = 4096;
  // Threads that run the connections, the one calling Run included. Requests that do not block
  // are served on them too.
  size_t ioThreads = 2;
  // Threads for requests that may block (they start as needed and stay); more such requests wait
  // for a free one, in order.
  size_t workerThreads = 32;
  // Whether each connection's other end is looked up as it opens (platform::FindPeerAccount), for
  // the handlers to tell who may change what. Off, every caller is unknown.
  bool identifyCallers = false;
  // How long that look-up may take: the kernel answers in microseconds.
  std::chrono::milliseconds identifyLimit{250};
};

using ServeFunction = std::function<void(Context&)>;
// Whether serving a request may block for long (a box, the driver, a file written through to the
// disk). Such requests go to the worker threads, so that they never hold up other connections.
using BlockingPredicate = std::function<bool(const Request&)>;

class HttpServer {
 public:
  // Without a predicate every request counts as one that may block.
  HttpServer(ServerSettings settings, ServeFunction serve, BlockingPredicate blocks = nullptr);
  ~HttpServer();

  // Binds and listens. A failure's Text() is Go's wording, which the service prints and logs:
  // "listen tcp 127.0.0.1:17980: bind: Address already in use".
  platform::Error Listen();
  // The bound port (useful after listening on port 0).
  uint16_t Port() const;
  // Serves connections until Stop or a fatal accept error, on the calling thread and the other I/O
  // threads; returns that error ("accept tcp: ..."), no failure after Stop.
  platform::Error Run();
  void Stop();

  struct State;  // defined by the transport

 private:
  std::shared_ptr<State> state_;
};

}  // namespace api
