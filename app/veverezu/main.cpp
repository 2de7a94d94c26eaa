#include <malloc.h>

#include "app/veverezu/dalvexfsd.h"

int main(int argc, char** argv) {
  // File data passes through buffers of up to a read-ahead window that are
  // made and freed over and over. Under glibc's adaptive limits they went
  // back to the kernel and were faulted in afresh each time, which cost the
  // daemon more than copying the data; the heap keeps them instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return dlv::run(argc, argv);
}
