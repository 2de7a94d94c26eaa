// Test helper (tests only): a process that opens the pool at ROOT, says
// "open <pid>" on standard output, and closes it cleanly when its standard
// input ends. With CLUSTERS ("5,9") it first records them as in progress
// in a journal of the pool, as a session with unfinished work does. The pool tests run it to have a second opener and a process
// they can kill while it holds a pool. Exit: 0 after a clean close, 2 when
// the open failed ("error <code> <text>" on standard output), 3 when the
// close failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/bp_library.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 1;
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
  // The entry stays in use: the process is meant to die holding it.
  if (argc == 3) {
    bp::JournalEntry* entry = nullptr;
    error_stack* e = bp_revireraz_get_master_journal_port(pool)->add_entry(log, &entry);
    bv_array* numbers = bv_array_create(sizeof(uint32_t));
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) {
      const auto n = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
      bv_array_append(numbers, &n);
    }
    if (e == nullptr) e = entry->open_clusters(log, numbers);
    bv_array_destroy(numbers);
    if (e != nullptr) {
      std::printf("error %d %s\n", errstack_code(e), errstack_to_text(e, kErrstackSingleLine));
      std::fflush(stdout);
      return 2;
    }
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
