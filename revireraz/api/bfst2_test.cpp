#include "revireraz/api/bfst2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/api/bfst2_i.h"

namespace {

namespace fs = std::filesystem;

// Takes a text handed back by the interface.
std::string Take(char*& text) {
  std::string s = text != nullptr ? text : "";
  if (text != nullptr) bfst2_free(text);
  text = nullptr;
  return s;
}

TEST(Bfst2Codes, TextsAndMap) {
  EXPECT_STREQ(bfst2_get_error_string(0), "Success");
  EXPECT_STREQ(bfst2_get_error_string(1), "Unknown error");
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
  for (const auto& m : map) EXPECT_EQ(api_map_error_code(m.internal), m.result) << m.internal;
  EXPECT_EQ(bfst2_free(nullptr), BFST2_ERROR_INVALID_ARGUMENT);
}

TEST(Bfst2Frame, FlagChecks) {
  const struct {
    bfst2_flags_t flags;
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
  for (const auto& c : cases) {
    char* text = nullptr;
    EXPECT_EQ(api_check_flags("f", c.flags, c.accepted, &text), BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Take(text), c.text);
  }
  char* text = nullptr;
  EXPECT_EQ(api_check_flags("f", 0x240, BFST2_ACCEPT_STORE_START, &text), BFST2_SUCCESS);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(api_check_flags("f", 0x3, 0, nullptr), BFST2_ERROR_INVALID_ARGUMENT) << "null text address accepted";
}

class Bfst2 : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = fs::temp_directory_path() / ("bfst2_trace_" + std::to_string(getpid()));
    fs::remove(trace_);
    unsetenv("BFST2_API_DEBUG_FILE");
  }
  void TearDown() override {
    unsetenv("BFST2_API_DEBUG_FILE");
    fs::remove(trace_);
    if (bfst2_is_initialized() != BFST2_ERROR_API_NOT_INITIALIZED) {
      char* text = nullptr;
      bfst2_finalize(&text);
      Take(text);
    }
  }
  std::string TraceText() {
    std::ifstream in(trace_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path trace_;
};

TEST_F(Bfst2, BeforeInitialisation) {
  setenv("BFST2_API_DEBUG_FILE", trace_.c_str(), 1);
  char* text = nullptr;
  EXPECT_EQ(bfst2_finalize(&text), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_EQ(Take(text), "bfst2_finalize() called when API uninitialized.");
  EXPECT_EQ(bfst2_get_file_mtime("/", nullptr, &text), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_EQ(Take(text), "bfst2_get_file_mtime() called when API uninitialized.");
  EXPECT_STREQ(bfst2_get_version_string(), "API uninitialized");
  EXPECT_EQ(bfst2_is_initialized(), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_FALSE(fs::exists(trace_)) << "refused calls write no trace";
}

TEST_F(Bfst2, LifeCycle) {
  char* text = reinterpret_cast<char*>(1);
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS) << Take(text);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(bfst2_is_initialized(), BFST2_SUCCESS);
  EXPECT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_ERROR_API_ALREADY_INITIALIZED);
  EXPECT_EQ(Take(text), "bfst2_initialize() called when API already initialized.");
  std::string version = bfst2_get_version_string();
  EXPECT_NE(version.find("V10.2.0 (27-Nov-2019)"), std::string::npos) << version;
  EXPECT_LT(version.size(), 128u);
  ASSERT_EQ(bfst2_finalize(&text), BFST2_SUCCESS) << Take(text);
  EXPECT_EQ(bfst2_is_initialized(), BFST2_ERROR_API_NOT_INITIALIZED);
  ASSERT_EQ(bfst2_initialize(nullptr, &text), BFST2_SUCCESS) << "again after finalising: " << Take(text);
}

TEST_F(Bfst2, TraceFile) {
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
  EXPECT_NE(trace.find(":bfst2_get_file_mtime->RETURN:\"File Input/Output error\"(0x7203E55)\n"), std::string::npos)
      << trace;

  fs::remove(trace_);
  std::string dash = (fs::temp_directory_path() / "-bfst2").string();
  setenv("BFST2_API_DEBUG_FILE", "-bfst2", 1);
  EXPECT_EQ(bfst2_get_file_mtime("/", &mtime, &text), BFST2_SUCCESS);
  EXPECT_FALSE(fs::exists("-bfst2")) << "a path beginning with '-' is not valid";
}

TEST_F(Bfst2, InternalErrorLatches) {
  char* text = nullptr;
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS);
  api_test_latch("broken invariant");
  uint64_t mtime = 0;
  EXPECT_EQ(bfst2_get_file_mtime("/", &mtime, &text), BFST2_ERROR_PREVIOUS_INTERNAL_ERROR);
  EXPECT_EQ(Take(text),
            "bfst2_get_file_mtime() called when a previous BFST API call caused an internal error or assertion failure.");
  EXPECT_EQ(bfst2_finalize(&text), BFST2_ERROR_INTERNAL);
  EXPECT_EQ(Take(text), "BFST internal error: Assertion failure: broken invariant");
  EXPECT_EQ(bfst2_is_initialized(), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS) << "the latch clears with finalisation";
}

TEST_F(Bfst2, CreateValidatesThenRefuses) {
  char* text = nullptr;
  ASSERT_EQ(bfst2_initialize("BFST_DLV", &text), BFST2_SUCCESS);
  EXPECT_EQ(bfst2_create("/tmp/pool", "", 0, &text), BFST2_ERROR_FEATURE_UNSUPPORTED);
  EXPECT_EQ(Take(text), "bfst2_create() failed: Revireraz feature is not supported.");
  EXPECT_EQ(bfst2_create(nullptr, "", 0, &text), BFST2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Take(text), "bfst2_create() failed: Parameter \"location\" is NULL.");
  EXPECT_EQ(bfst2_create("/tmp/pool", "", 1, &text), BFST2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Take(text), "bfst2_create() failed: Invalid flag encountered '0x00000001'.");
  EXPECT_EQ(bfst2_create("/tmp/pool", "/no/such/settings", 0, &text), BFST2_ERROR_BAD_SETTINGS);
  Take(text);
}

TEST(Bfst2Handler, SecondRegistrationRefused) {
  EXPECT_EQ(bfst2_set_assertion_handler(nullptr, nullptr, 1), BFST2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bfst2_set_assertion_handler([](void*, uint64_t) {}, nullptr, 0), BFST2_SUCCESS);
  EXPECT_EQ(bfst2_set_assertion_handler([](void*, uint64_t) {}, nullptr, 0), BFST2_ERROR_ALREADY_CALLED);
}

}  // namespace

namespace {

TEST(Bfst2Death, InternalAssertionCallsTheHandlerAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
