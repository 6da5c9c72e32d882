// The client's commands, each a request or two to the service and what it answered, as a table
// or as JSON.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "api_client.h"

namespace cli {

enum ExitStatus {
  kDone = 0,
  kRefused = 1,  // the service refused or failed; its message is on standard error
  kUsage = 2,
  kNotRunning = 3,  // nothing answers on the API's port
};

struct Session {
  ApiTarget target;
  bool json = false;     // the service's data as JSON instead of a table
  bool spinner = false;  // standard output is a terminal: show progress while waiting
  std::ostream& out;
  std::ostream& err;
};

// A device as the commands name it.
struct DeviceName {
  std::string box;
  std::string busid;
};

int ListBoxes(Session& session);
int ListDevices(Session& session, const std::optional<std::string>& box);
int Attach(Session& session, const DeviceName& device);
int Detach(Session& session, const DeviceName& device, const std::optional<std::string>& portNumber);
int Release(Session& session, const DeviceName& device);
int ListPorts(Session& session);
int AddBox(Session& session, const std::string& address);
int RemoveBox(Session& session, const std::string& address);
// connect and disconnect: "on", "off", or nullopt to keep the device's current mark.
int SetAuto(Session& session, const DeviceName& device, const std::optional<std::string>& connect,
            const std::optional<std::string>& disconnect);
int ShowConfig(Session& session);
int SetConfig(Session& session, const std::string& key, const std::string& value);
// Prints the service's events as they come, until the stream ends (always a failure: the service
// stopped or went silent).
int Watch(Session& session);

}  // namespace cli
