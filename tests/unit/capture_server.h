// A local HTTP server for tests that records what is posted to it and answers 200.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct CapturedRequest {
  std::string target;
  std::string auth;  // X-Sentry-Auth
  std::string body;
};

class CaptureServer {
 public:
  CaptureServer();
  ~CaptureServer();
  uint16_t Port() const { return port_; }
  // Waits until at least count requests arrived, at most timeout; returns what arrived.
  std::vector<CapturedRequest> WaitFor(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace testing_support
