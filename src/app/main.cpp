// Entry point of bramble-service.
#include <string>
#include <vector>

#include "app/service.h"

int main(int argc, char** argv) {
  return app::RunService(argc > 0 ? argv[0] : "bramble-service", std::vector<std::string>(argv + (argc > 0), argv + argc));
}
