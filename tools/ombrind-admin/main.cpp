// ombrind-admin: administration of a running ombrind (see admin_cli.h).
#include <cstdio>
#include <string>

#include "lib_brisvane_c/bv_thread.h"
#include "revireraz/api/bfst2.h"
#include "tools/ombrind-admin/admin_cli.h"

// Settles usage errors and help first, so that neither starts the blob-store library, then runs
// the one parsed command between initialise and finalise.
int main(int argc, char** argv) {
  using namespace ombrind_admin;
  Options options;
  std::string problem;
  if (parse_options(argc, argv, &options, &problem) != kDone) {
    fprintf(stderr, "ombrind-admin: %s.\n%s", problem.c_str(), help_text(options.command).c_str());
    return kUsage;
  }
  if (options.help) {
    fputs(help_text(options.command).c_str(), stdout);
    return kDone;
  }
  install_interrupt_handler();
  char* error = nullptr;
  if (bfst2_initialize("ombrind-admin", &error) != BFST2_SUCCESS) {
    // Passing null to %s is undefined, hence the fixed text when error was left unset.
    fprintf(stderr, "ombrind-admin: %s\n", error ? error : "cannot initialise the blob-store library");
    return kFailed;
  }
  // Kept in rc so the library is finalised before returning; finalising cannot change the exit
  // status.
  const int rc = run(options, stdout, stderr);
  bfst2_finalize(&error);
  return rc;
}
