/*
 * Drives the multi-sub-tree BLOB store through its public calls: layout and upgrade, storing and
 * finding by tag, merged walks, repair and a crash. The shared fixture holds the directory,
 * settings, states, log and statistics; a test usually lays out the sub-tree files, opens the
 * tree, stores BLOBs and then checks a Walk, whose pairs are tag number and sub-tree number.
 * Errors come back as text, so an empty string means success. Repair tests set the throttle to 0
 * before they corrupt a sub-tree, check the degraded tree while the repair is held back, then set
 * it to 100 and wait.
 */
#include "revireraz/lib/blob/bp_blob_tree.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/blob/bp_blob_tree_test_util.h"

namespace {

namespace fs = std::filesystem;
using blob_tree_test::text_of;
using blob_tree_test::Tree;
using Walk = std::vector<std::pair<uint32_t, uint32_t>>;

// ---- Layout, upgrade, open ----

TEST(BlobTree, ANewLayoutOpensWithItsSubTreesAndKeepsBlobsAcrossThem) {
  Tree t;
  t.layout(3);
  EXPECT_EQ(bp_states_get(t.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 3u);
  for (uint32_t n : {0u, 1u, 2u}) EXPECT_TRUE(bp_blob_bplus_tree_files_exist(t.sub_tree_dir(n).c_str())) << n;
  EXPECT_TRUE(fs::is_directory(t.dir + "00000002"));
  t.open();
  EXPECT_EQ(bp_blob_tree_get_sub_tree_count(t.tree), 3u);
  EXPECT_EQ(bp_blob_tree_get_available_count(t.tree), 3u);
  EXPECT_FALSE(bp_blob_tree_is_degraded(t.tree));
  EXPECT_EQ(text_of(bp_blob_tree_open(t.tree)), "BLOB tree is already open.");
  // The first argument is the sub-tree and the second the tag. The plain store further down lets
  // the tree choose, and it takes sub-tree 0 as the first one that can accept a BLOB.
  ASSERT_EQ(t.store_in(2, 7), "");
  ASSERT_EQ(t.store_in(1, 3), "");
  ASSERT_EQ(t.store(5), "");
  // The merged walk is ordered by tag, not by sub-tree or by the order of storing: 7 was stored
  // first and comes last.
  EXPECT_EQ(t.all(), (Walk{{3, 1}, {5, 0}, {7, 2}}));
  t.close();
  t.open();
  EXPECT_EQ(t.all(), (Walk{{3, 1}, {5, 0}, {7, 2}}));
  EXPECT_EQ(bp_blob_tree_count_blobs(t.tree), 3u);
  uint64_t size = 0;
  EXPECT_EQ(text_of(bp_blob_tree_get_size(t.tree, &size)), "");
  EXPECT_GT(size, 0u);
  EXPECT_EQ(text_of(bp_blob_tree_flush(t.tree, t.log.log(), false)), "");
}

// The single-tree layout keeps its file set in D itself; it moves into
// D/00000000/ by renames through D_tmp/. Each row starts from a state an
// upgrade cut short would leave.
TEST(BlobTree, SingleTreeLayoutsAreUpgradedFromEveryIntermediateState) {
  // Here t is the D_tmp directory and s0 is D/00000000. A row passes when create carries on from
  // that state or, with both s0 and t present, refuses it.
  struct Row {
    const char* name;
    bool s0, t, d;       // which directories exist before the create
    bool files_in_s0;    // the file set already moved
    const char* error;   // "" when the upgrade completes
    bool continuing;
  } rows[] = {
      {"not started", false, false, true, false, "", false},
      {"cut after D was renamed to T", false, true, false, false, "", true},
      {"cut after D was made again", false, true, true, false, "", true},
      {"cut after T was renamed to S0", true, false, true, true, "", true},
      {"both S0 and T", true, true, true, false,
       "BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to prevent possible data loss.",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tree t;
    const std::string d = t.dir;
    // The directory ends in a slash, which has to come off before the suffix; otherwise the result
    // would name something inside D instead of its sibling.
    const std::string tmp = d.substr(0, d.size() - 1) + "_tmp/";
    const std::string s0 = t.sub_tree_dir(0);
    // Hand-built: the single-tree file set with one BLOB in it.
    {
      // The sub-tree is built directly, without a BLOB tree above it, because the old layout has
      // no numbered directories. The store handle and header go first, then the sub-tree, then the
      // space it was created with, and all of it is closed before the renames below move the
      // files.
      bp_blob_space* space = bp_blob_space_create(8, t.width);
      ASSERT_EQ(text_of(bp_blob_bplus_tree_create_files(d.c_str(), 0, t.settings, t.log.log(), nullptr)), "");
      bp_blob_bplus_tree* s = nullptr;
      ASSERT_EQ(text_of(bp_blob_bplus_tree_create(t.log.log(), 0, d.c_str(), t.settings, nullptr, t.statistics, space,
                                                  nullptr, bp_blob_tree_on_corruption, &t, &s)),
                "");
      ASSERT_EQ(text_of(bp_blob_bplus_tree_open(s, t.log.log())), "");
      bp_blob_header* h = bp_blob_header_create(t.settings);
      std::vector<uint8_t> tag = t.tag(9);
      bp_blob_header_set_tag(h, tag.data());
      bp_blob_store* store = nullptr;
      ASSERT_EQ(text_of(bp_blob_bplus_tree_insert_blob(s, h, nullptr, t.log.log(), &store)), "");
      bp_blob_store_close(store);
      bp_blob_header_destroy(h);
      bp_blob_bplus_tree_destroy(s, t.log.log());
      bp_blob_space_destroy(space);
    }
    const std::string plain = d.substr(0, d.size() - 1);
    // Replays the upgrade's own steps: rename D to D_tmp, make D again, rename D_tmp to
    // D/00000000. This branch performs all three, so only the stored count is still lacking. The
    // next branch stops earlier, as the row's flags say, and the "not started" row enters neither.
    if (r.files_in_s0) {
      fs::rename(plain, plain + "_tmp");
      fs::create_directory(plain);
      fs::rename(plain + "_tmp", plain + "/00000000");
    } else if (r.t) {
      fs::rename(plain, plain + "_tmp");
      if (r.d) fs::create_directory(plain);
      if (r.s0) fs::create_directory(plain + "/00000000");
    }
    // Checks the hand-made state against the row first, so that a slip in the setup is not taken
    // for a failure of the upgrade.
    ASSERT_EQ(fs::is_directory(s0), r.s0);
    ASSERT_EQ(fs::is_directory(tmp), r.t);
    ASSERT_EQ(fs::is_directory(d), r.d);
    ASSERT_EQ(t.create(), r.error);
    EXPECT_EQ(t.log.has("BLOB tree upgrade continuing.", LOG_WARNING), r.continuing);
    // A refused upgrade must leave the stored count at 0. A 1 here would make the next create
    // treat the layout as already upgraded.
    if (*r.error != '\0') {
      EXPECT_EQ(bp_states_get(t.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 0u);
      continue;
    }
    EXPECT_EQ(bp_states_get(t.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 1u);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(bp_blob_bplus_tree_files_exist(s0.c_str()));
    ASSERT_EQ(text_of(bp_blob_tree_open(t.tree)), "");
    EXPECT_EQ(t.all(), (Walk{{9, 0}}));
    // A second create finds count 1 and moves nothing.
    t.close();
    // The interrupted rows logged an upgrade warning during the first create. Without this clear,
    // the check below would find that old line and fail.
    t.log.clear();
    t.open();
    EXPECT_FALSE(t.log.has("upgrade"));
    EXPECT_EQ(t.all(), (Walk{{9, 0}}));
  }
}

// The rows that move nothing: the count alone is set, or the state is
// refused.
TEST(BlobTree, UpgradeRowsThatOnlyCountOrRefuse) {
  // With nothing on disk, create succeeds and just records one sub-tree. An existing D/00000000 is
  // accepted as long as the file set is still in D; with no file set in either place it is
  // refused.
  struct Row {
    const char* name;
    bool files_in_d;
    bool empty_s0;
    const char* error;
  } rows[] = {
      {"nothing on disk", false, false, ""},
      {"S0 made, the file set still in D", true, true, ""},
      {"S0 made, no file set anywhere", false, true,
       "BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to prevent possible data loss."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tree t;
    if (r.files_in_d) {
      ASSERT_EQ(text_of(bp_blob_bplus_tree_create_files(t.dir.c_str(), 0, t.settings, t.log.log(), nullptr)), "");
    }
    if (r.empty_s0) fs::create_directories(t.sub_tree_dir(0));
    ASSERT_EQ(t.create(), r.error);
    const bool ok = *r.error == '\0';
    // Both accepted rows log the continuing warning, even the one with an empty disk. This differs
    // from the "not started" row of the test above, where a file set in D without D/00000000
    // counts as a fresh upgrade.
    EXPECT_EQ(t.log.has("BLOB tree upgrade continuing.", LOG_WARNING), ok);
    EXPECT_EQ(bp_states_get(t.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), ok ? 1u : 0u);
    if (r.files_in_d) {
      EXPECT_TRUE(bp_blob_bplus_tree_files_exist(t.dir.c_str()));
    }
  }
}

// The fixture's first argument is the maximum number of sub-trees. Laying out three under a
// maximum of 2 is possible because layout does not apply that limit; create does, and it must hand
// back no tree when it refuses. The second block takes the trailing slash off the directory, which
// create also rejects.
TEST(BlobTree, CreateRefusesSettingsBelowTheStoredCountAndBadDirectories) {
  {
    Tree t(2);
    t.layout(3);
    EXPECT_EQ(t.create(), "BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
    EXPECT_EQ(t.tree, nullptr);
  }
  {
    Tree t;
    t.dir = t.root.path() + "/blobs";
    EXPECT_EQ(t.create(), "No trailing slash");
  }
}

// The second fixture argument is the number of repair workers, here none. Removing the index file
// makes the sub-tree unusable, yet open still succeeds: damage in a sub-tree degrades the tree and
// raises the corruption epoch, but is not an error of the open call.
TEST(BlobTree, ATreeWhoseOnlySubTreeIsCorruptOpensAndIsLeftUnavailableWithoutWorkers) {
  Tree t(4, 0);
  t.layout(1);
  fs::remove(t.sub_tree_dir(0) + "blob_index.dat");
  t.open();
  EXPECT_TRUE(bp_blob_tree_is_open(t.tree));
  EXPECT_TRUE(bp_blob_tree_is_degraded(t.tree));
  EXPECT_EQ(bp_blob_tree_get_corruption_epoch(t.tree), 1);
  // No job waits on a queue that has no thread to run it.
  EXPECT_TRUE(t.log.has("Unable to repair BLOB sub-tree 0x00000000: no work queue.", LOG_WARNING));
  EXPECT_EQ(bp_blob_tree_get_total_repairs(t.tree), 0u);
  // Waiting succeeds at once because no repair job exists. The result says that no job is pending,
  // not that the sub-tree is usable, as the calls below show.
  EXPECT_TRUE(bp_blob_tree_wait_repairs(t.tree, 0));
  bp_blob* b = nullptr;
  EXPECT_EQ(text_of(bp_blob_tree_create_blob(t.tree, t.log.log(), 8, false, &b)), "BLOB tree out of service.");
  int32_t code = 0;
  std::string error;
  EXPECT_EQ(t.find(1, false, &error, false, BP_BLOB_LOCK_READ, &code), nullptr);
  // The lookup must report 17 and not simply "no such BLOB", since the tag could be stored in the
  // sub-tree that cannot be read.
  EXPECT_EQ(code, 17);
}

// The number passed to grow is the wanted total, not how many to add: asking for 2 with one
// sub-tree present gives 2. Asking for 7 with a maximum of 3 stops at 3 with a warning and no
// error. The reopen at the end shows that a grown sub-tree and its BLOB persist.
TEST(BlobTree, GrowStopsAtTheMaximum) {
  Tree t(3);
  t.layout(1);
  t.open();
  EXPECT_EQ(text_of(bp_blob_tree_grow(t.tree, t.log.log(), 2)), "");
  EXPECT_EQ(bp_blob_tree_get_sub_tree_count(t.tree), 2u);
  EXPECT_TRUE(t.log.has("BLOB tree successfully created new BLOB sub-tree 0x00000001.", LOG_INFORMATION));
  EXPECT_EQ(text_of(bp_blob_tree_grow(t.tree, t.log.log(), 7)), "");
  EXPECT_EQ(bp_blob_tree_get_sub_tree_count(t.tree), 3u);
  EXPECT_EQ(bp_blob_tree_get_available_count(t.tree), 3u);
  EXPECT_EQ(bp_states_get(t.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 3u);
  EXPECT_TRUE(t.log.has("BLOB tree reached the maximum allowable number of sub-trees (3).", LOG_WARNING));
  EXPECT_TRUE(bp_blob_bplus_tree_files_exist(t.sub_tree_dir(2).c_str()));
  ASSERT_EQ(t.store_in(2, 4), "");
  t.close();
  t.open();
  EXPECT_EQ(t.all(), (Walk{{4, 2}}));
}

// New BLOBs do not go to a sub-tree that is being defragmented, so with only one sub-tree stores
// would have nowhere to go; the tree therefore grows to 2 first. The BLOBs themselves stay in
// sub-tree 0 and keep their tags.
TEST(BlobTree, DefragmentingTheOnlySubTreeFirstMakesASecond) {
  Tree t(2);
  t.layout(1);
  t.open();
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(t.store(n), "");
  EXPECT_EQ(text_of(bp_blob_tree_defragment_sub_tree(t.tree, t.log.log(), 3)),
            "BLOB sub-tree 0x00000003 does not exist.");
  EXPECT_EQ(text_of(bp_blob_tree_defragment_sub_tree(t.tree, t.log.log(), 0)), "");
  EXPECT_EQ(bp_blob_tree_get_sub_tree_count(t.tree), 2u);
  EXPECT_EQ(t.all(), (Walk{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
}

// ---- Store and find ----

struct FakeSource {
  // One fixed answer is given for every pair of blocklets, and the calls are counted, which lets
  // the test see how far a comparison went before it ended.
  bool equal = true;
  int calls = 0;
  static error_stack* compare(void* context, uint32_t, const bp_blob_blocklet*, const bp_blob_blocklet*, bv_log*,
                              bool* equal) {
    auto* self = static_cast<FakeSource*>(context);
    ++self->calls;
    *equal = self->equal;
    return nullptr;
  }
  // The returned source points back at this object, so the object must outlive every store that
  // uses the source.
  bp_blob_data_source source() { return bp_blob_data_source{&FakeSource::compare, this}; }
};

// Records what the collision hook is given. The blocklet count identifies the BLOB as the refused
// new one, and the written check pins the order: the hook runs before the new record is deleted.
struct Hook {
  int calls = 0;
  uint32_t blocklets = 0;
  static error_stack* call(void* context, bp_blob* blob, bv_log*) {
    auto* self = static_cast<Hook*>(context);
    ++self->calls;
    self->blocklets = static_cast<uint32_t>(bp_blob_get_blocklet_count(blob));
    // The record is still there for the caller to read.
    EXPECT_TRUE(bp_blob_is_written(blob));
    return nullptr;
  }
};

struct Counts {
  uint32_t blob = 0, blocklet = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts_of(bp_blob* b) { return {bp_blob_get_blob_reference_count(b), bp_blob_get_blocklet_reference_count(b)}; }

// The rows build on each other, as each store adds to the instances the earlier ones left under
// tag 1. After the plain store and its duplicate there is one instance; the first two rows raise
// that to 2 and then 3, and the two collisions leave it at 3.
TEST(BlobTree, StoreKindsNewDuplicateInstanceAndCollision) {
  Tree t;
  t.layout(2);
  t.open();
  Hook hook;
  bp_blob_tree_set_collision_hook(t.tree, &Hook::call, &hook);
  FakeSource data;
  const bp_blob_data_source source = data.source();

  // New: stored with the next sequence number.
  ASSERT_EQ(t.store(1), "");
  bp_blob* first = t.find(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(counts_of(first), (Counts{1, 1}));
  EXPECT_EQ(bp_blob_get_sequence_number(first), 1u);
  bp_blob_destroy(first);

  // Duplicate: the stored instance takes the new one's counts.
  ASSERT_EQ(t.store(1), "");
  EXPECT_EQ(t.all(), (Walk{{1, 0}}));
  bp_blob* dup = t.find(1);
  EXPECT_EQ(counts_of(dup), (Counts{2, 2}));
  bp_blob_destroy(dup);

  // data_calls shows how matching proceeds. In the second row two instances of 6 blocklets each
  // are compared in full, 2 x 6 = 12 calls, so a match on the first does not end the search. In
  // the third row the first unequal pair settles the collision after 1 call. The last row differs
  // in length and is refused without reading data.
  struct Case {
    const char* name;
    uint32_t count;
    uint8_t salt;
    bool compare;
    bool data_equal;
    const char* error;
    size_t instances;
    int data_calls;
  } cases[] = {
      {"another list, data not compared: a further instance", 6, 1, false, true, "", 2, 0},
      {"another list, same data: a further instance", 6, 2, true, true, "", 3, 12},
      {"another list, other data: collision", 6, 3, true, false, "BLOB hash collision.", 3, 1},
      {"another length: collision", 5, 4, false, true, "BLOB hash collision.", 3, 0},
  };
  // This total runs over all rows because the statistics counter is not reset, whereas the log,
  // the hook calls and the data calls start afresh in each row.
  int64_t collisions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.log.clear();
    hook.calls = 0;
    data.equal = c.data_equal;
    data.calls = 0;
    EXPECT_EQ(t.store(1, c.count, c.salt, c.compare, &source), c.error);
    EXPECT_EQ(t.all().size(), c.instances);
    EXPECT_EQ(data.calls, c.data_calls);
    const bool collided = *c.error != '\0';
    collisions += collided ? 1 : 0;
    EXPECT_EQ(hook.calls, collided ? 1 : 0);
    if (collided) {
      EXPECT_EQ(hook.blocklets, c.count);
    }
    EXPECT_EQ(bp_statistics_get(t.statistics, BP_STAT_BLOB_HASH_COLLISION_COUNT), collisions);
    EXPECT_EQ(t.log.has("Tag exists in the BLOB tree, but no BLOB with a matching blocklet list was found.",
                        LOG_DEBUG),
              !collided);
  }
  // Nothing of a refused BLOB stays: no Partial left under the zero tag.
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_cancelled(t.tree, BP_BLOB_UNLOCKED)), Walk{});
}

// With sequence tags an existing tag is an error even when the blocklet list is the same, which in
// the test above would count as a duplicate. Both the equal and the different list must be
// refused, and the first BLOB must remain as the only instance.
TEST(BlobTree, SequenceTagsRefuseAnyExistingInstance) {
  Tree t;
  bp_settings_set_int(t.settings, 7, 2);
  // The tag length is derived from the settings, so the fixture's copy is read again after the
  // change and before the files are laid out.
  t.width = bp_settings_get_blob_tag_length(t.settings);
  t.layout(2);
  t.open();
  ASSERT_EQ(t.store(1), "");
  EXPECT_EQ(t.store(1), "BLOB tag collision.");
  EXPECT_EQ(t.store(1, 6, 7), "BLOB tag collision.");
  EXPECT_EQ(t.all(), (Walk{{1, 0}}));
}

// Two instances of one tag are made by giving the same tag different salts, one in each sub-tree,
// so that the flag alone decides which one a lookup returns.
TEST(BlobTree, FindPrefersTheInstanceAsFlaggedAndQuerySumsInstances) {
  Tree t;
  t.layout(2);
  t.open();
  ASSERT_EQ(t.store_in(0, 1, 6, 0), "");
  ASSERT_EQ(t.store_in(1, 1, 6, 1), "");
  // Flag the instance in sub-tree 0 "Possibly Corrupt".
  {
    // For equal tags the walk yields sub-tree 0 first, and the assertion below confirms it. The
    // Write lock is needed to change the BLOB; destroying the BLOB gives the lock up again, so the
    // Read lookups that follow can proceed.
    bp_blob_iterator* it = bp_blob_tree_iterator_create(t.tree, nullptr, BP_BLOB_LOCK_WRITE);
    bp_blob* b = nullptr;
    ASSERT_EQ(text_of(bp_blob_tree_iterator_next(it, t.log.log(), &b)), "");
    ASSERT_EQ(bp_blob_get_sub_tree_number(b), 0u);
    bp_blob_set_flag(b, t.log.log(), BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    // The stored BLOB has counts of 1 and 1, so this makes 3 and 3. The other instance stays at 1,
    // which gives the reference sum of 4 below.
    bp_blob_add_reference_counts(b, t.log.log(), 2, 2);
    ASSERT_EQ(text_of(bp_blob_flush(b, t.log.log())), "");
    bp_blob_destroy(b);
    bp_blob_tree_iterator_destroy(it);
  }
  for (bool wanted : {false, true}) {
    bp_blob* b = t.find(1, wanted);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bp_blob_get_sub_tree_number(b), wanted ? 0u : 1u);
    EXPECT_EQ(bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT), wanted);
    bp_blob_destroy(b);
  }
  std::vector<uint8_t> tag = t.tag(1);
  bool found = false;
  uint64_t references = 0, length = 0;
  uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
  int64_t location = 0;
  ASSERT_EQ(text_of(bp_blob_tree_query_blob(t.tree, tag.data(), BP_BLOB_LOCK_READ, &found, &references, &length,
                                            &flags, &unique, &lowest, &highest, &location)),
            "");
  EXPECT_TRUE(found);
  EXPECT_EQ(references, 4u);  // 3 + 1
  // Length is taken from the first instance and is not summed: 6 blocklets of 100 give 600, not
  // 1200 for the two instances.
  EXPECT_EQ(length, 600u);
  EXPECT_EQ(flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);  // the first instance without the flag
  EXPECT_GE(location, 0);
  EXPECT_EQ(bp_statistics_get(t.statistics, BP_STAT_OP_QUERY_BLOB_COUNT), 1);
  // A tag with no instance: everything 0, no error.
  std::vector<uint8_t> missing = t.tag(2);
  // The outputs start at nonzero values so that the zeros checked below must have been written by
  // the query.
  found = true;
  references = length = 9;
  flags = 9;
  ASSERT_EQ(text_of(bp_blob_tree_query_blob(t.tree, missing.data(), BP_BLOB_UNLOCKED, &found, &references, &length,
                                            &flags, nullptr, nullptr, nullptr, nullptr)),
            "");
  EXPECT_FALSE(found);
  EXPECT_EQ(references + length + flags, 0u);
}

// A location only has meaning together with its sub-tree number. The three lookups cover a
// sub-tree that does not exist, a location that holds no instance of the tag, and the right pair.
// The last asks for the Delete lock because the BLOB is deleted next.
TEST(BlobTree, FindAtALocationAndDelete) {
  Tree t;
  t.layout(2);
  t.open();
  ASSERT_EQ(t.store_in(1, 3), "");
  bp_blob* b = t.find(3);
  const int64_t location = bp_blob_get_location(b);
  bp_blob_destroy(b);
  std::vector<uint8_t> tag = t.tag(3);
  EXPECT_EQ(text_of(bp_blob_tree_find_blob_at_location(t.tree, tag.data(), location, 5, BP_BLOB_LOCK_READ,
                                                       t.log.log(), &b)),
            "Missing BLOB sub-tree. Internal reference #47796058");
  EXPECT_EQ(text_of(bp_blob_tree_find_blob_at_location(t.tree, tag.data(), location + 1, 1, BP_BLOB_LOCK_READ,
                                                       t.log.log(), &b)),
            "BLOB " + blob_tree_test::Tree::hex(tag) + " is not in the revireraz.");
  ASSERT_EQ(text_of(bp_blob_tree_find_blob_at_location(t.tree, tag.data(), location, 1, BP_BLOB_LOCK_DELETE,
                                                       t.log.log(), &b)),
            "");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text_of(bp_blob_tree_delete_blob(t.tree, b, t.log.log())), "");
  bp_blob_destroy(b);
  // A deleted tag is reported as no BLOB and not as an error.
  EXPECT_EQ(t.find(3), nullptr);
  // Every tag reference went back.
  EXPECT_EQ(bp_blob_space_get_free_records(bp_blob_tree_get_space(t.tree)), 256u);
}

// The BLOB lies in the sound sub-tree 0, yet its delete is refused while sub-tree 1 is
// unavailable. It has to be looked up before the corruption, since a complete lookup afterwards
// would itself fail with 17.
TEST(BlobTree, DeleteWithASubTreeUnavailableIsRefused) {
  Tree t(4, 2);
  t.layout(2);
  t.open();
  t.throttle(0);
  ASSERT_EQ(t.store_in(0, 1), "");
  bp_blob* b = t.find(1, false, nullptr, false, BP_BLOB_LOCK_DELETE);
  ASSERT_NE(b, nullptr);
  t.corrupt(1);
  EXPECT_TRUE(bp_blob_tree_is_degraded(t.tree));
  EXPECT_EQ(text_of(bp_blob_tree_delete_blob(t.tree, b, t.log.log())), "BLOB tree out of service.");
  EXPECT_FALSE(bp_blob_is_deleted(b));
  bp_blob_destroy(b);
  // Lets the held-back repair run to its end; the same delete then succeeds.
  t.throttle(100);
  EXPECT_TRUE(bp_blob_tree_wait_repairs(t.tree, 20000));
  EXPECT_FALSE(bp_blob_tree_is_degraded(t.tree));
  b = t.find(1, false, nullptr, false, BP_BLOB_LOCK_DELETE);
  EXPECT_EQ(text_of(bp_blob_tree_delete_blob(t.tree, b, t.log.log())), "");
  bp_blob_destroy(b);
}

TEST(BlobTree, TagLocksTakeAndDropTheirReferences) {
  Tree t;
  t.layout(1);
  t.open();
  std::vector<uint8_t> tag = t.tag(1);
  bp_blob_space* space = bp_blob_tree_get_space(t.tree);
  ASSERT_EQ(text_of(bp_blob_tree_lock_tag(t.tree, tag.data(), BP_BLOB_LOCK_WRITE)), "");
  // Starts as true, so the false checked below must come from the failed attempt itself.
  bool locked = true;
  ASSERT_EQ(text_of(bp_blob_tree_try_lock_tag(t.tree, tag.data(), BP_BLOB_LOCK_READ, &locked)), "");
  EXPECT_FALSE(locked);
  bp_blob_record* record = bp_blob_space_find_record(space, tag.data());
  ASSERT_NE(record, nullptr);
  // The count is 1 and not 2: the attempt that did not get the lock must have returned the tag
  // reference it took. Otherwise the record would survive the unlock below.
  EXPECT_EQ(bp_blob_space_get_reference_count(space, record), 1u);
  bp_blob_tree_unlock_tag(t.tree, tag.data(), BP_BLOB_LOCK_WRITE);
  EXPECT_EQ(bp_blob_space_find_record(space, tag.data()), nullptr);
  ASSERT_EQ(text_of(bp_blob_tree_try_lock_tag(t.tree, tag.data(), BP_BLOB_LOCK_READ, &locked)), "");
  EXPECT_TRUE(locked);
  bp_blob_tree_unlock_tag(t.tree, tag.data(), BP_BLOB_LOCK_READ);
  EXPECT_EQ(bp_blob_space_get_free_records(space), 256u);
}

// ---- Iterators ----

TEST(BlobTree, MergedWalksInEveryMode) {
  // One set of BLOBs is read through each kind of iterator. Tag 3 has an instance in both
  // sub-trees, 6 and 7 have no BLOB references, and an unfinished BLOB sits under the zero tag, so
  // each mode must leave out something that another one returns.
  Tree t;
  t.layout(2);
  t.open();
  for (uint32_t n : {1u, 4u}) ASSERT_EQ(t.store_in(0, n), "");
  for (uint32_t n : {2u, 3u}) ASSERT_EQ(t.store_in(1, n), "");
  // Tag 3 again, in sub-tree 0 (another list: a second instance).
  ASSERT_EQ(t.store_in(0, 3, 6, 9), "");
  // Unreferenced BLOBs 6 (0, 3) and 7 (0, 0).
  for (auto [n, blob, blocklet] : {std::tuple{6u, 0u, 3u}, std::tuple{7u, 0u, 0u}}) {
    // A store gives a BLOB counts of its own, so the zero counts can only be set afterwards, under
    // a Write lock, and have to be flushed.
    ASSERT_EQ(t.store_in(1, n), "");
    bp_blob* b = t.find(n, false, nullptr, false, BP_BLOB_LOCK_WRITE);
    bp_blob_set_reference_counts(b, t.log.log(), blob, blocklet);
    ASSERT_EQ(text_of(bp_blob_flush(b, t.log.log())), "");
    bp_blob_destroy(b);
  }
  // A Partial BLOB under the zero tag: its window was written, no re-key.
  bp_blob* partial = nullptr;
  ASSERT_EQ(text_of(bp_blob_tree_create_blob(t.tree, t.log.log(), 8, false, &partial)), "");
  for (uint32_t i = 0; i < 5; ++i) {
    uint8_t hash[8] = {9, 9, static_cast<uint8_t>(i), 0, 0, 0, 0, 0};
    ASSERT_EQ(text_of(bp_blob_add_blocklet(partial, i * 100ull, 1, 0, hash, 8, 100, 100, 0, t.log.log())), "");
  }
  ASSERT_TRUE(bp_blob_is_written(partial));

  // Instances with the same tag come in sub-tree order, 0 before 1. The ordinary walk skips the
  // unreferenced and the Partial BLOBs; the unique walk keeps only the first instance of tag 3.
  EXPECT_EQ(t.all(), (Walk{{1, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}}));
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_unique(t.tree, nullptr, BP_BLOB_LOCK_READ)),
            (Walk{{1, 0}, {2, 1}, {3, 0}, {4, 0}}));
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_unreferenced(t.tree, nullptr, BP_BLOB_UNLOCKED)),
            (Walk{{6, 1}, {7, 1}}));
  std::vector<uint8_t> three = t.tag(3);
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_tag(t.tree, three.data(), BP_BLOB_LOCK_READ,
                                                    BP_BLOB_ITERATOR_DESCENDING)),
            (Walk{{3, 0}, {3, 1}}));
  std::vector<uint8_t> two = t.tag(2);
  // The start tag is inclusive: the walk begins with 2 itself and leaves out 1.
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create(t.tree, two.data(), BP_BLOB_LOCK_WRITE)),
            (Walk{{2, 1}, {3, 0}, {3, 1}, {4, 0}}));
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_flagged(t.tree, nullptr, BP_BLOB_UNLOCKED, BP_BLOB_FLAG_PARTIAL,
                                                        true)),
            (Walk{{0, 0}}));
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_cancelled(t.tree, BP_BLOB_LOCK_READ)), (Walk{{0, 0}}));
  // Tag 5 is in the list but not in the tree. It costs one log line and the walk goes on, without
  // an error.
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_listed(t.tree, {t.tag(1), t.tag(5), t.tag(4)}, BP_BLOB_LOCK_READ)),
            (Walk{{1, 0}, {4, 0}}));
  EXPECT_TRUE(t.log.has("BLOB tree list iterator skipped missing BLOB: 0005A5"));
  bp_blob_destroy(partial);

  // Headers without locks, with their disk locations.
  bp_blob_iterator* it = bp_blob_tree_iterator_create(t.tree, nullptr, BP_BLOB_UNLOCKED);
  EXPECT_EQ(bp_blob_tree_iterator_count(it), bp_blob_tree_count_blobs(t.tree));
  std::vector<uint32_t> tags;
  for (;;) {
    bp_blob_header* h = nullptr;
    // A value that no valid location can have, so that a call which leaves it unset fails the
    // check below.
    int64_t location = -2;
    ASSERT_EQ(text_of(bp_blob_iterator_next_header(it, t.log.log(), &h, &location)), "");
    // The end of the walk is a NULL header without an error, which is why the error is checked
    // first.
    if (h == nullptr) break;
    EXPECT_GE(location, 0);
    tags.push_back(Tree::number_of(bp_blob_header_get_tag(h)));
    bp_blob_header_destroy(h);
  }
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3, 3, 4}));
  EXPECT_EQ(bp_blob_iterator_get_returned_count(it), 5u);
  bp_blob_tree_iterator_destroy(it);
  EXPECT_EQ(bp_blob_space_get_free_records(bp_blob_tree_get_space(t.tree)), 256u);
}

// The iterator has already returned tag 1 when the third sub-tree is made. The new sub-tree must
// join at the current position, so its tag 4 appears between 3 from sub-tree 1 and 5 from sub-tree
// 0, and nothing is repeated.
TEST(BlobTree, ASubTreeAddedMidWalkJoinsAtTheCurrentTag) {
  Tree t;
  t.layout(2);
  t.open();
  for (uint32_t n : {1u, 5u}) ASSERT_EQ(t.store_in(0, n), "");
  ASSERT_EQ(t.store_in(1, 3), "");
  bp_blob_iterator* it = bp_blob_tree_iterator_create(t.tree, nullptr, BP_BLOB_LOCK_READ);
  bp_blob* b = nullptr;
  ASSERT_EQ(text_of(bp_blob_tree_iterator_next(it, t.log.log(), &b)), "");
  bp_blob_destroy(b);
  ASSERT_EQ(text_of(bp_blob_tree_grow(t.tree, t.log.log(), 3)), "");
  ASSERT_EQ(t.store_in(2, 4), "");
  EXPECT_EQ(t.walk(it), (Walk{{3, 1}, {4, 2}, {5, 0}}));
}

// Both iterators are made while the tree is sound, and the complete one has already returned tag
// 1, so the corruption strikes walks that are under way and not their creation.
TEST(BlobTree, ACorruptionMidWalkFailsCompleteWalksAndEndsPartialOnesWith17) {
  Tree t(4, 2);
  t.layout(2);
  t.open();
  t.throttle(0);
  for (uint32_t n : {1u, 4u}) ASSERT_EQ(t.store_in(0, n), "");
  for (uint32_t n : {2u, 3u}) ASSERT_EQ(t.store_in(1, n), "");
  bp_blob_iterator* complete = bp_blob_tree_iterator_create(t.tree, nullptr, BP_BLOB_UNLOCKED);
  bp_blob_iterator* partial = bp_blob_tree_iterator_create_tag_partial(t.tree, t.tag(4).data(), BP_BLOB_LOCK_READ,
                                                     BP_BLOB_ITERATOR_ASCENDING);
  bp_blob* b = nullptr;
  ASSERT_EQ(text_of(bp_blob_tree_iterator_next(complete, t.log.log(), &b)), "");
  bp_blob_destroy(b);
  t.corrupt(1);
  EXPECT_EQ(bp_blob_tree_get_corruption_epoch(t.tree), 1);
  std::string error;
  // A complete walk stops at once. It does not even return tag 4 from the sound sub-tree 0,
  // because the result as a whole would have gaps.
  EXPECT_EQ(t.walk(complete, &error), Walk{});
  EXPECT_EQ(error, "BLOB tree is temporarily unavailable.");
  // A partial walk made before goes on over sub-tree 0, then reports 17.
  error.clear();
  EXPECT_EQ(t.walk(partial, &error), (Walk{{4, 0}}));
  EXPECT_EQ(error, "BLOB tree is temporarily unavailable.");
  // Partial lookups answer from sub-tree 0; complete ones cannot.
  b = t.find(1, false, nullptr, true);
  EXPECT_NE(b, nullptr);
  bp_blob_destroy(b);
  error.clear();
  // Tag 2 was stored in the unavailable sub-tree. A partial lookup that finds nothing keeps its
  // 17, so the caller can tell "cannot know" from "does not exist".
  EXPECT_EQ(t.find(2, false, &error, true), nullptr);
  EXPECT_EQ(error, "BLOB tree is temporarily unavailable.");
  int32_t code = 0;
  // Tag 1 is readable in sub-tree 0, but a complete lookup needs an answer from every sub-tree and
  // so fails.
  EXPECT_EQ(t.find(1, false, &error, false, BP_BLOB_LOCK_READ, &code), nullptr);
  EXPECT_EQ(code, 17);
  // New BLOBs go to the sound sub-tree meanwhile.
  ASSERT_EQ(t.store(6), "");
  t.throttle(100);
  ASSERT_TRUE(bp_blob_tree_wait_repairs(t.tree, 20000));
  // Reported and repaired: the epoch moved twice.
  EXPECT_EQ(bp_blob_tree_get_corruption_epoch(t.tree), 2);
  EXPECT_EQ(bp_blob_tree_get_total_repairs(t.tree), 1u);
  EXPECT_TRUE(t.log.has("Finalised BLOB sub-tree 0x00000001 repair on attempt 1."));
  // Tags 2 and 3 are back in sub-tree 1 after the repair, and tag 6, stored during the outage,
  // stayed in sub-tree 0.
  EXPECT_EQ(t.all(), (Walk{{1, 0}, {2, 1}, {3, 1}, {4, 0}, {6, 0}}));
}

// Opening a scan of a sub-tree that is under repair ends with 17 and no iterator, while a number
// that does not exist gets its own error. The store in between shows that the failed scan left
// nothing locked, and the same scan opens once the repair is done.
TEST(BlobTree, AScanOfAnUnavailableSubTreeGivesUpWithoutHoldingTheTree) {
  Tree t(4, 2);
  t.layout(2);
  t.open();
  t.throttle(0);
  t.corrupt(1);
  bp_blob_bplus_tree_iterator* scan = nullptr;
  EXPECT_EQ(errstack_code_or_zero(bp_blob_tree_open_sub_tree_scan(t.tree, t.log.log(), 1, &scan)) == 17, true);
  EXPECT_EQ(scan, nullptr);
  EXPECT_EQ(text_of(bp_blob_tree_open_sub_tree_scan(t.tree, t.log.log(), 4, &scan)),
            "BLOB sub-tree 0x00000004 does not exist.");
  // The tree still serves while the scan waited.
  ASSERT_EQ(t.store(2), "");
  t.throttle(100);
  ASSERT_TRUE(bp_blob_tree_wait_repairs(t.tree, 20000));
  ASSERT_EQ(text_of(bp_blob_tree_open_sub_tree_scan(t.tree, t.log.log(), 1, &scan)), "");
  bp_blob_bplus_tree_iterator_destroy(scan);
}

// ---- Repair jobs ----

TEST(BlobTree, ARepairThatCannotStartIsRetriedUntilItCan) {
  Tree t(4, 2);
  t.layout(2);
  t.open();
  ASSERT_EQ(t.store_in(1, 8), "");
  // The tree is closed before the directory is moved, so the loss is found by the next open and
  // not by a running sub-tree.
  t.close();
  // Sub-tree 1's directory is gone at open: no repair can start until it
  // is back.
  const std::string away = t.root.path() + "/away";
  const std::string one = t.sub_tree_dir(1);
  fs::rename(one.substr(0, one.size() - 1), away);
  t.open();
  EXPECT_TRUE(bp_blob_tree_is_degraded(t.tree));
  // The short wait must run out: the job stays pending and retries, and does not give up while the
  // directory is away.
  EXPECT_FALSE(bp_blob_tree_wait_repairs(t.tree, 300));
  EXPECT_TRUE(t.log.has("repair did not start; trying again later."));
  fs::rename(away, one.substr(0, one.size() - 1));
  ASSERT_TRUE(bp_blob_tree_wait_repairs(t.tree, 20000));
  EXPECT_FALSE(bp_blob_tree_is_degraded(t.tree));
  // Tag 8 is still there, so the repair worked from the files that were put back and did not start
  // an empty sub-tree.
  EXPECT_EQ(t.all(), (Walk{{8, 1}}));
}

// The stop is requested while the throttle still holds the repair, and only then is the job let
// go. In the other order the repair could finish before the stop reached it.
TEST(BlobTree, StoppedRepairsEndAndLeaveTheSubTreeUnavailable) {
  Tree t(4, 2);
  t.layout(2);
  t.open();
  t.throttle(0);
  t.corrupt(0);
  EXPECT_FALSE(bp_blob_tree_wait_repairs(t.tree, 0));
  bp_blob_tree_stop_repairs(t.tree);
  t.throttle(100);
  // The wait succeeds although nothing was repaired, since a cancelled job also counts as ended.
  // The degraded check below tells the two cases apart.
  ASSERT_TRUE(bp_blob_tree_wait_repairs(t.tree, 20000));
  EXPECT_TRUE(t.log.has("BLOB sub-tree 0x00000000 repair cancelled."));
  EXPECT_TRUE(bp_blob_tree_is_degraded(t.tree));
  // Further corruption is only logged.
  t.corrupt(1);
  EXPECT_TRUE(t.log.has("Corruption detected in BLOB sub-tree 0x00000001 was not queued for repair."));
  // The cancelled job is included in the total; the corruption reported after the stop adds
  // nothing.
  EXPECT_EQ(bp_blob_tree_get_total_repairs(t.tree), 1u);
}

// Corrupting the only sub-tree leaves none available. As the maximum of 3 leaves room, the tree
// gains a second sub-tree, and after the repair both are usable.
TEST(BlobTree, WhileEverySubTreeIsRepairedANewOneTakesStores) {
  Tree t(3, 2);
  t.layout(1);
  t.open();
  t.throttle(0);
  t.corrupt(0);
  EXPECT_EQ(bp_blob_tree_get_available_count(t.tree), 0u);
  t.throttle(100);
  ASSERT_TRUE(bp_blob_tree_wait_repairs(t.tree, 20000));
  EXPECT_EQ(bp_blob_tree_get_sub_tree_count(t.tree), 2u);
  EXPECT_EQ(bp_blob_tree_get_available_count(t.tree), 2u);
}

// ---- Crash ----

TEST(BlobTree, AStoreKilledBeforeItsReKeyLeavesAPartialBlobAndTheTreeReopens) {
  // The fixture runs without workers, and the parent does not open the tree before the fork. Only
  // the calling thread exists in a forked child, so the child opens the tree itself and shares no
  // open state with the parent.
  Tree t(4, 0);
  t.layout(2);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    t.open();
    bp_blob* b = t.build(5, 9);  // more than two windows: written, not re-keyed
    // Leaves without running destructors, so the tree is not closed in order and the fixture does
    // not tidy up the directory the parent goes on to use. The exit status carries the result, as
    // a test assertion failing in the child would not reach the parent: 3 means that no written
    // BLOB was there.
    _exit(b != nullptr && bp_blob_is_written(b) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  t.open();
  // The killed store never gave its record the real tag, so tag 5 is unknown. What remains is
  // found under the zero tag by the walk over cancelled BLOBs, and it does not stop tag 5 from
  // being stored afresh.
  EXPECT_EQ(t.find(5), nullptr);
  EXPECT_EQ(t.walk(bp_blob_tree_iterator_create_cancelled(t.tree, BP_BLOB_LOCK_READ)), (Walk{{0, 0}}));
  ASSERT_EQ(t.store(5), "");
  EXPECT_EQ(t.all(), (Walk{{5, 0}}));
}

}  // namespace
