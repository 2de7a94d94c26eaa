/*
 * Drives the disk stash through its public calls against real files in a scratch directory and
 * compares the bytes that land on disk with images built here by hand, with digests taken from
 * OpenSSL. Most tests create a stash, open it, change it through one or more commits and then read
 * both files back or open the stash again. The fixture holds at most one open stash, and each open
 * closes the previous one first, so what a test sees after reopening came from disk. Damaged
 * inputs are made by editing good file images and redoing just the digests that would otherwise
 * hide the check under test. One test cuts a commit at many points and requires the data file of
 * before or after it.
 */
#include "lib_brisvane_c/bv_disk_stash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "tests/crash_harness.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// Listed as the first base of the fixture: bases are constructed in the order they are declared,
// so the library is initialised before the scratch directory base and before members such as the
// log capture.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

// Digests from OpenSSL, independent of the library's MD5.
std::string md5(const Bytes& bytes, size_t from, size_t length) {
  // The length is passed to the string constructor because a digest may contain zero bytes, which
  // would end a C string early.
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(bytes.data() + from, length, digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// Overwrites in place, so the string must already reach at + width. For example, 4096 with width 4
// becomes the bytes 00 10 00 00.
void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Starts from the highest byte and shifts it up as lower ones follow. The cast to uint8_t matters
// where char is signed: without it a byte of 0x80 or more would be sign-extended and set all the
// bits above it.
uint64_t get_le(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Re-seals the primary header and the extended header of an image of
// header_size bytes after a test changed them.
void reseal_header(Bytes& b, size_t header_size) {
  // The two digests cover separate ranges, bytes 0 to 91 and byte 108 up to the last 16, and
  // neither covers the other digest. For a 512-byte header the second range is 512 - 124 = 388
  // bytes, ending at byte 495.
  std::string d = md5(b, 0, 92);
  b.replace(92, 16, d);
  d = md5(b, 108, header_size - 124);
  b.replace(header_size - 16, 16, d);
}

// Holds the open stash and the results of the last open. The helpers that use stash need a
// successful open() first; close() and TearDown accept none.
class DiskStashTest : private StartLibrary, public FileScratchTest {
 protected:
  // Runs after a failed assertion too, and while log is still alive, which the destroy call in
  // close() needs.
  void TearDown() override { close(); }
  std::string name() const { return dir / "st"; }
  std::string data() const { return name() + ".dat"; }
  std::string journal() const { return name() + "_journal.dat"; }

  // An empty user string is passed as NULL, which means no user header. A failed ASSERT in here
  // leaves this helper but not the calling test.
  void create(uint32_t B, const Bytes& user, uint32_t F, uint32_t free_blocks) {
    block_t header = {const_cast<char*>(user.data()), user.size()};
    uint64_t size = 0;
    ASSERT_EQ(take_error(bv_disk_stash_create(nullptr, nullptr, name().c_str(), user.empty() ? nullptr : &header, B,
                                              F, free_blocks, nullptr, &size, log.log())),
              "");
    EXPECT_EQ(size % B, 0u);
  }
  // Opens into stash; returns the error text ("" on success).
  std::string open(bool repair = false, uint32_t reserve = 0, uint32_t growth = 0) {
    // Closing first drops allocations and frees that were not committed, so the new stash shows
    // the state of the last commit.
    close();
    block_t* user = nullptr;
    block_t* journal_user = nullptr;
    error_stack* error = bv_disk_stash_open(nullptr, name().c_str(), repair, reserve, growth, "test stash", nullptr,
                                            log.log(), &stash, &user, &journal_existed, &journal_used, &journal_user);
    // The bytes are copied out before the blocks are destroyed; both blocks belong to the caller.
    // They may be null, after a failed open for instance, hence the checks.
    user_header = user != nullptr ? Bytes(static_cast<char*>(user->address), user->length) : Bytes();
    journal_header_read = journal_user != nullptr;
    journal_header = journal_user != nullptr ? Bytes(static_cast<char*>(journal_user->address), journal_user->length)
                                             : Bytes();
    if (user != nullptr) block_destroy(user);
    if (journal_user != nullptr) block_destroy(journal_user);
    if (error != nullptr) {
      code = errstack_code(error);
      return take_error(error);
    }
    code = 0;
    return "";
  }
  // Resetting the pointer lets this be called repeatedly: open() and TearDown both call it without
  // knowing whether a stash is open.
  void close() {
    if (stash != nullptr) bv_disk_stash_destroy(stash, nullptr, log.log());
    stash = nullptr;
  }
  // One batch: the user header and blocks of one repeated byte each.
  std::string commit(const Bytes& user, const std::vector<std::pair<uint64_t, char>>& blocks) {
    // The cache must be sized before the header area or a slot can be asked for, and filled before
    // the commit. Slots follow the order of the vector, not the order of the targets. Allocations
    // and frees belong before this call, because pending overflow lists take slots as well.
    bv_disk_stash_journal_prepare(stash, static_cast<uint32_t>(blocks.size()));
    block_t area = {};
    bv_disk_stash_journal_user_header(stash, &area);
    EXPECT_EQ(area.length, user.size());
    if (!user.empty()) std::memcpy(area.address, user.data(), user.size());
    for (uint32_t i = 0; i < blocks.size(); ++i) {
      block_t slot = {};
      bv_disk_stash_journal_block(stash, i, blocks[i].first, &slot);
      std::memset(slot.address, blocks[i].second, slot.length);
    }
    return take_error(bv_disk_stash_commit(stash, nullptr, log.log()));
  }
  Bytes block(uint64_t index) {
    // Filled with a byte that is neither zero nor test data, so a read that leaves the buffer
    // untouched cannot pass for a block of zeros.
    Bytes b(bv_disk_stash_block_size(stash), '?');
    block_t d = {b.data(), b.size()};
    EXPECT_EQ(take_error(bv_disk_stash_read_block(stash, nullptr, index, &d)), "");
    return b;
  }
  uint64_t allocate() {
    uint64_t index = 0;
    bv_disk_stash_allocate_block(stash, &index);
    return index;
  }
  // Searches every message captured so far, so a match may stem from an earlier open in the same
  // test.
  bool logged(const std::string& text) const {
    for (const auto& m : log.messages())
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }

  LogCapture log;
  bv_disk_stash* stash = nullptr;
  Bytes user_header;
  Bytes journal_header;
  // False when the journal did not read cleanly, but also when the stash has no user header, since
  // the open then returns no block.
  bool journal_header_read = false;
  bool journal_existed = false;
  bool journal_used = false;
  // Code of the last open's error, 0 after a success.
  int32_t code = 0;
};

// ---- Golden images ----

TEST_F(DiskStashTest, NewStashHeaderByteForByte) {
  Bytes user(100, 'u');
  create(4096, user, 4, 10);
  Bytes expected(4096, '\0');
  put_le(expected, 0, 2, 4);      // format
  put_le(expected, 4, 4096, 4);   // block size
  put_le(expected, 8, 1, 4);      // header blocks: (100 + 32 + 147) / 4096 + 1
  put_le(expected, 16, 100, 4);   // user header size
  put_le(expected, 20, 11, 8);    // block count: H + 10
  expected.replace(92, 16, md5(expected, 0, 92));
  expected.replace(108, 100, user);
  // The list starts at 108 + 100 = 208 with a 24-byte head, so entries start at 232. 481 entries
  // of 8 bytes end at 4080, exactly where the closing digest begins.
  put_le(expected, 208, 481, 4);  // free list capacity (4096 - 100 - 148) / 8
  put_le(expected, 212, 10, 4);
  for (int i = 0; i < 10; ++i) put_le(expected, 232 + 8 * i, 10 - i, 8);  // popped as 1, 2, ...
  // Taken last, because it covers the user header and the free list written above.
  expected.replace(4080, 16, md5(expected, 108, 4096 - 124));
  // The file is one block long although the header counts eleven: free blocks are not written and
  // read as zeros.
  EXPECT_EQ(read_text(data()), expected);
  EXPECT_EQ(read_text(journal()), "");
  ASSERT_EQ(open(), "");
  EXPECT_EQ(user_header, user);
  EXPECT_FALSE(journal_existed);
  EXPECT_EQ(bv_disk_stash_block_count(stash), 11u);
  EXPECT_EQ(bv_disk_stash_header_blocks(stash), 1u);
  EXPECT_EQ(bv_disk_stash_free_in_memory(stash), 10u);
}

TEST_F(DiskStashTest, JournalLengths) {
  // With no slots the length is still two blocks: one for the header and one for the preamble,
  // which is never empty.
  EXPECT_EQ(bv_disk_stash_journal_length(4096, 1, 0), 8192u);
  EXPECT_EQ(bv_disk_stash_journal_length(4096, 1, 3), 20480u);
  // The preamble stays one block up to 498 slots.
  EXPECT_EQ(bv_disk_stash_journal_length(4096, 1, 498), 4096u * (2 + 498));
  // The preamble needs 108 + 8n bytes: 498 slots take 4092 and fit one block of 4096, while 499
  // take 4100 and need a second.
  EXPECT_EQ(bv_disk_stash_journal_length(4096, 1, 499), 4096u * (3 + 499));
  // Slots alone would take about 2^61 x 4096 bytes, far past 64 bits, so the result must saturate
  // instead of wrapping to a small length that looks valid.
  EXPECT_EQ(bv_disk_stash_journal_length(4096, 2, UINT64_MAX / 8), UINT64_MAX);
}

TEST_F(DiskStashTest, CommitJournalByteForByte) {
  Bytes user(100, 'u');
  create(4096, user, 4, 10);
  ASSERT_EQ(open(), "");
  EXPECT_EQ(allocate(), 1u);
  EXPECT_EQ(allocate(), 2u);
  Bytes next(100, 'v');
  // The targets are given in descending order on purpose: the journal must keep the caller's
  // order, while the data file places each block by its target.
  ASSERT_EQ(commit(next, {{2, 'B'}, {1, 'A'}}), "");
  Bytes j = read_text(journal());
  ASSERT_EQ(j.size(), bv_disk_stash_journal_length(4096, 1, 2));
  // Header image as in the data file, then the preamble at 4096.
  EXPECT_EQ(j.substr(0, 4096), read_text(data()).substr(0, 4096));
  EXPECT_EQ(j.substr(108, 100), next);
  EXPECT_EQ(get_le(j, 212, 4), 8u);  // two of ten taken
  const size_t P = 4096;
  EXPECT_EQ(get_le(j, P + 0, 8), 1u);    // sequence
  EXPECT_EQ(get_le(j, P + 8, 8), 11u);   // committed before
  // Both counts are 11 because the two allocations came from the free list and did not grow the
  // stash.
  EXPECT_EQ(get_le(j, P + 16, 8), 11u);  // count after
  EXPECT_EQ(get_le(j, P + 24, 4), 16384u);
  EXPECT_EQ(j.substr(P + 28, 32), Bytes(32, '\0'));
  // The first digest covers the header image and the preamble's first 60 bytes, the second
  // everything from P + 92 to the end. The 32 digest bytes between them are covered by neither.
  EXPECT_EQ(j.substr(P + 60, 16), md5(j, 0, P + 60));
  EXPECT_EQ(j.substr(P + 76, 16), md5(j, P + 92, j.size() - P - 92));
  // The sequence is repeated inside the range of the second digest, which ties the two halves
  // together: a head from one batch and a tail from another would each match their own digest but
  // not each other's number.
  EXPECT_EQ(get_le(j, P + 92, 8), 1u);
  EXPECT_EQ(get_le(j, P + 100, 4), 0u);  // k
  EXPECT_EQ(get_le(j, P + 104, 4), 2u);  // m
  // Target indices start here because k is 0; overflow block indices would come first.
  EXPECT_EQ(get_le(j, P + 108, 8), 2u);
  EXPECT_EQ(get_le(j, P + 116, 8), 1u);
  EXPECT_EQ(j.substr(P + 124, 4096 - 124), Bytes(4096 - 124, '\0'));
  EXPECT_EQ(j.substr(8192, 4096), Bytes(4096, 'B'));
  EXPECT_EQ(j.substr(12288, 4096), Bytes(4096, 'A'));
  Bytes d = read_text(data());
  // Header plus blocks 1 and 2. The file reaches as far as the highest block written, not to the
  // block count of 11.
  EXPECT_EQ(d.size(), 3u * 4096);
  EXPECT_EQ(d.substr(4096, 4096), Bytes(4096, 'A'));
  EXPECT_EQ(d.substr(8192, 4096), Bytes(4096, 'B'));
  ASSERT_EQ(open(), "");
  EXPECT_EQ(user_header, next);
  EXPECT_TRUE(journal_existed);
  EXPECT_TRUE(journal_header_read);
  EXPECT_EQ(journal_header, next);
  EXPECT_EQ(block(1), Bytes(4096, 'A'));
  EXPECT_EQ(block(10), Bytes(4096, '\0'));  // never written
  EXPECT_EQ(allocate(), 3u);
}

TEST_F(DiskStashTest, FullPrimaryListSpillsIntoAnOverflowBlock) {
  create(4096, Bytes(100, 'u'), 4, 481);
  ASSERT_EQ(open(), "");
  std::vector<uint64_t> taken;
  // The count starts at 482, so 481 allocations empty the list and the last one grows it by the
  // default increment, the primary capacity of 481. That adds blocks 482 to 962; 482 is handed out
  // and 480 stay free.
  for (int i = 0; i < 482; ++i) taken.push_back(allocate());
  EXPECT_EQ(taken.front(), 1u);
  EXPECT_EQ(taken.back(), 482u);  // the old count: the lists ran dry and grew
  EXPECT_EQ(bv_disk_stash_block_count(stash), 482u + 481u);
  bv_disk_stash_free_block(stash, 1);  // the primary list is full again
  bv_disk_stash_free_block(stash, 2);  // one of its blocks now holds 240 entries
  // The spill takes block 1 out of the full list as the home of the new list and splits the other
  // 480 entries in halves of 240. Block 2 then joins the primary half, giving 241. The home block
  // counts in neither list.
  EXPECT_EQ(bv_disk_stash_free_in_memory(stash), 241u + 240u);
  ASSERT_EQ(commit(Bytes(100, 'w'), {}), "");
  Bytes j = read_text(journal());
  const size_t P = 4096;
  ASSERT_EQ(j.size(), 12288u);  // header, preamble, one overflow slot
  EXPECT_EQ(get_le(j, P + 100, 4), 1u);
  EXPECT_EQ(get_le(j, P + 104, 4), 0u);
  uint64_t home = get_le(j, P + 108, 8);
  EXPECT_EQ(home, 1u);  // the block freed last before the spill
  EXPECT_EQ(get_le(j, 208 + 4, 4), 241u);
  EXPECT_EQ(get_le(j, 208 + 8, 8), home);
  // An overflow list has a whole block less its 24-byte head and 16-byte digest: (4096 - 40) / 8 =
  // 507 entries. The primary list records this capacity and the entry count, so they can be
  // compared with the overflow block when it is loaded.
  EXPECT_EQ(get_le(j, 208 + 16, 4), 507u);
  EXPECT_EQ(get_le(j, 208 + 20, 4), 240u);
  Bytes slot = j.substr(8192, 4096);
  EXPECT_EQ(get_le(slot, 0, 4), 507u);
  EXPECT_EQ(get_le(slot, 4, 4), 240u);
  EXPECT_EQ(get_le(slot, 8, 8), 0u);
  EXPECT_EQ(slot.substr(4080), md5(slot, 0, 4080));
  EXPECT_EQ(read_text(data()).substr(4096 * home, 4096), slot);
  // Reopened, the primary list and the overflow list come back.
  ASSERT_EQ(open(), "");
  EXPECT_EQ(bv_disk_stash_free_in_memory(stash), 481u);
}

// ---- Allocation ----

TEST_F(DiskStashTest, AllocationsAscendAndGrowByTheIncrement) {
  create(512, "", 4, 3);
  ASSERT_EQ(open(false, 0, 5), "");
  EXPECT_EQ(allocate(), 1u);
  EXPECT_EQ(allocate(), 2u);
  EXPECT_EQ(allocate(), 3u);
  EXPECT_EQ(allocate(), 4u);  // every list empty: the count grows by 5
  EXPECT_EQ(bv_disk_stash_block_count(stash), 9u);
  EXPECT_EQ(allocate(), 5u);
  ASSERT_EQ(commit("", {{4, 'x'}}), "");
  ASSERT_EQ(open(), "");
  EXPECT_EQ(bv_disk_stash_block_count(stash), 9u);
  EXPECT_EQ(block(4), Bytes(512, 'x'));
  // Block 5 was allocated but not written before the commit. It stays taken after reopening,
  // because the commit stores the free lists whether or not the caller wrote the block.
  EXPECT_EQ(allocate(), 6u);
}

TEST_F(DiskStashTest, ManyFreesAndAllocationsAcrossCommitsKeepEveryBlockOnce) {
  create(512, "", 4, 0);
  ASSERT_EQ(open(false, 0, 0), "");
  std::vector<uint64_t> held;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 150; ++i) held.push_back(allocate());
    // Free every other block, then commit.
    std::vector<uint64_t> kept;
    for (size_t i = 0; i < held.size(); ++i) {
      // Up to 148 blocks are freed in a round, more than the 45 entries of the primary list, so
      // the frees spill into overflow lists.
      if (i % 2 == 0) bv_disk_stash_free_block(stash, held[i]);
      else kept.push_back(held[i]);
    }
    held = kept;
    ASSERT_EQ(commit("", {}), "") << round;
    // A different reserve in each round varies how much of the chain is in memory when the next
    // allocations and frees begin.
    ASSERT_EQ(open(false, static_cast<uint32_t>(round * 7), 0), "") << round;
  }
  uint64_t count = bv_disk_stash_block_count(stash);
  // Everything but the header block and the held blocks. This includes the blocks that house
  // overflow lists, which must be handed out too once their lists are used up.
  uint64_t free_blocks = count - 1 - held.size();
  // Taking every free block back hands out no block twice and none that is
  // held. With the whole chain in memory the count does not grow; with
  // only the first list in memory new blocks may serve before the rest of
  // the chain is loaded.
  for (uint32_t reserve : {1000000u, 0u}) {
    // Nothing is committed in this loop, so the second pass starts from the same disk state as the
    // first.
    ASSERT_EQ(open(false, reserve, 0), "");
    // Sized beyond the block count because the pass with reserve 0 may grow the stash and return
    // new indices.
    std::vector<bool> used(count + 2 * free_blocks, false);
    for (uint64_t h : held) used[h] = true;
    for (uint64_t i = 0; i < free_blocks; ++i) {
      uint64_t got = allocate();
      ASSERT_LT(got, used.size());
      EXPECT_FALSE(used[got]) << got;
      used[got] = true;
    }
    if (reserve != 0) {
      EXPECT_EQ(bv_disk_stash_block_count(stash), count);
    }
  }
}

TEST_F(DiskStashTest, ListsStillOnDiskAfterAMergeAreLeftForTheNextLoad) {
  // A chain of several overflow lists on disk.
  create(512, "", 4, 0);
  ASSERT_EQ(open(false, 0, 0), "");
  std::vector<uint64_t> taken;
  for (int i = 0; i < 400; ++i) taken.push_back(allocate());
  ASSERT_EQ(commit("", {}), "");
  // 400 entries are far more than the 45 of the primary list and the 59 of one overflow list, so a
  // chain forms.
  for (uint64_t index : taken) bv_disk_stash_free_block(stash, index);
  ASSERT_EQ(commit("", {}), "");
  // Only the first overflow list in memory: allocations drain the primary
  // list and merge that one, and the next list is still on disk.
  ASSERT_EQ(open(false, 0, 0), "");
  // The loop below stops at the first allocation that changes the count, which means the lists in
  // memory had run empty.
  uint64_t count = bv_disk_stash_block_count(stash);
  taken.clear();
  while (bv_disk_stash_block_count(stash) == count) taken.push_back(allocate());
  // Frees fill the primary list again and spill in front of the chain.
  for (uint64_t index : taken) bv_disk_stash_free_block(stash, index);
  ASSERT_EQ(commit("", {}), "");
  // Every block is free exactly once: taking them all hands each out once
  // (the lists' own blocks last) and grows nothing.
  ASSERT_EQ(open(false, 1000000, 0), "");
  // Read again because the growth above has been committed. Every block but the header is free
  // now, so count - 1 allocations must return each index once.
  count = bv_disk_stash_block_count(stash);
  std::vector<bool> used(count, false);
  for (uint64_t i = 1; i < count; ++i) {
    uint64_t got = allocate();
    ASSERT_LT(got, count);
    EXPECT_FALSE(used[got]) << got;
    used[got] = true;
  }
  EXPECT_EQ(bv_disk_stash_block_count(stash), count);
}

// ---- Bad disk contents ----

// A stash of four blocks of 512 bytes with a 16-byte user header.
class DiskStashCorruptTest : public DiskStashTest {
 protected:
  void SetUp() override {
    DiskStashTest::SetUp();
    create(512, Bytes(16, 'h'), 4, 3);
    ASSERT_EQ(open(), "");
    // allocate() is evaluated before commit() is entered, so it runs ahead of the prepare call as
    // a batch requires. It returns block 1, which makes the data file 1024 bytes long although
    // four blocks are counted.
    ASSERT_EQ(commit(Bytes(16, 'h'), {{allocate(), 'a'}}), "");
    close();
    good_data = read_text(data());
    good_journal = read_text(journal());
  }
  // Opens with the data file replaced; nothing on disk may change.
  std::string open_with_data(const Bytes& bytes) {
    write_text(data(), bytes);
    // Repair stays off: the good journal beside the file would otherwise mend the damage being
    // tested.
    std::string error = open(false, 100);
    EXPECT_EQ(read_text(data()), bytes);
    EXPECT_EQ(read_text(journal()), good_journal);
    return error;
  }
  Bytes good_data;
  Bytes good_journal;
};

TEST_F(DiskStashCorruptTest, CorruptDataHeadersAre601) {
  struct Case {
    const char* name;
    void (*change)(Bytes&);
    const char* error;
  };
  // The digest cases leave the digest stale; the others redo it so that a later check is reached.
  // Changes below byte 92 need only the primary digest, changes to the free list the extended one.
  // The list starts at 108 + 16 = 124 and its entries at 148. Some numbers: a user header of 400
  // needs 400 + 148 = 548 bytes, more than the 512 of the header; 2^62 blocks of 512 bytes
  // overflow 64 bits; three header blocks need 1536 bytes but the file has 1024.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "Disk stash corrupt, too small."},
      {"primary digest", [](Bytes& b) { b[20] ^= 1; }, "Disk stash primary header corrupt."},
      {"reserved field", [](Bytes& b) { put_le(b, 12, 1, 4); reseal_header(b, 512); },
       "Disk stash primary header contains invalid magic number."},
      {"header smaller than user header",
       [](Bytes& b) { put_le(b, 16, 400, 4); b.replace(92, 16, md5(b, 0, 92)); }, "Disk stash header size mismatch."},
      {"blocks too small",
       [](Bytes& b) { put_le(b, 4, 64, 4); put_le(b, 8, 8, 4); b.replace(92, 16, md5(b, 0, 92)); },
       "Disk stash header corrupt, blocks too small."},
      {"block count below header", [](Bytes& b) { put_le(b, 20, 0, 8); b.replace(92, 16, md5(b, 0, 92)); },
       "max_blocks < min_blocks error"},
      {"block count too large", [](Bytes& b) { put_le(b, 20, 1ull << 62, 8); b.replace(92, 16, md5(b, 0, 92)); },
       "Disk stash header corrupt, block count too large."},
      {"fewer blocks than the header",
       [](Bytes& b) { put_le(b, 8, 3, 4); b.replace(92, 16, md5(b, 0, 92)); }, "Disk stash corrupt, too small."},
      {"extended digest", [](Bytes& b) { b[300] ^= 1; }, "Disk stash extended header corrupt."},
      {"free entry past the count", [](Bytes& b) { put_le(b, 148, 99, 8); reseal_header(b, 512); },
       "Free list contains entry too high."},
      {"free entry twice", [](Bytes& b) { put_le(b, 148, get_le(b, 156, 8), 8); reseal_header(b, 512); },
       "Free list contains an entry twice."},
      {"free list capacity", [](Bytes& b) { put_le(b, 124, 3, 4); reseal_header(b, 512); },
       "Disk stash free list corrupt, wrong capacity."},
  };
  for (const Case& c : cases) {
    Bytes bytes = good_data;
    c.change(bytes);
    std::string error = open_with_data(bytes);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("Unable to open disk stash " + data() + "."), std::string::npos) << c.name;
    EXPECT_EQ(code, 601) << c.name;
    // open() cleared the pointer through close(), so this requires that a failed open hands out no
    // stash.
    EXPECT_EQ(stash, nullptr);
  }
}

TEST_F(DiskStashCorruptTest, CorruptOverflowListsAre601) {
  // Primary: capacity (512 - 16 - 148) / 8 = 43, at offset 124; it keeps
  // block 2 free and names block 3 as its overflow list.
  auto with_overflow = [&](uint64_t home, Bytes list_image, bool seal) {
    Bytes b = good_data;
    // Block 3 lies past the end of the 1024-byte file, so the file is extended to its full four
    // blocks first.
    b.resize(4 * 512, '\0');
    put_le(b, 128, 1, 4);
    put_le(b, 148, 2, 8);
    put_le(b, 132, home, 8);
    // Capacity of an overflow list in 512-byte blocks: (512 - 40) / 8 = 59. An image built with 58
    // disagrees with this record.
    put_le(b, 140, 59, 4);
    reseal_header(b, 512);
    list_image.resize(512, '\0');
    // Left out, the last 16 bytes stay zero and the digest check fails.
    if (seal) list_image.replace(496, 16, md5(list_image, 0, 496));
    b.replace(512 * home, 512, list_image);
    return b;
  };
  // Builds the 24-byte list head and the entries. The capacity of a following list is filled in
  // only when one is named.
  auto image = [](std::vector<uint64_t> entries, uint64_t overflow, uint32_t capacity = 59) {
    Bytes i(24 + 8 * entries.size(), '\0');
    put_le(i, 0, capacity, 4);
    put_le(i, 4, entries.size(), 4);
    put_le(i, 8, overflow, 8);
    put_le(i, 16, overflow != 0 ? 59 : 0, 4);
    for (size_t k = 0; k < entries.size(); ++k) put_le(i, 24 + 8 * k, entries[k], 8);
    return i;
  };
  // The header says 4 blocks.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"overflow digest", with_overflow(3, image({}, 0), false), "Disk stash free list overflow corrupt."},
      {"overflow lists a free block", with_overflow(3, image({2}, 0), true), "a block is listed twice."},
      {"overflow names itself", with_overflow(3, image({}, 3), true), "a block is listed twice."},
      {"counts disagree", with_overflow(3, image({}, 0, 58), true), "overflow counts disagree."},
  };
  for (const Case& c : cases) {
    std::string error = open_with_data(c.bytes);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(code, 601) << c.name;
  }
}

TEST_F(DiskStashCorruptTest, ReadsAtOrPastTheBlockCountAre601) {
  ASSERT_EQ(open(), "");
  Bytes b(512, '\0');
  block_t d = {b.data(), b.size()};
  uint64_t count = bv_disk_stash_block_count(stash);
  EXPECT_EQ(take_code(bv_disk_stash_read_block(stash, nullptr, count, &d)), 601);
  // An index this large would wrap if it were multiplied by the block size before being checked.
  EXPECT_EQ(take_code(bv_disk_stash_read_block(stash, nullptr, UINT64_MAX, &d)), 601);
  // The limit is the block count and not the file length: block 3 lies past the 1024 bytes on disk
  // and still reads without error.
  EXPECT_EQ(take_error(bv_disk_stash_read_block(stash, nullptr, count - 1, &d)), "");
}

TEST_F(DiskStashCorruptTest, BadJournalsAre601AndChangeNothing) {
  const size_t P = 512;
  auto reseal = [&](Bytes& j) {
    j.replace(P + 60, 16, md5(j, 0, P + 60));
    uint64_t stated = get_le(j, P + 24, 4);
    // The bounds keep the digest inside the string. A stated length of 100 would make stated - P -
    // 92 wrap to a huge size, so the second digest is left as it is.
    if (stated <= j.size() && stated >= P + 92) j.replace(P + 76, 16, md5(j, P + 92, stated - P - 92));
  };
  struct Case {
    const char* name;
    // A std::function because several cases capture reseal, which a plain function pointer cannot
    // hold.
    std::function<void(Bytes&)> change;
    const char* error;
  };
  // The good journal is 1536 bytes: header, preamble, one slot. Claiming m = 2 implies 2048 bytes.
  // With k = 0xFFFFFFFF and m = 1 the sum is 2^32, which would wrap to 0 in 32 bits. Targets must
  // lie from 1 to 3. The last case seals the header before the journal, because the journal's
  // first digest covers the header's own digests.
  const Case cases[] = {
      {"empty", [](Bytes& j) { j.clear(); }, "Disk stash journal empty."},
      {"one block", [](Bytes& j) { j.resize(512); }, "Disk stash journal too small."},
      {"torn tail", [](Bytes& j) { j[j.size() - 1] ^= 1; }, "Disk stash journal corrupt."},
      {"torn head", [](Bytes& j) { j[P + 8] ^= 1; }, "Disk stash journal corrupt."},
      {"extended header", [](Bytes& j) { j[200] ^= 1; }, "Disk stash journal extended header corrupt."},
      {"cut short", [](Bytes& j) { j.resize(j.size() - 512); }, "Disk stash journal incomplete."},
      {"second sequence", [&](Bytes& j) { put_le(j, P + 92, 7, 8); reseal(j); },
       "Disk stash journal incomplete, ID mismatch."},
      {"stated length below the smallest", [&](Bytes& j) { put_le(j, P + 24, 100, 4); reseal(j); },
       "Journal too small."},
      {"counts disagree with the length", [&](Bytes& j) { put_le(j, P + 104, 2, 4); reseal(j); },
       "Journal length mismatch."},
      {"counts overflow the length", [&](Bytes& j) { put_le(j, P + 100, 0xFFFFFFFF, 4); reseal(j); },
       "Journal length mismatch."},
      {"target past the count", [&](Bytes& j) { put_le(j, P + 108, 9, 8); reseal(j); },
       "Disk stash journal has user blocks out of range."},
      {"target in the header", [&](Bytes& j) { put_le(j, P + 108, 0, 8); reseal(j); },
       "Disk stash journal has user blocks out of range."},
      {"other block size", [&](Bytes& j) { put_le(j, 4, 1024, 4); reseal_header(j, 512); reseal(j); },
       "Journal block size mismatch."},
  };
  for (const Case& c : cases) {
    Bytes j = good_journal;
    c.change(j);
    write_text(journal(), j);
    size_t seen = log.messages().size();
    // The data file is intact, so a bad journal must not stop the open; it is refused only when it
    // is applied.
    ASSERT_EQ(open(), "") << c.name;
    EXPECT_FALSE(journal_header_read) << c.name;
    // An empty journal file is no journal; any other is read and refused.
    EXPECT_EQ(log.messages().size() > seen && log.messages().back().second.find("test stash journal error: ") == 0,
              !j.empty())
        << c.name;
    EXPECT_EQ(take_error(bv_disk_stash_apply_journal(stash, nullptr, log.log())).find(c.error) != std::string::npos,
              true)
        << c.name;
    close();
    EXPECT_EQ(read_text(data()), good_data) << c.name;
    EXPECT_EQ(read_text(journal()), j) << c.name;
  }
}

TEST_F(DiskStashCorruptTest, StaleTailOfALongerJournalIsIgnored) {
  // A commit overwrites the journal from offset 0, so a short batch after a longer one can leave
  // old bytes behind it. The stated length of 1536 bounds what is read.
  Bytes j = good_journal + Bytes(1024, 'z');
  write_text(journal(), j);
  ASSERT_EQ(open(), "");
  EXPECT_TRUE(journal_header_read);
  ASSERT_EQ(take_error(bv_disk_stash_apply_journal(stash, nullptr, log.log())), "");
  EXPECT_EQ(bv_disk_stash_journal_cache_size(stash), good_journal.size());
  close();
  // The batch was already in the data file, so applying it a second time must change no byte.
  EXPECT_EQ(read_text(data()), good_data);
}

TEST_F(DiskStashCorruptTest, DamagedDataHeaderIsRepairedFromTheJournal) {
  Bytes bad = good_data;
  bad[20] ^= 1;
  write_text(data(), bad);
  EXPECT_EQ(open(false), std::string("Unable to open disk stash " + data() + ". Disk stash primary header corrupt."));
  ASSERT_EQ(open(true), "");
  EXPECT_TRUE(journal_used);
  EXPECT_TRUE(logged("test stash header corrupt. Attempting to apply journal."));
  EXPECT_TRUE(logged("test stash journal applied."));
  close();
  // The journal carries a full header image, so the repair restores the header byte for byte.
  EXPECT_EQ(read_text(data()), good_data);
  // Without a journal there is nothing to repair from.
  write_text(data(), bad);
  write_text(journal(), "");
  EXPECT_NE(open(true), "");
  EXPECT_EQ(code, 601);
}

TEST_F(DiskStashCorruptTest, ExcessTrailingBytesAreCutAtOpen) {
  // Two blocks past the header's count of four, and a partial one.
  write_text(data(), good_data + Bytes(3 * 512 + 100, 'x'));
  ASSERT_EQ(open(), "");
  EXPECT_TRUE(logged("Ignoring excess trailing bytes in test stash."));
  close();
  // 2660 bytes are cut to 4 x 512 = 2048. Blocks 2 and 3 lie within the block count, so their
  // bytes stay even though both are free.
  EXPECT_EQ(read_text(data()), good_data + Bytes(2 * 512, 'x'));
}

// ---- Commits cut by a crash ----

TEST_F(DiskStashTest, CommitCutAnywhereLeavesTheDataFileOfBeforeOrAfter) {
  // 1024-byte blocks, so a torn write tears a block; a 700-byte user header
  // leaves room for 22 free entries, so the batch also spills an overflow.
  const Bytes user_before(700, 'p');
  const Bytes user_after(700, 'q');
  Bytes before;
  Bytes after;
  std::vector<uint64_t> taken;
  int ended_before = 0, ended_after = 0, repaired = 0;
  vvtest::CrashScenario s;
  // Rebuilds everything from nothing, closing a stash that an earlier run may have left open. The
  // 23 allocations empty the 22-entry list and grow it, leaving 21 free: the first free in the
  // operation fills the list and the second spills.
  s.prepare = [&] {
    close();
    bv_disk_stash_delete_files(name().c_str());
    create(1024, user_before, 4, 22);
    ASSERT_EQ(open(), "");
    taken.clear();
    std::vector<std::pair<uint64_t, char>> blocks;
    for (int i = 0; i < 23; ++i) {
      taken.push_back(allocate());
      blocks.emplace_back(taken.back(), static_cast<char>('a' + i));
    }
    ASSERT_EQ(commit(user_before, blocks), "");
    close();
    before = read_text(data());
  };
  s.operation = [&] {
    ASSERT_EQ(open(), "");
    bv_disk_stash_free_block(stash, taken[0]);
    bv_disk_stash_free_block(stash, taken[1]);  // spills an overflow list
    // The returned text is dropped, since a cut commit may fail; the check judges the files
    // instead.
    commit(user_after, {{taken[5], 'X'}, {taken[22], 'Y'}});
    close();
  };
  s.check = [&](const vvtest::CrashCut* cut) {
    std::string at = cut == nullptr ? "whole" : std::to_string(cut->point) + (cut->torn ? " torn" : "");
    ASSERT_EQ(open(true), "") << at;
    repaired += journal_used;
    // A journal that reads cleanly is applied whether or not its batch already reached the data
    // file. Before the new batch is complete it is either the old batch, which yields the old file
    // again, or unreadable and skipped. Once it is complete, applying it finishes the batch.
    if (journal_header_read) {
      ASSERT_EQ(take_error(bv_disk_stash_apply_journal(stash, nullptr, log.log())), "") << at;
    }
    close();
    Bytes now = read_text(data());
    // The uncut run supplies the image of after, so it must be checked before any cut; until then
    // after is empty and matches nothing.
    if (cut == nullptr) {
      after = now;
      EXPECT_NE(after, before);
      return;
    }
    EXPECT_TRUE(now == before || now == after) << at;
    ended_before += now == before;
    ended_after += now == after;
  };
  EXPECT_GE(vvtest::crash_sweep(s), 8u);
  // Cuts before the journal's sync end before, later ones after; a torn
  // header write is repaired at open.
  EXPECT_GT(ended_before, 0);
  EXPECT_GT(ended_after, 0);
  EXPECT_GT(repaired, 0);
}

// ---- Files by name ----

TEST_F(DiskStashTest, NamesSizesRenamesAndDeletes) {
  EXPECT_TRUE(bv_disk_stash_name_is_free(name().c_str()));
  // A journal without a data file is enough to make the name taken.
  write_text(journal(), "j");
  EXPECT_FALSE(bv_disk_stash_name_is_free(name().c_str()));
  unlink(journal().c_str());
  create(512, "", 4, 3);
  uint64_t size = 0;
  ASSERT_EQ(take_error(bv_disk_stash_size_by_name(name().c_str(), &size)), "");
  EXPECT_EQ(size, 512u);
  bool exists = false;
  ASSERT_EQ(take_error(bv_disk_stash_exists(name().c_str(), nullptr, log.log(), &exists)), "");
  EXPECT_TRUE(exists);
  ASSERT_EQ(open(), "");
  ASSERT_EQ(commit("", {{allocate(), 'r'}}), "");
  // Two data blocks, 1024 bytes, plus a journal of header, preamble and one slot, 1536 bytes.
  EXPECT_EQ(bv_disk_stash_size(stash), 2u * 512 + bv_disk_stash_journal_length(512, 1, 1));
  std::string moved = dir / "moved";
  ASSERT_EQ(take_error(bv_disk_stash_rename(stash, moved.c_str(), log.log())), "");
  EXPECT_TRUE(bv_disk_stash_name_is_free(name().c_str()));
  close();
  ASSERT_EQ(take_error(bv_disk_stash_rename_files(moved.c_str(), name().c_str())), "");
  ASSERT_EQ(open(), "");
  EXPECT_EQ(block(1), Bytes(512, 'r'));
  bv_disk_stash_destroy_and_delete(stash, nullptr, log.log());
  // The call above freed the stash, so the pointer is cleared to keep TearDown from destroying it
  // again.
  stash = nullptr;
  EXPECT_TRUE(bv_disk_stash_name_is_free(name().c_str()));
  EXPECT_EQ(take_code(bv_disk_stash_rename_files(name().c_str(), moved.c_str())), 602);
}

TEST_F(DiskStashTest, BatchesTheReaderWouldRefuseAreNotWritten) {
  create(65536, "", 4, 2000);
  ASSERT_EQ(open(), "");
  // 1700 slots of 65536 bytes are 111411200 bytes, over the limit of 104857600, which equals 1600
  // such blocks.
  bv_disk_stash_journal_prepare(stash, 1700);
  EXPECT_GT(bv_disk_stash_journal_cache_size(stash), BV_DISK_STASH_JOURNAL_LIMIT);
  error_stack* error = bv_disk_stash_commit(stash, nullptr, log.log());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 602);
  EXPECT_EQ(take_error(error), "Unable to write disk stash. Disk stash journal too big.");
  // The size is refused before the journal is touched; otherwise the record of the last batch
  // would be lost to one that could not be read back.
  EXPECT_EQ(read_text(journal()), "");
}

// Wrong arguments from a caller stop the process, unlike bad disk contents, which come back as
// 601.
TEST_F(DiskStashTest, BrokenContractsStopTheProcess) {
  uint64_t size = 0;
  EXPECT_BV_ASSERT((void)bv_disk_stash_create(nullptr, nullptr, name().c_str(), nullptr, 64, 4, 1, nullptr, &size,
                                              log.log()),
                   "Block size too small.");
  EXPECT_BV_ASSERT((void)bv_disk_stash_create(nullptr, nullptr, name().c_str(), nullptr, 512, 3, 1, nullptr, &size,
                                              log.log()),
                   "Free list size too small.");
  create(512, "", 4, 3);
  ASSERT_EQ(open(), "");
  EXPECT_BV_ASSERT(bv_disk_stash_free_block(stash, 0), "Disk stash, attempt to make header block free.");
  // One slot makes 0 the only valid slot number. Target 0 is refused because it is the header
  // block.
  bv_disk_stash_journal_prepare(stash, 1);
  block_t slot = {};
  EXPECT_BV_ASSERT(bv_disk_stash_journal_block(stash, 1, 2, &slot), "Block index too high.");
  EXPECT_BV_ASSERT(bv_disk_stash_journal_block(stash, 0, 0, &slot), "Journal block target out of range.");
  Bytes small(100, '\0');
  block_t d = {small.data(), small.size()};
  EXPECT_BV_ASSERT((void)bv_disk_stash_read_block(stash, nullptr, 1, &d), "Buffer incorrect size.");
}

}  // namespace
