// Crashes: insert, delete, user-data update and a closing flush of deferred
// changes, each cut at every write and sync point (dropped from there on,
// or that call torn). The reopened tree must verify and equal the state
// before or after. A journal torn by the cut is refused ("journal error");
// the data file beside it must then hold a whole tree of its own.
//
// Also: a deferred run of big nodes never builds a batch larger than one
// journal may be.
#include "lib_brisvane_c/bplustree.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bplustree_test_util.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"
#include "tests/crash_harness.h"

namespace {

using bptest::Bytes;
using bptest::get_le;
using bptest::put_le;
using bptest::view;
using Elements = std::vector<std::pair<uint64_t, uint32_t>>;

class BplusCrash : public bptest::TreeFixture {
 protected:
  // The elements with user data as walked: (key, serial) and data.
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    bv_bplus_iterator* it = nullptr;
    EXPECT_EQ(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                      log.log(), &it)),
              "");
    while (it != nullptr && !bv_bplustree_iterator_at_end(it)) {
      const block_t* k = bv_bplustree_iterator_get_key(it);
      const block_t* d = bv_bplustree_iterator_get_user_data(it);
      out.push_back(std::to_string(bptest::number_of(Bytes(static_cast<char*>(k->address), k->length))) + "/" +
                    std::to_string(bv_bplustree_iterator_get_serial(it)) + "/" +
                    Bytes(static_cast<char*>(d->address), d->length));
      error_stack* error = bv_bplustree_iterator_next(it, log.log());
      if (error != nullptr) {
        ADD_FAILURE() << take_error(error);
        break;
      }
    }
    if (it != nullptr) bv_bplustree_iterator_destroy(it);
    return out;
  }
  size_t messages_seen() const { return log.messages().size(); }
  bool logged_since(size_t from, const std::string& text) const {
    for (size_t i = from; i < log.messages().size(); ++i) {
      if (log.messages()[i].second.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Runs the sweep of one operation over a tree made by build.
  void sweep(uint32_t node_size, uint32_t key_width, uint32_t user_data, const std::function<void()>& build,
             const std::function<void()>& change) {
    std::vector<std::string> before;
    std::vector<std::string> after;
    int ended_before = 0;
    int ended_after = 0;
    int applied = 0;
    int verified = 0;
    int torn_journals = 0;
    vvtest::CrashScenario s;
    s.prepare = [&] {
      close();
      bv_bplustree_delete_files(base().c_str());
      create(node_size, key_width, user_data);
      ASSERT_EQ(open(), "");
      build();
      ASSERT_EQ(close(), "");
      if (before.empty()) {
        ASSERT_EQ(open(), "");
        before = contents();
        ASSERT_EQ(close(), "");
      }
    };
    s.operation = [&] {
      ASSERT_EQ(open(64, 64), "");
      change();
      // The cut may make the close fail silently (dropped calls succeed).
      close();
    };
    s.check = [&](const vvtest::CrashCut* cut) {
      std::string at = cut == nullptr ? "whole" : std::to_string(cut->point) + (cut->torn ? " torn" : "");
      size_t from = messages_seen();
      std::string text = open();
      if (!text.empty()) {
        // Only a journal the cut tore is refused; the data file was not
        // touched by that batch, so without the journal it opens whole.
        ASSERT_EQ(text, "B+ tree corruption detected. test tree journal error.") << at;
        ++torn_journals;
        bptest::write_file(journal_path(), "");
        Bytes h = stored_header();
        put_le(h, 0, 0xb7e0b3d8, 4);
        put_stored_header(h);
        ASSERT_EQ(open(), "") << at;
      }
      applied += logged_since(from, "test tree was closed uncleanly. Applying journal.");
      verified += logged_since(from, "test tree was closed uncleanly. Verified with journal.");
      uint64_t count = 0;
      ASSERT_EQ(take_error(bv_bplustree_verify(tree, log.log(), &count)), "") << at;
      std::vector<std::string> now = contents();
      EXPECT_EQ(count, now.size()) << at;
      if (cut == nullptr) {
        after = now;
        EXPECT_NE(after, before);
      } else {
        EXPECT_TRUE(now == before || now == after) << at;
        ended_before += now == before;
        ended_after += now == after;
      }
      ASSERT_EQ(close(), "");
    };
    uint64_t points = vvtest::crash_sweep(s);
    EXPECT_GE(points, 10u);
    EXPECT_GT(ended_before, 0);
    EXPECT_GT(ended_after, 0);
    EXPECT_GT(applied, 0);
    EXPECT_GT(verified, 0);
    EXPECT_GT(torn_journals, 0);
  }
};

TEST_F(BplusCrash, InsertThatSplitsUpToANewRoot) {
  // Keys 10..90 fill the root of order 4; 95 splits a leaf and the root.
  sweep(
      104, 4, 0, [&] { for (int k = 10; k <= 90; k += 10) insert(k); }, [&] { insert(95); });
}

TEST_F(BplusCrash, DeleteThatMergesAndLowersTheTree) {
  // Built to [45,100] / [20,45] [60,100] / [10,20] [40,45] [50,55,60]
  // [90,100]; deleting 10 merges two leaves, then two parents, and the
  // root goes.
  sweep(
      104, 4, 0,
      [&] {
        for (int k = 10; k <= 110; k += 10) insert(k);
        insert(55);
        remove(70, 1);
        insert(52);
        remove(30, 1);
        insert(45);
        for (int k : {52, 110, 80}) remove(k, 1);
      },
      [&] {
        EXPECT_EQ(remove(10, 1), "");
        EXPECT_EQ(bv_bplustree_get_levels(tree), 2u);
      });
}

TEST_F(BplusCrash, UserDataUpdate) {
  sweep(
      512, 32, 64, [&] { for (int k = 1; k <= 9; ++k) insert(k); },
      [&] {
        Bytes k = key(5);
        block_t kb = view(k);
        Bytes d(64, 'U');
        block_t db = view(d);
        EXPECT_EQ(take_error(bv_bplustree_update_user_data(tree, &kb, 1, &db, false, log.log())), "");
      });
}

TEST_F(BplusCrash, ClosingFlushOfChangesThatWaited) {
  // Deferred user-data changes of leaves wait while the caches hold clean
  // leaves; the closing flush writes them all in one batch.
  sweep(
      512, 32, 64, [&] { for (int k = 1; k <= 40; ++k) insert(k); },
      [&] {
        verify();
        for (int k = 3; k <= 33; k += 6) {
          Bytes kk = key(k);
          block_t kb = view(kk);
          Bytes d(64, static_cast<char>('a' + k % 26));
          block_t db = view(d);
          EXPECT_EQ(take_error(bv_bplustree_update_user_data(tree, &kb, 1, &db, true, log.log())), "");
        }
      });
}

TEST_F(BplusCrash, DeferredRunsOfBigNodesStayUnderOneJournal) {
  // Nodes of 1 MiB holding 15 elements of 64 KiB user data: about 95 of
  // them fill the stash's journal. A rebuild lays leaves of 7; with room
  // for 200 dirty leaves in a deferred tree it must still flush before it
  // gathers more than one journal takes. Syncs are skipped: this is about
  // batch sizes, not durability.
  bv::low::ScopedOverride no_sync(bv_os_file.fdatasync, +[](int) { return 0; });
  create(512, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 750; ++k) insert(k);
  std::string big = dir / "big";
  uint64_t bytes = 0;
  ASSERT_EQ(take_error(bv_bplustree_create(nullptr, nullptr, big.c_str(), 1 << 20, 4, 65535, nullptr, log.log(),
                                           &bytes)),
            "");
  bv_bplustree* destination = nullptr;
  ASSERT_EQ(take_error(bv_bplustree_open(nullptr, nullptr, big.c_str(), 0, 200, 8, "big", log.log(), &destination)),
            "");
  bv_bplustree_set_flush_mode(destination, BV_BPLUSTREE_FLUSH_DEFERRED);
  auto fill = [](void*, const block_t* key, const block_t*, block_t* fresh, bv_log*) -> error_stack* {
    std::memset(fresh->address, static_cast<const char*>(key->address)[3], fresh->length);
    return nullptr;
  };
  ASSERT_EQ(take_error(bv_bplustree_rebuild(tree, destination, log.log(), "Upgrading", fill, nullptr)), "");
  bv_bplustree_info info = {};
  bv_bplustree_get_info(destination, &info);
  EXPECT_LE(info.max_journal_cache_memory, 104857600u);
  EXPECT_GT(info.max_journal_cache_memory, 50u << 20);
  uint64_t count = 0;
  ASSERT_EQ(take_error(bv_bplustree_verify(destination, log.log(), &count)), "");
  EXPECT_EQ(count, 750u);
  ASSERT_EQ(take_error(bv_bplustree_close(destination, log.log(), nullptr)), "");
}

}  // namespace
