/*
 * Exercises error stacks through their public functions: cutting and joining lines, rendering and
 * parsing them, ownership after chaining, OS and TLS errors, and the reports for misuse and leaks.
 * Stacks are built directly or with a small helper, and a guard usually destroys them when the
 * test body ends. The fixture compares the frames in use before and after, so a stack that a test
 * or a library function fails to destroy makes that test fail.
 */
#include "lib_brisvane_c/errstack.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

// The count must return to its starting value, not to zero. Guards local to the test body have
// already destroyed their stacks when TearDown runs, because the body has returned by then.
class ErrstackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    frames_before_ = errstack_frames_in_use();
  }
  void TearDown() override { EXPECT_EQ(errstack_frames_in_use(), frames_before_) << "error stack frames leaked"; }
  uint64_t frames_before_ = 0;
};

// Owns a stack for the length of a test.
struct Owned {
  error_stack* s;
  ~Owned() {
    if (s != nullptr) errstack_destroy(s);
  }
};

// Needs at least one line, since lines[0] is read unconditionally, and at most 20, since a further
// add asserts. The text goes through "%s" so that a percent sign is not taken as a format.
error_stack* stack_of(const std::vector<std::string>& lines, int32_t code = 7) {
  error_stack* s = errstack_create(code, "%s", lines[0].c_str());
  for (size_t i = 1; i < lines.size(); ++i) errstack_add(s, "%s", lines[i].c_str());
  return s;
}

// 300 characters become 252 plus three dots, which is 255 again, while exactly 255 stay whole. The
// run \r\n\n counts as a single break.
TEST_F(ErrstackTest, LinesAreCutAt255WithEllipsisAndLineBreaksBecomeOneBlank) {
  Owned a{errstack_create(1, "%s", std::string(300, 'm').c_str())};
  // Grown in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  std::string cut(252, 'm');
  cut += "...";
  EXPECT_EQ(std::string(errstack_line(a.s, 0)), cut);
  Owned b{errstack_create(1, "a\r\n\nb\nc")};
  EXPECT_STREQ(errstack_line(b.s, 0), "a b c");
  Owned c{errstack_create(1, "%s", std::string(255, 'k').c_str())};
  EXPECT_EQ(std::string(errstack_line(c.s, 0)), std::string(255, 'k'));
}

TEST_F(ErrstackTest, LayoutsOrderSeparateAndIndent) {
  Owned s{stack_of({"A", "B", "C"})};
  struct Case {
    int layout;
    const char* text;
  } cases[] = {
      {kErrstackDisplay, "C\n     B\n       A\n"},
      {kErrstackWire, "A\n-\nB\n-\nC"},
      {kErrstackSingleLine, "C B A"},
      {kErrstackDisplayOpen, "C\n     B\n       A"},
  };
  for (const auto& c : cases) EXPECT_STREQ(errstack_to_text(s.s, c.layout), c.text) << c.layout;
  Owned one{errstack_create(1, "only")};
  EXPECT_STREQ(errstack_to_text(one.s, kErrstackWire), "only");
  EXPECT_EQ(errstack_text_capacity(2), 5180u);
  EXPECT_EQ(errstack_text_capacity(5), 0u);
}

// Capacity includes the NUL, so 5 leaves room for four characters: C, the newline and two of the
// five blanks. The whole display text has 1 + 7 + 9 + 1 = 18 characters, so it needs capacity 19,
// and 18 loses the final newline.
TEST_F(ErrstackTest, RenderingStopsAtCapacity) {
  Owned s{stack_of({"A", "B", "C"})};
  struct Case {
    int layout;
    size_t capacity;
    const char* text;
  } cases[] = {
      {kErrstackDisplay, 1, ""},
      {kErrstackDisplay, 3, "C\n"},       // separator does not fit whole: final newline only
      {kErrstackDisplay, 5, "C\n  "},    // cut inside the indentation: no final newline
      {kErrstackWire, 4, "A"},            // "\n-\n" left out whole
      {kErrstackWire, 6, "A\n-\nB"},
      {kErrstackSingleLine, 4, "C B"},
      // A separator that exactly fills the room is written; what follows
      // it is not.
      {kErrstackWire, 5, "A\n-\n"},
      {kErrstackSingleLine, 3, "C "},
      {kErrstackDisplayOpen, 3, "C\n"},
      {kErrstackDisplay, 8, "C\n     "},  // separator and indentation fill it
      // The final newline of the display form needs one character of room.
      {kErrstackDisplay, 19, "C\n     B\n       A\n"},
      {kErrstackDisplay, 18, "C\n     B\n       A"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // Starts at a length that no case expects, so a rendering that stores nothing is noticed.
    size_t length = 99;
    errstack_render(s.s, buffer, c.capacity, &length, c.layout);
    EXPECT_STREQ(buffer, c.text) << c.layout << "/" << c.capacity;
    EXPECT_EQ(length, strlen(c.text));
  }
  // Twenty full lines are 5100 characters, and 19 separators of a newline and five or more blanks
  // add at least 114. That is more than the buffer holds, so the text ends at 5179 characters
  // without a final newline.
  std::vector<std::string> lines(20, std::string(255, 'w'));
  Owned full{stack_of(lines)};
  std::string text = errstack_to_text(full.s, kErrstackDisplay);
  EXPECT_EQ(text.size(), 5179u);
  EXPECT_NE(text.back(), '\n');
}

// An empty piece in the middle stays as an empty line, but a separator at the very end opens no
// further line. Empty text still gives a stack with one line.
TEST_F(ErrstackTest, WireFormParsesBackIntoLines) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"single", {"single"}},
      {"a\n-\n\n-\nb", {"a", "", "b"}},
      {"a\n-\nb\n-\n", {"a", "b"}},
      {"x\r\ny", {"x y"}},
  };
  for (const auto& c : cases) {
    Owned s{errstack_from_text(kErrstackWire, c.text)};
    ASSERT_EQ(errstack_line_count(s.s), c.lines.size()) << c.text;
    EXPECT_EQ(errstack_code(s.s), -1);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(errstack_line(s.s, i), c.lines[i]);
  }
  Owned original{stack_of({"one", "two", "three"})};
  Owned back{errstack_from_text(kErrstackWire, errstack_to_text(original.s, kErrstackWire))};
  // The wire form carries no code and parsing sets -1, so the 7 that stack_of used is put back
  // before comparing.
  errstack_set_code(back.s, 7);
  EXPECT_TRUE(errstack_equal(original.s, back.s));
}

// Pieces 1 to 19 get a line each, and 20 to 25 are joined with blanks in the twentieth. In the
// second text 11 pieces of 40 characters share that line: 440 plus 10 blanks makes 450, cut to
// 255.
TEST_F(ErrstackTest, PeerTextWithTooManyPiecesIsFoldedNotAsserted) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += (i > 1 ? "\n-\n" : "") + std::to_string(i);
  Owned s{errstack_from_text(kErrstackWire, text.c_str())};
  ASSERT_EQ(errstack_line_count(s.s), 20u);
  EXPECT_STREQ(errstack_line(s.s, 18), "19");
  EXPECT_STREQ(errstack_line(s.s, 19), "20 21 22 23 24 25");
  // A folded line is still cut to 255 characters.
  std::string longer;
  for (int i = 1; i <= 30; ++i) longer += (i > 1 ? "\n-\n" : "") + std::string(40, 'p');
  Owned t{errstack_from_text(kErrstackWire, longer.c_str())};
  EXPECT_EQ(std::string(errstack_line(t.s, 19)).size(), 255u);
  // Exactly 20 pieces is a full stack, no folding.
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? "\n-\n" : "") + std::to_string(i);
  Owned u{errstack_from_text(kErrstackWire, twenty.c_str())};
  EXPECT_STREQ(errstack_line(u.s, 19), "20");
}

TEST_F(ErrstackTest, OtherLayoutsCannotBeParsed) {
  EXPECT_BV_ASSERT((void)errstack_from_text(kErrstackDisplay, "x"), "Unimplemented deserialisation.");
  EXPECT_BV_ASSERT((void)errstack_from_text(9, "x"), "Unknown error stack text format.");
}

TEST_F(ErrstackTest, TwentyFirstLineAssertsAndMisuseIsCaught) {
  std::vector<std::string> lines(20, "l");
  Owned s{stack_of(lines)};
  EXPECT_BV_ASSERT(errstack_add(s.s, "one too many"), "Error stack full!");
  EXPECT_EQ(errstack_line_count(s.s), 20u);
  EXPECT_BV_ASSERT(errstack_code(nullptr), "Error stack is NULL.");
  // A destroyed stack's frame stays readable because it belongs to the slab, so the check can find
  // that magic1 has changed.
  error_stack* dead = errstack_create(1, "x");
  errstack_destroy(dead);
  EXPECT_BV_ASSERT(errstack_code(dead), "Error stack magic1.");
}

TEST_F(ErrstackTest, ChainsKeepOneAndDestroyTheOther) {
  EXPECT_EQ(errstack_chain(nullptr, nullptr), nullptr);
  error_stack* a = errstack_create(5, "a");
  error_stack* b = errstack_create(6, "b");
  EXPECT_EQ(errstack_chain(nullptr, b), b);
  // The call before returned b alive. This one keeps a and destroys b, so only the result gets a
  // guard.
  Owned kept{errstack_chain(a, b)};
  EXPECT_EQ(kept.s, a);
  // prefer_code keeps b only when a lacks the code and b has it.
  struct Case {
    int32_t a_code, b_code, code;
    bool keep_b;
  } cases[] = {{1, 2, 2, true}, {2, 2, 2, false}, {2, 1, 2, false}, {1, 3, 2, false}};
  // Each call destroys one of its pair, so the second function needs fresh stacks with the same
  // codes. Its second argument survives only when the first has the code and the second lacks it,
  // here just in the case {2, 1, 2}.
  for (const auto& c : cases) {
    error_stack* x = errstack_create(c.a_code, "x");
    error_stack* y = errstack_create(c.b_code, "y");
    Owned r{errstack_chain_prefer_code(x, y, c.code)};
    EXPECT_EQ(r.s, c.keep_b ? y : x);
    error_stack* p = errstack_create(c.a_code, "p");
    error_stack* q = errstack_create(c.b_code, "q");
    Owned e{errstack_chain_except_code(p, q, c.code)};
    bool keep_q = c.a_code == c.code && c.b_code != c.code;
    EXPECT_EQ(e.s, keep_q ? q : p);
  }
  EXPECT_EQ(errstack_code_or_zero(nullptr), 0);
  Owned made{errstack_create_or_add(nullptr, 9, "new")};
  // With an existing stack the code argument is ignored, so 9 stays. The same pointer comes back
  // and made remains its only owner.
  EXPECT_EQ(errstack_create_or_add(made.s, 1, "more"), made.s);
  EXPECT_EQ(errstack_code(made.s), 9);
  EXPECT_EQ(errstack_line_count(made.s), 2u);
}

TEST_F(ErrstackTest, OsErrorsMapToCodesAndTexts) {
  struct Case {
    int e;
    int32_t code;
  } cases[] = {{0, 0},         {ENOENT, 50005}, {ENOMEM, 50010},     {EFAULT, 50003}, {EINVAL, 50003},
               {EEXIST, 50006}, {ENOSPC, 50007}, {EPIPE, 50015}, {ECONNRESET, 50015}, {EAGAIN, 50000}};
  for (const auto& c : cases) EXPECT_EQ(bv_error_code_from_errno(c.e), c.code) << c.e;
  EXPECT_STREQ(bv_error_text(50009), "Failure point triggered");
  Owned s{errstack_from_errno_value(ENOENT, "opening %s", "/x")};
  EXPECT_EQ(errstack_code(s.s), 50005);
  EXPECT_STREQ(errstack_line(s.s, 0), "No such file or directory.");
  EXPECT_STREQ(errstack_line(s.s, 1), "opening /x");
  Owned r{errstack_internal_reference_code(ENOSPC, "#27A96FB0")};
  EXPECT_STREQ(errstack_line(r.s, 0), "Internal reference #27A96FB0.");
  EXPECT_STREQ(errstack_line(r.s, 1), "No space left on device.");
  Owned copy{errstack_copy(r.s)};
  EXPECT_TRUE(errstack_equal(copy.s, r.s));
}

TEST_F(ErrstackTest, TlsLibraryErrorBecomesOneLine) {
  // An error left by an earlier call would be older than the BIO error and would be taken in its
  // place.
  ERR_clear_error();
  BIO* bio = BIO_new_file("/nonexistent/dir/file.pem", "r");  // queues the library's error
  ASSERT_EQ(bio, nullptr);
  Owned s{errstack_create(50004, "Loading certificate.")};
  bv_ssl_error_to_errstack(s.s);
  ASSERT_EQ(errstack_line_count(s.s), 2u);
  EXPECT_EQ(std::string(errstack_line(s.s, 1)).rfind("error:", 0), 0u) << errstack_line(s.s, 1);
  // Only one queued error was taken, so whatever remains is dropped before other tests run.
  ERR_clear_error();
}

// Frames climb over the mark, fall back and climb over it again, and the second climb must log
// nothing. From an even start the loop stops at 73728 and three more stacks make 73734. The second
// round uses 36900 x 2 = 73800 frames, still below the 81920 in the slab.
TEST_F(ErrstackTest, HighWaterWarningIsLoggedOnce) {
  SyslogCapture cap;
  uint64_t in_use = errstack_frames_in_use();
  ASSERT_LT(in_use, 73728u);
  std::vector<error_stack*> stacks;
  // Each one-line stack costs two frames.
  while (errstack_frames_in_use() + 2 <= 73729) stacks.push_back(errstack_create(1, "x"));
  for (int i = 0; i < 3; ++i) stacks.push_back(errstack_create(1, "x"));
  for (error_stack* s : stacks) errstack_destroy(s);
  stacks.clear();
  EXPECT_EQ(cap.count_containing("Error stack high water mark hit: 73728."), 1u);
  for (int i = 0; i < 36900; ++i) stacks.push_back(errstack_create(1, "x"));
  for (error_stack* s : stacks) errstack_destroy(s);
  EXPECT_EQ(cap.count_containing("Error stack high water mark hit"), 1u);
}

TEST_F(ErrstackTest, LeakDumpReportsLiveStacks) {
  EXPECT_FALSE(es_leak_dump());
  Owned s{stack_of({"first", "second"})};
  SyslogCapture cap;
  EXPECT_TRUE(es_leak_dump());
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(cap.lines()[0].find("AN ERROR STACK LEAK HAS OCCURRED\n"), std::string::npos);
  // The report uses the display layout, last line first. The dump leaves the stack alive for its
  // guard to destroy.
  EXPECT_NE(cap.lines()[0].find("second\n     first\n"), std::string::npos);
}

}  // namespace
