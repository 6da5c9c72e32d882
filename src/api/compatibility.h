// What callers rely on from the older service, in one place: the codes and texts each device
// endpoint answers an outcome with, the numbers and texts of the log lines that name outcomes, and
// the diagnostic lines on standard error. docs/compatibility.md names who relies on each.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "api/envelope.h"
#include "boxes/auto_connect.h"
#include "logging/diagnostics.h"
#include "platform/error.h"

namespace api {

// API code and message for an integer result of the older service's device calls. It goes by the
// number alone, whichever call gave it (a refused unplug, 3, is answered as a failed network
// connection, as an unreachable box on release is): the front-end has always been answered so.
std::pair<int, std::string> ErrWrapper(int result);

// The code of an attach that the box or the driver refused: 1000 plus the number the older service
// gave the reason. The four standing ones say that the device cannot be had now, rather than that
// something failed on the way; the front-end and the command-line client tell them apart by these
// numbers.
enum class RefusalCode : int {
  kInUse = 1007,        // the box lends the device to another computer
  kNoSuchBusId = 1008,  //
  kNoDriver = 1009,     // the virtual host controller driver is not loaded
  kNoFreePort = 1010,
};

// How an attach ended, as the older service numbered it (its log lines carry these numbers).
struct AttachNumbers {
  int result = 0;  // 0 attached, 1 failed inside, 2 box unreachable, 3 refused, 4 not handed over
  int code = 0;    // for a refusal, the negative reason number (RefusalCode minus 1000, negated)
};
AttachNumbers NumbersOfAttach(const platform::Error& failure);

// The answers of GET /api/attach, /api/detach, /api/force_detach and /api/port for a failure.
Envelope AttachFailureAnswer(const platform::Error& failure, const std::string& busid);
Envelope DetachFailureAnswer(const platform::Error& failure);
Envelope BadPortAnswer();
Envelope ReleaseFailureAnswer(const platform::Error& failure);
Envelope ListFailureAnswer(const platform::Error& failure);

// The number an unplug failure had (1 failed inside, 2 no driver, 3 refused), for log lines.
int NumberOfDetach(const platform::Error& failure);
// The number a failed listing had (2 no records, 3 no driver), for log lines.
int NumberOfList(const platform::Error& failure);

// Why an attempt of the keeper of wanted devices failed, as GET /api/reconnect shows it
// ("1007 already used bus id: 1-1", "the box could not be reached").
std::string AttemptFailureText(const platform::Error& failure, const std::string& busid);

// The service log's line for an entry of the start-up sweep ("auto connect fail IP:… errCode: 3,
// rhportCode: -7" with the older service's numbers).
void LogSweepOutcome(const boxes::SweepOutcome& outcome);

// The echo of device diagnostics on standard error ("bramble: info: …", "bramble: error: …") and
// of the attach and detach notes on standard output, as the older service wrote them.
std::shared_ptr<logging::DiagnosticEcho> MakeStandardStreamEcho();

}  // namespace api
