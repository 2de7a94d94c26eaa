/*
 * Writes two pieces of text through an output stream into a temporary file and reads them back
 * through an input stream.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/o_stream.h"

namespace {

TEST(StreamFileTest, FileSinkAndFileReaderRoundTrip) {
  bv_test_core_init();
  char tmpl[] = "/tmp/streamfileXXXXXX";
  // mkstemp creates the file and fills in the name; only the name is needed, so the descriptor is
  // closed.
  close(mkstemp(tmpl));
  bv_file* out = nullptr;
  ASSERT_EQ(file_open(&out, tmpl, FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT | FILE_BUFFERED), nullptr);
  o_stream* os = os_create();
  os_att_file(os, out);
  os_write_line(os, "one");
  os_write_text(os, "two");
  os_flush(os);
  os_destroy(os);
  // The buffered file is closed before it is opened again for reading.
  ASSERT_EQ(file_close(out), nullptr);

  bv_file* in = nullptr;
  ASSERT_EQ(file_open(&in, tmpl, FILE_RDONLY | FILE_TEXT), nullptr);
  i_stream* is = is_create();
  is_attach_file(is, in);
  std::string got;
  while (!is_at_end(is)) got += static_cast<char>(is_get_char(is));
  EXPECT_EQ(got, "one\ntwo");
  // One newline was read, so the count that starts at 1 stands at 2.
  EXPECT_EQ(is_line_number(is), 2u);
  is_destroy(is);
  ASSERT_EQ(file_close(in), nullptr);
  unlink(tmpl);
}

}  // namespace
