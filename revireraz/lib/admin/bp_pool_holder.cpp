// Test helper (tests only): a process that opens the pool at ROOT, says
// "open <pid>" on standard output, and closes it cleanly when its standard
// input ends. The pool tests run it to have a second opener and a process
// they can kill while it holds a pool. Exit: 0 after a clean close, 2 when
// the open failed ("error <code> <text>" on standard output), 3 when the
// close failed.
#include <unistd.h>

#include <cstdio>

#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_library.h"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  if (!bv_library_initialise()) return 1;
  if (error_stack* e = bp_library_initialise()) errstack_destroy(e);
  bp_revireraz_allow_local(true);
  bv_log* log = log_create(nullptr, "pool holder", nullptr);
  bp_revireraz* pool = bp_revireraz_create(argv[1]);
  if (error_stack* e = bp_revireraz_open(pool, 0, 0, log)) {
    std::printf("error %d %s\n", errstack_code(e), errstack_to_text(e, kErrstackSingleLine));
    std::fflush(stdout);
    errstack_destroy(e);
    bp_revireraz_destroy(pool);
    bp_library_finalise();
    log_destroy(log);
    return 2;
  }
  std::printf("open %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  error_stack* e = bp_revireraz_close(pool, true, log);
  bp_revireraz_destroy(pool);
  bp_library_finalise();
  log_destroy(log);
  if (e != nullptr) errstack_destroy(e);
  return e != nullptr ? 3 : 0;
}
