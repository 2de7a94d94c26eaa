/*
 * Checks attribute records, the query, order and range iterators, and the tree walk driven by
 * journals, mostly against a small store that a Tree fixture lays out, opens and fills. Tests
 * store BLOBs with small numbers as tags, walk them, and compare the numbers and figures that come
 * back with what was stored. Sub-tree numbers are chosen at store time where the order or the
 * instance count depends on them. Iterators are destroyed before the fixture goes, and BLOBs
 * handed out are destroyed by the test that got them.
 */
#include "revireraz/lib/blob/bp_blob_iterators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "revireraz/lib/blob/bp_blob_tree_test_util.h"
#include "revireraz/lib/index/bp_journal.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

using blob_tree_test::text_of;
using blob_tree_test::Tree;

TEST(BlobAttributes, ANewRecordIsEmptyAndACopyCarriesEverything) {
  bp_blob_attributes* a = bp_blob_attr_create(20);
  EXPECT_EQ(bp_blob_attr_get_tag(a), std::vector<uint8_t>(20, 0));
  // Three unsigned figures add up to 0 here only when all of them are 0, so one comparison covers
  // them.
  EXPECT_EQ(bp_blob_attr_get_length(a) + bp_blob_attr_get_references(a) + bp_blob_attr_get_flags(a), 0u);
  EXPECT_EQ(bp_blob_attr_get_location(a), -1);
  std::vector<uint8_t> tag(20, 7);
  bp_blob_attr_set_tag(a, tag.data(), 20);
  bp_blob_attr_set_clusters(a, 3, 4, 9);
  bp_blob_attr_set_location(a, 4096);
  bp_blob_attributes* b = bp_blob_attr_copy(a);
  // The source goes before the copy is read, so the checks below hold only if the copy has its own
  // tag bytes.
  bp_blob_attr_destroy(a);
  EXPECT_EQ(bp_blob_attr_get_tag(b), tag);
  EXPECT_EQ(bp_blob_attr_get_unique_clusters(b), 3u);
  EXPECT_EQ(bp_blob_attr_get_lowest_cluster(b), 4u);
  EXPECT_EQ(bp_blob_attr_get_highest_cluster(b), 9u);
  EXPECT_EQ(bp_blob_attr_get_location(b), 4096);
  bp_blob_attr_destroy(b);
}

TEST(BlobIterators, TheQueryIteratorGivesOneRecordPerLiveTag) {
  Tree t;
  t.layout(2);
  t.open();
  bp_blob_attributes* a = bp_blob_attr_create(t.width);
  bool found = true;
  bp_query_iterator* q = bp_query_iterator_create_all(t.tree, t.log.log());
  // On an empty store the first step already reports the end: no error, and found turns from true
  // to false.
  ASSERT_EQ(text_of(bp_query_iterator_next(q, t.log.log(), a, &found)), "");
  EXPECT_FALSE(found);
  bp_query_iterator_destroy(q);
  // Checked before the second iterator is made; only the walk from the first tag is counted here,
  // once.
  EXPECT_EQ(bp_statistics_get(t.statistics, BP_STAT_OP_QUERY_ALL_BLOB_COUNT), 1);

  // Tag 2 lies below the start tag 3 used below, so the walk must leave it out.
  ASSERT_EQ(t.store_in(1, 2), "");
  ASSERT_EQ(t.store_in(0, 3, 6, 0), "");
  ASSERT_EQ(t.store_in(1, 3, 6, 1), "");  // a second instance of 3
  ASSERT_EQ(t.store_in(0, 5, 3), "");
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> seen;
  q = bp_query_iterator_create_from(t.tree, t.log.log(), t.tag(3).data());
  for (;;) {
    ASSERT_EQ(text_of(bp_query_iterator_next(q, t.log.log(), a, &found)), "");
    if (!found) break;
    seen.emplace_back(Tree::number_of(bp_blob_attr_get_tag(a).data()), bp_blob_attr_get_references(a),
                      bp_blob_attr_get_length(a));
    EXPECT_GE(bp_blob_attr_get_location(a), 0);
  }
  bp_query_iterator_destroy(q);
  bp_blob_attr_destroy(a);
  // Two instances of tag 3 give one record: references 2, while the length stays that of one
  // instance, 600 and not 1200. Tag 5 was stored with half as many units, hence 300.
  EXPECT_EQ(seen, (std::vector<std::tuple<uint32_t, uint32_t, uint64_t>>{{3, 2, 600}, {5, 1, 300}}));
}

TEST(BlobIterators, AnOrderIteratorHandsOutEveryBlobOnceAcrossThreads) {
  Tree t;
  t.layout(2);
  t.open();
  // Odd numbers go to sub-tree 1 and even ones to sub-tree 0, so entries 0 to 2 are BLOBs 2, 4 and
  // 6 in some order and entries 3 to 5 are 1, 3 and 5.
  for (uint32_t n = 1; n <= 6; ++n) ASSERT_EQ(t.store_in(n % 2, n), "");
  bp_blob_order_iterator* o = nullptr;
  ASSERT_EQ(text_of(bp_blob_order_iterator_create(t.tree, t.log.log(), &o)), "");
  ASSERT_EQ(bp_blob_order_iterator_count(o), 6u);
  // Sub-tree 0 first, then by place on disk.
  int64_t last = -1;
  uint32_t last_sub_tree = 0;
  for (uint64_t i = 0; i < 6; ++i) {
    int64_t location = 0;
    uint32_t sub_tree = 0;
    bp_blob_order_iterator_get_entry(o, i, &location, &sub_tree);
    EXPECT_EQ(sub_tree, i < 3 ? 0u : 1u);
    // Locations are compared only within one sub-tree, since the sort starts over at the next one.
    // Starting from -1 lets the first entry pass at any location from 0 up.
    if (sub_tree == last_sub_tree) {
      EXPECT_GT(location, last);
    }
    last = location;
    last_sub_tree = sub_tree;
  }
  std::atomic<uint32_t> handed{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k)
    threads.emplace_back([&] {
      for (;;) {
        bp_blob* b = nullptr;
        error_stack* error = bp_blob_order_iterator_next(o, nullptr, &b);
        // A failing thread just stops, but its claimed entry is then not added to handed, so the
        // total of 6 below still exposes the failure.
        if (error != nullptr || b == nullptr) {
          errstack_discard(error);
          break;
        }
        EXPECT_EQ(bp_blob_get_lock_type(b), BP_BLOB_LOCK_READ);
        ++handed;
        bp_blob_destroy(b);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(handed.load(), 6u);
  EXPECT_EQ(bp_blob_order_iterator_processed(o), 6u);
  bp_blob* none = nullptr;
  // A call past the end gives no error and no BLOB, and must not push the processed count beyond
  // 6.
  EXPECT_EQ(text_of(bp_blob_order_iterator_next(o, nullptr, &none)), "");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(bp_blob_order_iterator_processed(o), 6u);

  // A BLOB deleted and stored again after the snapshot is not the one listed.
  bp_blob* b = t.find(1, false, nullptr, false, BP_BLOB_LOCK_DELETE);
  ASSERT_EQ(text_of(bp_blob_tree_delete_blob(t.tree, b, t.log.log())), "");
  bp_blob_destroy(b);
  // The same tag goes back into the same sub-tree, so a lookup by tag alone would find it; the
  // snapshot's entry must still be refused with code 5.
  ASSERT_EQ(t.store_in(1, 1), "");
  bool checked = false;
  for (uint64_t i = 0; i < 6; ++i) {
    bp_blob* x = nullptr;
    error_stack* error = bp_blob_order_iterator_get_blob(o, i, t.log.log(), &x);
    if (error != nullptr) {
      EXPECT_EQ(errstack_code(error), 5);
      EXPECT_NE(text_of(error).find("BLOB " + Tree::hex(t.tag(1)) + " is not in the revireraz."), std::string::npos);
      // The loop looks at all six entries because the place of BLOB 1 in the sorted snapshot isn't
      // fixed by the test; this flag proves that the refusal did occur.
      checked = true;
      continue;
    }
    bp_blob_destroy(x);
  }
  EXPECT_TRUE(checked);
  bp_blob_order_iterator_destroy(o);
}

TEST(BlobIterators, ASubTreeOrderIteratorKeepsNewBlobsAway) {
  Tree t;
  t.layout(2);
  t.open();
  ASSERT_EQ(t.store(1), "");
  ASSERT_EQ(t.store(2), "");
  bp_blob_order_iterator* o = nullptr;
  ASSERT_EQ(text_of(bp_blob_order_iterator_create_sub_tree(t.tree, t.log.log(), 0, &o)), "");
  EXPECT_EQ(bp_blob_order_iterator_count(o), 2u);
  // While the scan of sub-tree 0 is open a new BLOB has to go to sub-tree 1, although BLOBs 1 and
  // 2 both went to 0.
  ASSERT_EQ(t.store(3), "");
  bp_blob* b = t.find(3);
  EXPECT_EQ(bp_blob_get_sub_tree_number(b), 1u);
  bp_blob_destroy(b);
  // Destroying the iterator ends the counted scan, which is why BLOB 4 lands in sub-tree 0 again.
  bp_blob_order_iterator_destroy(o);
  ASSERT_EQ(t.store(4), "");
  b = t.find(4);
  EXPECT_EQ(bp_blob_get_sub_tree_number(b), 0u);
  bp_blob_destroy(b);
}

TEST(BlobIterators, TheRangeIteratorReadsDenseRegionsAhead) {
  Tree t;
  t.layout(1);
  t.open();
  // Half as many BLOBs as the buffer holds blocklet buffers: 64 MiB over
  // 1 MiB is 32.
  bp_settings_set_int(t.settings, 54, 1048576);
  for (uint32_t n = 1; n <= 8; ++n) ASSERT_EQ(t.store(n, 2), "");
  bp_blob_order_iterator* o = nullptr;
  ASSERT_EQ(text_of(bp_blob_order_iterator_create(t.tree, t.log.log(), &o)), "");
  bp_blob_range_iterator* r = bp_blob_range_iterator_create(t.tree, o, 0, 8, 64ull << 20);
  EXPECT_EQ(bp_blob_range_iterator_prefetch_threshold(r), 32u);
  // The range iterator doesn't own the order iterator: o stays usable and serves a second range
  // below.
  bp_blob_range_iterator_destroy(r, nullptr, nullptr, nullptr);
  // A small buffer over small windows: 2 following BLOBs suffice.
  bp_settings_set_int(t.settings, 54, 1024);
  r = bp_blob_range_iterator_create(t.tree, o, 2, 8, 4096);
  // Half of 4096 / 1024 = 4 buffers gives 2.
  EXPECT_EQ(bp_blob_range_iterator_prefetch_threshold(r), 2u);
  std::vector<uint32_t> tags;
  for (;;) {
    bp_blob* b = nullptr;
    ASSERT_EQ(text_of(bp_blob_range_iterator_next(r, t.log.log(), &b)), "");
    if (b == nullptr) break;
    std::vector<uint8_t> tag(t.width);
    bp_blob_get_tag(b, tag.data());
    tags.push_back(Tree::number_of(tag.data()));
    bp_blob_destroy(b);
  }
  uint64_t prefetched = 0;
  bp_blob_range_iterator_destroy(r, nullptr, nullptr, &prefetched);
  // The slice starts at index 2 and stops before 8. The BLOBs were stored one after another in a
  // single sub-tree, so disk order is tag order and the slice is BLOBs 3 to 8.
  EXPECT_EQ(tags, (std::vector<uint32_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_GE(prefetched, 4096u);
  // Read-ahead happens in whole buffers, so the total is a multiple of 4096, and at least one
  // buffer must have been filled.
  EXPECT_EQ(prefetched % 4096, 0u);
  bp_blob_order_iterator_destroy(o);
}

// After an unclean end the BLOBs to check are those the journals name
// (found in the tree; a named BLOB the tree lacks is skipped), or every BLOB
// once when a journal is missing.
TEST(BlobIterators, FromTheJournalTheNamedBlobsOrEveryBlobOnce) {
  Tree t;
  t.layout(2);
  t.open();
  ASSERT_EQ(t.store_in(0, 2), "");
  ASSERT_EQ(t.store_in(0, 3, 6, 0), "");
  ASSERT_EQ(t.store_in(1, 3, 6, 1), "");  // a second instance of 3
  ASSERT_EQ(t.store_in(1, 5, 3), "");
  const std::string root = t.root.path() + "/";
  // Uses EXPECT because an ASSERT can't return from a function that yields a value; callers
  // therefore check the pointer themselves.
  auto open = [&](const std::string& dir) {
    bp_master_journal* m = nullptr;
    EXPECT_EQ(text_of(bp_master_journal_open(t.log.log(), dir.c_str(), t.settings, t.statistics, t.states,
                                             (dir + "states.dat").c_str(), nullptr, &m)),
              "");
    return m;
  };
  // A session's journal given back with tags 5, 9 (not in the tree) and 3,
  // then found again at the next open.
  bp_master_journal* master = open(root);
  ASSERT_NE(master, nullptr);
  bp_journal* j = nullptr;
  ASSERT_EQ(text_of(bp_master_journal_acquire(master, t.log.log(), &j)), "");
  for (uint32_t n : {5u, 9u, 3u}) {
    const std::vector<uint8_t> bytes = t.tag(n);
    bp_blob_tag tag;
    bp_blob_tag_init(&tag, bytes.data(), bytes.size());
    ASSERT_EQ(text_of(bp_journal_add_tag(j, t.log.log(), &tag)), "");
  }
  ASSERT_EQ(text_of(bp_master_journal_release(master, t.log.log(), j, true)), "");
  ASSERT_EQ(text_of(bp_master_journal_close(master, t.log.log())), "");
  master = open(root);
  ASSERT_NE(master, nullptr);
  // Has to hold for the next check to mean anything: with an incomplete master the walk would give
  // every BLOB, tag 2 included.
  ASSERT_FALSE(bp_master_journal_is_incomplete(master));
  std::vector<uint32_t> named;
  for (const auto& [n, sub_tree] :
       t.walk(bp_blob_tree_iterator_create_from_journal(t.tree, master, nullptr, BP_BLOB_UNLOCKED)))
    named.push_back(n);
  // The tags were added as 5, 9, 3 but come out in tag order, and 3 appears once despite its two
  // instances.
  EXPECT_EQ(named, (std::vector<uint32_t>{3, 5}));
  EXPECT_TRUE(t.log.has("BLOB tree list iterator skipped missing BLOB: " + Tree::hex(t.tag(9)) + "."));
  EXPECT_EQ(text_of(bp_master_journal_close(master, t.log.log())), "");

  // A master journal whose directory was missing is incomplete: every BLOB,
  // each tag once although 3 has two instances.
  const std::string other = root + "other/";
  std::filesystem::create_directories(other);
  bp_master_journal* incomplete = open(other);
  ASSERT_NE(incomplete, nullptr);
  ASSERT_TRUE(bp_master_journal_is_incomplete(incomplete));
  // No master journal at all must act like an incomplete one. The cast gives both list elements
  // the same type, which the loop's braced list needs.
  for (bp_master_journal* m : {incomplete, static_cast<bp_master_journal*>(nullptr)}) {
    std::vector<uint32_t> all;
    for (const auto& [n, sub_tree] : t.walk(bp_blob_tree_iterator_create_from_journal(t.tree, m, nullptr,
                                                                                     BP_BLOB_UNLOCKED)))
      all.push_back(n);
    EXPECT_EQ(all, (std::vector<uint32_t>{2, 3, 5}));
  }
  EXPECT_EQ(text_of(bp_master_journal_close(incomplete, t.log.log())), "");
}

}  // namespace
