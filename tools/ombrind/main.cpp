// ombrind: the stand-in storage server (see server_main.cpp for its
// options).
#include <malloc.h>
#include <unistd.h>

#include "tools/ombrind/server_main.h"
#if defined(VV_TEST_HOLD)
#include "tools/ombrind/test_hold.h"
#endif

int main(int argc, char** argv) {
  // Descriptors the starter left open would stay with the server for its
  // whole life: one naming a file of a mounted share keeps that mount busy
  // long after its owner closed its own copy.
  close_range(3, ~0U, 0);
  // The pool's cluster bodies and receive buffers (up to a few MiB) are
  // taken, shrunk, regrown and freed for every small file. With the
  // allocator's moving thresholds they come and go as fresh mappings
  // whenever the heap's history says so, and every page is faulted in
  // again on each reuse (tens of ms per file on a virtual machine). Fixed
  // thresholds keep them in the heap with their pages.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#if defined(VV_TEST_HOLD)
  ombrind::install_test_hold();
#endif
  return ombrind::server_main(argc, argv);
}
