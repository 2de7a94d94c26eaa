/*
 * Checks the parts of the interface that these tests can reach without a server: result codes and
 * their texts, flag checks, initialising and finalising, the trace file, the latch after an
 * internal error and the assertion handler. The initialised state, the latch and the handler
 * belong to the whole process, so one test can affect the next. The Bfst2 fixture therefore
 * finalises after each of its tests, which also clears the latch. The handler can be registered
 * once per process, and the death test gets round this by running in a process of its own. Error
 * texts belong to the caller, and Take copies and frees them.
 */
#include "revireraz/api/bfst2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/api/bfst2_i.h"

namespace {

namespace fs = std::filesystem;

// Takes a text handed back by the interface.
std::string Take(char*& text) {
  std::string s = text != nullptr ? text : "";
  // The check is needed because bfst2_free reports a null pointer as an invalid argument, where
  // free would ignore it.
  if (text != nullptr) bfst2_free(text);
  // Cleared so that a later check cannot read the freed text and a second Take is harmless.
  text = nullptr;
  return s;
}

TEST(Bfst2Codes, TextsAndMap) {
  EXPECT_STREQ(bfst2_get_error_string(0), "Success");
  EXPECT_STREQ(bfst2_get_error_string(1), "Unknown error");
  // This is the real code for an unknown error, so its text matches what a value outside the table
  // gets, such as 1 above.
  EXPECT_STREQ(bfst2_get_error_string(228439625), "Unknown error");
  EXPECT_STREQ(bfst2_get_error_string(62783328), "Feature unsupported");
  EXPECT_STREQ(bfst2_get_error_string(23192988), "Operation timed out.");
  const struct {
    int64_t internal;
    bfst2_error_t result;
  } map[] = {
      {0, 0}, {10005, 48516452}, {10007, 36905924}, {10004, 62430952}, {10021, 8107160},
      {10019, 229336895}, {8, 142949813}, {50017, 158083499}, {10034, 228439625}, {10035, 228439625},
      {-1, 228439625}, {999999, 228439625},
      {13, 228439625},  // carries an error: never success
  };
  // An internal code without a row of its own, -1 and 999999 among them, becomes 228439625 and
  // never 0.
  for (const auto& m : map) EXPECT_EQ(api_map_error_code(m.internal), m.result) << m.internal;
  EXPECT_EQ(bfst2_free(nullptr), BFST2_ERROR_INVALID_ARGUMENT);
}

// Every row of the interface's result table and of its map from internal
// codes, written out from the interface description (not generated from
// the .def files), so a missing or altered row fails here.
TEST(Bfst2Codes, EveryResultTextAndEveryMappedInternalCode) {
  // Some codes share a text: 109079713 and 119553621 both read "File Input/Output error". The text
  // alone therefore does not tell which code was returned.
  const struct {
    bfst2_error_t value;
    const char* text;
  } results[] = {
      {0, "Success"},
      {8107160, "Network error"},
      {11071589, "General error"},
      {14578692, "Multiple concurrent access detected"},
      {21013450, "Feature not configured"},
      {21743683, "Invalid session"},
      {21902541, "Out of disk space accessing file"},
      {21920458, "BFST out of disk space"},
      {23192988, "Operation timed out."},
      {29451486, "BFST Input/Output error"},
      {36905924, "BFST Input/Output error"},
      {40723159, "Out of resources"},
      {47323392, "Network busy"},
      {48516452, "BFST version too old"},
      {54306811, "Operation is temporarily unavailable."},
      {56033408, "BFST is full"},
      {60833540, "Handle is closed."},
      {62430952, "BFST version too new"},
      {62783328, "Feature unsupported"},
      {66819119, "BFST corrupt (deprecated)"},
      {76947132, "Hardware error"},
      {91041183, "BFST not found"},
      {92084210, "Attempt to replicate beyond end of file."},
      {92230273, "Initialization failure"},
      {109079713, "File Input/Output error"},
      {111455874, "Network connection rejected"},
      {113914472, "Operation in error"},
      {115654376, "BFST out of disk space"},
      {119553621, "File Input/Output error"},
      {122869033, "Data corruption detected"},
      {123885215, "Invalid security method"},
      {129302778, "Network protocol error"},
      {136463198, "Bad directory specification"},
      {136719245, "Data in shared memory buffer changed while being stored."},
      {142886827, "Operation already started"},
      {142949813, "Invalid argument"},
      {144271178, "Previous internal error"},
      {154969047, "Handle is not connected"},
      {158004397, "File changed while being read."},
      {158083499, "Invalid network password or certificate mismatch"},
      {158483462, "File Input/Output error"},
      {162455312, "File Input/Output error"},
      {163146378, "Handle is still connected"},
      {165154552, "Error loading dynamically linked library"},
      {166155565, "Operation cancelled"},
      {169615846, "API not initialized"},
      {174893151, "Invalid tag format"},
      {178890679, "BFST Input/Output error"},
      {180091723, "Already called"},
      {181355617, "File Input/Output error"},
      {184764445, "Handles still allocated"},
      {187785135, "Matched or newly stored BLOB data is corrupt."},
      {192590968, "Location exists"},
      {193050919, "Invalid network argument"},
      {202942589, "Hash collision detected"},
      {207203279, "BFST open error"},
      {214741889, "Virtual server disabled"},
      {217731880, "Location not found"},
      {221647973, "Operation not started"},
      {228439625, "Unknown error"},
      {228824084, "Bad settings"},
      {229336895, "Busy"},
      {230918556, "Operation currently in use"},
      {243315379, "BLOB not found"},
      {243903907, "Bad schema file"},
      {244236045, "File Input/Output error"},
      {249413407, "Session error"},
      {251089380, "Internal error"},
      {257302364, "Parsed blocklets lost"},
      {257512487, "Invalid handle"},
      {261771954, "API already initialized"},
      {266368101, "Out of memory"},
  };
  for (const auto& r : results) EXPECT_STREQ(bfst2_get_error_string(r.value), r.text) << r.value;
  // Neighbours of real codes and values past the range have no text.
  for (bfst2_error_t v : {1u, 8107161u, 266368100u, 266368102u, 0x10000000u, 0xFFFFFFFFu})
    EXPECT_STREQ(bfst2_get_error_string(v), "Unknown error") << v;

  // Grouped by result, since several internal codes can end in one: 10021, 10029 and 50004 all
  // become 8107160. A new internal code belongs in the row of its result, or in the last row if it
  // is to stay unmapped.
  const struct {
    bfst2_error_t result;
    std::vector<int64_t> internal;
  } map[] = {
      {0, {0}},
      {8107160, {10021, 10029, 50004}},
      {11071589, {50000, 50011, 50015, 50016}},
      {14578692, {10002}},
      {21013450, {50012}},
      {21902541, {10015}},
      {23192988, {10032}},
      {36905924, {10007}},
      {40723159, {10006, 10009, 10013, 50010}},
      {47323392, {10023}},
      {48516452, {10005}},
      {54306811, {17}},
      {56033408, {10016}},
      {62430952, {10004}},
      {62783328, {7, 50008}},
      {76947132, {10020}},
      {91041183, {10003}},
      {92084210, {15}},
      {111455874, {10024}},
      {115654376, {10014, 50007}},
      {119553621, {11}},
      {122869033, {6, 10001, 50014}},
      {123885215, {10028}},
      {129302778, {10022, 10031}},
      {136463198, {4}},
      {136719245, {16}},
      {142949813, {8, 50002, 50003}},
      {158004397, {14}},
      {158083499, {10027, 50017}},
      {165154552, {50001}},
      {166155565, {10017, 50013}},
      {174893151, {10012, 10018}},
      {192590968, {2, 50006}},
      {193050919, {10026}},
      {202942589, {12}},
      {214741889, {10025}},
      {217731880, {3, 50005}},
      {228824084, {9, 10, 10011, 10033}},
      {229336895, {10019}},
      {243315379, {5}},
      {249413407, {10010}},
      {251089380, {1, 10000, 50009}},
      {266368101, {10008}},
      // Not in the map. 13 carries an error stack, so it must not read as
      // success; only bfst2_initialize drops it, by its own rule.
      {228439625, {13, 10030, 10034, 10035, 18, 9999, 50018, -1}},
  };
  for (const auto& m : map)
    for (int64_t internal : m.internal) EXPECT_EQ(api_map_error_code(internal), m.result) << internal;
}

TEST(Bfst2Frame, FlagChecks) {
  const struct {
    bfst2_flags_t flags;
    // The flags the calling function allows. Pairs that exclude each other are reported first: 0x3
    // with nothing accepted gives the message about the pair and not the one about an invalid
    // flag.
    bfst2_flags_t accepted;
    const char* text;
  } cases[] = {
      {0x3, 0, "f() failed: BFST2_FLAG_COLOCATED and BFST2_FLAG_BNP can not be specified together."},
      {0x30, 0x30, "f() failed: BFST2_FLAG_FOREGROUND and BFST2_FLAG_BACKGROUND can not be specified together."},
      {0x101, BFST2_ACCEPT_STORE_START,
       "f() failed: BFST2_FLAG_BNP and BFST2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
      {BFST2_FLAG_FILTER_RANDOM, BFST2_ACCEPT_STORE_START,
       "f() failed: BFST2_FLAG_FILTER_RANDOM must be specified with BFST2_FLAG_FILTER_METADATA."},
      {0x100000000ULL, 0, "f() failed: Invalid flag encountered '0x100000000'."},
      {0x10, 0, "f() failed: Invalid flag encountered '0x00000010'."},
  };
  // The flag in the message is padded to eight hexadecimal digits but not cut: 0x10 prints as
  // 0x00000010, and 0x100000000 keeps all nine.
  for (const auto& c : cases) {
    char* text = nullptr;
    EXPECT_EQ(api_check_flags("f", c.flags, c.accepted, &text), BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Take(text), c.text);
  }
  char* text = nullptr;
  // An accepted combination must leave the text pointer null, so the caller has nothing to free.
  EXPECT_EQ(api_check_flags("f", 0x240, BFST2_ACCEPT_STORE_START, &text), BFST2_SUCCESS);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(api_check_flags("f", 0x3, 0, nullptr), BFST2_ERROR_INVALID_ARGUMENT) << "null text address accepted";
}

// Starts each test without a trace file and with the trace variable unset, and leaves the
// interface finalised, whatever state the test ended in.
class Bfst2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a trace file.
    trace_ = fs::temp_directory_path() / ("bfst2_trace_" + std::to_string(getpid()));
    fs::remove(trace_);
    // A value inherited from the surrounding environment would otherwise turn tracing on in tests
    // that do not expect it.
    unsetenv("BFST2_API_DEBUG_FILE");
  }
  void TearDown() override {
    unsetenv("BFST2_API_DEBUG_FILE");
    fs::remove(trace_);
    // Compares with the one code that means there is nothing to do, not with success, so any other
    // answer also leads to a finalise.
    if (bfst2_is_initialized() != BFST2_ERROR_API_NOT_INITIALIZED) {
      char* text = nullptr;
      bfst2_finalize(&text);
      Take(text);
    }
  }
  // Returns an empty string when the file does not exist, so a missing trace shows up as a failed
  // search in the test.
  std::string TraceText() {
    std::ifstream in(trace_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path trace_;
};

TEST_F(Bfst2, BeforeInitialisation) {
  // Set before the first call so that a trace would appear if a refused call wrote one.
  setenv("BFST2_API_DEBUG_FILE", trace_.c_str(), 1);
  char* text = nullptr;
  EXPECT_EQ(bfst2_finalize(&text), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_EQ(Take(text), "bfst2_finalize() called when API uninitialized.");
  // The null time pointer draws no complaint, because the check for initialisation comes before
  // the checks of the arguments.
  EXPECT_EQ(bfst2_get_file_mtime("/", nullptr, &text), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_EQ(Take(text), "bfst2_get_file_mtime() called when API uninitialized.");
  // This function has no code to return, so it reports the state through its text.
  EXPECT_STREQ(bfst2_get_version_string(), "API uninitialized");
  EXPECT_EQ(bfst2_is_initialized(), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_FALSE(fs::exists(trace_)) << "refused calls write no trace";
}

TEST_F(Bfst2, LifeCycle) {
  // Not null on purpose: a successful call has to set the pointer to null itself. The Take in the
  // message runs only if the assertion fails.
  char* text = reinterpret_cast<char*>(1);
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS) << Take(text);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(bfst2_is_initialized(), BFST2_SUCCESS);
  // The refused second call does not disturb the running state: the version can still be read and
  // the finalise below succeeds.
  EXPECT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_ERROR_API_ALREADY_INITIALIZED);
  EXPECT_EQ(Take(text), "bfst2_initialize() called when API already initialized.");
  std::string version = bfst2_get_version_string();
  EXPECT_NE(version.find("V10.2.0 (27-Nov-2019)"), std::string::npos) << version;
  EXPECT_LT(version.size(), 128u);
  ASSERT_EQ(bfst2_finalize(&text), BFST2_SUCCESS) << Take(text);
  EXPECT_EQ(bfst2_is_initialized(), BFST2_ERROR_API_NOT_INITIALIZED);
  // A null name is accepted, and the interface can be started again after a finalise. The test
  // leaves it running for TearDown to finalise.
  ASSERT_EQ(bfst2_initialize(nullptr, &text), BFST2_SUCCESS) << "again after finalising: " << Take(text);
}

TEST_F(Bfst2, TraceFile) {
  // Set before bfst2_initialize, since the test also expects the entry and return lines of that
  // call.
  setenv("BFST2_API_DEBUG_FILE", trace_.c_str(), 1);
  char* text = nullptr;
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS);
  uint64_t mtime = 0;
  EXPECT_EQ(bfst2_get_file_mtime("/", &mtime, &text), BFST2_SUCCESS);
  EXPECT_GT(mtime, 0u);
  EXPECT_EQ(bfst2_get_file_mtime("/no/such/file", &mtime, &text), BFST2_ERROR_FILE_IO);
  EXPECT_EQ(Take(text), "Cannot stat file \"/no/such/file\".");
  std::string trace = TraceText();
  EXPECT_NE(trace.find(":bfst2_initialize<-ENTER\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(":bfst2_initialize->RETURN:\"Success\"(0x0000000)\n"), std::string::npos) << trace;
  // The trace shows the code in hexadecimal: 0x7203E55 is 119553621, the file error returned just
  // above. Short values are padded to seven digits, as in 0x0000000 for success.
  EXPECT_NE(trace.find(":bfst2_get_file_mtime->RETURN:\"File Input/Output error\"(0x7203E55)\n"), std::string::npos)
      << trace;

  fs::remove(trace_);
  std::string dash = (fs::temp_directory_path() / "-bfst2").string();
  // Changed while the interface is running. The call must succeed even though its trace path is
  // refused, since tracing must not affect the result.
  setenv("BFST2_API_DEBUG_FILE", "-bfst2", 1);
  EXPECT_EQ(bfst2_get_file_mtime("/", &mtime, &text), BFST2_SUCCESS);
  EXPECT_FALSE(fs::exists("-bfst2")) << "a path beginning with '-' is not valid";
}

TEST_F(Bfst2, InternalErrorLatches) {
  char* text = nullptr;
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS);
  // Puts the interface into the state an internal assertion failure leaves behind, but without
  // ending the process, so the calls that follow can be checked.
  api_test_latch("broken invariant");
  uint64_t mtime = 0;
  // After the latch an otherwise correct call is refused with a general message. The original
  // cause is not in it; that comes from bfst2_finalize.
  EXPECT_EQ(bfst2_get_file_mtime("/", &mtime, &text), BFST2_ERROR_PREVIOUS_INTERNAL_ERROR);
  EXPECT_EQ(Take(text),
            "bfst2_get_file_mtime() called when a previous BFST API call caused an internal error or assertion failure.");
  // Returns the internal error with its first cause, yet still finalises, as the next check shows.
  // A caller must not repeat the call because of this code.
  EXPECT_EQ(bfst2_finalize(&text), BFST2_ERROR_INTERNAL);
  EXPECT_EQ(Take(text), "BFST internal error: Assertion failure: broken invariant");
  EXPECT_EQ(bfst2_is_initialized(), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS) << "the latch clears with finalisation";
}

TEST_F(Bfst2, CreateValidatesThenRefuses) {
  char* text = nullptr;
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS);
  // Even a correct call ends in this refusal. The arguments are checked first, so the wrong ones
  // below each get their own error instead.
  EXPECT_EQ(bfst2_create("/tmp/pool", "", 0, &text), BFST2_ERROR_FEATURE_UNSUPPORTED);
  EXPECT_EQ(Take(text), "bfst2_create() failed: Revireraz feature is not supported.\n");
  EXPECT_EQ(bfst2_create(nullptr, "", 0, &text), BFST2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Take(text), "bfst2_create() failed: Parameter \"location\" is NULL.");
  EXPECT_EQ(bfst2_create("/tmp/pool", "", 1, &text), BFST2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Take(text), "bfst2_create() failed: Invalid flag encountered '0x00000001'.");
  // A settings file that cannot be read is also noticed before the refusal. Only the code is
  // checked, and the text is just freed.
  EXPECT_EQ(bfst2_create("/tmp/pool", "/no/such/settings", 0, &text), BFST2_ERROR_BAD_SETTINGS);
  Take(text);
}

// A library failure reaches the caller as the mapped code and the stack in
// display form: newest line first, older lines indented, a final line end.
TEST_F(Bfst2, LibraryFailuresInDisplayForm) {
  char* text = nullptr;
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS);
  // The stack starts with the cause, and each added line is newer. The internal code 10008 decides
  // the result, out of memory, while the line added last comes first in the text.
  error_stack* e = errstack_create(10008, "No memory for 4096 bytes.");
  errstack_add(e, "Error growing the menu.");
  bfst2_error_t code = 0;
  api_take_error(e, "bfst2_store_buffer", &code, &text);
  EXPECT_EQ(code, BFST2_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Take(text), "bfst2_store_buffer() failed: Error growing the menu.\n     No memory for 4096 bytes.\n");
  // Set to a non-null value again to show that a call without a stack clears the text. The code
  // still holds the result of the first call, so a caller must set it before calling.
  text = reinterpret_cast<char*>(1);
  api_take_error(nullptr, "bfst2_store_buffer", &code, &text);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(code, BFST2_ERROR_OUT_OF_MEMORY) << "no stack leaves the code alone";
}

TEST(Bfst2Handler, SecondRegistrationRefused) {
  // A refused registration does not use up the single one allowed, so the valid call after it
  // still succeeds.
  EXPECT_EQ(bfst2_set_assertion_handler(nullptr, nullptr, 1), BFST2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bfst2_set_assertion_handler([](void*, uint64_t) {}, nullptr, 0), BFST2_SUCCESS);
  // The first handler stays registered for the rest of this process, so a later test in it cannot
  // register its own.
  EXPECT_EQ(bfst2_set_assertion_handler([](void*, uint64_t) {}, nullptr, 0), BFST2_ERROR_ALREADY_CALLED);
}

}  // namespace

namespace {

TEST(Bfst2Death, InternalAssertionCallsTheHandlerAndAborts) {
  // In this style the child process starts the test program afresh and runs only this test. A
  // plain fork would inherit the handler registered by SecondRegistrationRefused, and the
  // registration below would then be refused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must end with an error and its error output must contain the handler's line. If
  // initialising fails, the exit with 3 prints no such line, so the test fails instead of passing
  // by accident.
  EXPECT_DEATH(
      {
        char* text = nullptr;
        if (bfst2_initialize("BFST_DLV", &text) != BFST2_SUCCESS) std::exit(3);
        bfst2_set_assertion_handler([](void*, uint64_t value) { std::fprintf(stderr, "handler saw %lu\n", (unsigned long)value); },
                                    nullptr, 0);
        BV_FAIL("broken on purpose");
      },
      "handler saw 0");
}

}  // namespace
