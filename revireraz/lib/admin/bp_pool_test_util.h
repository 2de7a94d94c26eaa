// The fixture of the pool tests (tests only): the libraries started once,
// local pools allowed, a scratch directory with a pool root in it, a log
// that keeps messages, and the code and lines of an error.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace pooltest {

using vvtest::Failure;
using vvtest::Take;

// Puts a line break between lines and none at the end, so "a" and "b" give "a\nb". No lines give
// an empty string, which the tests compare with to expect success.
inline std::string Joined(const Failure& f) {
  std::string text;
  for (const std::string& line : f.lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The static's initialiser runs once in the process, however many fixtures call this, and it
// starts the library only if that has not been done yet.
inline void Init() {
  static const bool done = [] {
    vvtest::ClusterTestInit();
    if (!bp_library_is_initialised())
      if (error_stack* e = bp_library_initialise()) errstack_destroy(e);
    return true;
  }();
  (void)done;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct SettingsDeleter {
  void operator()(bp_settings_t* s) const { bp_settings_destroy(s); }
};
using SettingsPtr = std::unique_ptr<bp_settings_t, SettingsDeleter>;

// Owns the pools made by NewPool(): tests get plain pointers and must not destroy them.
class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    bp_revireraz_allow_local(true);
    ASSERT_TRUE(dir_.ok());
    // The slash at the end is needed, because Path() simply appends the relative name.
    root_ = dir_ / "pool/";
  }
  void TearDown() override {
    for (bp_revireraz* p : pools_) {
      // A test may have closed its pool already, so only open ones are closed here. The outcome is
      // dropped; a test that cares about it calls Close() itself.
      if (bp_revireraz_is_open(p)) Take(bp_revireraz_close(p, false, log_.log()));
      bp_revireraz_destroy(p);
    }
    bp_revireraz_allow_local(false);
  }
  // A pool of the default settings, or of these.
  Failure Create(const bp_settings_t* settings = nullptr) {
    // Owned here, so the defaults are freed on return even when the caller's settings are used
    // instead.
    SettingsPtr defaults(bp_settings_create());
    return Take(bp_revireraz_create_pool(root_.c_str(), settings ? settings : defaults.get(), log_.log()));
  }
  // Makes only the object, without opening it; a second call gives another one on the same root.
  bp_revireraz* NewPool() {
    pools_.push_back(bp_revireraz_create(root_.c_str()));
    return pools_.back();
  }
  Failure Open(bp_revireraz* pool) { return Take(bp_revireraz_open(pool, 0, 0, log_.log())); }
  Failure Close(bp_revireraz* pool, bool save = true) { return Take(bp_revireraz_close(pool, save, log_.log())); }
  // A created and opened pool.
  bp_revireraz* OpenedPool() {
    // Expectations rather than assertions, since gtest's ASSERT macros cannot be used in a
    // function that returns a value. The pointer is returned even after a failure.
    EXPECT_EQ(Joined(Create()), "");
    bp_revireraz* pool = NewPool();
    EXPECT_EQ(Joined(Open(pool)), "");
    return pool;
  }
  // Stores one blocklet (its md5 as hash) through the transaction's cluster
  // view, as a store of new data leaves it; returns its cluster (0: none).
  uint32_t StoreBlocklet(bp_transaction* t, const std::vector<uint8_t>& data) {
    bp_cluster_view* view = bp_transaction_get_cluster_view(t);
    std::vector<uint8_t> hash = vvtest::Md5(data);
    bp_cluster* c = nullptr;
    bool duplicate = false;
    EXPECT_EQ(Joined(Take(bp_cluster_view_check_out_for_store(view, log_.log(), hash.data(), false, &c, &duplicate))),
              "");
    // Nothing was checked out, so there is nothing to check in.
    if (c == nullptr) return 0;
    EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()),
                                        static_cast<uint32_t>(data.size()), hash.data(), 0, 1, nullptr));
    // Read before the check-in, after which the cluster must no longer be touched.
    const uint32_t number = bp_cluster_get_number(c);
    EXPECT_EQ(Joined(Take(bp_cluster_view_check_in(view, c, false))), "");
    return number;
  }
  std::string Path(const std::string& relative) const { return root_ + relative; }
  bool Exists(const std::string& relative) const { return std::filesystem::exists(Path(relative)); }
  // Counts through all levels and leaves directories out; a path that does not exist makes the
  // iterator throw.
  size_t RegularFilesUnder(const std::string& relative) const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(relative)))
      if (entry.is_regular_file()) ++n;
    return n;
  }

  TempDir dir_;
  std::string root_;
  vvtest::LogCapture log_;
  std::vector<bp_revireraz*> pools_;
};

}  // namespace pooltest
