// The event stream's wire form: "event: TOPIC" and "data: PAYLOAD" lines, a blank line after each.
#include "api/event_stream.h"

#include <memory>
#include <string>

#include "api/envelope.h"

namespace api {
namespace {

// How soon a browser's EventSource dials again after the stream ends (a restart of the service).
constexpr const char* kReconnectAfter = "retry: 1000\n\n";

class HubStream : public ResponseStream {
 public:
  explicit HubStream(std::unique_ptr<events::EventHub::Listener> listener) : listener_(std::move(listener)) {}

  void Start(std::function<void()> wake) override { listener_->OnReady(std::move(wake)); }

  std::optional<std::string> Next() override {
    if (listener_->Dropped()) return std::nullopt;
    std::string text;
    if (!greeted_) {
      greeted_ = true;
      text = kReconnectAfter;
    }
    // Topics and payloads are one line each: the topics are the service's own, and compact JSON
    // escapes every line break.
    for (const auto& event : listener_->Take()) text += "event: " + event.topic + "\ndata: " + event.payload + "\n\n";
    return text;
  }

  std::string KeepAlive() const override { return ": keep-alive\n\n"; }
  std::chrono::milliseconds KeepAliveEvery() const override { return kEventStreamKeepAlive; }

 private:
  std::unique_ptr<events::EventHub::Listener> listener_;
  bool greeted_ = false;
};

}  // namespace

void ServeEventStream(events::EventHub& hub, Context& context) {
  auto listener = hub.Listen();
  if (!listener) {
    Envelope envelope;
    envelope.code = 503;
    envelope.msg = "too many event streams: at most " + std::to_string(hub.Limits().listeners) + " are served at once";
    return WriteEnvelope(context, envelope, 503);
  }
  context.Write(200, "text/event-stream; charset=utf-8", "");
  context.response.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  context.response.stream = std::make_shared<HubStream>(std::move(listener));
}

}  // namespace api
