// Test builds only: lets an end-to-end test stop the server at a chosen
// step of its background verification and kill it there.
//
// OMBRIND_TEST_HOLD=STEP:N, STEP one of "preparing", "rebuilding",
// "verifying" (an online reference-count verification's phases) or
// "scrub-clusters", "scrub-blobs" (a scrub's checks): the thread that
// reaches item N of STEP says "held at STEP N" on standard error and
// sleeps there for good. Other threads go on.
#include "tools/ombrind/test_hold.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/verify/bp_rcvol.h"
#include "revireraz/lib/verify/bp_verify_work.h"

namespace {

std::string g_step;
uint64_t g_item = 0;

[[noreturn]] void Hold() {
  const std::string line = "held at " + g_step + " " + std::to_string(g_item) + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nothing to say it with; the test times out instead.
  }
  for (;;) pause();
}

void RcvolItem(uint64_t phase, uint64_t item) {
  const char* step = phase == BP_RCVOL_PHASE_PREPARING    ? "preparing"
                     : phase == BP_RCVOL_PHASE_REBUILDING ? "rebuilding"
                     : phase == BP_RCVOL_PHASE_VERIFYING  ? "verifying"
                                                          : "";
  if (item == g_item && g_step == step) Hold();
}

void WorkItem(uint32_t type, uint64_t item) {
  const char* step = type == 1 ? "scrub-clusters" : type == 2 ? "scrub-blobs" : "";
  if (item == g_item && g_step == step) Hold();
}

}  // namespace

void ombrind::install_test_hold() {
  const char* text = std::getenv("OMBRIND_TEST_HOLD");
  if (text == nullptr) return;
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return;
  g_step.assign(text, static_cast<size_t>(colon - text));
  g_item = std::strtoull(colon + 1, nullptr, 10);
  bp_rcvol_set_item_hook(RcvolItem);
  bp_verify_work_set_item_hook(WorkItem);
}
