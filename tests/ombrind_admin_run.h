// ombrind-admin run by the end-to-end tests, to its end. A program that
// includes this defines OMBRIND_ADMIN_BIN (the tool's path).
#pragma once

#include <string>
#include <vector>

#include "tests/ombrind_fixture.h"

#if !defined(OMBRIND_ADMIN_BIN)
#error OMBRIND_ADMIN_BIN must name the admin tool
#endif

namespace vvtest {

// A run's exit status (-1 when it did not exit normally) and what it printed.
struct Outcome {
  int rc = -1;
  std::string out, err;
};

// ombrind-admin with args. It may stay silent up to four minutes: a
// listing prints once all its batches have come, which takes a while on a
// loaded machine.
inline Outcome admin(const std::vector<std::string>& args) {
  Outcome r;
  r.rc = run_program(OMBRIND_ADMIN_BIN, args, &r.out, &r.err, 240000);
  return r;
}

// The same against the server whose data root is root ("--root root" first).
inline Outcome admin_at(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--root", root};
  all.insert(all.end(), args.begin(), args.end());
  return admin(all);
}

}  // namespace vvtest
