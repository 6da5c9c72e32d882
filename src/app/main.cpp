// Entry point of bramble-service.
#include <string>
#include <vector>

#include "app/service.h"
#include "platform/program_io.h"

// Prepares the standard streams before anything can print, then exits with what RunService
// returns.
int main(int argc, char** argv) {
  platform::PrepareStandardStreams();
  return app::RunService(argc > 0 ? argv[0] : "bramble-service", platform::Utf8Arguments(argc, argv));
}
