#include <malloc.h>

#include "app/veverezu/dalvexfsd.h"
#include "lib_brisvane_c/bv_idle_trim.h"

int main(int argc, char** argv) {
  // File data passes through buffers of a few MiB (blocklet batches, the
  // negotiation's buffers) that are made and freed over and over. Under
  // glibc's adaptive limits they went back to the kernel and were faulted in
  // afresh each time, which cost the daemon more than copying the data; the
  // heap keeps them instead, and gives them back once no open file holds a
  // cache (the windows themselves are mappings of their own).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  bv_idle_trim_heap();
  return dlv::run(argc, argv);
}
