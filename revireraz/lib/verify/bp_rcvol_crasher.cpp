// Test helper (tests only): opens the pool at ROOT (over the tests' file
// engine parts), starts or resumes an online reference-count verification
// and, when the run reaches item ITEM of phase PHASE ("preparing",
// "rebuilding" or "verifying"), says "ready" on standard output and waits
// there to be killed. A run that never gets there says "done" and exits 3;
// a failure says "error <code> <text>" and exits 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/verify/bp_rcvol.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/bp_library.h"
#include "tests/fakes/cluster_engine_fakes.h"

namespace {

uint64_t g_phase = 0;
uint64_t g_item = 0;

void StopHere(uint64_t phase, uint64_t item) {
  if (phase != g_phase || item != g_item) return;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

int Fail(error_stack* e) {
  std::printf("error %d %s\n", errstack_code(e), errstack_to_text(e, kErrstackSingleLine));
  std::fflush(stdout);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  if (std::strcmp(argv[2], "preparing") == 0)
    g_phase = BP_RCVOL_PHASE_PREPARING;
  else if (std::strcmp(argv[2], "rebuilding") == 0)
    g_phase = BP_RCVOL_PHASE_REBUILDING;
  else if (std::strcmp(argv[2], "verifying") == 0)
    g_phase = BP_RCVOL_PHASE_VERIFYING;
  else
    return 1;
  g_item = std::strtoull(argv[3], nullptr, 10);
  if (!bv_library_initialise()) return 1;
  if (error_stack* e = bp_library_initialise()) errstack_destroy(e);
  bp_revireraz_allow_local(true);
  bv_log* log = log_create(nullptr, "rcvol crasher", nullptr);
  bp_revireraz* pool = bp_revireraz_create(argv[1]);
  vvtest::FileEngineParts parts;
  bp_revireraz_set_cluster_engine_parts(pool, &parts);
  if (error_stack* e = bp_revireraz_open(pool, 0, 0, log)) return Fail(e);
  bp_rcvol_set_item_hook(StopHere);
  bp_transaction* tr = nullptr;
  if (error_stack* e = bp_transaction_create(pool, log, &tr)) return Fail(e);
  uint64_t job = 0;
  if (error_stack* e = bp_verify_references_online_start(tr, log, bp_revireraz_get_statistics(pool), nullptr, true, &job))
    return Fail(e);
  if (error_stack* e = bp_transaction_destroy(tr, log)) return Fail(e);
  if (job != 0) bp_work_queue_wait_job(bp_revireraz_get_work_queue(pool), job);
  std::printf("done\n");
  std::fflush(stdout);
  if (error_stack* e = bp_revireraz_close(pool, true, log)) return Fail(e);
  bp_revireraz_destroy(pool);
  return 3;
}
