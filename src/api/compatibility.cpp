// The older service's codes, texts and lines for device outcomes.
#include "api/compatibility.h"

#include "logging/logger.h"
#include "utils/format_text.h"
#include "runtime/output.h"

namespace api {
namespace {

using platform::ErrorKind;

// Translates platform errors into the numbers, texts and envelopes of the older service, and
// writes device diagnostics to the standard streams. Attach failures pass through NumbersOfAttach:
// a refusal becomes a code above 1000 with its own text, and other results go to the ErrWrapper
// table. Detach, release and list failures are reduced to a small number and go through that same
// table. Log lines carry the numbers themselves, so changing a mapping alters answers and logs
// together.
constexpr int kRefusalBase = 1000;

// The older service's attach results and the reason numbers of its refusals.
enum AttachResult { kAttached = 0, kFailedInside = 1, kBoxUnreachable = 2, kRefused = 3, kNotHandedOver = 4 };

// Added to kRefusalBase these numbers give the public codes, so 7 to 10 must stay in step with
// RefusalCode: kBusy gives 1007, which RefusalMessage recognises as kInUse.
int ReasonNumber(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBadArgument:
      return 2;
    case ErrorKind::kExchangeFailed:
      return 3;
    case ErrorKind::kVersionMismatch:
      return 4;
    case ErrorKind::kMalformed:
      return 5;
    case ErrorKind::kDeclined:
      return 6;
    case ErrorKind::kBusy:
      return 7;
    case ErrorKind::kNotFound:
      return 8;
    case ErrorKind::kNoDriver:
      return 9;
    case ErrorKind::kNoFreePort:
      return 10;
    case ErrorKind::kAccessDenied:
      return 11;
    default:
      return 1;  // a general failure
  }
}

// The text that goes with a refusal's code.
std::string RefusalMessage(int refusalCode, const std::string& busid) {
  // Most refusal codes have no enumerator. The cast is still valid because RefusalCode has int as
  // its fixed underlying type, and such codes fall past the switch to the general text.
  switch (static_cast<RefusalCode>(refusalCode)) {
    case RefusalCode::kInUse:
      return utils::FormatText("already used bus id: %s", busid);
    case RefusalCode::kNoSuchBusId:
      return utils::FormatText("non-existent bus id: %s", busid);
    case RefusalCode::kNoDriver:
      return "vhci driver is not loaded";
    case RefusalCode::kNoFreePort:
      return "no available port";
  }
  // The reason number printed as a float ("failed to attach: 12.000000"): the front-end shows it as
  // it comes.
  return utils::FormatText("failed to attach: %.6f", static_cast<double>(refusalCode - kRefusalBase));
}

Envelope Wrapped(int result) {
  const auto [code, msg] = ErrWrapper(result);
  return {code, msg, {}, {}};
}

class StandardStreamEcho : public logging::DiagnosticEcho {
 public:
  void Line(logging::Level level, const std::string& text) override {
    // Every level other than kError is printed as "info".
    runtime::PrintStderr(std::string("bramble: ") + (level == logging::Level::kError ? "error" : "info") + ": " + text + "\n");
  }
  void Note(logging::DeviceNote note, int port) override {
    switch (note) {
      case logging::DeviceNote::kAttached:
        return runtime::PrintStdout(std::to_string(port) + "\n");  // the port alone: scripts read it
      case logging::DeviceNote::kDetached:
        return runtime::PrintStdout(utils::FormatText("port %d is succesfully detached\n", port));
      case logging::DeviceNote::kAllDetached:
        return runtime::PrintStdout("all ports are detached\n");
    }
  }
};

}  // namespace

std::pair<int, std::string> ErrWrapper(int result) {
  switch (result) {
    case 0:
      return {200, "success"};
    case 1:
      return {502, "发生意外错误"};
    case 3:
      return {500, "网络连接失败"};
    case 4:
      return {501, "软件版本与云盒支持版本不一致"};
    default:
      // Result 2 has no case of its own, so an attach to an unreachable box is answered with code
      // 100 and the number 2 in the text.
      return {100, utils::FormatText("发生未知错误，错误码: %d", result)};
  }
}

AttachNumbers NumbersOfAttach(const platform::Error& failure) {
  switch (failure.Kind()) {
    case ErrorKind::kNone:
      return {kAttached, 0};
    case ErrorKind::kInternal:
      return {kFailedInside, 0};
    case ErrorKind::kUnreachable:
      return {kBoxUnreachable, 0};
    case ErrorKind::kNotHandedOver:
      return {kNotHandedOver, 0};
    default:
      // Negative by the older convention: kBusy gives -7, which the log lines show as it is.
      return {kRefused, -ReasonNumber(failure.Kind())};
  }
}

Envelope AttachFailureAnswer(const platform::Error& failure, const std::string& busid) {
  const AttachNumbers numbers = NumbersOfAttach(failure);
  if (numbers.result != kRefused) return Wrapped(numbers.result);
  // Subtracting the negative number adds it to the base: 1000 - (-7) = 1007.
  const int refusal = kRefusalBase - numbers.code;
  return {refusal, RefusalMessage(refusal, busid), {}, {}};
}

// The answers that follow from these numbers are 502 for 1, 100 for 2 and 500 for 3.
int NumberOfDetach(const platform::Error& failure) {
  if (failure.Is(ErrorKind::kInternal)) return 1;
  return failure.Is(ErrorKind::kNoDriver) ? 2 : 3;
}

Envelope DetachFailureAnswer(const platform::Error& failure) { return Wrapped(NumberOfDetach(failure)); }

// A port text with no number in it was the older service's failure 1.
Envelope BadPortAnswer() { return Wrapped(1); }

// An unreachable box is answered with code 500, and every other failure with 501.
Envelope ReleaseFailureAnswer(const platform::Error& failure) { return Wrapped(failure.Is(ErrorKind::kUnreachable) ? 3 : 4); }

// A missing driver is 3 here but 2 in NumberOfDetach, so the two functions cannot stand in for
// each other.
int NumberOfList(const platform::Error& failure) { return failure.Is(ErrorKind::kNoDriver) ? 3 : 2; }

Envelope ListFailureAnswer(const platform::Error& failure) { return Wrapped(NumberOfList(failure)); }

std::string AttemptFailureText(const platform::Error& failure, const std::string& busid) {
  const AttachNumbers numbers = NumbersOfAttach(failure);
  switch (numbers.result) {
    case kBoxUnreachable:
      return "the box could not be reached";
    case kRefused: {
      const int refusal = kRefusalBase - numbers.code;
      // The code comes first, followed by the same text that the attach endpoint answers with.
      return std::to_string(refusal) + " " + RefusalMessage(refusal, busid);
    }
    case kNotHandedOver:
      return "the attacher could not be started";
    default:
      return "the attach failed with result " + std::to_string(numbers.result);
  }
}

void LogSweepOutcome(const boxes::SweepOutcome& outcome) {
  // Checked first, so an entry that was already attached is logged as such whatever its failure
  // holds.
  if (outcome.alreadyAttached) {
    return logging::Infof("auto connect fail, had connected, IP:%s busid: %s", outcome.host, outcome.busid);
  }
  // An Error is true when it holds a failure; without one the entry counts as a success.
  if (outcome.failure) {
    const AttachNumbers numbers = NumbersOfAttach(outcome.failure);
    return logging::Infof("auto connect fail IP:%s errCode: %d, rhportCode: %d", outcome.host, numbers.result, numbers.code);
  }
  logging::Infof("auto connect success, IP:%s", outcome.host);
}

std::shared_ptr<logging::DiagnosticEcho> MakeStandardStreamEcho() { return std::make_shared<StandardStreamEcho>(); }

}  // namespace api
