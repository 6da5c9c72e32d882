// Captures the service log in memory while a test runs.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "logging/logger.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    logging::SetLogger(logging::MakeServiceLogger(sink_));
  }
  ~LogCapture() { logging::SetLogger(std::make_shared<logging::ServiceLogger>()); }

  // Everything logged so far; read it once the threads that log are done.
  std::string Text() {
    sink_->flush();
    return stream_.str();
  }

  // Whether an entry at info level with exactly this message (and no fields) was logged.
  bool HasInfo(const std::string& message) { return Text().find("\tinfo\t" + message + "\n") != std::string::npos; }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace testing_support
