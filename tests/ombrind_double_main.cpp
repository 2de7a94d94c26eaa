// The stand-in server with an in-memory pool engine (tests only): the same
// options and services as ombrind, the engine doubles behind port 1062.
// Counters for tests are served in the --root directory.
#include <string>

#include "tests/fakes/server_engine_double.h"
#include "tools/ombrind/server_main.h"

int main(int argc, char** argv) {
  std::string root;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--root") root = argv[i + 1];
  vvtest::ServerEngineDouble engine(root);
  return ombrind::server_main(argc, argv);
}
