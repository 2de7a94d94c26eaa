/*
 * Exercises the rope through its public functions and, after most edits, checks the record's
 * fields directly with ExpectWellFormed. Make and RopePtr tie heap ropes to a scope, while the
 * transfer test also handles embedded records and releases them by hand. Content is compared as
 * std::string through Str, which goes by length, so embedded NULs take part. Misuse is tested with
 * death tests, and refused memory through a switch in the memory layer that has to be reset after
 * use.
 */
#include "lib_brisvane_c/rope.h"

#include "lib_brisvane_c/mem_thin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <functional>
#include <memory>

// EXPECT_DEATH runs the statement in a child process, so the rope in the test itself stays
// unchanged and one rope can serve several cases.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

// Every rope keeps exactly length bytes followed by one NUL.
void ExpectWellFormed(const rope* r) {
  EXPECT_EQ(r->magic1, ROPE_MAGIC1);
  EXPECT_EQ(r->magic2, ROPE_MAGIC2);
  // ASSERT and not EXPECT: it leaves this helper on a null buffer, before the next line reads
  // through it.
  ASSERT_NE(r->data, nullptr);
  EXPECT_EQ(r->data[r->length], 0);
}

std::string Str(const rope* r) { return std::string(rope_data_const(r), rope_length(r)); }

// unique_ptr does not call its deleter for a null pointer, so rope_destroy gets real ropes only.
struct RopeDeleter {
  void operator()(rope* r) const { rope_destroy(r); }
};
using RopePtr = std::unique_ptr<rope, RopeDeleter>;
RopePtr Make(const char* text) { return RopePtr(rope_create_from_text(text)); }

TEST(Rope, EmptyRopes) {
  // The null pointer is cast so that both list elements have the same type. rope_create_from_text
  // must not pass it to strlen.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    RopePtr r(rope_create_from_text(text));
    ExpectWellFormed(r.get());
    EXPECT_EQ(rope_length(r.get()), 0u);
    EXPECT_TRUE(rope_is_empty(r.get()));
    EXPECT_EQ(rope_data_end(r.get()), rope_data(r.get()));
  }
}

TEST(Rope, EmbeddedNulsCount) {
  const char bytes[] = {'a', 0, 'b'};
  RopePtr r(rope_create_from_bytes(bytes, 3));
  ExpectWellFormed(r.get());
  EXPECT_EQ(rope_length(r.get()), 3u);
  EXPECT_TRUE(rope_has_nul(r.get()));
  rope_append_bytes(r.get(), bytes, 3);
  EXPECT_EQ(rope_length(r.get()), 6u);
  // Shrinking to 2 bytes leaves 'a' and NUL as content, followed by the separate closing NUL.
  rope_set_bytes(r.get(), bytes, 2);
  EXPECT_EQ(rope_length(r.get()), 2u);
  ExpectWellFormed(r.get());
  // Text search ends at the first NUL; byte search covers everything.
  rope_set_bytes(r.get(), "x\0needle", 8);
  // The 8 bytes are 'x', a NUL and the six letters of "needle"; strstr stops at index 1, while the
  // search by length goes on.
  EXPECT_EQ(rope_find_text(r.get(), "needle"), -1);
  EXPECT_TRUE(rope_contains_text(r.get(), "needle"));
}

TEST(Rope, EditsKeepExactLengthAndNul) {
  // Each step applies one edit and states the whole content after it.
  struct Step {
    std::function<void(rope*)> edit;
    const char* want;
  } steps[] = {
      {[](rope* r) { rope_set_text(r, "hello"); }, "hello"},
      {[](rope* r) { rope_append_text(r, " world"); }, "hello world"},
      {[](rope* r) { rope_prepend_char(r, '>'); }, ">hello world"},
      {[](rope* r) { rope_insert_text(r, 1, "[x]"); }, ">[x]hello world"},
      {[](rope* r) { rope_remove_range(r, 1, 3); }, ">hello world"},
      {[](rope* r) { rope_remove_front(r, 1); }, "hello world"},
      {[](rope* r) { rope_remove_char(r, 'o'); }, "hell wrld"},
      {[](rope* r) { rope_truncate(r, 4); }, "hell"},
      {[](rope* r) { rope_truncate(r, 10); }, "hell"},
      {[](rope* r) { rope_write_at(r, 2, "LLO", 3); }, "heLLO"},
      {[](rope* r) { rope_overwrite_at(r, 0, "H", 1); }, "HeLLO"},
      {[](rope* r) { rope_append_rope(r, r); }, "HeLLOHeLLO"},
      {[](rope* r) { rope_set_bytes(r, rope_data(r) + 5, 3); }, "HeL"},
      {[](rope* r) { rope_append_printf(r, "%d-%s", 7, "x"); }, "HeL7-x"},
      {[](rope* r) { rope_printf_into(r, "%03d", 5); }, "005"},
      {[](rope* r) { rope_set_text(r, "  \tpad \t "); }, "  \tpad \t "},
      {[](rope* r) { rope_trim_leading_space(r); }, "pad \t "},
      {[](rope* r) { rope_trim_trailing_space(r); }, "pad"},
      {[](rope* r) { rope_set_text(r, "axxx"); }, "axxx"},
      {[](rope* r) { rope_strip_trailing_char(r, 'x'); }, "a"},
      {[](rope* r) { rope_set_text(r, "xa"); }, "xa"},
      {[](rope* r) { rope_strip_trailing_char(r, 'x'); }, "xa"},
      {[](rope* r) { rope_set_text(r, "   "); }, "   "},
      {[](rope* r) { rope_trim_trailing_space(r); }, ""},
      {[](rope* r) { rope_set_text(r, "line\n "); }, "line\n "},
      {[](rope* r) { rope_trim_trailing_space(r); }, "line\n"},
      {[](rope* r) { rope_clear(r); }, ""},
      {[](rope* r) { rope_set_char(r, 'q'); }, "q"},
  };
  // One rope runs through the whole table, so a step's expected text depends on the steps before
  // it. Adding, removing or moving a row means working out the later rows again, up to the next
  // one that sets the whole content.
  RopePtr r = Make("");
  for (const auto& s : steps) {
    s.edit(r.get());
    ExpectWellFormed(r.get());
    EXPECT_EQ(Str(r.get()), s.want);
  }
}

TEST(Rope, InsertZerosAndExtend) {
  RopePtr r = Make("ab");
  rope_insert_zeros(r.get(), 1, 2);
  // The length 4 is given because a plain C text would end after the 'a'.
  EXPECT_EQ(Str(r.get()), std::string("a\0\0b", 4));
  rope_insert_zeros(r.get(), 99, 0);  // n = 0: nothing, no check
  rope_remove_range(r.get(), 99, 0);
  EXPECT_EQ(rope_length(r.get()), 4u);
  rope_extend(r.get(), 3);
  EXPECT_EQ(rope_length(r.get()), 7u);
  ExpectWellFormed(r.get());
  EXPECT_TRUE(rope_try_extend(r.get(), 1));
  EXPECT_EQ(rope_length(r.get()), 8u);
  // The 4 bytes added by the two extensions have no defined value; zeroing makes all 8 comparable.
  rope_zero(r.get());
  EXPECT_EQ(Str(r.get()), std::string(8, '\0'));
  // Bytes 8 and 9 lie between the old end and the offset and are never set, so only the length and
  // the closing NUL are checked.
  rope_write_at(r.get(), 10, "z", 1);  // grows to exactly 11
  EXPECT_EQ(rope_length(r.get()), 11u);
  ExpectWellFormed(r.get());
}

TEST(Rope, Printf) {
  RopePtr r(rope_printf("%s=%d", "k", 12));
  EXPECT_EQ(Str(r.get()), "k=12");
  // The 3 formatted bytes are cut at the NUL, leaving 1. The append below keeps all 3, which makes
  // 1 + 3 = 4.
  rope_printf_into(r.get(), "a%cb", 0);
  EXPECT_EQ(rope_length(r.get()), 1u);
  EXPECT_EQ(Str(r.get()), "a");
  rope_append_printf(r.get(), "a%cb", 0);
  EXPECT_EQ(rope_length(r.get()), 4u);
  ExpectWellFormed(r.get());
}

TEST(Rope, CompareAndEqual) {
  // The temporary ropes live until the end of the full expression, long enough for the comparison.
  EXPECT_EQ(rope_compare(Make("ab").get(), Make("abc").get()), -1);
  EXPECT_EQ(rope_compare(Make("abc").get(), Make("ab").get()), 1);
  // Pins the unsigned order: as signed char, 0x80 would be -128 and sort before 0x7F.
  EXPECT_EQ(rope_compare(Make("\x80").get(), Make("\x7F").get()), 1);
  EXPECT_EQ(rope_compare(Make("x").get(), Make("x").get()), 0);
  EXPECT_TRUE(rope_equal(Make("Hello").get(), Make("hELLO").get(), true));
  EXPECT_FALSE(rope_equal(Make("Hello").get(), Make("hELLO").get(), false));
  EXPECT_FALSE(rope_equal(Make("Hello").get(), Make("Hello ").get(), true));
  EXPECT_TRUE(rope_equal_text(Make("abc").get(), "abc"));
  EXPECT_FALSE(rope_equal_text(Make("abc").get(), "ab"));
  EXPECT_TRUE(rope_equal_bytes(Make("").get(), nullptr, 0));
}

TEST(Rope, Searches) {
  RopePtr r = Make("abxab");
  EXPECT_EQ(rope_find_char(r.get(), 'b'), 1);
  EXPECT_EQ(rope_find_char_from(r.get(), 2, 'b'), 4);
  // 5 is the rope's length, so the start itself is already out of range; the answer is -1 and not
  // an assertion.
  EXPECT_EQ(rope_find_char_from(r.get(), 5, 'b'), -1);
  EXPECT_EQ(rope_find_char_last(r.get(), 'a'), 3);
  EXPECT_EQ(rope_find_char(r.get(), 'z'), -1);
  EXPECT_EQ(rope_find_text(r.get(), "xa"), 2);
  EXPECT_EQ(rope_find_text_last(r.get(), "ab"), 3);
  // The text has 7 bytes and the rope 5, so the search has to give up before subtracting the
  // lengths.
  EXPECT_EQ(rope_find_text_last(r.get(), "abxabab"), -1);
  // Matches may overlap: "aa" fits at 0 and at 1, and the last one counts.
  EXPECT_EQ(rope_find_text_last(Make("aaa").get(), "aa"), 1);
}

TEST(Rope, SubstringAndReplace) {
  RopePtr r = Make("abcb");
  RopePtr s(rope_substring(r.get(), 1, 2));
  EXPECT_EQ(Str(s.get()), "bc");
  // An empty substring is allowed as long as its start is a real index; here 3 is the last one of
  // 4.
  RopePtr e(rope_substring(r.get(), 3, 0));
  EXPECT_EQ(rope_length(e.get()), 0u);
  EXPECT_TRUE(rope_replace_first(r.get(), "b", "XY"));
  EXPECT_EQ(Str(r.get()), "aXYcb");
  EXPECT_FALSE(rope_replace_first(r.get(), "zz", "q"));
  // The rope's whole content is a prefix of this text, so a comparison not bounded by the length
  // would read past the end.
  EXPECT_FALSE(rope_replace_first(r.get(), "aXYcbTOO_LONG", "q"));
  EXPECT_TRUE(rope_replace_first(r.get(), "", "<"));
  EXPECT_EQ(Str(r.get()), "<aXYcb");
}

// The "&amp;" case shows that existing entities are escaped like any other text, while those just
// written are not visited again.
TEST(Rope, XmlEscape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<b&c", "a&lt;b&amp;c"},
      {"\"", "&quot;"},
      {"&amp;", "&amp;amp;"},
      {"'>'", "&apos;&gt;&apos;"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    RopePtr r = Make(c.in);
    rope_xml_escape(r.get());
    EXPECT_EQ(Str(r.get()), c.out);
    ExpectWellFormed(r.get());
  }
}

// Embedded ropes live on the stack here, so the magics can still be read after
// rope_destroy_in_place has released the buffer.
TEST(Rope, InitTransferAndPoison) {
  rope embedded;
  rope_init_from_text(&embedded, "abc");
  ExpectWellFormed(&embedded);
  rope copy;
  rope_init_from_rope(&copy, &embedded);
  EXPECT_EQ(Str(&copy), "abc");
  rope_destroy_in_place(&copy);
  EXPECT_EQ(copy.magic1, ROPE_DEAD_MAGIC1);
  EXPECT_EQ(copy.magic2, ROPE_DEAD_MAGIC2);

  rope* src = rope_create_from_text("moved");
  // Frees the "abc" buffer and src's header, so src needs no destroy of its own.
  rope_transfer(src, &embedded);
  EXPECT_EQ(Str(&embedded), "moved");
  ExpectWellFormed(&embedded);
  rope_destroy_in_place(&embedded);

  // The temporary source is destroyed at the end of this statement, so reading d afterwards shows
  // that the duplicate has its own buffer.
  RopePtr d(rope_duplicate(Make("dup").get()));
  EXPECT_EQ(Str(d.get()), "dup");
}

TEST(Rope, DumpKeepsPrintableFirst65) {
  std::string content(100, 'x');
  // Index 3 lies within the first 65 bytes. The newline uses up one of the 65 places without being
  // printed, and no later byte takes its place.
  content[3] = '\n';
  RopePtr r(rope_create_from_bytes(content.data(), content.size()));
  // Zeroed, so that the appended line is the whole report.
  char report[16384] = {};
  rope_dump(r.get(), report);
  // First 65 bytes less the control character: 64 'x'.
  EXPECT_EQ(std::string(report), "   \"" + std::string(64, 'x') + "\".\n");
}

// --- Memory failure ---

TEST(RopeMemoryFailure, TryExtendLeavesTheRopeAsItWas) {
  RopePtr r = Make("keep");
  // Makes the reallocation fail; it is switched off again below, before the second extension,
  // which has to succeed: 4 + 2 = 6.
  mem_test_fail_allocation(1);
  EXPECT_FALSE(rope_try_extend(r.get(), 1000));
  mem_test_fail_allocation(0);
  EXPECT_EQ(Str(r.get()), "keep");
  ExpectWellFormed(r.get());
  EXPECT_TRUE(rope_try_extend(r.get(), 2));
  EXPECT_EQ(rope_length(r.get()), 6u);
}

TEST(RopeDeath, Misuse) {
  RopePtr r = Make("abc");
  // Start 3 equals the length, which is already misuse even for 0 bytes.
  EXPECT_ASSERTS(rope_substring(r.get(), 3, 0), "Index is too large.");
  // From start 1 only 3 - 1 = 2 bytes remain.
  EXPECT_ASSERTS(rope_substring(r.get(), 1, 3), "Length too long.");
  // Offset 3 would still be valid and append; 4 is the first bad one.
  EXPECT_ASSERTS(rope_insert_text(r.get(), 4, "x"), "Offset is bigger than rope's length.");
  EXPECT_ASSERTS(rope_insert_zeros(r.get(), 4, 1), "Out of bounds.");
  EXPECT_ASSERTS(rope_remove_front(r.get(), 4), "Not enough bytes.");
  EXPECT_ASSERTS(rope_remove_range(r.get(), 2, 2), "Out of bounds.");
  // UINT64_MAX + 2 wraps to 1, which a check on the sum would let through.
  EXPECT_ASSERTS(rope_remove_range(r.get(), UINT64_MAX, 2), "Out of bounds.");
}

}  // namespace
