// Disk bitmaps: golden run and counts files, extension with the default
// value, damage per run, counts rebuilds, renames and truncation.
#include "lib_brisvane_c/bv_disk_bitmap.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_disk_heap_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"

namespace {

using namespace heaptest;

// Exercises disk bitmaps through their C interface on real files in a scratch directory, and
// compares what lands on disk with images built by hand. The fixture derives the data and counts
// paths from one base name and wraps opening and closing, so a typical body writes runs, closes,
// damages a file, reopens and checks. Damage is done between a close and the next open, while the
// bitmap is not holding the files. Expected digests come from a reference MD5 helper rather than
// from the bitmap itself, so a change of the on-disk format fails here.
constexpr uint64_t kBits = 64;  // runs of 8 bytes, blocks of 24
// A counts file without counts is nothing but this digest, which is why a new bitmap occupies 16
// bytes while its data file is empty.
const Bytes kMd5OfNothing = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

// Lowest byte first, the order of the counts file: le64(3) is 03 followed by seven zero bytes.
Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}

// The bitmap API takes the base name without a suffix, while the tests need both full paths to
// inspect or damage the files. A bitmap returned by open has to be passed to close by the test
// body; the fixture does not keep track of it.
class DiskBitmapTest : public FileScratchTest {
 public:
  std::string name() const { return dir / "bits"; }
  std::string data() const { return name() + ".dat"; }
  std::string counts() const { return name() + "_counts.dat"; }

 protected:
  // An error is recorded as a non-fatal failure, so the caller carries on and may get nullptr
  // back. The added byte count is dropped here; tests that check it for an open call the API
  // directly.
  bv_disk_bitmap* open(bool default_value = false, uint64_t bits = kBits, bv_log* log = nullptr,
                       bool* repaired = nullptr, bool* created = nullptr) {
    bv_disk_bitmap* b = nullptr;
    bool c = false, r = false;
    uint64_t added = 0;
    EXPECT_EQ(take_error(bv_disk_bitmap_open(name().c_str(), bits, default_value, false, nullptr, log, &b, &c, &r,
                                             &added)),
              "");
    if (repaired != nullptr) *repaired = r;
    if (created != nullptr) *created = c;
    return b;
  }
  void close(bv_disk_bitmap* b) { EXPECT_EQ(take_error(bv_disk_bitmap_close(b, nullptr, nullptr)), ""); }
  // The caller owns the returned bitmap and must pass it to bv_bitmap_destroy.
  static bv_bitmap* bits_with(std::initializer_list<uint64_t> set, uint64_t size = kBits) {
    bv_bitmap* m = bv_bitmap_create(size);
    for (uint64_t i : set) bv_bitmap_set(m, i);
    return m;
  }
};

TEST_F(DiskBitmapTest, ANewBitmapHasAnEmptyDataFileAndTheDigestOfNothing) {
  bv_disk_bitmap* b = nullptr;
  // The flags start out as the opposite of what is expected, so a call that never sets them fails
  // the test.
  bool created = false, repaired = true;
  uint64_t added = 0;
  EXPECT_EQ(take_error(bv_disk_bitmap_open(name().c_str(), kBits, false, false, nullptr, nullptr, &b, &created,
                                           &repaired, &added)),
            "");
  EXPECT_TRUE(created);
  EXPECT_FALSE(repaired);
  // The 16 bytes are the digest in the counts file; the data file contributes nothing yet.
  EXPECT_EQ(added, 16u);
  EXPECT_EQ(file_bytes(data()).size(), 0u);
  EXPECT_EQ(file_bytes(counts()), kMd5OfNothing);
  EXPECT_EQ(bv_disk_bitmap_get_run_total(b, nullptr), 0u);
  EXPECT_EQ(bv_disk_bitmap_disk_size(b), 16u);
  close(b);
  // Closing a bitmap that was never written must leave the counts file as creation made it.
  EXPECT_EQ(file_bytes(counts()), kMd5OfNothing);
}

TEST_F(DiskBitmapTest, ARunIsItsBitsMostSignificantFirstAndTheirDigest) {
  bv_disk_bitmap* b = open();
  bv_bitmap* m = bits_with({0, 9, 63});
  uint64_t added = 0;
  EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, 0, nullptr, &added)), "");
  // The run lands directly at the end of the data, with no gap to fill, and a run written by
  // request is not reported as added, although the data file grows by 24 bytes.
  EXPECT_EQ(added, 0u);
  close(b);
  // Bit i sits in byte i / 8 under mask 0x80 >> (i % 8): bit 0 gives 0x80 in byte 0, bit 9 gives
  // 0x40 in byte 1 and bit 63 gives 0x01 in byte 7.
  Bytes run = {0x80, 0x40, 0, 0, 0, 0, 0, 0x01};
  Bytes expected = run;
  append(expected, ref_md5(run));
  EXPECT_EQ(file_bytes(data()), expected);
  // One count per run, here the three set bits, and then a single digest over all the counts.
  Bytes counts_file = le64(3);
  append(counts_file, ref_md5(le64(3)));
  EXPECT_EQ(file_bytes(counts()), counts_file);
  bv_bitmap_destroy(m);
}

TEST_F(DiskBitmapTest, ReadingPastTheEndCreatesDefaultRuns) {
  bv_disk_bitmap* b = open(true);
  bv_bitmap* m = bv_bitmap_create(kBits);
  uint64_t added = 0;
  EXPECT_EQ(take_error(bv_disk_bitmap_read_run(b, m, 3, nullptr, nullptr, &added)), "");
  // Reading run 3 of an empty bitmap creates runs 0 to 3. Each costs 8 bytes of count and a
  // 24-byte block, 128 bytes in all.
  EXPECT_EQ(added, 4u * (8 + 24));
  EXPECT_EQ(bv_bitmap_count(m), kBits);
  for (uint64_t r = 0; r < 4; ++r) EXPECT_EQ(bv_disk_bitmap_run_count(b, r), kBits);
  // Past the last run the count is 0, not the 64 that a default of true would give, and asking for
  // it creates no run, as the total of 4 below shows.
  EXPECT_EQ(bv_disk_bitmap_run_count(b, 4), 0u);
  EXPECT_EQ(bv_disk_bitmap_run_count(b, 1000), 0u);
  EXPECT_EQ(bv_disk_bitmap_get_run_total(b, nullptr), 4u);
  close(b);
  Bytes ones(8, 0xFF);
  Bytes block = ones;
  append(block, ref_md5(ones));
  Bytes file = file_bytes(data());
  // Fatal on purpose, because the loop below forms iterators up to byte 96 of the file.
  ASSERT_EQ(file.size(), 4u * 24);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(Bytes(file.begin() + r * 24, file.begin() + r * 24 + 24), block);
  bv_bitmap_destroy(m);
}

TEST_F(DiskBitmapTest, WritingPastTheEndFillsTheGapWithTheDefault) {
  bv_disk_bitmap* b = open(false);
  bv_bitmap* m = bits_with({5});
  uint64_t added = 0;
  EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, 3, nullptr, &added)), "");
  // Only the gap runs 0 to 2 are reported, 96 bytes; run 3 itself was asked for by the caller. A
  // read past the end, in contrast, reports its target run too.
  EXPECT_EQ(added, 3u * (8 + 24));
  EXPECT_EQ(bv_disk_bitmap_run_count(b, 3), 1u);
  bv_bitmap* back = bv_bitmap_create(kBits);
  for (uint64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(take_error(bv_disk_bitmap_read_run(b, back, r, nullptr, nullptr, &added)), "");
    EXPECT_EQ(bv_bitmap_count(back), 0u);
  }
  EXPECT_EQ(take_error(bv_disk_bitmap_read_run(b, back, 3, nullptr, nullptr, &added)), "");
  EXPECT_TRUE(bv_bitmap_equal(back, m));
  // Four 24-byte blocks, four 8-byte counts and the counts digest: 96 + 32 + 16 = 144.
  EXPECT_EQ(bv_disk_bitmap_disk_size(b), 4u * 24 + 4 * 8 + 16);
  close(b);
  bv_bitmap_destroy(m);
  bv_bitmap_destroy(back);
}

TEST_F(DiskBitmapTest, DamagedRunsAre50014AndLeaveTheCallersBits) {
  bv_disk_bitmap* b = open();
  bv_bitmap* m = bits_with({1, 2});
  uint64_t added = 0;
  EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, 0, nullptr, &added)), "");
  EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, 1, nullptr, &added)), "");
  close(b);
  // Bits 1 and 2 live in byte 0 of the run, so byte 3 was zero and 0x10 is certain to change it
  // without touching the stored digest.
  patch_file(data(), 24 + 3, {0x10});  // a bit of run 1
  b = open();
  // Bit 40 is a marker that run 1 never had. It must still be the only bit set after the failed
  // read, which shows that the caller's bitmap is not overwritten with damaged data.
  bv_bitmap* got = bits_with({40});
  Failure f = take_failure(bv_disk_bitmap_read_run(b, got, 1, nullptr, nullptr, &added));
  EXPECT_EQ(f.code, 50014);
  EXPECT_EQ(f.text, "Disk bitmap \"" + data() + "\" run 1 is corrupt with \"checksum mismatch\".");
  EXPECT_EQ(bv_bitmap_count(got), 1u);
  EXPECT_TRUE(bv_bitmap_test(got, 40));
  // Damage is confined to its run: run 0 still reads from the same file.
  EXPECT_EQ(take_error(bv_disk_bitmap_read_run(b, got, 0, nullptr, nullptr, &added)), "");
  close(b);
  bv_bitmap_destroy(m);
  bv_bitmap_destroy(got);
}

TEST_F(DiskBitmapTest, ATornLastRunIsCutAtOpen) {
  bv_disk_bitmap* b = open();
  bv_bitmap* m = bits_with({7});
  uint64_t added = 0;
  for (uint64_t r = 0; r < 3; ++r) EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, r, nullptr, &added)), "");
  close(b);
  // Leaves 58 bytes, which is two whole blocks and 10 bytes of the third. Open has to drop the
  // remainder and end at 48 bytes.
  ASSERT_EQ(::truncate(data().c_str(), 2 * 24 + 10), 0);
  bool repaired = false;
  b = open(false, kBits, nullptr, &repaired);
  EXPECT_TRUE(repaired);
  EXPECT_EQ(bv_disk_bitmap_get_run_total(b, nullptr), 2u);
  EXPECT_EQ(file_bytes(data()).size(), 2u * 24);
  close(b);
  bv_bitmap_destroy(m);
}

TEST_F(DiskBitmapTest, CountsAreRebuiltFromTheRuns) {
  // Starts each case from fresh files with three runs. Run r gets bits 0 to r * 10, so the counts
  // are 1, 11 and 21, all different, and a count stored for the wrong run would show.
  auto prepare = [&] {
    std::filesystem::remove(data());
    std::filesystem::remove(counts());
    bv_disk_bitmap* b = open();
    uint64_t added = 0;
    for (uint64_t r = 0; r < 3; ++r) {
      bv_bitmap* m = bv_bitmap_create(kBits);
      for (uint64_t i = 0; i <= r * 10; ++i) bv_bitmap_set(m, i);
      EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, r, nullptr, &added)), "");
      bv_bitmap_destroy(m);
    }
    close(b);
  };
  struct Case {
    const char* name;
    std::function<void(DiskBitmapTest*)> damage;
    // A format that may take the counts path; where it has no %s, the extra argument is ignored.
    const char* warning;
    std::vector<uint64_t> counts;
    bool repaired;
  };
  const Case cases[] = {
      {"missing", [](DiskBitmapTest* t) { std::filesystem::remove(t->counts()); },
       "Error opening bitmap counts file \"%s\", new file created.", {1, 11, 21}, false},
      {"wrong digest", [](DiskBitmapTest* t) { patch_file(t->counts(), 3, {0x55}); },
       "Bitmap counts file \"%s\" corrupt.", {1, 11, 21}, false},
      {"short", [](DiskBitmapTest* t) { ASSERT_EQ(::truncate(t->counts().c_str(), 9), 0); },
       "Bitmap counts file \"%s\" corrupt.", {1, 11, 21}, false},
      {"fewer counts than runs", [](DiskBitmapTest* t) {
         // This file is well formed and its digest matches, so only comparing the number of counts
         // with the three runs in the data can reject it.
         Bytes c = le64(1);
         append(c, ref_md5(le64(1)));
         write_file_bytes(t->counts(), c);
       }, "Bitmap counts file \"%s\" corrupt.", {1, 11, 21}, false},
      {"damaged run reset", [](DiskBitmapTest* t) {
         // Run 1 has bits 0 to 10 set, so its byte 1 was 0xE0 and zeroing it breaks the digest.
         // Removing the counts file then forces a recount that has to read this run, which is
         // reset to the default and counts 0.
         patch_file(t->data(), 24 + 1, {0x00});
         std::filesystem::remove(t->counts());
       }, "Corruption encountered while recalculating bitmap count. Reset bitmap run to default.", {1, 0, 21}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    c.damage(this);
    LogCapture log;
    bool repaired = !c.repaired;
    bv_disk_bitmap* b = open(false, kBits, log.log(), &repaired);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(repaired, c.repaired);
    for (size_t i = 0; i < c.counts.size(); ++i) EXPECT_EQ(bv_disk_bitmap_run_count(b, i), c.counts[i]) << i;
    char want[512];
    std::snprintf(want, sizeof want, c.warning, counts().c_str());
    bool found = false;
    // The warning has to be logged at level 6 and begin with the expected text; anything after it
    // is ignored.
    for (auto& m : log.messages()) found |= m.first == 6 && m.second.find(want) == 0;
    EXPECT_TRUE(found) << want;
    close(b);
    // The rewritten counts file holds exactly the counts.
    Bytes image;
    // The file is rebuilt from the expected counts and compared only after close, when the bitmap
    // has let go of it.
    for (uint64_t v : c.counts) append(image, le64(v));
    append(image, ref_md5(image));
    EXPECT_EQ(file_bytes(counts()), image);
  }
}

TEST_F(DiskBitmapTest, RunCountsAndSizes) {
  EXPECT_EQ(bv_disk_bitmap_bits_for_size(15), 0u);
  EXPECT_EQ(bv_disk_bitmap_bits_for_size(16), 0u);
  // Size minus the 16-byte digest, times eight: (80 - 16) * 8 = 512. Sizes that leave no room for
  // data give 0 instead of wrapping around.
  EXPECT_EQ(bv_disk_bitmap_bits_for_size(80), 512u);
  EXPECT_EQ(bv_disk_bitmap_bits_for_size(10256), 81920u);
  bv_disk_bitmap* b = open(false, 81920);
  EXPECT_EQ(bv_disk_bitmap_run_length(b), 81920u);
  close(b);
}

TEST_F(DiskBitmapTest, TruncatingTheReserveCutsDataButKeepsCounts) {
  bv_disk_bitmap* b = open();
  bv_bitmap* m = bits_with({1});
  uint64_t added = 0;
  for (uint64_t r = 0; r < 5; ++r) EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, r, nullptr, &added)), "");
  EXPECT_EQ(take_error(bv_disk_bitmap_truncate_reserve(b, 8, nullptr)), "");  // above: nothing
  EXPECT_EQ(bv_disk_bitmap_get_run_total(b, nullptr), 5u);
  // The data drops to two blocks, yet the counts of runs 2 to 4 stay, so run 4 still answers 1 and
  // the counts file keeps its 56 bytes.
  EXPECT_EQ(take_error(bv_disk_bitmap_truncate_reserve(b, 2, nullptr)), "");
  EXPECT_EQ(bv_disk_bitmap_get_run_total(b, nullptr), 2u);
  EXPECT_EQ(bv_disk_bitmap_run_count(b, 4), 1u);
  close(b);
  EXPECT_EQ(file_bytes(data()).size(), 2u * 24);
  EXPECT_EQ(file_bytes(counts()).size(), 5u * 8 + 16);
  bv_bitmap_destroy(m);
}

TEST_F(DiskBitmapTest, RenameCompletesAHalfDoneRename) {
  struct Case {
    const char* name;
    // File names that exist beforehand, relative to the scratch directory; each is written with
    // its own name as content.
    std::vector<const char*> before;  // of "A.dat", "A_counts.dat", "B.dat", "B_counts.dat"
    bool must_exist;
    std::string error;
    bool renamed;
    std::vector<const char*> after;
  };
  // A rename interrupted between its two moves leaves one file under each name, and repeating it
  // must finish the job. Two files of the same kind are a conflict, and then nothing may move.
  const Case cases[] = {
      {"whole", {"A.dat", "A_counts.dat"}, true, "", true, {"B.dat", "B_counts.dat"}},
      {"data moved already", {"A_counts.dat", "B.dat"}, true, "", true, {"B.dat", "B_counts.dat"}},
      {"nothing", {}, false, "", false, {}},
      {"nothing but required", {}, true, "No disk bitmap named [A] or [B] exists.", false, {}},
      {"both data files", {"A.dat", "A_counts.dat", "B.dat"}, true, "Disk bitmaps [A] and [B] both exist.", false,
       {"A.dat", "A_counts.dat", "B.dat"}},
      {"both counts files", {"A_counts.dat", "B.dat", "B_counts.dat"}, true, "Disk bitmaps [A] and [B] both exist.",
       false, {"A_counts.dat", "B.dat", "B_counts.dat"}},
      {"data only", {"A.dat"}, false, "", true, {"B.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so leftovers of the previous case would count as existing
    // files.
    for (const char* f : {"A.dat", "A_counts.dat", "B.dat", "B_counts.dat"}) std::filesystem::remove(dir / f);
    for (const char* f : c.before) write_text(dir / f, f);
    bool renamed = !c.renamed;
    std::string a = dir / "A", b = dir / "B";
    std::string got = take_error(bv_disk_bitmap_rename(a.c_str(), b.c_str(), nullptr, nullptr, c.must_exist, &renamed));
    std::string want = c.error;
    // The table uses the short names, while real messages carry full paths, so each bracketed name
    // is replaced before comparing.
    for (auto [from, to] : {std::pair<std::string, std::string>{"[A]", "[" + a + "]"}, {"[B]", "[" + b + "]"}}) {
      size_t at = want.find(from);
      if (at != std::string::npos) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(renamed, c.renamed);
    for (const char* f : {"A.dat", "A_counts.dat", "B.dat", "B_counts.dat"}) {
      bool expected = std::find_if(c.after.begin(), c.after.end(),
                                   [&](const char* x) { return std::string(x) == f; }) != c.after.end();
      EXPECT_EQ(std::filesystem::exists(dir / f), expected) << f;
    }
  }
}

TEST_F(DiskBitmapTest, DeleteAndExists) {
  bv_disk_bitmap* b = open();
  close(b);
  bool exists = false;
  EXPECT_EQ(take_error(bv_disk_bitmap_exists(name().c_str(), nullptr, nullptr, &exists)), "");
  EXPECT_TRUE(exists);
  EXPECT_EQ(take_error(bv_disk_bitmap_delete(name().c_str())), "");
  EXPECT_FALSE(std::filesystem::exists(data()));
  EXPECT_FALSE(std::filesystem::exists(counts()));
  EXPECT_EQ(take_error(bv_disk_bitmap_exists(name().c_str(), nullptr, nullptr, &exists)), "");
  EXPECT_FALSE(exists);
  // Deleting a bitmap that is already gone is an error, not a quiet success.
  EXPECT_NE(take_error(bv_disk_bitmap_delete(name().c_str())), "");
}

TEST_F(DiskBitmapTest, ContractViolationsStopTheProcess) {
  bv_disk_bitmap* out = nullptr;
  bool c = false, r = false;
  uint64_t added = 0;
  // 12 is not a multiple of 8. The next length, 2^35 bits, is one, so it passes that check and
  // reaches the size limit.
  EXPECT_BV_ASSERT((void)bv_disk_bitmap_open(name().c_str(), 12, false, false, nullptr, nullptr, &out, &c, &r, &added),
                   "run_length not byte aligned.");
  EXPECT_BV_ASSERT((void)bv_disk_bitmap_open(name().c_str(), 0x800000000ull, false, false, nullptr, nullptr, &out, &c,
                                             &r, &added),
                   "run_length too large.");
  bv_disk_bitmap* b = open();
  // 72 bits is byte aligned, so only the comparison with the heap's own run length of 64 can
  // refuse it.
  bv_bitmap* wrong = bv_bitmap_create(kBits + 8);
  EXPECT_BV_ASSERT((void)bv_disk_bitmap_write_run(b, wrong, 0, nullptr, &added), "Bitmap wrong size.");
  EXPECT_BV_ASSERT((void)bv_disk_bitmap_write_run(b, nullptr, 0, nullptr, &added), "Bitmap is NULL.");
  bv_bitmap_destroy(wrong);
  close(b);
}

}  // namespace
