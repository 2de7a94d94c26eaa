// Journal files and the master journal: golden files written by hand
// (digests from OpenSSL), compaction, files that must be refused without a
// stop, writes cut at every point, and the master journal's states.
#include "revireraz/lib/index/bp_journal.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_quarantine_manager.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_index_test_util.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "tests/crash_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A null pointer with length 0 is a valid call: it gives the digest of nothing, which is what the
// header of a journal without data blocks carries.
Bytes md5(const uint8_t* data, size_t length) {
  Bytes digest(16);
  unsigned size = 0;
  EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// Overwrites width bytes from at, lowest byte first, so the buffer must already be long enough:
// the magic 0x4B3CEDAB with width 4 lands as AB ED 3C 4B. Bits of v above the width are dropped.
void put_le(Bytes* b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A block with MD5 of its first 496 bytes at 496.
void seal(Bytes* file, size_t block) {
  // The digest sits outside the 496 bytes it covers, so sealing twice gives the same block. Any
  // edit of bytes 0-495 has to come before the call, or the block no longer matches its own
  // digest.
  Bytes d = md5(file->data() + block * 512, 496);
  std::copy(d.begin(), d.end(), file->begin() + static_cast<std::ptrdiff_t>(block * 512 + 496));
}

// A data block of 14-byte cluster entries {kind, cluster, sequence}.
struct ClusterEntry {
  // 0 is an add and 1 a remove. The field is a plain byte so that a test can also write a kind no
  // journal has.
  uint8_t kind;
  uint32_t cluster;
  uint64_t sequence;
};
// Takes at most 35 entries and does not check it: 1 + 35 * 14 = 491 bytes fit before the digest at
// 496, while a 36th entry would run to 505. The type parameter lets a test write an entry type the
// format does not know.
Bytes data_block(const std::vector<ClusterEntry>& entries, uint8_t type = 1) {
  Bytes b(512, 0xF1);
  b[0] = static_cast<uint8_t>(entries.size());
  size_t at = 1;
  for (const ClusterEntry& e : entries) {
    b[at] = e.kind;
    b[at + 1] = type;
    // In the file the sequence comes before the cluster number, the reverse of the order in
    // ClusterEntry.
    put_le(&b, at + 2, e.sequence, 8);
    put_le(&b, at + 10, e.cluster, 4);
    at += 14;
  }
  // Sealed last, because the digest covers the count, the entries and the 0xF1 filler behind them.
  seal(&b, 0);
  return b;
}

// Header (magic, version, chained digest of the blocks' digests) and blocks.
Bytes journal_file(const std::vector<Bytes>& blocks, uint16_t version = 2) {
  // Collects the digest stored at the end of each block, not one computed here, so the blocks must
  // be sealed before they are passed in. With no blocks the chain stays empty and its MD5 is that
  // of nothing.
  Bytes chain;
  for (const Bytes& b : blocks) chain.insert(chain.end(), b.begin() + 496, b.end());
  Bytes file(512, 0xF1);
  put_le(&file, 0, 0x4B3CEDAB, 4);
  put_le(&file, 4, version, 2);
  Bytes chained = md5(chain.data(), chain.size());
  std::copy(chained.begin(), chained.end(), file.begin() + 6);
  // The header's own digest covers the chained digest at bytes 6-21, so it can be made only after
  // that one is in place. A test that edits the returned header must seal block 0 again unless the
  // mismatch is what it wants.
  seal(&file, 0);
  for (const Bytes& b : blocks) file.insert(file.end(), b.begin(), b.end());
  return file;
}

Bytes read_file(const std::string& path) {
  std::string s = read_text(path);
  return Bytes(s.begin(), s.end());
}
void write_file(const std::string& path, const Bytes& b) { write_text(path, std::string(b.begin(), b.end())); }

// Closes with discard set, so a journal that goes out of scope writes nothing. What a test expects
// in the file must have got there through an add, a flush or a clear. unique_ptr skips the deleter
// for null, so a failed open needs no special case.
struct JournalDeleter {
  void operator()(bp_journal* j) const { EXPECT_EQ(take_error(bp_journal_close(j, nullptr, true)), ""); }
};
using JournalPtr = std::unique_ptr<bp_journal, JournalDeleter>;

// While alive, records what a journal write at `target` does around its
// rename: "file sync" (a regular file synced; again in a row counts once,
// as the foundation may sync a file again as it closes it), "rename" (onto
// target), "directory sync" (target's directory).
class SyncEvents {
 public:
  // All three overrides go in before the body runs. fdatasync is routed to the same function as
  // fsync, so a write counts as synced whichever of the two it uses.
  explicit SyncEvents(const std::string& target)
      : renames_(bv_os_file.rename, &Rename), syncs_(bv_os_file.fsync, &Sync), data_syncs_(bv_os_file.fdatasync, &Sync) {
    target_ = target;
    struct stat st{};
    // The directory is remembered by inode because the sync hook gets only a descriptor, from
    // which fstat can read an inode but no path.
    directory_ = ::stat(std::filesystem::path(target).parent_path().c_str(), &st) == 0 ? st.st_ino : 0;
    // The list is static and outlives each instance, so events left by an earlier one must go
    // first.
    events_.clear();
  }
  // Hands the events over and leaves the list empty. std::unique merges neighbours only: "file
  // sync", "file sync", "rename" becomes two events, but a file sync after the rename would still
  // show as a third.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(events_);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  // Notes the event before the real call, so a rename that fails is listed too. Renames onto other
  // paths go through unlisted.
  static int Rename(const char* from, const char* to) {
    if (target_ == to) events_.emplace_back("rename");
    return ::rename(from, to);
  }
  // A regular file counts whatever its name, so nothing else may be synced while an instance is
  // alive. A directory counts only if it is the target's. The real sync runs in every case, even
  // when fstat fails.
  static int Sync(int fd) {
    struct stat s{};
    if (::fstat(fd, &s) == 0) {
      if (S_ISDIR(s.st_mode) && s.st_ino == directory_) events_.emplace_back("directory sync");
      if (S_ISREG(s.st_mode)) events_.emplace_back("file sync");
    }
    return ::fsync(fd);
  }
  // Static because the hooks are plain function pointers and get no object. Two instances alive at
  // once would share the target and mix their events.
  static inline std::vector<std::string> events_;
  static inline std::string target_;
  static inline ino_t directory_ = 0;
  bv::low::ScopedOverride<decltype(bv_os_file.rename)> renames_;
  bv::low::ScopedOverride<decltype(bv_os_file.fsync)> syncs_;
  bv::low::ScopedOverride<decltype(bv_os_file.fdatasync)> data_syncs_;
};

// Gives each test an empty directory of its own for journal files. Tests mostly change a journal
// and then open the same path a second time, which reads the file afresh and shows what has really
// reached the disk.
class JournalTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    jdir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(jdir_->ok());
  }
  std::string path(const char* name = "0000.dat") const { return *jdir_ / name; }
  // Creates the file when there is none. A failed open is recorded as a test failure but does not
  // stop the test, and the result is then null.
  JournalPtr open(const std::string& p) {
    bp_journal* j = nullptr;
    EXPECT_EQ(take_error(bp_journal_open(p.c_str(), log(), settings(), stats(), &j)), "");
    return JournalPtr(j);
  }
  // The code and lines of a failed open.
  std::string refused(const std::string& p, int32_t* code) {
    bp_journal* j = nullptr;
    error_stack* error = bp_journal_open(p.c_str(), log(), settings(), stats(), &j);
    // A journal that opens against expectation is closed here rather than leaked. The code is then
    // 0, which the caller's comparison reports.
    if (j != nullptr) JournalDeleter()(j);
    *code = error != nullptr ? errstack_code(error) : 0;
    return take_error(error);
  }
  // bp_journal_get_clusters returns a new array, so it is copied out and destroyed here. Callers
  // get a plain vector they can compare, in the ascending order the journal lists its keys.
  std::vector<uint32_t> clusters(bp_journal* j) {
    bv_array* a = bp_journal_get_clusters(j);
    std::vector<uint32_t> out(array_get_length(a));
    for (size_t i = 0; i < out.size(); ++i) memcpy(&out[i], bv_array_element(a, i), 4);
    bv_array_destroy(a);
    return out;
  }
  // The caller owns the array and must destroy it with bv_array_destroy.
  bv_array* numbers(std::initializer_list<uint32_t> list) {
    bv_array* a = bv_array_create(4);
    for (uint32_t n : list) bv_array_append(a, &n);
    return a;
  }
  void add_clusters(bp_journal* j, std::initializer_list<uint32_t> list) {
    bv_array* a = numbers(list);
    EXPECT_EQ(take_error(bp_journal_add_clusters(j, log(), a)), "");
    bv_array_destroy(a);
  }
  // Builds a tag of the length the settings ask for. Tags made with the same fill differ in their
  // first byte alone, so that byte decides both whether two are equal and how they sort.
  bp_blob_tag tag(uint8_t first, uint8_t fill = 0x11) {
    Bytes bytes(bp_settings_get_blob_tag_length(settings()), fill);
    bytes[0] = first;
    bp_blob_tag t;
    bp_blob_tag_init(&t, bytes.data(), bytes.size());
    return t;
  }

  // A crash sweep over one change of a journal holding clusters 1 and 2
  // (the change may fail at a cut); the caller adds the check.
  vvtest::CrashScenario cut_scenario(std::function<error_stack*(bp_journal*)> change) {
    vvtest::CrashScenario s;
    s.names = true;
    // Puts the same start in place for a run: no leftover temporary file and a journal of two
    // blocks, 1024 bytes. That length decides whether the change under test is written in place or
    // by a rename.
    s.prepare = [this] {
      unlink((path() + ".tmp").c_str());
      write_file(path(), journal_file({data_block({{0, 1, 0}, {0, 2, 1}})}));
    };
    s.operation = [this, change] {
      bp_journal* j = nullptr;
      ASSERT_EQ(take_error(bp_journal_open(path().c_str(), nullptr, settings(), stats(), &j)), "");
      // A cut may make the change fail, which is no fault of the journal, so the error is freed
      // and not checked. What counts is the file the check finds afterwards.
      if (error_stack* ignored = change(j)) errstack_destroy(ignored);
      // Discards, so that closing does not write once more and hide what the change itself left
      // behind.
      EXPECT_EQ(take_error(bp_journal_close(j, nullptr, true)), "");
    };
    return s;
  }

  std::unique_ptr<TempDir> jdir_;
};

// ---- Golden files ----

TEST_F(JournalTest, AnEmptyJournalIsOneHeaderBlock) {
  JournalPtr j = open(path());
  // Filling with 0xF1 first sets bytes 22-495, which the header leaves unused; the fields are then
  // written over it.
  Bytes expected(512, 0xF1);
  put_le(&expected, 0, 0x4B3CEDAB, 4);
  put_le(&expected, 4, 2, 2);
  Bytes empty = md5(nullptr, 0);  // d41d8cd98f00b204e9800998ecf8427e
  std::copy(empty.begin(), empty.end(), expected.begin() + 6);
  seal(&expected, 0);
  // Compares whole files, so the filler and both digests are held to the format as well as the
  // fields.
  EXPECT_EQ(read_file(path()), expected);
  EXPECT_EQ(bp_journal_get_size(j.get()), 512u);
  EXPECT_EQ(stat(BP_STAT_DISK), 512);
  EXPECT_TRUE(bp_journal_is_empty(j.get()));
}

// The 35th entry ends at byte 491 and a 36th would need 505, past the 495 bytes a block can use.
// 36 is therefore the smallest count that needs a second data block.
TEST_F(JournalTest, ThirtySixClustersTakeTwoDataBlocks) {
  JournalPtr j = open(path());
  bv_array* a = bv_array_create(4);
  for (uint32_t n = 1; n <= 36; ++n) bv_array_append(a, &n);
  ASSERT_EQ(take_error(bp_journal_add_clusters(j.get(), log(), a)), "");
  bv_array_destroy(a);
  std::vector<ClusterEntry> first;
  // Sequences start at 0 in a new journal and go up by one per entry, so cluster n carries n - 1.
  for (uint32_t n = 1; n <= 35; ++n) first.push_back({0, n, n - 1});
  Bytes expected = journal_file({data_block(first), data_block({{0, 36, 35}})});
  EXPECT_EQ(read_file(path()), expected);
  EXPECT_EQ(bp_journal_get_size(j.get()), 3u * 512);
  // The disk statistic follows the current length of the file. Opening had already counted 512
  // bytes for the empty journal, and those are replaced, not added to.
  EXPECT_EQ(stat(BP_STAT_DISK), 3 * 512);
}

TEST_F(JournalTest, OneChangedByteFailsWithItsReference) {
  Bytes good = journal_file({data_block({{0, 7, 0}, {0, 9, 1}})});
  struct Case {
    // Offset 10 lies in the header's chained digest. Offset 532 is byte 20 of the data block,
    // inside the sequence of its second entry (bytes 17-24). Neither block is sealed again, so its
    // own digest fails, and the reference tells which of the two it was.
    size_t at;
    const char* reference;
  } cases[] = {{10, "Internal reference #F7447DB1."}, {512 + 20, "Internal reference #DB5BB5A5."}};
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] ^= 0x01;
    write_file(path(), bad);
    int32_t code = 0;
    std::string error = refused(path(), &code);
    EXPECT_EQ(code, 6);
    EXPECT_NE(error.find(c.reference), std::string::npos) << error;
    EXPECT_NE(error.find("The journal file is corrupt."), std::string::npos) << error;
  }
  // The unchanged file must still open, which shows that the refusals above came from the flipped
  // byte alone.
  write_file(path(), good);
  EXPECT_EQ(clusters(open(path()).get()), (std::vector<uint32_t>{7, 9}));
}

// ---- Reading ----

TEST_F(JournalTest, FilesAJournalCannotHoldAreRefused) {
  // Makes the header digest valid again after an edit. Without this the open would stop at the
  // digest and not reach the field the case is about. The copy is taken by value, so the caller's
  // bytes stay as they were.
  auto resealed_header = [](Bytes file) {
    seal(&file, 0);
    return file;
  };
  Bytes bad_magic = journal_file({});
  put_le(&bad_magic, 0, 0x4B3CEDAC, 4);
  Bytes newer = journal_file({});
  put_le(&newer, 4, 3, 2);
  Bytes chain = journal_file({data_block({{0, 7, 0}})});
  chain[6] ^= 0xFF;
  // The type and kind are set before the block is sealed and chained, so every digest agrees and
  // only the entry itself can be the reason to refuse.
  Bytes type = journal_file({data_block({{0, 7, 0}}, 2)});
  Bytes kind = journal_file({data_block({{7, 7, 0}})});
  Bytes past = data_block({});
  past[0] = 40;  // 40 entries of 14 bytes cannot fit
  Bytes too_many = journal_file({past});
  struct Case {
    const char* name;
    Bytes file;
    int32_t code;
    const char* text;
  } cases[] = {
      {"no blocks", Bytes(), 6, "Internal reference #59FDD5CA."},
      {"another magic", resealed_header(bad_magic), 6, "Internal reference #EB3CEDAB."},
      {"a newer version", resealed_header(newer), 10004, "Unknown journal file format."},
      {"a chained digest that disagrees", resealed_header(chain), 6, "Internal reference #1A1B1430."},
      {"an unknown entry type", type, 6, "The journal file is corrupt."},
      {"an unknown entry kind", kind, 6, "The journal file is corrupt."},
      {"entries past byte 496", too_many, 6, "The journal file is corrupt."},
      {"a block cut short", Bytes(chain.begin(), chain.begin() + 700), 6, "The journal file is corrupt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(), c.file);
    int32_t code = 0;
    std::string error;
    {
      // A damaged file must come back as an error, not stop the process. The trap turns a fired
      // assertion into an exception, so one bad case is reported by name and the remaining cases
      // still run.
      AssertTrap trap;
      try {
        error = refused(path(), &code);
      } catch (const BvAssertFired& fired) {
        ADD_FAILURE() << fired.text;
      }
    }
    EXPECT_EQ(code, c.code);
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
  }
}

TEST_F(JournalTest, OlderVersionsAreReadWithoutTheChainedDigest) {
  Bytes version1 = journal_file({data_block({{0, 5, 0}})});
  // Replaces the magic by 1 and leaves the rest of the header alone: this is the form in which the
  // first number is itself the version.
  put_le(&version1, 0, 1, 4);
  version1[6] ^= 0xFF;  // the chain is not checked
  // Sealing again leaves the chained digest as the one thing wrong in the header, so a successful
  // open shows that it was not compared.
  seal(&version1, 0);
  // This one keeps the magic and has 0 in the version field, the other older form that must be
  // read.
  Bytes version0 = journal_file({data_block({{0, 6, 0}})}, 0);
  version0[6] ^= 0xFF;
  seal(&version0, 0);
  write_file(path(), version1);
  EXPECT_EQ(clusters(open(path()).get()), std::vector<uint32_t>{5});
  write_file(path(), version0);
  EXPECT_EQ(clusters(open(path()).get()), std::vector<uint32_t>{6});
}

TEST_F(JournalTest, ALeftoverTemporaryFileIsDeletedAtOpen) {
  write_text(path() + ".tmp", "half a journal");
  JournalPtr j = open(path());
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

// ---- Entries ----

TEST_F(JournalTest, CompactionCancelsAddsWithLaterRemoves) {
  // One call on the journal: an add or a remove of the tag that starts with this byte.
  struct Step {
    bool add;
    uint8_t tag;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Whether tag 1 still has an add entry after the steps. The cases pin down the counting: one
    // remove cancels one earlier add, so two adds need two removes, and a surplus remove does not
    // carry over to a later add.
    bool remains;
  } cases[] = {
      {"add, add, remove", {{true, 1}, {true, 1}, {false, 1}}, true},
      {"remove, add", {{false, 1}, {true, 1}}, true},
      {"add, remove", {{true, 1}, {false, 1}}, false},
      {"add, remove, remove, add", {{true, 1}, {false, 1}, {false, 1}, {true, 1}}, true},
      {"add, add, remove, remove", {{true, 1}, {true, 1}, {false, 1}, {false, 1}}, false},
      {"another tag's remove", {{true, 1}, {false, 2}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the entries of the previous case would be read back and counted in.
    unlink(path().c_str());
    JournalPtr j = open(path());
    for (const Step& s : c.steps) {
      bp_blob_tag t = tag(s.tag);
      if (s.add) {
        ASSERT_EQ(take_error(bp_journal_add_tag(j.get(), log(), &t)), "");
      } else {
        // Stays in memory until the next write, while the add above writes the file at once. A
        // case that ends in a remove therefore needs the flush below before a second open can see
        // it.
        bp_journal_remove_tag(j.get(), &t);
      }
    }
    bp_blob_tag t = tag(1);
    EXPECT_EQ(bp_journal_has_tag(j.get(), &t), c.remains);
    // And the same after the journal went through its file.
    ASSERT_EQ(take_error(bp_journal_flush(j.get(), log())), "");
    EXPECT_EQ(bp_journal_has_tag(open(path()).get(), &t), c.remains);
  }
}

TEST_F(JournalTest, ARemoveAfterReopeningCancelsAnAddOfAnotherKeysSequence) {
  // Cluster 1 was added with sequence 5, cluster 2 with sequence 3: the
  // next entry must be newer than both.
  write_file(path(), journal_file({data_block({{0, 1, 5}, {0, 2, 3}})}));
  JournalPtr j = open(path());
  // The next sequence is one above the highest in the file, 5 + 1, and not above the last one
  // read. Entries are stored by key, so the last is cluster 2 with sequence 3. A remove numbered 4
  // would be older than cluster 1's add and would not cancel it.
  EXPECT_EQ(bp_journal_next_sequence(j.get()), 6u);
  bp_journal_remove_cluster(j.get(), 1);
  EXPECT_FALSE(bp_journal_has_cluster(j.get(), 1));
  EXPECT_TRUE(bp_journal_has_cluster(j.get(), 2));
}

TEST_F(JournalTest, KeysAreListedSortedAndOnce) {
  JournalPtr j = open(path());
  // 9 is there twice, as two entries in the journal, but must be listed once.
  add_clusters(j.get(), {9, 3, 9, 7});
  bp_journal_remove_cluster(j.get(), 7);
  EXPECT_EQ(clusters(j.get()), (std::vector<uint32_t>{3, 9}));
  // 0x80 checks that tag bytes are compared as unsigned: read as a signed byte it would be
  // negative and sort before 0x02.
  for (uint8_t first : {0x80, 0x02, 0x80}) {
    bp_blob_tag t = tag(first);
    ASSERT_EQ(take_error(bp_journal_add_tag(j.get(), log(), &t)), "");
  }
  bv_array* tags = bp_journal_get_tags(j.get());
  ASSERT_EQ(array_get_length(tags), 2u);
  EXPECT_EQ(bp_blob_tag_get_bytes(static_cast<bp_blob_tag*>(bv_array_element(tags, 0)))[0], 0x02);
  EXPECT_EQ(bp_blob_tag_get_bytes(static_cast<bp_blob_tag*>(bv_array_element(tags, 1)))[0], 0x80);
  bv_array_destroy(tags);
  EXPECT_FALSE(bp_journal_is_empty(j.get()));
  ASSERT_EQ(take_error(bp_journal_clear(j.get(), log())), "");
  EXPECT_TRUE(bp_journal_is_empty(open(path()).get()));
}

TEST_F(JournalTest, AFailedWriteLeavesTheFileAndKeepsTheEntriesForTheNextFlush) {
  JournalPtr j = open(path());
  add_clusters(j.get(), {1});
  Bytes before = read_file(path());
  // A directory under the temporary name makes creating that file fail, and stays until the rmdir
  // below.
  ASSERT_EQ(mkdir((path() + ".tmp").c_str(), 0700), 0);  // in the temporary file's way
  // 36 clusters outgrow the file (two data blocks): a new one is renamed.
  bv_array* a = bv_array_create(4);
  for (uint32_t n = 2; n <= 36; ++n) bv_array_append(a, &n);
  std::string error = take_error(bp_journal_add_clusters(j.get(), log(), a));
  bv_array_destroy(a);
  EXPECT_NE(error.find("An error was encountered while writing to the journal file \"" + path() + ".tmp\"."),
            std::string::npos)
      << error;
  // The write failed before the rename, so the file at the journal's path must be unchanged byte
  // for byte.
  EXPECT_EQ(read_file(path()), before);
  ASSERT_EQ(rmdir((path() + ".tmp").c_str()), 0);
  // The failed call kept its 35 adds in memory. This flush writes them together with cluster 1, so
  // the caller need not add them again.
  ASSERT_EQ(take_error(bp_journal_flush(j.get(), log())), "");
  std::vector<uint32_t> all;
  for (uint32_t n = 1; n <= 36; ++n) all.push_back(n);
  EXPECT_EQ(clusters(open(path()).get()), all);
}

// A rename is durable only once its directory is synced: without that, a
// crash could bring the old journal back after the new one was reported
// written.
TEST_F(JournalTest, TheRenamedJournalIsFollowedByASyncOfItsDirectory) {
  JournalPtr j = open(path());
  std::vector<std::string> events;
  {
    SyncEvents seen(path());
    // The file holds just its header, 512 bytes, and one data block makes it 1024. It outgrows the
    // old file, so this add goes through a rename and not an in-place write.
    add_clusters(j.get(), {1});
    events = seen.take();
  }
  // The order matters. The content is synced before the rename, so the path cannot come to name a
  // file whose data is not on disk, and the directory last, so the new name lasts.
  EXPECT_EQ(events, (std::vector<std::string>{"file sync", "rename", "directory sync"}));
  EXPECT_EQ(clusters(open(path()).get()), (std::vector<uint32_t>{1}));
}

// A write that only cancels entries (a transaction's end) is not synced: a
// crash may bring the cancelled adds back, which only makes the recovery
// check more. A write carrying an add that is not yet in the file is
// synced, whatever asked for it. A journal that fits the file already
// there (a page at most) is written over it in place: no rename, and for a
// durable write one sync of the file, plus one of the directory while a
// rename made without one may not be on disk yet. A journal that outgrows
// the file is renamed over it.
TEST_F(JournalTest, WritesThatOnlyCancelEntriesAreNotSynced) {
  // Empty because an in-place write that is not synced causes none of the events recorded here.
  const std::vector<std::string> kLazy{};
  const std::vector<std::string> kInPlace{"file sync"};
  const std::vector<std::string> kRenamed{"file sync", "rename", "directory sync"};
  // Returns a function that adds the list when it is called. The list is captured by value, since
  // the function is kept in the case table after the argument is gone.
  const auto add = [&](std::vector<uint32_t> list) {
    return [this, list](bp_journal* j) {
      bv_array* a = bv_array_create(4);
      for (uint32_t n : list) bv_array_append(a, &n);
      error_stack* e = bp_journal_add_clusters(j, log(), a);
      bv_array_destroy(a);
      return e;
    };
  };
  const auto range = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t n = from; n <= to; ++n) v.push_back(n);
    return v;
  };
  const auto join = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    // Runs before the events are recorded, so whatever it writes or syncs itself does not count in
    // the case.
    std::function<void(bp_journal*)> change;  // before the write
    std::function<error_stack*(bp_journal*)> write;
    std::vector<std::string> events;
    std::vector<uint32_t> after;  // the clusters a reopen finds
  } cases[] = {
      {"removes, flushed as removals",
       [&](bp_journal* j) { bp_journal_remove_cluster(j, 1); },
       [&](bp_journal* j) { return bp_journal_flush_removals(j, log()); },
       kLazy,
       {2}},
      {"removes, flushed plainly",
       [&](bp_journal* j) { bp_journal_remove_cluster(j, 1); },
       [&](bp_journal* j) { return bp_journal_flush(j, log()); },
       kInPlace,
       {2}},
      // Two clusters take one data block of the two-block file.
      {"an add that fits the file", [](bp_journal*) {}, add({3}), kInPlace, {1, 2, 3}},
      // 36 clusters take two data blocks (ThirtySixClustersTakeTwoDataBlocks).
      {"an add that outgrows the file", [](bp_journal*) {}, add(range(3, 36)), kRenamed, range(1, 36)},
      {"an add after a rename without a directory sync",
       [&](bp_journal* j) {
         // Past a page the cancelling write renames, and syncs nothing.
         EXPECT_EQ(take_error(add(range(3, 400))(j)), "");
         // 400 clusters need 12 data blocks, so the file is 13 * 512 = 6656 bytes, more than a
         // 4096-byte page. Cancelling all but 1 and 2 therefore renames a small file into place
         // unsynced. The add of 7 then fits in place, but must also sync the directory to make
         // that earlier rename last.
         for (uint32_t n = 3; n <= 400; ++n) bp_journal_remove_cluster(j, n);
         EXPECT_EQ(take_error(bp_journal_flush_removals(j, log())), "");
       },
       add({7}),
       std::vector<std::string>{"file sync", "directory sync"},
       {1, 2, 7}},
      {"nothing unwritten",
       [](bp_journal*) {},
       [&](bp_journal* j) { return bp_journal_flush_removals(j, log()); },
       {},
       {1, 2}},
      {"cleared lazily",
       [](bp_journal*) {},
       [&](bp_journal* j) { return bp_journal_clear_lazily(j, log()); },
       kLazy,
       {}},
      {"cleared", [](bp_journal*) {}, [&](bp_journal* j) { return bp_journal_clear(j, log()); }, kInPlace, {}},
      {"an add a failed write left unwritten, with a remove",
       [&](bp_journal* j) {
         ASSERT_EQ(mkdir((path() + ".tmp").c_str(), 0700), 0);  // in the temporary file's way
         EXPECT_NE(take_error(add(range(3, 36))(j)), "");
         ASSERT_EQ(rmdir((path() + ".tmp").c_str()), 0);
         // The 34 adds of the failed write are still unwritten next to this remove, so
         // flush_removals may not skip the sync. Clusters 2 to 36 remain, 35 entries, which fill
         // exactly one data block and fit the existing file.
         bp_journal_remove_cluster(j, 1);
       },
       // 35 clusters are back in one data block.
       [&](bp_journal* j) { return bp_journal_flush_removals(j, log()); }, kInPlace, join({2}, range(3, 36))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path().c_str());
    JournalPtr j = open(path());
    // Every case starts from a file of two blocks, a header and one data block, which is the
    // length the expected events are worked out from.
    add_clusters(j.get(), {1, 2});
    c.change(j.get());
    std::vector<std::string> events;
    {
      // Made after the change and gone before the reopen below, so the events belong to the one
      // write under test.
      SyncEvents seen(path());
      EXPECT_EQ(take_error(c.write(j.get())), "");
      events = seen.take();
    }
    EXPECT_EQ(events, c.events);
    // Checked in the file and then in the open journal: the two must agree, or a later write would
    // bring back or lose entries.
    EXPECT_EQ(clusters(open(path()).get()), c.after);
    EXPECT_EQ(clusters(j.get()), c.after);
  }
}

// An add that outgrows the file is renamed over it: old or new, never
// anything else.
TEST_F(JournalTest, AWriteCutAnywhereLeavesTheOldOrTheNewJournal) {
  std::string p = path();
  std::vector<uint32_t> grown;
  for (uint32_t n = 1; n <= 36; ++n) grown.push_back(n);  // two data blocks
  vvtest::CrashScenario s = cut_scenario([&](bp_journal* j) {
    bv_array* a = bv_array_create(4);
    for (uint32_t n = 3; n <= 36; ++n) bv_array_append(a, &n);
    error_stack* e = bp_journal_add_clusters(j, nullptr, a);
    bv_array_destroy(a);
    return e;
  });
  // cut is null for the run that was not interrupted, where the new journal is required. After a
  // cut either one will do, but nothing between them, such as a part of the added clusters.
  s.check = [&](const vvtest::CrashCut* cut) {
    JournalPtr j = open(p);
    ASSERT_NE(j, nullptr);
    std::vector<uint32_t> got = clusters(j.get());
    if (cut == nullptr) {
      EXPECT_EQ(got, grown);
    } else {
      EXPECT_TRUE(got == (std::vector<uint32_t>{1, 2}) || got == grown) << cut->point << (cut->torn ? " torn" : "");
    }
  };
  EXPECT_GT(vvtest::crash_sweep(s), 2u);
}

// Writes that fit the file, made in place: one that only cancels entries
// (not synced) and an add (synced). A process that dies before or after
// the write leaves the old or the new journal; a write torn by a system
// crash may leave neither, and such a file is refused as corrupt (the
// master journal quarantines it and the recovery checks everything).
TEST_F(JournalTest, AnInPlaceWriteCutAnywhereLeavesTheOldOrTheNewJournalOrARefusedOne) {
  // Both changes leave one data block, so the two-block file is long enough and is overwritten in
  // place, without the protection of a rename.
  struct Case {
    const char* name;
    std::function<error_stack*(bp_journal*)> change;
    std::vector<uint32_t> after;
  } cases[] = {
      {"a cancel",
       [](bp_journal* j) {
         bp_journal_remove_cluster(j, 1);
         return bp_journal_flush_removals(j, nullptr);
       },
       {2}},
      {"an add",
       [](bp_journal* j) {
         bv_array* a = bv_array_create(4);
         const uint32_t three = 3;
         bv_array_append(a, &three);
         error_stack* e = bp_journal_add_clusters(j, nullptr, a);
         bv_array_destroy(a);
         return e;
       },
       {1, 2, 3}},
  };
  std::string p = path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vvtest::CrashScenario s = cut_scenario(c.change);
    s.check = [&](const vvtest::CrashCut* cut) {
      int32_t code = 0;
      std::string lines = refused(p, &code);
      // Only a torn write may leave a file that does not open, and then only with code 6. After
      // any other cut the journal has to open, which the assertion below requires.
      if (cut != nullptr && cut->torn && code != 0) {
        EXPECT_EQ(code, 6) << lines;
        EXPECT_NE(lines.find("The journal file is corrupt."), std::string::npos) << lines;
        return;
      }
      ASSERT_EQ(code, 0) << lines << (cut != nullptr ? cut->point : 0);
      std::vector<uint32_t> got = clusters(open(p).get());
      if (cut == nullptr) {
        EXPECT_EQ(got, c.after);
        // One cluster or three, the content still fits one data block, so the length stays 1024
        // bytes.
        EXPECT_EQ(read_file(p).size(), 2 * BP_JOURNAL_BLOCK);  // the file kept its length
      } else {
        EXPECT_TRUE(got == (std::vector<uint32_t>{1, 2}) || got == c.after) << cut->point << (cut->torn ? " torn" : "");
      }
    };
    EXPECT_GT(vvtest::crash_sweep(s), 0u);
  }
}

// ---- The master journal ----

class MasterJournalTest : public JournalTest {
 protected:
  // The base set-up comes first because root_ is built from the directory it makes. The states and
  // the quarantine live outside the master journal, so a test can close and reopen it against the
  // same ones, as a restart would.
  void SetUp() override {
    JournalTest::SetUp();
    root_ = jdir_->path() + "/";
    states_ = bp_states_create();
    states_path_ = root_ + "states.dat";
    ASSERT_EQ(take_error(bv_quarantine_create(log(), (root_ + "quarantine/").c_str(), 1 << 30, -1, &manager_)), "");
    quarantine_ = std::make_unique<bp::QuarantineManagerPort>(manager_);
  }
  void TearDown() override {
    // The master journal goes first, since it was opened with the states and the quarantine port.
    // The port goes before the manager it was built on.
    close_master();
    quarantine_.reset();
    bv_quarantine_destroy(manager_);
    bp_states_destroy(states_);
  }
  std::string journal_dir() const { return root_ + "journal/"; }
  std::string file(uint32_t n) const { return bp_master_journal_file_name(journal_dir(), n); }
  void open_master() {
    ASSERT_EQ(take_error(bp_master_journal_open(log(), root_.c_str(), settings(), stats(), states_,
                                                states_path_.c_str(), quarantine_.get(), &master_)),
              "");
  }
  // Clears master_, so closing twice does no harm: tests close in the middle to play a restart,
  // and TearDown calls this again.
  void close_master() {
    if (master_ != nullptr) {
      EXPECT_EQ(take_error(bp_master_journal_close(master_, log())), "");
    }
    master_ = nullptr;
  }
  // The journal stays with the master journal and goes back through bp_master_journal_release. It
  // must not be put in a JournalPtr, which would close it.
  bp_journal* acquire() {
    bp_journal* j = nullptr;
    EXPECT_EQ(take_error(bp_master_journal_acquire(master_, log(), &j)), "");
    return j;
  }
  // Journal file n holding these clusters.
  void make(uint32_t n, std::vector<ClusterEntry> entries) {
    // The result is ignored because the directory is already there from the second call on.
    mkdir(journal_dir().c_str(), 0700);
    // No entries means a bare header, the way an empty journal is written, and not a header with
    // an empty data block.
    write_file(file(n), entries.empty() ? journal_file({}) : journal_file({data_block(entries)}));
  }

  std::string root_;
  std::string states_path_;
  bp_states* states_ = nullptr;
  bv_quarantine* manager_ = nullptr;
  std::unique_ptr<bp::QuarantineManagerPort> quarantine_;
  bp_master_journal* master_ = nullptr;
};

// Opening succeeds without the directory, but the journal is marked incomplete: with its files
// gone, what was in progress can no longer be told from it.
TEST_F(MasterJournalTest, AMissingDirectoryIsMadeAndTheJournalIncomplete) {
  open_master();
  EXPECT_TRUE(std::filesystem::is_directory(journal_dir()));
  EXPECT_TRUE(bp_master_journal_is_incomplete(master_));
  EXPECT_EQ(logged_at(LOG_WARNING, "Journal directory is missing. Recreating..."), 1u);
}

TEST_F(MasterJournalTest, JournalFilesAreFoundAndForeignFilesReported) {
  make(3, {});
  write_text(journal_dir() + "notes.txt", "x");
  open_master();
  // The count is the number of files, 1, while states are looked up by the number in the file
  // name, 3. Gaps in the numbering are allowed.
  EXPECT_EQ(bp_master_journal_get_count(master_), 1u);
  EXPECT_EQ(bp_master_journal_get_state(master_, 3), BP_MASTER_JOURNAL_FREE);
  EXPECT_EQ(logged_at(LOG_WARNING, "Repository contains foreign file \"" + journal_dir() + "notes.txt\"."), 1u);
  EXPECT_FALSE(bp_master_journal_is_incomplete(master_));
  EXPECT_TRUE(bp_master_journal_is_journal_name("0003.dat"));
  EXPECT_FALSE(bp_master_journal_is_journal_name("003.dat"));
  EXPECT_FALSE(bp_master_journal_is_journal_name("0003.dat.tmp"));
}

TEST_F(MasterJournalTest, AcquiringWithoutAFreeJournalTakesTheLowestFreeNumber) {
  // Number 2 is left out, so it is the lowest unused number when a new file is needed.
  for (uint32_t n : {0u, 1u, 3u}) make(n, {});
  open_master();
  std::vector<bp_journal*> taken;
  // The first three calls use up the free journals 0, 1 and 3. The fourth finds none and has to
  // create one.
  for (int i = 0; i < 4; ++i) taken.push_back(acquire());
  ASSERT_NE(taken.back(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(file(2)));
  EXPECT_EQ(bp_master_journal_get_state(master_, 2), BP_MASTER_JOURNAL_IN_USE);
  EXPECT_EQ(bp_states_get(states_, BP_STATES_MASTER_JOURNAL_COUNT), 4u);
  for (bp_journal* j : taken) EXPECT_EQ(take_error(bp_master_journal_release(master_, log(), j, false)), "");
  bp_journal* again = acquire();  // a free journal, no new file
  EXPECT_NE(std::find(taken.begin(), taken.end(), again), taken.end());
  EXPECT_FALSE(std::filesystem::exists(file(4)));
  EXPECT_EQ(take_error(bp_master_journal_release(master_, log(), again, false)), "");
}

TEST_F(MasterJournalTest, ContentGivenBackIsRetainedAndMerged) {
  open_master();
  bp_journal* a = acquire();
  bp_journal* b = acquire();
  add_clusters(a, {1, 2});
  add_clusters(b, {2, 5});
  bp_blob_tag t = tag(7);
  ASSERT_EQ(take_error(bp_journal_add_tag(b, log(), &t)), "");
  // With the last argument true the content is kept: this is the first such journal, so it becomes
  // the retained one.
  ASSERT_EQ(take_error(bp_master_journal_release(master_, log(), a, true)), "");
  EXPECT_EQ(bp_master_journal_get_state(master_, 0), BP_MASTER_JOURNAL_RETAINED);
  // A retained journal already exists, so b's entries move into it and b is emptied and free
  // again. Cluster 2 was in both and is listed once below.
  ASSERT_EQ(take_error(bp_master_journal_release(master_, log(), b, true)), "");
  EXPECT_EQ(bp_master_journal_get_state(master_, 1), BP_MASTER_JOURNAL_FREE);
  EXPECT_TRUE(bp_journal_is_empty(b));
  EXPECT_EQ(clusters(a), (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_TRUE(bp_journal_has_tag(a, &t));
  // After a restart the retained content is what needs checking.
  close_master();
  open_master();
  // The state is no longer retained but recovered: after a reopen the entries count as work left
  // unfinished.
  EXPECT_EQ(bp_master_journal_get_state(master_, 0), BP_MASTER_JOURNAL_RECOVERED);
  bv_array* numbers = bp_master_journal_get_cluster_numbers(master_);
  EXPECT_EQ(array_get_length(numbers), 3u);
  bv_array_destroy(numbers);
  bv_array* tags = bp_master_journal_get_tags(master_);
  EXPECT_EQ(array_get_length(tags), 1u);
  bv_array_destroy(tags);
  EXPECT_EQ(logged_at(LOG_WARNING, "Journal is not empty."), 1u);
}

// A pool's shared commit drops from the retained journal the clusters it
// has written; what it has not written stays named across a restart, and
// a retained journal it empties becomes free (written empty).
TEST_F(MasterJournalTest, WrittenClustersLeaveTheRetainedJournal) {
  open_master();
  // Answers for one cluster number whether it has been written: here every one but 5.
  const auto written = [](uint32_t n) { return n != 5; };
  EXPECT_EQ(take_error(bp_master_journal_drop_written_clusters(master_, log(), written)), "");  // none retained
  bp_journal* a = acquire();
  add_clusters(a, {1, 2, 5});
  bp_blob_tag t = tag(7);
  ASSERT_EQ(take_error(bp_journal_add_tag(a, log(), &t)), "");
  ASSERT_EQ(take_error(bp_master_journal_release(master_, log(), a, true)), "");
  ASSERT_EQ(take_error(bp_master_journal_drop_written_clusters(master_, log(), written)), "");
  // Cluster 5 is not written, so the journal still has something to name and cannot become free.
  EXPECT_EQ(bp_master_journal_get_state(master_, 0), BP_MASTER_JOURNAL_RETAINED);
  EXPECT_EQ(clusters(a), std::vector<uint32_t>{5});
  close_master();
  open_master();
  bv_array* numbers = bp_master_journal_get_cluster_numbers(master_);
  ASSERT_EQ(array_get_length(numbers), 1u);
  EXPECT_EQ(*static_cast<const uint32_t*>(bv_array_element(numbers, 0)), 5u);
  bv_array_destroy(numbers);
  // Drops the recovered entries, so the second half starts with free journals.
  ASSERT_EQ(take_error(bp_master_journal_reset(master_, log())), "");
  // Clusters only: once all are written the journal is free and empty.
  bp_journal* b = acquire();
  add_clusters(b, {3, 4});
  ASSERT_EQ(take_error(bp_master_journal_release(master_, log(), b, true)), "");
  ASSERT_EQ(take_error(bp_master_journal_drop_written_clusters(master_, log(), [](uint32_t) { return true; })), "");
  EXPECT_TRUE(bp_journal_is_empty(b));
  // Looks at every journal, because which one acquire handed out for b is not fixed here.
  for (uint64_t n = 0; n < bp_master_journal_get_count(master_); ++n)
    EXPECT_EQ(bp_master_journal_get_state(master_, n), BP_MASTER_JOURNAL_FREE) << n;
  close_master();
  open_master();
  EXPECT_TRUE(bp_master_journal_has_no_recovered(master_));
}

TEST_F(MasterJournalTest, TheStoredCountIsComparedWithTheFiles) {
  for (uint32_t n = 0; n < 4; ++n) make(n, {});
  // One more than the files present, so a journal may have been lost. The open warns and marks the
  // master journal incomplete.
  bp_states_set(states_, BP_STATES_MASTER_JOURNAL_COUNT, 5);
  open_master();
  EXPECT_EQ(logged_at(LOG_WARNING, "Expected master journal count was 5, but there are 4 journal files."), 1u);
  EXPECT_TRUE(bp_master_journal_is_incomplete(master_));
  close_master();
  // A stored 0 is taken as no count known yet, not as a mismatch: the number of files found is
  // stored instead, with a notice, and the journal is not incomplete.
  bp_states_set(states_, BP_STATES_MASTER_JOURNAL_COUNT, 0);
  open_master();
  EXPECT_EQ(bp_states_get(states_, BP_STATES_MASTER_JOURNAL_COUNT), 4u);
  EXPECT_EQ(logged_at(LOG_NOTICE, "Master journal count has been set to 4."), 1u);
  EXPECT_FALSE(bp_master_journal_is_incomplete(master_));
}

TEST_F(MasterJournalTest, ACorruptJournalIsQuarantinedAndTheResetFreesEverything) {
  make(0, {{0, 11, 0}, {0, 12, 1}});
  make(1, {{0, 13, 0}});
  make(2, {});
  Bytes bytes = read_file(file(2));
  // Byte 100 is filler in the header block, but the header digest covers it, so even a change that
  // touches no field makes the file corrupt.
  bytes[100] ^= 0x01;
  write_file(file(2), bytes);
  open_master();
  EXPECT_EQ(bp_master_journal_get_state(master_, 2), BP_MASTER_JOURNAL_UNREADABLE);
  EXPECT_TRUE(bp_master_journal_is_incomplete(master_));
  EXPECT_EQ(logged_at(LOG_WARNING, "Journal file \"" + file(2) + "\" is corrupt. Internal reference #27E3DAEE."), 1u);
  EXPECT_FALSE(std::filesystem::exists(file(2)));
  EXPECT_GT(stat(BP_STAT_QUARANTINE_DISK), 0);
  EXPECT_FALSE(bp_master_journal_has_no_recovered(master_));
  bv_array* numbers = bp_master_journal_get_cluster_numbers(master_);
  // Clusters 11, 12 and 13 from the two readable journals. The unreadable one adds nothing, which
  // is why the result also has to be marked incomplete.
  EXPECT_EQ(array_get_length(numbers), 3u);
  bv_array_destroy(numbers);

  ASSERT_EQ(take_error(bp_master_journal_reset(master_, log())), "");
  // Number 2 becomes free as well, though its file had been moved away.
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(bp_master_journal_get_state(master_, n), BP_MASTER_JOURNAL_FREE) << n;
  EXPECT_FALSE(bp_master_journal_is_incomplete(master_));
  EXPECT_TRUE(bp_master_journal_has_no_recovered(master_));
  EXPECT_EQ(bp_states_get(states_, BP_STATES_MASTER_JOURNAL_COUNT), 3u);
  close_master();
  open_master();
  // The same after a reopen, so the reset reached the files and not just the states in memory.
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(bp_master_journal_get_state(master_, n), BP_MASTER_JOURNAL_FREE) << n;
}

TEST_F(MasterJournalTest, ANewerJournalStopsTheOpen) {
  make(0, {});
  Bytes bytes = read_file(file(0));
  // Version 3 is one above the newest known. The header is sealed again, so the version is the
  // only reason to refuse.
  put_le(&bytes, 4, 3, 2);
  seal(&bytes, 0);
  write_file(file(0), bytes);
  error_stack* error = bp_master_journal_open(log(), root_.c_str(), settings(), stats(), states_, states_path_.c_str(),
                                              quarantine_.get(), &master_);
  // Unlike a corrupt file, a newer one fails the whole open with its own code instead of going to
  // the quarantine.
  EXPECT_EQ(errstack_code(error), 10004);
  errstack_destroy(error);
  // Must still be null, also because TearDown closes whatever master_ points to.
  EXPECT_EQ(master_, nullptr);
}

TEST_F(MasterJournalTest, WhenEveryNumberIsInUseAcquiringFails) {
  mkdir(journal_dir().c_str(), 0700);
  Bytes empty = journal_file({});
  // Every number gets a file in advance, so each acquire below finds a free journal and none has
  // to be created.
  for (uint32_t n = 0; n < BP_MASTER_JOURNAL_MAX_FILES; ++n) write_file(file(n), empty);
  open_master();
  std::vector<bp_journal*> taken;
  for (uint32_t n = 0; n < BP_MASTER_JOURNAL_MAX_FILES; ++n) taken.push_back(acquire());
  bp_journal* j = nullptr;
  error_stack* error = bp_master_journal_acquire(master_, log(), &j);
  EXPECT_EQ(errstack_code(error), 10009);
  errstack_destroy(error);
  // The failed call leaves the caller's pointer as it was, so there is nothing to release for it.
  EXPECT_EQ(j, nullptr);
  for (bp_journal* t : taken) EXPECT_EQ(take_error(bp_master_journal_release(master_, log(), t, false)), "");
}

}  // namespace
