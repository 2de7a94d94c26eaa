// First: it must come before any other use of <functional>.
#include "tests/std_regex.h"

#include "revireraz/lib/bp_error.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

// An output stream that collects into a string.
class Output {
 public:
  // Members initialise in declaration order, rope first, so both exist when the body attaches one
  // to the other.
  Output() : text_(rope_create_from_text(nullptr)), stream_(os_create()) { os_att_rope(stream_, text_); }
  ~Output() {
    // The stream goes first because it is still attached to the rope.
    os_destroy(stream_);
    rope_destroy(text_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  o_stream* stream() { return stream_; }
  // Flushes first so that output still held by the stream reaches the rope. The rope is not
  // emptied here, so a later call returns the earlier text again plus what was written since.
  std::string text() {
    os_flush(stream_);
    return std::string(rope_data_const(text_), rope_length(text_));
  }

 private:
  rope* text_;
  o_stream* stream_;
};

// Probes both sides of the limits: 10000 is already a revireraz code while 9999 is not, and
// rollback covers 10013 to 10017 plus the lone codes 6, 11 and 16.
TEST(EngineErrors, CodeClasses) {
  EXPECT_TRUE(bp_error_is_revireraz_code(10000));
  EXPECT_FALSE(bp_error_is_revireraz_code(9999));
  EXPECT_TRUE(bp_error_requires_rollback(10013));
  EXPECT_FALSE(bp_error_requires_rollback(10012));
  EXPECT_FALSE(bp_error_requires_rollback(10018));
  for (int32_t code : {6, 11, 16, 10014, 10015, 10016, 10017}) EXPECT_TRUE(bp_error_requires_rollback(code)) << code;
  EXPECT_TRUE(bp_error_is_invalid(10021));
  EXPECT_FALSE(bp_error_is_invalid(10022));
}

// Both ends, 512 and 262144 (256K), are accepted. The refused sizes are zero, one byte either side
// of 512, and 262656, a proper multiple of 512 that lies one step past the maximum.
TEST(EngineErrors, BlockSizeCheck) {
  bv_test_core_init();
  for (int64_t ok : {512, 1024, 262144}) EXPECT_EQ(bp_param_check_block_size(ok), nullptr) << ok;
  for (int64_t bad : {0, 511, 513, 262144 + 512}) {
    error_stack* e = bp_param_check_block_size(bad);
    // An assertion that leaves the test, since the lines below read from the stack.
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(errstack_code(e), 8);
    EXPECT_EQ(std::string(errstack_line(e, 0)),
              "The value " + std::to_string(bad) + " is not a multiple of 512 between 512 and 256K.");
    errstack_destroy(e);
  }
}

// The wire form puts a line holding a lone dash between the stack's lines. The reference comes
// first, then the caller's detail, then the general message.
TEST(EngineErrors, NotSupportedStack) {
  bv_test_core_init();
  error_stack* e = bp_error_create_not_supported("0A1B2C3D", "Local pools.");
  EXPECT_EQ(errstack_code(e), 7);
  EXPECT_STREQ(errstack_to_text(e, kErrstackWire),
               "Internal reference #0A1B2C3D.\n-\nLocal pools.\n-\nThis operation is not supported.");
  errstack_destroy(e);
}

TEST(EngineErrors, RangeAndNumberHelpers) {
  uint64_t start, length;
  // Arguments are two start and length pairs and the largest gap to bridge. The first range ends
  // at 10 and the second starts at 15, so the gap of 5 is just allowed and the result runs from 0
  // to 20, gap included.
  EXPECT_TRUE(bp_misc_merge_ranges(0, 10, 15, 5, 5, &start, &length));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 20u);
  // The same ranges in the opposite order must give the same result.
  EXPECT_TRUE(bp_misc_merge_ranges(15, 5, 0, 10, 5, &start, &length));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 20u);
  // Starting at 16 makes the gap 6, one too many. The outputs are still written on refusal and
  // hold the first range.
  EXPECT_FALSE(bp_misc_merge_ranges(0, 10, 16, 5, 5, &start, &length));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(bp_misc_add_capped(5, 3, 100), 8u);
  EXPECT_EQ(bp_misc_add_capped(97, 3, 100), 100u);
  // The true sum is 0x100000010, which cut to 32 bits would be 0x10 and look well below the cap.
  EXPECT_EQ(bp_misc_add_capped(0xFFFFFFF0u, 0x20, 0xFFFFFFFFu), 0xFFFFFFFFu) << "overflow caps";
  uint16_t words[3] = {1, 0xFFFF, 7};
  // Five bytes make two whole words. The first goes from 1 to 3, the second wraps from 0xFFFF to 1
  // without carrying into its neighbour, and the third keeps its 7.
  bp_misc_add_to_words(words, 5, 2);  // the odd trailing byte is not a word
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(words[1], 1);
  EXPECT_EQ(words[2], 7);
  EXPECT_EQ(bp_misc_compare_u32(1, 2), -1);
  EXPECT_EQ(bp_misc_compare_u32(2, 2), 0);
  EXPECT_EQ(bp_misc_compare_u32(3, 2), 1);
}

// Codes from 10000 up are written with "S: ", logged as severe and tallied as severe; 9999 and -1
// count as plain errors. The two-line stack makes a single log message.
TEST(EngineErrors, WrittenAndLoggedBySeverity) {
  bv_test_core_init();
  const struct {
    int32_t code;
    const char* prefix;
    int level;
  } cases[] = {{10000, "S: ", LOG_SEVERE}, {9999, "E: ", LOG_ERROR}, {-1, "E: ", LOG_ERROR}};
  for (const auto& c : cases) {
    Output out;
    dg_tuple_t tally{};
    LogCapture log;
    error_stack* e = errstack_create(c.code, "first");
    errstack_add(e, "second");
    bp_error_log_stack(log.log(), e);
    ASSERT_EQ(log.messages().size(), 1u) << c.code;
    EXPECT_EQ(log.messages()[0].first, c.level) << c.code;
    bp_error_write_stack(out.stream(), &tally, e);
    bp_error_write_stack(out.stream(), nullptr, e);  // no tally: nothing counted
    std::string display = errstack_to_text(e, kErrstackDisplay);
    // Compared before the destroying call below, which writes the same text a third time.
    EXPECT_EQ(out.text(), c.prefix + display + c.prefix + display) << c.code;
    // Writes and counts like the plain call, then frees the stack and nulls the caller's pointer.
    // With the first write that makes a tally of 2, as the write without a tally added nothing.
    bp_error_write_stack_destroy(out.stream(), &tally, &e);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(tally.severe, c.code >= 10000 ? 2u : 0u) << c.code;
    EXPECT_EQ(tally.errors, c.code >= 10000 ? 0u : 2u) << c.code;
  }
  Output out;
  // The destroying call takes the address of the caller's pointer, so its null case needs a real
  // variable that holds null.
  error_stack* none = nullptr;
  EXPECT_BV_ASSERT(bp_error_write_stack(out.stream(), nullptr, nullptr), "bp_error_write_stack: NULL error stack passed.");
  EXPECT_BV_ASSERT(bp_error_write_stack_destroy(out.stream(), nullptr, &none),
                   "bp_error_write_stack_destroy: NULL error stack passed.");
  EXPECT_BV_ASSERT(bp_error_log_stack(nullptr, nullptr), "bp_error_log_stack: NULL error stack passed.");
}

TEST(EngineErrors, ReadyMadeStacks) {
  bv_test_core_init();
  error_stack* e = errstack_create(5, "Looking up.");
  // Bytes are shown as two upper-case hex digits with leading zeros kept, so these four become
  // 001FA0FF.
  const uint8_t tag[] = {0x00, 0x1f, 0xA0, 0xff};
  bp_error_add_blob_not_found(e, tag, sizeof tag);
  EXPECT_STREQ(errstack_line(e, 1), "BLOB 001FA0FF is not in the revireraz.");
  errstack_destroy(e);

  e = bp_error_create_bad_settings("Setting %s is wrong.", "X");
  EXPECT_EQ(errstack_code(e), 9);
  EXPECT_STREQ(errstack_line(e, 0), "Setting X is wrong.");
  errstack_destroy(e);

  bp_settings_t* settings = bp_settings_create();
  uint32_t length = bp_settings_get_blob_tag_length(settings);
  EXPECT_EQ(bp_check_tag_length(length, settings), nullptr);
  // The check takes bytes but its message speaks of characters, two per byte: with a tag length of
  // 20, passing 21 would read "Expecting 40 characters, got 42".
  e = bp_check_tag_length(length + 1, settings);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10000);
  EXPECT_STREQ(errstack_to_text(e, kErrstackWire),
               ("The tag argument is not the correct length.\n-\nExpecting " + std::to_string(2 * length) +
                " characters, got " + std::to_string(2 * length + 2) + ".\n-\nThe tag argument contained an error.")
                   .c_str());
  // The display form renders too (a line end inside a line would not).
  EXPECT_NE(std::string(errstack_to_text(e, kErrstackDisplay)).find("Expecting"), std::string::npos);
  errstack_destroy(e);
  bp_settings_destroy(settings);
}

// Two separate requests are told apart. The thread's cancel flag makes bp_check_cancelled return
// 10017 but leaves bp_check_hard_terminate quiet. A hard termination makes both report, the latter
// with the code and reference its caller passed; the child process turns the outcome into its exit
// status.
TEST(EngineErrors, CancellationFollowsTheFoundation) {
  bv_test_core_init();
  EXPECT_EQ(bp_check_cancelled(), nullptr);
  EXPECT_EQ(bp_check_hard_terminate(nullptr, 10017, "0BADF00D"), nullptr);
  volatile uint8_t cancel = 1;
  ms_set_thread_cancel_flag(&cancel);
  error_stack* e = bp_check_cancelled();
  // The flag is a local variable, so it is detached before the assertion below can leave the test
  // and strand a pointer to it.
  ms_set_thread_cancel_flag(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10017);
  errstack_destroy(e);
  EXPECT_EQ(bp_check_hard_terminate(nullptr, 10017, "0BADF00D"), nullptr) << "a cancel flag is not a hard stop";

  // A hard termination request cannot be taken back: check it in a child.
  EXPECT_EXIT(
      {
        ms_request_hard_termination(SIGTERM);
        error_stack* hard = bp_check_hard_terminate(nullptr, 10021, "0BADF00D");
        error_stack* cancelled = bp_check_cancelled();
        bool ok = hard != nullptr && errstack_code(hard) == 10021 &&
                  std::string(errstack_to_text(hard, kErrstackWire)) ==
                      "Internal reference #0BADF00D.\n-\nHard terminating, operation cancelled." &&
                  cancelled != nullptr && errstack_code(cancelled) == 10017;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EngineErrors, VersionTexts) {
  bv_test_core_init();
  // The patch number follows the library's separator character (none until
  // the library parameters are applied, as in this test program).
  char separator = bv_library_version_separator();
  // Builds the expected version with the separator in use: "V10.2" and "0" give "V10.2.0" with a
  // dot and "V10.20" with none. A '\0' must be left out, or the string would contain a real NUL
  // character and the comparison would fail.
  auto v = [&](const char* major_minor, const char* patch) {
    return std::string(major_minor) + (separator != '\0' ? std::string(1, separator) : "") + patch;
  };
  // The version holds major, minor and patch in a byte apiece, so 0x0A0200 is 10, 2 and 0. The
  // revision is dropped when it is 0, and also when the version is 0 even though 1234 was passed,
  // yet it still follows an invalid version.
  const struct {
    uint64_t version;
    bv_datetime_t date;
    uint64_t revision;
    std::string text;
  } cases[] = {
      {0x0A0200, 0xC6B60000, 1234, v("V10.2", "0") + " (27-Nov-2019) r1234"},
      {0x0A0200, 0xC6B60000, 0, v("V10.2", "0") + " (27-Nov-2019)"},
      {0, 0xC6B60000, 1234, v("V0.0", "0") + " (27-Nov-2019)"},
      // Stamps come from files: nonsense is shown, not trusted.
      {0x80000000u, 0xFFFFFFFFu, 7, "<invalid version> (<invalid date>) r7"},
  };
  for (const auto& c : cases) {
    char buffer[BP_VERSION_TEXT_SIZE];
    EXPECT_EQ(bp_format_version(c.version, c.date, c.revision, buffer), c.text);
  }

  bp_param_check();  // the library's own version and date are valid
  std::string line = bp_version_line();
  Output plain;
  bp_print_version(plain.stream(), false);
  EXPECT_EQ(plain.text(), line);
  // The plain form has no line end. The underlined one adds a line end, as many dashes as the line
  // has characters, and a final line end.
  Output underlined;
  bp_print_version(underlined.stream(), true);
  EXPECT_EQ(underlined.text(), line + "\n" + std::string(line.size(), '-') + "\n");
  // The peer finds the version from the first "V".
  EXPECT_EQ(line.substr(line.find('V'), 8), "V10.2.0 ");
}

// Mode 1 prints nothing, and modes 2 and 3 share one message. Mode 5 is the first outside the
// range and trips an assertion instead of printing.
TEST(EngineErrors, IndexCacheModeLines) {
  bv_test_core_init();
  const char* expected[] = {"Accessing index directly on disk.\n", "", "Loading entire index into memory.\n",
                            "Loading entire index into memory.\n", "Accessing index directly on ramdisk.\n"};
  for (uint32_t mode = 0; mode < 5; ++mode) {
    Output out;
    bp_print_index_cache_mode(out.stream(), mode);
    EXPECT_EQ(out.text(), expected[mode]) << mode;
  }
  Output out;
  EXPECT_BV_ASSERT(bp_print_index_cache_mode(out.stream(), 5), "Unknown index cache mode.");
}

// Wall clock and monotonic clock the test moves by hand.
struct FakeClocks {
  // Both clocks keep their value from one case to the next, so cases give steps and not absolute
  // times.
  static inline int64_t wall_us = 1'700'000'000'000'000;
  static inline int64_t mono_us = 5'000'000;
  static int gettime(clockid_t clock, struct timespec* out) {
    // A clock other than CLOCK_REALTIME gets the monotonic value.
    int64_t us = clock == CLOCK_REALTIME ? wall_us : mono_us;
    out->tv_sec = us / 1000000;
    // The remainder is in microseconds and the field in nanoseconds: 7,500,000 becomes 7 seconds
    // and 500,000,000 nanoseconds.
    out->tv_nsec = (us % 1000000) * 1000;
    return 0;
  }
};

TEST(EngineErrors, TimerReportAndClockSkew) {
  bv_test_core_init();
  // Swaps the clock function for as long as this object lives, so it must be in place before the
  // first timer starts.
  bv::low::ScopedOverride fake(bv_os_clock.clock_gettime, &FakeClocks::gettime);
  // Group 1 captures the running time. Group 2 is the optional skew warning, so whether it matched
  // tells if the warning was printed.
  const std::regex report(
      "\nStarted at .+\\.[0-9]{3}\nEnded   at .+\\.[0-9]{3}\nRunning time was ([0-9.]+) seconds\\.\n(W: Clock skew "
      "detected\\.\n)?");
  // The running time follows the monotonic clock and skew comes from comparing the two steps. 3.4
  // s against 2.5 s differ by 0.9 s and pass; 4.0 s against 2.5 s differ by 1.5 s and warn. A
  // monotonic step backwards shows as 0.00, not as a negative time.
  const struct {
    int64_t wall_step_us;
    int64_t mono_step_us;
    const char* running;
    bool skew;
  } cases[] = {
      {2'500'000, 2'500'000, "2.50", false},
      {3'400'000, 2'500'000, "2.50", false},   // within a second
      {4'000'000, 2'500'000, "2.50", true},    // wall clock jumped
      {1'000'000, -1'000, "0.00", true},       // monotonic clock went backwards
  };
  for (const auto& c : cases) {
    bp_timer timer;
    bp_timer_start(&timer);
    FakeClocks::wall_us += c.wall_step_us;
    FakeClocks::mono_us += c.mono_step_us;
    // Starting from 3 shows that the report adds to the caller's count and does not overwrite it.
    uint64_t warnings = 3;
    Output out;
    bp_timer_report(out.stream(), &warnings, &timer);
    std::string text = out.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, report)) << text;
    EXPECT_EQ(m[1].str(), c.running) << text;
    EXPECT_EQ(m[2].matched, c.skew) << text;
    EXPECT_EQ(warnings, c.skew ? 4u : 3u);
  }
  Output out;
  bp_print_memory_peak(out.stream());
  EXPECT_TRUE(std::regex_match(out.text(), std::regex("Total memory malloced was [0-9]+K\\.\n"))) << out.text();
}

TEST(EngineErrors, StoreCountsStopAtFirstItemThatDoesNotFit) {
  // Zero counts are left out, except B. In the fourth row 502 characters plus " B1 N2" make 508,
  // and " H123456" would reach 516; " P4" would end at 511 but is skipped because output has
  // already stopped. From 509 even " B1" is refused. H is printed before P and NL before U, unlike
  // the field order.
  const struct {
    bp_store_summary summary;
    bp_stitch_counts stitch;
    size_t prefill;
    const char* appended;
  } cases[] = {
      {{5, 0, 0, 0, 0, 0, 0, false}, {0, 0}, 0, " B5"},
      {{0, 0, 0, 0, 0, 0, 0, false}, {0, 0}, 0, " B0"},
      {{1, 2, 3, 4, 5, 6, 7, true}, {8, 9}, 0, " B1 N2 MD3 H5 P4 NL7 U6 C S9 R8"},
      // " H123456" no longer fits; the shorter " P4" after it is not tried.
      {{1, 2, 0, 4, 123456, 0, 0, false}, {0, 0}, 502, " B1 N2"},
      {{1, 0, 0, 0, 0, 0, 0, false}, {0, 0}, 509, ""},
  };
  for (const auto& c : cases) {
    char text[BP_STORE_COUNTS_SIZE];
    std::string start(c.prefill, 'x');
    // The extra byte copies the terminator, which the formatter needs because it appends to text
    // already in the buffer.
    std::memcpy(text, start.c_str(), start.size() + 1);
    bp_format_store_counts(text, &c.summary, &c.stitch);
    EXPECT_EQ(std::string(text), start + c.appended);
  }
}

// Thread creation that fails from a chosen call on.
struct FailingThreads {
  static inline std::atomic<int> calls{0};
  // Calls are numbered from 1, so 3 lets two through. The initial 0 would refuse them all, hence
  // each case sets this and resets the counter before starting threads.
  static inline int fail_from = 0;
  static int create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (++calls >= fail_from) return EAGAIN;
    return pthread_create(thread, attr, start, arg);
  }
};

// The counter is read straight after the call without joining anything, which holds only because
// bp_misc_start_threads waits for the threads it started.
TEST(EngineErrors, StartThreadsRunsWhatStartedAndWaits) {
  bv_test_core_init();
  std::atomic<int> ran{0};
  auto work = [](void* p) { ++*static_cast<std::atomic<int>*>(p); };
  ASSERT_EQ(bp_misc_start_threads(work, &ran, "work", 4), nullptr);
  EXPECT_EQ(ran.load(), 4);

  bv::low::ScopedOverride failing(bv_os_thread.create, &FailingThreads::create);
  // Asked for 4 threads, the first case gets 2 and that is still success: the ones that started do
  // the work. An error comes back when not even one could start.
  const struct {
    int fail_from;
    int ran;
    bool error;
  } cases[] = {{3, 2, false}, {1, 0, true}};
  for (const auto& c : cases) {
    ran = 0;
    FailingThreads::calls = 0;
    FailingThreads::fail_from = c.fail_from;
    error_stack* e = bp_misc_start_threads(work, &ran, "work", 4);
    EXPECT_EQ(ran.load(), c.ran);
    EXPECT_EQ(e != nullptr, c.error);
    if (e != nullptr) {
      EXPECT_EQ(errstack_code(e), 10009);
      EXPECT_STREQ(errstack_line(e, 0), "Cannot start any \"work\" threads.");
      errstack_destroy(e);
    }
  }
  // A thread count of 0 and a name of eleven characters are caller mistakes, met by assertions and
  // not by error stacks.
  EXPECT_BV_ASSERT((void)bp_misc_start_threads(work, &ran, "work", 0), "Thread count boundary check.");
  EXPECT_BV_ASSERT((void)bp_misc_start_threads(work, &ran, "elevenchars", 1), "Thread name length check.");
}

class ClusterList : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    // SetUp runs before each test, but a static local is initialised once per process, so the file
    // package is too.
    static const bool files = [] {
      file_package_initialise();
      return true;
    }();
    (void)files;
    // The process id keeps test programs that run at the same time off each other's file.
    path_ = std::filesystem::temp_directory_path() / ("bp_clusters_" + std::to_string(getpid()));
  }
  // Removing a path that is already gone is not an error, which matters for the test that deletes
  // the file itself.
  void TearDown() override { std::filesystem::remove(path_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // reader opens it. Earlier contents are replaced.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path path_;
};

TEST_F(ClusterList, ReadsNumbersAndReportsBadLines) {
  const struct {
    const char* text;
    std::vector<uint32_t> numbers;  // empty: no array
    const char* error;              // null: no error
    const char* printed;
  } cases[] = {
      {" 5 \n\n\t7\r\n4294967295", {5, 7, 4294967295u}, nullptr, ""},
      {"\n   \n\n", {}, nullptr, ""},
      {"0\n4294967296\nx12\n17\n", {}, "Invalid entries in cluster list file.",
       "S: Error parsing cluster number (\"0\") at line 1: Out of range.\n"
       "S: Error parsing cluster number (\"4294967296\") at line 2: Out of range.\n"
       "S: Error parsing cluster number (\"x12\") at line 3: Parse error.\n"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    Output out;
    dg_tuple_t tally{};
    bv_array* numbers = nullptr;
    error_stack* e = bp_misc_load_cluster_list(out.stream(), &tally, path_.c_str(), &numbers);
    EXPECT_EQ(out.text(), c.printed);
    if (c.error != nullptr) {
      ASSERT_NE(e, nullptr) << c.text;
      // The returned stack carries one summary with code -1; the details were printed line by line
      // and tallied as three severe errors.
      EXPECT_EQ(errstack_code(e), -1);
      EXPECT_STREQ(errstack_line(e, 0), c.error);
      errstack_destroy(e);
      EXPECT_EQ(tally.severe, 3u);
    } else {
      EXPECT_EQ(e, nullptr) << c.text;
    }
    if (c.numbers.empty()) {
      EXPECT_EQ(numbers, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(numbers, nullptr) << c.text;
    std::vector<uint32_t> got(static_cast<uint32_t*>(bv_array_data(numbers)),
                              static_cast<uint32_t*>(bv_array_data(numbers)) + array_get_length(numbers));
    EXPECT_EQ(got, c.numbers);
    // The array belongs to the caller once it is returned.
    bv_array_destroy(numbers);
  }
}

// The 12 on the first line is read before the overlong line fails, yet the output pointer must
// stay null. The stream and tally may be null here since the failure comes back as a stack.
TEST_F(ClusterList, ReadFailuresLeaveNoArray) {
  Write("12\n" + std::string(100, '3') + "\n14\n");  // a line longer than 80 characters
  bv_array* numbers = nullptr;
  error_stack* e = bp_misc_load_cluster_list(nullptr, nullptr, path_.c_str(), &numbers);
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(numbers, nullptr);
  errstack_destroy(e);
  std::filesystem::remove(path_);
  e = bp_misc_load_cluster_list(nullptr, nullptr, path_.c_str(), &numbers);
  EXPECT_NE(e, nullptr) << "missing file";
  EXPECT_EQ(numbers, nullptr);
  errstack_destroy(e);
  EXPECT_BV_ASSERT((void)bp_misc_load_cluster_list(nullptr, nullptr, nullptr, &numbers), "filename is NULL.");
  EXPECT_BV_ASSERT((void)bp_misc_load_cluster_list(nullptr, nullptr, path_.c_str(), nullptr), "pp_array is NULL.");
}

}  // namespace
