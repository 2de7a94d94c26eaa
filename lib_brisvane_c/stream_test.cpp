/*
 * Tests output and input streams in memory, with ropes and a recording sink in place of files. The
 * output half checks when buffered bytes reach a sink, how several sinks are fed and what is
 * counted. The input half checks positions, the end of input, echoing, nesting and messages.
 * Misuse is checked by the exact text of the assertion, so rewording one in the library breaks a
 * test here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Keeps each sink call as its own string, so a test can see how bytes were batched and not just
// which arrived.
struct Recorder {
  std::vector<std::string> writes;
  int flushes = 0;
};

void record_write(void* c, const void* bytes, uint64_t n) {
  static_cast<Recorder*>(c)->writes.emplace_back(static_cast<const char*>(bytes), n);
}
void record_flush(void* c) { ++static_cast<Recorder*>(c)->flushes; }

std::string text_of(const rope* r) { return std::string(rope_data_const(r), rope_length(r)); }

TEST(OStreamTest, BufferBatchesWritesToSinks) {
  bv_test_core_init();
  o_stream* os = os_create();
  Recorder rec;
  os_att(os, &rec, record_write, record_flush);
  os_buf(os, 10);
  os_write_bytes(os, "aaaa", 4);
  os_write_bytes(os, "bbbb", 4);
  EXPECT_TRUE(rec.writes.empty());
  // Eight bytes are held and four more would make 12, over the buffer of 10. The eight go out as
  // one write and "cccc" stays behind until the flush.
  os_write_bytes(os, "cccc", 4);
  EXPECT_EQ(rec.writes, std::vector<std::string>{"aaaabbbb"});
  os_flush(os);
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"aaaabbbb", "cccc"}));
  EXPECT_EQ(rec.flushes, 1);
  // A write of 25 bytes cannot fit the buffer of 10 and reaches the sink as one piece. The total
  // is then 3 * 4 + 25 = 37.
  os_write_bytes(os, std::string(25, 'x').data(), 25);
  EXPECT_EQ(rec.writes.back(), std::string(25, 'x'));
  EXPECT_EQ(os_bytes_written(os), 37u);
  EXPECT_BV_ASSERT(os_buf(os, 5), "os_buf: Arg is already buffered.");
  os_destroy(os);
}

TEST(OStreamTest, FansOutToRopesAndFormats) {
  bv_test_core_init();
  o_stream* os = os_create();
  os_write_text(os, "dropped");  // no sinks: counted, discarded
  EXPECT_EQ(os_bytes_written(os), 7u);
  rope* a = rope_create_from_text(nullptr);
  rope* b = rope_create_from_text(nullptr);
  os_att_rope(os, a);
  os_att_rope(os, b);
  os_write_u32_be(os, 1);
  // The zero given to %c ends the formatted text, so the "|z" after it never arrives and the rope
  // gets the q's and one bar.
  os_printf(os, "%s|%c|z", std::string(1500, 'q').c_str(), 0);
  os_write_line(os, "L");
  // Grown in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  std::string expected("\0\0\0\1", 4);
  // The length adds up to 4 + 1500 + 1 + 2 = 1507, the figure the checks below use.
  expected.append(1500, 'q');
  expected += "|L\n";
  EXPECT_EQ(text_of(a), expected);
  EXPECT_EQ(text_of(b), text_of(a));
  // A sink is detached by the object it was attached with. From here on only b grows.
  os_det(os, a);
  os_write_fmt(os, "<%s>", "x");
  EXPECT_EQ(text_of(a).size(), 1507u);
  EXPECT_EQ(text_of(b).substr(1507), "<x>");
  rope* dest = rope_create_from_text(nullptr);
  // The data moves: dest gets 1507 + 3 = 1510 bytes and b is left empty.
  os_get_rope_data(os, b, dest);
  EXPECT_TRUE(rope_is_empty(b));
  EXPECT_EQ(rope_length(dest), 1510u);
  EXPECT_BV_ASSERT(os_det(os, a), "os_det: Argument object is not attached.");
  EXPECT_BV_ASSERT(os_att(os, os, record_write, nullptr), "os_att: Attempted to connect an output stream to itself.");
  os_destroy(os);
  rope_destroy(a);
  rope_destroy(b);
  rope_destroy(dest);
}

TEST(IStreamTest, CountsLinesColumnsAndEnd) {
  bv_test_core_init();
  i_stream* is = is_create();
  is_attach_text(is, "a\nb");
  EXPECT_EQ(is_get_char(is), 'a');
  EXPECT_EQ(is_line_number(is), 1u);
  EXPECT_EQ(is_column_number(is), 2u);
  EXPECT_EQ(is_get_char(is), '\n');
  EXPECT_EQ(is_line_number(is), 2u);
  EXPECT_EQ(is_column_number(is), 1u);
  EXPECT_EQ(is_get_char(is), 'b');
  EXPECT_EQ(is_column_number(is), 2u);
  EXPECT_EQ(is_position(is), 3u);
  // At the end, peek gives IS_END while the current character is the end character, 0 until it is
  // set. Stepping on from there leaves the position at 3.
  EXPECT_EQ(is_peek(is), IS_END);
  EXPECT_EQ(is_current_char(is), 0);
  EXPECT_TRUE(is_at_end(is));
  is_next_char(is);
  EXPECT_EQ(is_position(is), 3u);
  EXPECT_EQ(is_set_end_char(is, 'X'), 0);
  EXPECT_EQ(is_current_char(is), 'X');
  is_destroy(is);
}

TEST(IStreamTest, EchoesEachCharacterOnceAndReadsNestedStreams) {
  bv_test_core_init();
  rope* echoed = rope_create_from_text(nullptr);
  o_stream* os = os_create();
  os_att_rope(os, echoed);
  i_stream* inner = is_create();
  is_attach_text(inner, "xy\nz");
  i_stream* outer = is_create();
  is_attach_stream(outer, inner);
  is_con(outer, os);
  std::string got;
  while (!is_at_end(outer)) {
    // Looking at a character must not echo it; only moving past it does, so the echo matches the
    // input exactly.
    is_peek(outer);
    is_current_char(outer);
    got += static_cast<char>(is_get_char(outer));
  }
  EXPECT_EQ(got, "xy\nz");
  EXPECT_EQ(text_of(echoed), "xy\nz");
  EXPECT_BV_ASSERT(is_con(outer, os), "is_con: An output stream is already connected.");
  // The output stream is disconnected before either stream is destroyed.
  is_dis(outer, os);
  is_destroy(outer);
  is_destroy(inner);
  os_destroy(os);
  rope_destroy(echoed);
}

TEST(IStreamTest, MessagesAreHeldUpToTwentyAndPassInward) {
  bv_test_core_init();
  i_stream* inner = is_create();
  is_attach_text(inner, "ab\ncd");
  i_stream* outer = is_create();
  is_attach_stream(outer, inner);
  for (int i = 0; i < 4; ++i) is_next_char(outer);
  is_message(outer, "first");
  const is_message_record* m = is_gms(outer, 1);
  EXPECT_EQ(m->line, 2u);
  EXPECT_EQ(m->column, 2u);
  EXPECT_EQ(std::string(rope_data_const(m->text)), "first");
  EXPECT_EQ(is_message_count(inner), 1u);
  // The count goes on to 21 although only 20 messages are held. Number 21 is therefore refused for
  // the holding limit, and 0 for being below the first.
  for (int i = 0; i < 20; ++i) is_message(outer, "more");
  EXPECT_EQ(is_message_count(outer), 21u);
  EXPECT_BV_ASSERT(is_gms(outer, 21), "is_gms: Message number is not in [1,IS_MAXMS].");
  EXPECT_BV_ASSERT(is_gms(outer, 0), "is_gms: Message number is not in [1,n].");
  EXPECT_BV_ASSERT(is_drm(outer), "is_drm: At least one message present.");
  is_destroy(outer);
  is_destroy(inner);
}

}  // namespace
