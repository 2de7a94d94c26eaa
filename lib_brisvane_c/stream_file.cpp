// File sinks of output streams and the file reader of input streams.
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/o_stream.h"

namespace {

void file_sink(void* context, const void* bytes, uint64_t length) {
  int64_t written = 0;
  error_stack* es = file_write(static_cast<bv_file*>(context), bytes, length, &written);
  if (es) errstack_destroy(es);
}

void file_flush_sink(void* context) {
  error_stack* es = file_flush(static_cast<bv_file*>(context));
  if (es) errstack_destroy(es);
}

}  // namespace

void os_att_file(o_stream* os, bv_file* file) { os_att(os, file, file_sink, file_flush_sink); }

// Whatever the position: the file's own position moves with each read.
// The end and any error look like the end of input.
int64_t is_file_reader(void* file, int action, uint64_t) {
  if (action != 'C') return 0;
  int c = 0;
  error_stack* es = file_read_char(static_cast<bv_file*>(file), &c);
  if (es) {
    errstack_destroy(es);
    return IS_END;
  }
  return c >= 0 && c <= 255 ? c : IS_END;
}

void is_attach_file(i_stream* is, bv_file* file) { is_att(is, file, is_file_reader, IS_NO_LENGTH); }
