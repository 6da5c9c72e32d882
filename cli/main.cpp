// bramble: the command-line client of the running bramble service, through its local API.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "commands.h"
#include "terminal.h"

namespace cli {
namespace {

// Parses the command line with CLI11 and runs the single command it names. Run builds the app,
// AddCommands ties options to the fields of one Arguments, and the parse fills those fields in.
// Dispatch then asks which subcommand was seen and calls its function with a Session that carries
// the port, timeout, output mode and streams. The Arguments object must exist before the options
// are added and stay in place until the parse is over, because CLI11 writes through references to
// it. An exception that escapes a command becomes one line on standard error in main.
constexpr const char* kDescription =
    "bramble: the command-line client of the bramble service. It talks to the running service on\n"
    "127.0.0.1 (port from --port, else BRAMBLE_PORT, else 17980).\n"
    "Exit status: 0 done, 1 the service refused or failed, 2 usage error, 3 the service is not running.";

// Several commands bind the same field: attach, detach, release and auto share device, add-box and
// remove-box share address. That works because one run accepts one command.
struct Arguments {
  // The number is also spelled out in kDescription, so the two change together. As an int it can
  // hold 70000, which the Range check can then turn down.
  int port = 17980;
  int timeoutSeconds = 60;
  bool json = false;
  DeviceName device;
  std::string box;
  std::string address;
  std::string portNumber;
  std::string connect;
  std::string disconnect;
  std::string key;
  std::string value;
};

// The parsed command line: which command was given, and its optional parts.
struct Commands {
  // The parent app owns what these point to, so a Commands is usable only while the CLI::App in
  // Run lives.
  CLI::App *boxes, *devices, *attach, *detach, *release, *ports, *addBox, *removeBox, *autoMarks, *config, *configSet, *watch;
  CLI::Option *deviceBox, *portNumber, *connect, *disconnect;
};

// The parent may itself be a subcommand, which is how "set" is placed under "config". The example
// may run over several lines; it is printed after the command's help.
CLI::App* Command(CLI::App& app, const char* name, const char* description, const char* example) {
  CLI::App* command = app.add_subcommand(name, description);
  command->footer(std::string("Example:\n  ") + example);
  return command;
}

// Positional arguments are filled in the order they are added, so BOX must stay before BUSID.
void AddDevice(CLI::App* command, Arguments& a) {
  command->add_option("BOX", a.device.box, "the box's address, as bramble boxes lists it")->required();
  command->add_option("BUSID", a.device.busid, "the device's bus id on the box, as bramble devices lists it")->required();
}

Commands AddCommands(CLI::App& app, Arguments& a) {
  Commands c{};
  c.boxes = Command(app, "boxes", "List the boxes: address, name, serial number, software, online, devices.", "bramble boxes");
  c.devices = Command(app, "devices", "List the boxes' devices, with their state and automatic marks.",
                      "bramble devices 192.168.1.20\n"
                      "STATE is free, in use by HOST (another computer) or attached here, port N.\n"
                      "AUTO shows the marks: conn (connected when the service starts), disc (auto-disconnect).");
  // The option is kept as well as its text, so that Given can tell "no box named" from a box.
  c.deviceBox = c.devices->add_option("BOX", a.box, "only this box's devices");
  c.attach = Command(app, "attach", "Attach a box's device to this computer and print the port it got.",
                     "bramble attach 192.168.1.20 1-1");
  AddDevice(c.attach, a);
  c.detach = Command(app, "detach", "Unplug an attached device and have the box release it.", "bramble detach 192.168.1.20 1-1");
  AddDevice(c.detach, a);
  c.portNumber = c.detach->add_option("--port-number", a.portNumber, "the local port (default: found from bramble ports)");
  c.release =
      Command(app, "release", "Ask a box to release a device, whichever computer holds it.", "bramble release 192.168.1.20 1-1");
  AddDevice(c.release, a);
  c.ports = Command(app, "ports", "List the devices attached to this computer, by port.", "bramble ports");
  c.addBox = Command(app, "add-box", "Add a box by address (it must answer).", "bramble add-box 192.168.1.20");
  c.addBox->add_option("ADDRESS", a.address, "the box's address")->required();
  c.removeBox = Command(app, "remove-box", "Remove a box added by address.", "bramble remove-box 192.168.1.20");
  c.removeBox->add_option("ADDRESS", a.address, "the box's address")->required();
  c.autoMarks = Command(app, "auto", "Set a device's automatic marks; a mark not given keeps its value.",
                        "bramble auto 192.168.1.20 1-1 --connect on");
  AddDevice(c.autoMarks, a);
  // The check matters to SetAuto, which compares only with "on": without it a word such as "yes"
  // would count as off.
  c.connect = c.autoMarks->add_option("--connect", a.connect, "connect the device when the service starts")
                  ->check(CLI::IsMember({"on", "off"}));
  c.disconnect = c.autoMarks->add_option("--disconnect", a.disconnect, "the device's auto-disconnect mark")
                     ->check(CLI::IsMember({"on", "off"}));
  c.config = Command(app, "config", "Print the configuration, or change one setting with: config set KEY VALUE.",
                     "bramble config set autoStart true");
  // "config" does not require this subcommand, so a bare "bramble config" still parses and prints
  // the settings.
  c.configSet = Command(*c.config, "set", "Change one setting; VALUE is read as JSON when it is JSON, else as a text.",
                        "bramble config set manualBox '[\"192.168.1.20\"]'");
  c.configSet->add_option("KEY", a.key, "the setting's name, in any case")->required();
  c.configSet->add_option("VALUE", a.value, "the new value")->required();
  c.watch = Command(app, "watch",
                    "Print the service's events as they come, one line each (with --json, one JSON object "
                    "{\"event\",\"data\"} per line), until the service stops.",
                    "bramble watch --json");
  return c;
}

// Goes by how often the option was seen, not by whether the text is empty: "devices" without BOX
// gives nullopt, while an option given with an empty text still counts as given.
std::optional<std::string> Given(const CLI::Option* option, const std::string& value) {
  return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
}

// A CLI::App tests true once it was seen in the parse. "config set" marks both config and
// configSet, so configSet is tested here and plain config is what remains for the last line. A new
// command needs its own test above that line, or it would print the configuration.
int Dispatch(const Commands& c, const Arguments& a, Session& session) {
  if (*c.boxes) return ListBoxes(session);
  if (*c.devices) return ListDevices(session, Given(c.deviceBox, a.box));
  if (*c.attach) return Attach(session, a.device);
  if (*c.detach) return Detach(session, a.device, Given(c.portNumber, a.portNumber));
  if (*c.release) return Release(session, a.device);
  if (*c.ports) return ListPorts(session);
  if (*c.addBox) return AddBox(session, a.address);
  if (*c.removeBox) return RemoveBox(session, a.address);
  if (*c.autoMarks) {
    // Neither option is required on its own, so the parser accepts "auto" with none of them; this
    // stops the command before a request is sent.
    if (c.connect->count() == 0 && c.disconnect->count() == 0) {
      session.err << "bramble auto: give --connect on|off, --disconnect on|off or both\nRun with --help for more information.\n";
      return kUsage;
    }
    return SetAuto(session, a.device, Given(c.connect, a.connect), Given(c.disconnect, a.disconnect));
  }
  if (*c.configSet) return SetConfig(session, a.key, a.value);
  if (*c.watch) return Watch(session);
  return ShowConfig(session);
}

int Run(int argc, char** argv) {
  // Comes before the parse because help and error texts are already printed during it.
  PrepareStandardStreams();
  const std::vector<std::string> args = Utf8Arguments(argc, argv);
  CLI::App app(kDescription, "bramble");
  app.fallthrough();  // --port, --json and --timeout may follow the command
  app.require_subcommand(1);
  app.footer(
      "Examples:\n  bramble boxes\n  bramble devices 192.168.1.20\n  bramble attach 192.168.1.20 1-1\n"
      "  bramble --port 17981 ports --json\nEach command explains itself: bramble COMMAND --help");
  Arguments a;
  // A --port on the command line wins over BRAMBLE_PORT, which wins over the default.
  app.add_option("--port", a.port, "the service's API port")
      ->envname("BRAMBLE_PORT")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--timeout", a.timeoutSeconds, "seconds to wait for each answer")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_flag("--json", a.json, "print the service's data as JSON instead of a table");
  const Commands commands = AddCommands(app, a);
  // These only borrow the text held by args, which therefore must not change or go away before the
  // parse ends.
  std::vector<const char*> pointers;
  for (const auto& arg : args) pointers.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    // A mistyped command is left over as an extra argument; naming it helps more than CLI11's
    // "A subcommand is required".
    if (app.get_subcommands().empty() && !app.remaining().empty() && e.get_exit_code() != 0) {
      std::cerr << "bramble: there is no command " << app.remaining().front() << "\nRun with --help for more information.\n";
      return kUsage;
    }
    // Help goes to standard output and errors to standard error. CLI11 has a different code for
    // each kind of error; they are folded into kUsage to keep the statuses that kDescription
    // promises.
    return app.exit(e, std::cout, std::cerr) == 0 ? kDone : kUsage;
  }
  // The narrowing of the port loses nothing, since the Range check admits only 1 to 65535.
  Session session{{static_cast<uint16_t>(a.port), std::chrono::seconds(a.timeoutSeconds)},
                  a.json,
                  StandardOutputIsTerminal(),
                  std::cout,
                  std::cerr};
  return Dispatch(commands, a, session);
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
  try {
    return cli::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "bramble: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "bramble: unexpected failure\n";
  }
  // Reached only after one of the handlers; a normal run has returned its own status above.
  return cli::kRefused;
}
