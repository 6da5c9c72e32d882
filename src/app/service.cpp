// Start-up sequence and the end of the process when serving fails.
#include "app/service.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <iostream>

#include "api/http_server.h"
#include "api/routes.h"
#include "app/flags.h"
#include "app/settings.h"
#include "boxes/auto_connect.h"
#include "boxes/udp_discover.h"
#include "named_pipe/pipe_channel.h"
#include "config/config_store.h"
#include "platform/heap.h"
#include "platform/peer_account.h"
#include "platform/resume_notices.h"
#include "platform/sockets.h"
#include "platform/kernel_vhci_files.h"
#include "usb_event/usb_event.h"
#include "api/http_middleware.h"
#include "logging/logger.h"
#include "logging/sentry.h"
#include "logging/task_guard.h"
#include "api/compatibility.h"
#include "attach/attacher_ended.h"
#include "attach/box_connection.h"
#include "logging/diagnostics.h"
#include "reconnect/keeper.h"
#include "runtime/executor.h"
#include "runtime/after_work.h"

namespace app {
namespace {

// The long-lived threads, each named as below (what top -H, gdb and a Windows dump show):
//
//   name             started by                      runs
//   ---------------  ------------------------------  ------------------------------------------------
//   (main)           main                            the HTTP server's first I/O loop
//   http io          api::HttpServer::Run            the other I/O loops
//   api worker       api::HttpServer (up to 32)      requests that may block: boxes, driver, disk
//   resume watch     StartKeeper (-reconnect)        notices of resumes from sleep
//   pipe dial        RunService                      the front-end channel's dial loop
//   usb event        RunService                      the system's USB notices (its window on Windows)
//   udp discover     RunService                      discovery passes every 10 s
//   error reports    logging::InitSentry (with DSN)  sending error reports
//   attacher wait    platform::LaunchAttacher        one per attacher: its exit status
//
// The io threads (timers, reconnect) and the pools (short job, box list, name lookup) are listed
// with their sizes in runtime/executor.h.

// Serving failed: log it (the entry is reported too), give pending reports up to 5 s, and end the
// process at once, as background threads are never shut down in order.
[[noreturn]] void EndAfterServingFailure(const platform::Error& error) {
  logging::Errorf("[http] err: %s", error.Text());
  logging::FlushReports(std::chrono::seconds(5));
  std::cerr << error.Text() << std::endl;
  std::fflush(nullptr);
  std::_Exit(1);
}

// Without the system's answer a caller is unknown and refused every change, root too: say so at
// start, with what it takes, rather than leave refusals without a reason.
void WarnIfCallersGoUnnamed() {
  const platform::Error problem = platform::CheckPeerIdentification(std::chrono::seconds(2));
  if (!problem) return;
  logging::Errorf(
      "[access] the system did not name the owner of a connection of the service to itself (%s): callers it cannot "
      "name may only read; on Linux that takes the kernel's inet_diag and tcp_diag modules",
      problem.Text());
}

// Which virtual host controller attaches go to, and, when there is none, how to get one: the
// service never loads a kernel module itself.
void LogVhciChoice() {
  if (platform::ChosenVhciBackend() == platform::VhciBackend::kKernel) {
    logging::DiagnoseInfo("attaching through the kernel's vhci-hcd");
  } else if (!platform::AnyVhciAvailable()) {
    logging::DiagnoseInfo("no virtual host controller: load the kernel's with \"modprobe vhci-hcd\" (as root)");
  }
}

// Runs a one-off job of the start on the short-job pool, guarded as a task, or on a thread of its
// own when the pool has no room.
void RunShortJob(const std::string& name, std::function<void()> job) {
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  if (runtime::ShortJobs().Post([name, shared] { logging::RunTask(name, *shared); })) return;
  logging::StartTask(name, [shared] { (*shared)(); });
}

// Tells the keeper of every attacher that ends and of every resume from sleep, and runs its work.
void StartKeeper(reconnect::Keeper& keeper) {
  attach::SetAttacherEndedHandler([&keeper](const attach::AttacherEnded& ended) { keeper.AttacherEnded(ended); });
  keeper.Start();
  logging::StartTask("resume watch", [&keeper] {
    // Connections may have died while the system slept, and the driver may have dropped ports.
    const platform::Error problem = platform::RunResumeWatch([&keeper] {
      logging::Infof("[reconnect] the system resumed: checking every wanted device");
      keeper.CheckAll();
    });
    if (problem) logging::Infof("[reconnect] resumes from sleep go unseen: %s", problem.Text());
  });
}

}  // namespace

int RunService(const std::string& program, const std::vector<std::string>& args) {
  platform::TuneHeap();
  runtime::ReturnHeapAfterWork();
  if (const platform::Error socketError = platform::StartSocketLibrary()) {
    std::cerr << socketError.Text() << std::endl;
    return 1;
  }
  platform::RaiseOpenFileLimit();

  const FlagParse flags = ParseFlags(args);
  if (flags.outcome == FlagParse::Outcome::kHelp) {
    std::cerr << UsageText(program);
    return 0;
  }
  if (flags.outcome == FlagParse::Outcome::kError) {
    std::cerr << flags.error << "\n" << UsageText(program);
    return 2;
  }

  const ServiceSettings settings = ReadSettings(flags.options);
  HandDown(settings);
  logging::SetDiagnosticEcho(api::MakeStandardStreamEcho());

  auto record = config::LoadOrCreateConfig(settings.options.configPath);
  if (!record) {
    std::cerr << record.Failure().Text() << std::endl;
    return 1;
  }
  config::ConfigStore store(settings.options.configPath, std::move(*record));

  auto reporting = logging::InitSentry(settings.sentryDsn);
  logging::SetReportingClient(reporting);
  auto logger = logging::ModifyToSentryLogger(logging::InitLogger(), reporting);
  logging::SetLogger(logger);
  LogVhciChoice();

  api::Services services{store};
  services.boxPassword = settings.boxPassword;
  services.changeRule = api::RuleForGroup(settings.options.group);
  // Lives as long as the process, like every background task.
  reconnect::Keeper* keeper = settings.options.reconnect
                                  ? new reconnect::Keeper(services.devices, {api::AttemptFailureText, api::NumberOfDetach})
                                  : nullptr;
  services.keeper = keeper;
  if (keeper) StartKeeper(*keeper);
  boxes::Discovery discovery(services.discovered, services.boxPassword);
  api::Router router;
  router.Use(api::RequestLog(logger));
  router.Use(api::RecoverFromExceptions(logger, api::StackSwitch::kOn));
  router.GuardChanges(api::GuardChanges(services.changeRule, logging::InitAuditLog()));
  logging::StartTask("pipe dial", [] { named_pipe::DialLoop(); });
  logging::StartTask("usb event", [&services] {
    usb_event::RunWatcher(
        [&services](bool isAttached) { usb_event::HandleUsbChange(services.devices, named_pipe::SendEvent, isAttached); });
  });
  logging::StartTask("udp discover", [&discovery, keeper] {
    discovery.RunLoop(
        [](size_t oldCount, size_t newCount) {
          named_pipe::SendEvent("TOPIC_DEVICE_CHANGE", {{"old", oldCount}, {"new", newCount}});
        },
        [keeper](const std::string& address) {
          if (keeper) keeper->BoxSeen(address);
        });
  });
  RunShortJob("startup sweep", [&services, keeper] {
    const boxes::SweepReport report = [keeper](const boxes::SweepOutcome& outcome) {
      api::LogSweepOutcome(outcome);
      // Every entry is wanted from the start, whether or not its first attach works.
      if (keeper) keeper->Want(outcome.host, outcome.busid, outcome.failure);
    };
    boxes::StartupSweep(services.devices, services.config.Snapshot().autoConnectList.value_or(std::vector<std::string>{}),
                        std::chrono::seconds(1), report);
  });
  api::RegisterRoutes(router, services);

  RunShortJob("ready notice", [] { named_pipe::SendReadyNotice(); });
  api::ServerSettings serverSettings;
  serverSettings.port = settings.options.port;
  serverSettings.identifyCallers = services.changeRule.tellApart && settings.identifyCallers;
  if (serverSettings.identifyCallers) WarnIfCallersGoUnnamed();
  api::HttpServer server(
      serverSettings, [&router](api::Context& context) { router.Serve(context); },
      [&router](const api::Request& request) { return router.Blocks(request); });
  platform::Error error = server.Listen();
  if (!error) {
    router.SetOwnPort(server.Port());  // the bound one, which -p 0 leaves to the system
    error = server.Run();
  }
  EndAfterServingFailure(error);
}

}  // namespace app
