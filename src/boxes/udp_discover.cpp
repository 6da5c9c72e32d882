// Discovery runs and passes.
#include "boxes/udp_discover.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "boxes/ifaces.h"
#include "boxes/udp_socket.h"
#include "usbids/parser.h"
#include "runtime/after_work.h"
#include "utils/base64.h"
#include "json/json_decode.h"
#include "logging/logger.h"
#include "json/values.h"
#include "runtime/executor.h"

namespace boxes {

// How long one socket of a pass is waited on before the next one's turn: answers wait in the
// sockets' buffers meanwhile, so this only adds latency.
constexpr auto kReadSlice = std::chrono::milliseconds(10);

// The found queue, the finished signal and the stop signal of one broadcast run, whose sockets a
// job on the short-job pool opens, sends on and reads in turn. Destroying the run stops the job and
// waits for it.
class BroadcastRun {
 public:
  static constexpr size_t kQueueCapacity = 10;

  ~BroadcastRun() {
    Stop();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !passRunning_; });
  }

  enum class Next { kRecord, kFinished, kContextEnded };

  // Waits for a record or the finished signal until contextDeadline. Records waiting when the
  // finished signal comes are still handed out first, so none that arrived in time is lost.
  Next Wait(Clock::time_point contextDeadline, BoxRecord& record) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, contextDeadline, [this] { return !found_.empty() || finished_; });
    if (!found_.empty()) {
      record = std::move(found_.front());
      found_.pop_front();
      changed_.notify_all();
      return Next::kRecord;
    }
    return finished_ ? Next::kFinished : Next::kContextEnded;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    stopFlag_ = true;
    changed_.notify_all();
  }

  void Start(std::vector<Iface> ifaces, Clock::time_point contextDeadline, std::chrono::milliseconds timeout, std::string ping,
             std::string password, uint16_t port) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      passRunning_ = true;
    }
    const bool posted = runtime::ShortJobs().Post([this, ifaces = std::move(ifaces), contextDeadline, timeout,
                                                   ping = std::move(ping), password = std::move(password), port] {
      if (!stopFlag_) Pass(ifaces, contextDeadline, timeout, ping, password, port);
      std::lock_guard<std::mutex> lock(mutex_);
      Finish();
    });
    if (!posted) {
      logging::Infof("[udpDiscover] no thread for the pass");
      std::lock_guard<std::mutex> lock(mutex_);
      Finish();
    }
  }

 private:
  struct Listener {
    std::unique_ptr<UdpSocket> socket;
    std::string localIp;
    Clock::time_point deadline;
    bool ended = false;
  };

  // Called with the lock held, once the pass is over or will not run.
  void Finish() {
    stopped_ = true;
    stopFlag_ = true;
    finished_ = true;
    passRunning_ = false;
    changed_.notify_all();
  }

  // Waits while the queue is full, until end; false when the stop signal or end came first.
  bool Push(BoxRecord record, Clock::time_point end) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, end, [this] { return stopped_ || found_.size() < kQueueCapacity; });
    if (stopped_ || found_.size() >= kQueueCapacity) return false;
    found_.push_back(std::move(record));
    changed_.notify_all();
    return true;
  }

  void Pass(const std::vector<Iface>& ifaces, Clock::time_point contextDeadline, std::chrono::milliseconds timeout,
            const std::string& ping, const std::string& password, uint16_t port) {
    std::vector<Listener> listeners;
    for (const Iface& iface : ifaces) {
      const std::string localIp = Ipv4Text(*Ipv4Form(iface.address.ip));
      auto socket = UdpSocket::Open(localIp);
      if (!socket) continue;  // a network whose address cannot be bound is skipped quietly
      listeners.push_back({std::make_unique<UdpSocket>(std::move(*socket)), localIp, Clock::now() + timeout});
      const std::string broadcastIp = Ipv4Text(iface.broadcastIpv4);
      if (const platform::Error error = listeners.back().socket->SendTo(broadcastIp, port, ping)) {
        logging::Logger()->Info("[udpDiscover] write ERR",
                                {logging::Field::Text("broadcastIp", broadcastIp), logging::Field::Error("error", error.Text())});
      }
    }
    const auto end = std::min(contextDeadline, Clock::now() + timeout);
    Read(listeners, end, password);
    // A pass whose sockets all ended early still lasts its time, as the loop's pace expects.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, end, [this] { return stopped_; });
  }

  // Reads the sockets in turn until end, the stop signal, or every socket's own deadline.
  void Read(std::vector<Listener>& listeners, Clock::time_point end, const std::string& password) {
    size_t open = listeners.size();
    while (open > 0 && Clock::now() < end) {
      for (Listener& listener : listeners) {
        if (listener.ended) continue;
        // A socket alone (a machine with one network) waits for the whole pass in one go.
        const auto sliceEnd =
            open > 1 ? std::min({listener.deadline, end, Clock::now() + kReadSlice}) : std::min(listener.deadline, end);
        const platform::Result<Datagram> received = listener.socket->ReceiveFrom(kDatagramCapacity, sliceEnd, &stopFlag_);
        if (received) {
          const Datagram& answer = *received;
          if (!Push(RecordFromAnswer(answer.bytes, listener.localIp, answer.senderIp, password), end)) return;
          continue;
        }
        const platform::Error failure = received.Failure();
        if (failure.Is(platform::ErrorKind::kPeerClosed)) return;  // the stop flag ended the wait
        const auto now = Clock::now();
        if (now >= end) return;                                         // the pass is over, as a stop signal would say
        if (now >= sliceEnd && sliceEnd < listener.deadline) continue;  // only this socket's turn ended
        logging::Debugf("[udpDiscover] ReadFromUDP IP: %s, Err: %s", listener.socket->LocalAddress(), failure.Text());
        listener.ended = true;
        --open;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BoxRecord> found_;
  bool finished_ = false;
  bool stopped_ = false;
  bool passRunning_ = false;
  std::atomic<bool> stopFlag_{false};
};

std::string PingDatagram() { return utils::Base64Encode(R"({"cmd":"Ping"})"); }

BoxRecord RecordFromAnswer(const std::string& datagram, const std::string& localIp, const std::string& remoteIp,
                           const std::string& password) {
  std::string decoded;
  utils::Base64Decode(datagram, decoded);  // a decoding error is not reported; what came before it is used
  BoxRecord record;
  record.localIp = localIp;
  record.remoteIp = remoteIp;
  record.password = password;
  const platform::Result<nlohmann::json> json = json_codec::DecodeJson(decoded);
  if (json && json->is_object()) {
    record.pingAnswer = *json;
    const auto token = json->find("token");
    if (token != json->end()) record.token = token->is_string() ? token->get<std::string>() : token->dump();
  }
  return record;
}

std::shared_ptr<BroadcastRun> Discovery::BroadcastPing(Clock::time_point contextDeadline, std::chrono::milliseconds timeout) {
  auto run = std::make_shared<BroadcastRun>();
  run->Start(GetIfaceList(), contextDeadline, timeout, PingDatagram(), boxPassword_, port_);
  return run;
}

void Discovery::HandleFound(BoxRecord record, const BoxCallback& callback) {
  if (onSeen_) onSeen_(record.remoteIp);
  if (callback && !boxes_.Contains(record.remoteIp)) callback(record);
  // Built from the entry the table already holds, so a box seen for the first time gets no cloud
  // settings until it answers a later pass.
  const platform::Result<std::string> answer =
      SendUdpCmd(boxes_, record.remoteIp, "GetCloud", std::nullopt, std::chrono::seconds(3), port_);
  record.cloudData = nlohmann::json::object();
  if (answer) {
    platform::Result<nlohmann::json> cloud = json_codec::DecodeJson(*answer);
    if (cloud && cloud->is_object()) record.cloudData = std::move(*cloud);
  }
  boxes_.Store(record);
}

void Discovery::StartUdpDiscover(std::chrono::milliseconds timeout, const BoxCallback& callback) {
  if (running_.exchange(true)) {
    logging::Infof("udp already finding, no running");
    return;
  }
  logging::Debugf("start init discover");
  const auto contextDeadline = Clock::now() + timeout + std::chrono::seconds(1);
  {
    auto run = BroadcastPing(contextDeadline, timeout);
    for (;;) {
      BoxRecord record;
      const auto next = run->Wait(contextDeadline, record);
      if (next == BroadcastRun::Next::kRecord) {
        HandleFound(std::move(record), callback);
      } else {
        logging::Infof(next == BroadcastRun::Next::kFinished ? "udp finished" : "udp timeout");
        break;
      }
    }
  }  // the run stops here; records still queued are dropped
  running_ = false;
  logging::Debugf("finish init discover");
}

void LogDiscoveredBox(const BoxRecord& device) {
  const nlohmann::json data = device.pingAnswer.value_or(nullptr);
  logging::Infof("[Discover] remoteIp: %s, hostname: %s, hardware: %s, software: %s", device.remoteIp,
                 json_codec::GetStringOrElse(data, "", {std::string("hostname")}),
                 json_codec::GetStringOrElse(data, "", {std::string("hardware")}),
                 json_codec::GetStringOrElse(data, "", {std::string("software")}));
}

void Discovery::RunLoop(const ChangeCallback& onChange, const std::function<void(const std::string&)>& onSeen) {
  onSeen_ = onSeen;
  usbids::LoadUSBIDS();
  runtime::NoteWorkDone();  // the load's scratch memory goes back to the system soon after
  BoxRecordMap lastNotified;
  for (;;) {
    StartUdpDiscover(std::chrono::seconds(3), LogDiscoveredBox);
    BoxRecordMap gated = SupportedBoxes(boxes_);
    const auto changed = json_codec::FindChangedKeys(lastNotified, gated);
    if (!changed.empty()) {
      std::string list;
      for (const auto& address : changed) list += (list.empty() ? "" : " ") + address;
      logging::Infof("notify device change, old: %d, new: %d, change: %s", lastNotified.size(), gated.size(), "[" + list + "]");
      if (onChange) onChange(lastNotified.size(), gated.size());
      lastNotified = std::move(gated);
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
}

}  // namespace boxes
