/*
 * Tests the library wrapper, the Seer and the key/value store's fallback against a real provider
 * library. Tests ask the dynamic loader whether the provider is still loaded, which shows whether
 * a close really happened. Failures that the provider cannot produce are forced by swapping
 * entries of bv_os_dll, and the initialiser's answer is chosen through the environment variable
 * VV_SEER_INIT. The store tests build on the same fixture and add the store's initialise and
 * finalise around it.
 */
#include "lib_brisvane_c/bv_seer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_dll.h"
#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_dll.h"
#include "lib_brisvane_c/rope.h"

// The provider library (tests/seer_provider.cpp) is found through the
// library path that ctest sets; it answers by key.

namespace {

using bv::low::ScopedOverride;

// Whether the provider is loaded in this process now (a probe that loads
// nothing).
bool ProviderLoaded() {
  // With RTLD_NOLOAD, dlopen returns a handle only for a library that is already loaded. That
  // handle still raises the reference count, so it needs its own dlclose or the probe would keep
  // the library loaded.
  void* h = dlopen(kSeerLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

std::vector<std::string> Lines(const error_stack* es) {
  std::vector<std::string> lines;
  for (uint64_t i = 0; i < errstack_line_count(es); ++i) lines.emplace_back(errstack_line(es, i));
  return lines;
}

class SeerTest : public ::testing::Test {
 protected:
  // Proves two things before a test body runs: the provider can be found, and it leaves the
  // process again after a close. Without the second, the later checks that the library is gone
  // would mean nothing.
  void SetUp() override {
    bv_test_core_init();
    unsetenv("VV_SEER_INIT");
    bv_dll* probe = nullptr;
    error_stack* es = bv_dll_open(kSeerLibrary, &probe);
    if (es != nullptr) {
      errstack_destroy(es);
      FAIL() << "the provider library is not on the library path; run through ctest or with LD_LIBRARY_PATH="
             << VV_SEER_DIR;
    }
    errstack_discard(bv_dll_close(probe));
    ASSERT_FALSE(ProviderLoaded());
  }
  // Clears the variable again because a test that stops early may leave it set for the next one.
  void TearDown() override { unsetenv("VV_SEER_INIT"); }
};

// ---- The loader wrapper ----------------------------------------------------

TEST_F(SeerTest, LibraryOpenSymbolClose) {
  bv_dll* dll = nullptr;
  ASSERT_EQ(bv_dll_open(kSeerLibrary, &dll), nullptr);
  ASSERT_NE(dll, nullptr);
  EXPECT_TRUE(ProviderLoaded());
  void* address = nullptr;
  ASSERT_EQ(bv_dll_symbol(dll, "bw_ext_get_string", &address), nullptr);
  EXPECT_EQ(address, dlsym(dll->handle, "bw_ext_get_string"));

  error_stack* es = bv_dll_symbol(dll, "bw_ext_missing", &address);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 50001);
  EXPECT_NE(std::string(errstack_line(es, 0)).find("bw_ext_missing"), std::string::npos) << errstack_line(es, 0);
  errstack_destroy(es);
  EXPECT_TRUE(ProviderLoaded()) << "a missing symbol leaves the library open";

  EXPECT_EQ(bv_dll_close(dll), nullptr);
  EXPECT_FALSE(ProviderLoaded());
}

TEST_F(SeerTest, LibraryThatDoesNotExist) {
  // Starts as a non-null value so that the null check below proves that a failed open overwrites
  // the pointer.
  bv_dll* dll = reinterpret_cast<bv_dll*>(0x1);
  error_stack* es = bv_dll_open("/nonexistent/libvvnothing.so", &dll);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(dll, nullptr);
  EXPECT_EQ(errstack_code(es), 50001);
  ASSERT_EQ(errstack_line_count(es), 1u);
  EXPECT_NE(std::string(errstack_line(es, 0)).find("/nonexistent/libvvnothing.so"), std::string::npos);
  errstack_destroy(es);
}

TEST_F(SeerTest, ACloseThatFailsStillFreesTheRecord) {
  bv_dll* dll = nullptr;
  ASSERT_EQ(bv_dll_open(kSeerLibrary, &dll), nullptr);
  // Copied out first, since bv_dll_close frees the record even when the unload fails.
  void* handle = dll->handle;
  {
    ScopedOverride<decltype(bv_os_dll.close)> close(bv_os_dll.close, [](void*) { return -1; });
    ScopedOverride<decltype(bv_os_dll.error)> error(bv_os_dll.error,
                                                    []() { return const_cast<char*>("cannot unload"); });
    error_stack* es = bv_dll_close(dll);
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(errstack_code(es), 50001);
    EXPECT_EQ(Lines(es), std::vector<std::string>{"cannot unload"});
    errstack_destroy(es);
  }
  // The replaced close unloaded nothing, so the real handle is released here; otherwise the
  // provider would stay loaded into the next test's SetUp.
  dlclose(handle);
  EXPECT_FALSE(ProviderLoaded());
}

TEST_F(SeerTest, RecordChecks) {
  EXPECT_BV_ASSERT(bv_dll_check(nullptr), "DLL is NULL.");
  // The first word is valid and the second is not, so MAG2 is reported. Once both are wrong, MAG1
  // is reported, which pins the order of the checks.
  bv_dll bad{0xEF43E963, nullptr, 0};
  EXPECT_BV_ASSERT(bv_dll_check(&bad), "DLL MAG2.");
  bad.magic1 = 0;
  EXPECT_BV_ASSERT(bv_dll_check(&bad), "DLL MAG1.");
  EXPECT_BV_ASSERT(bv_seer_check(nullptr), "Seer is nullptr.");
  bv_seer seer{0xBA331DC5, nullptr, nullptr, 0};
  EXPECT_BV_ASSERT(bv_seer_check(&seer), "Seer MAG2.");
  seer.magic1 = 0x45CCE23A;  // a destroyed Seer
  EXPECT_BV_ASSERT(bv_seer_check(&seer), "Seer MAG1.");
}

// ---- The Seer ----------------------------------------------------------------

TEST_F(SeerTest, ValuesAndFailures) {
  // The table covers the edges of the answer range. A value of 1023 characters plus its NUL
  // answers 1024 and just fits; 0, -2 and 2000 are refused with code 50000, and an unknown key
  // gets 50005 instead.
  bv_seer* seer = bv_seer_create();
  ASSERT_NE(seer, nullptr);
  const struct {
    const char* key;
    std::string value;
  } kValues[] = {
      {"app.colour", "green"},
      {"seer.size", "1024"},
      {"seer.full", std::string(1023, 'f')},
  };
  for (const auto& v : kValues) {
    rope* r = bv_seer_get_string(seer, v.key);
    EXPECT_EQ(std::string(rope_data_const(r), rope_length(r)), v.value) << v.key;
    rope_destroy(r);
  }
  const struct {
    const char* key;
    int32_t code;
    const char* line;
  } kFailures[] = {
      {"no.such.key", 50005, "Unable to find \"no.such.key\" in the Seer."},
      {"seer.zero", 50000, "bw_ext_get_string() failed to get \"seer.zero\" with 0."},
      {"seer.minus2", 50000, "bw_ext_get_string() failed to get \"seer.minus2\" with -2."},
      {"seer.too_long", 50000, "bw_ext_get_string() failed to get \"seer.too_long\" with 2000."},
  };
  for (const auto& f : kFailures) {
    try {
      // Destroying the result keeps an unexpected success from leaking its rope before the failure
      // is recorded.
      rope_destroy(bv_seer_get_string(seer, f.key));
      ADD_FAILURE() << "no failure for " << f.key;
    } catch (bv::ErrorStack& e) {
      EXPECT_EQ(errstack_code(e.get()), f.code) << f.key;
      EXPECT_EQ(Lines(e.get()), std::vector<std::string>{f.line});
    }
  }
  EXPECT_TRUE(ProviderLoaded());
  bv_seer_destroy(seer);
  EXPECT_FALSE(ProviderLoaded());
}

// Each row makes creation fail at a different point or with a different answer. The expected lines
// show the order in the stack: the cause comes first and "Unable to initialize Seer." is added
// after it.
TEST_F(SeerTest, CreationFailures) {
  const struct {
    const char* what;
    const char* init;  // VV_SEER_INIT
    bool library_missing;
    int32_t code;
    std::vector<std::string> lines;
  } kCases[] = {
      {"initialise answers 1", "1", false, 50000, {"Failed to initialise duzoreZur.or.0.", "Unable to initialize Seer."}},
      {"initialise answers -1", "-1", false, 50000,
       {"Failed to initialise duzoreZur.or.0.", "Unable to initialize Seer."}},
      {"library not found", nullptr, true, 50001, {"no such library here", "Unable to initialize Seer."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.init != nullptr) setenv("VV_SEER_INIT", c.init, 1);
    // Rows where the library exists override the entry with its own current value, so the same
    // code serves every row and the real loader stays in use.
    ScopedOverride<decltype(bv_os_dll.open)> open(
        bv_os_dll.open, c.library_missing ? [](const char*, int) -> void* { return nullptr; } : bv_os_dll.open);
    ScopedOverride<decltype(bv_os_dll.error)> error(
        bv_os_dll.error, c.library_missing ? []() { return const_cast<char*>("no such library here"); } : bv_os_dll.error);
    try {
      bv_seer_destroy(bv_seer_create());
      ADD_FAILURE() << "created";
    } catch (bv::ErrorStack& e) {
      EXPECT_EQ(errstack_code(e.get()), c.code);
      EXPECT_EQ(Lines(e.get()), c.lines);
    }
    EXPECT_FALSE(ProviderLoaded()) << "the library is closed again";
    // Cleared within the loop because a row with a null init does not set the variable and would
    // otherwise inherit the previous row's.
    unsetenv("VV_SEER_INIT");
  }
}

// ---- The key/value store's fallback ------------------------------------------

class StoreSeerTest : public SeerTest {
 protected:
  void SetUp() override {
    SeerTest::SetUp();
    bv::kvparam::initialise();
  }
  // A test that finalises the store itself sets finalised_, so finalise does not run a second time
  // here.
  void TearDown() override {
    if (!finalised_) bv::kvparam::finalise();
    SeerTest::TearDown();
  }
  static std::string Get(const char* key) {
    rope* r = bv::kvparam::get_string(key);
    std::string s = rope_data_const(r);
    rope_destroy(r);
    return s;
  }
  bool finalised_ = false;
};

TEST_F(StoreSeerTest, MissingKeysAreAskedOfTheSeer) {
  char path[] = "/tmp/seerkvXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "[app]\ncolour = blue\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  bv::kvparam::load_file(path);
  // The file can go at once: the later "blue" shows that the store answers from memory, not from
  // the path.
  unlink(path);

  // With no Seer set, the store reports the missing key in its own words; the same key below
  // yields the Seer's message.
  try {
    Get("app.shape");
    ADD_FAILURE() << "a value without a Seer";
  } catch (bv::ErrorStack& e) {
    EXPECT_EQ(Lines(e.get()), std::vector<std::string>{"No value found for \"app.shape\"."});
  }

  bv::kvparam::set_seer(bv_seer_create());
  // The provider would answer "green" for this key, so "blue" can only come from the loaded file.
  EXPECT_EQ(Get("app.colour"), "blue") << "the store's own value comes first";
  EXPECT_EQ(Get("seer.size"), "1024");
  EXPECT_EQ(bv::kvparam::get_integer("seer.size", 0, 4096), 1024);
  try {
    Get("app.shape");
    ADD_FAILURE() << "a value for an unknown key";
  } catch (bv::ErrorStack& e) {
    EXPECT_EQ(errstack_code(e.get()), 50005) << "missing means missing, wherever it was asked";
    EXPECT_EQ(Lines(e.get()), std::vector<std::string>{"Unable to find \"app.shape\" in the Seer."});
  }
  // The provider answers 0 here, which bv_seer_get_string throws as an error; this entry point
  // gives a null rope instead of an exception.
  EXPECT_EQ(bv_kvparam_get_rope("seer.zero"), nullptr);

  bv::kvparam::finalise();
  finalised_ = true;
  EXPECT_FALSE(ProviderLoaded()) << "finalise closes the Seer's library";
}

// Two live Seers hold two references to one library, so the provider unloads only when both are
// closed. No file is loaded here, hence "green" must come from the second Seer, and without one
// the key is missing again.
TEST_F(StoreSeerTest, ReplacingTheSeerDestroysTheOldOne) {
  bv::kvparam::set_seer(bv_seer_create());
  bv::kvparam::set_seer(bv_seer_create());
  EXPECT_TRUE(ProviderLoaded());
  EXPECT_EQ(Get("app.colour"), "green");
  bv::kvparam::set_seer(nullptr);
  EXPECT_FALSE(ProviderLoaded()) << "both Seers are gone";
  EXPECT_THROW(Get("app.colour"), bv::ErrorStack);
}

}  // namespace
