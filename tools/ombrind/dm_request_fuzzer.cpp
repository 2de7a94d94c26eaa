// libFuzzer driver: arbitrary request bodies to ombrind's data-mover
// decoder, over files in a scratch directory of its own. The input is
// split into requests at each "\n--\n".
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/ombrind/dm_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int dir_fd = [] {
    char tmpl[] = "/dev/shm/vv_dm_req_fuzz_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? open(d, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  }();
  if (dir_fd < 0) return 0;
  ombrind::DmSession session(dir_fd, 0);
  static const char kSep[] = "\n--\n";
  size_t pos = 0;
  std::vector<uint8_t> reply;
  while (pos <= size) {
    const void* hit = memmem(data + pos, size - pos, kSep, 4);
    size_t end = hit != nullptr ? static_cast<const uint8_t*>(hit) - data : size;
    (void)session.handle(data + pos, end - pos, &reply);
    pos = end + 4;
  }
  return 0;
}
