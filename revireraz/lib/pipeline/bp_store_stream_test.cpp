// The stream store over a faked store of parsed blocklets: how writes of
// any size reach the store, the tags they give (MD5 from OpenSSL, not the
// code under test), non-linear writes and their refusals, hole blocklets,
// the data shift, writes after the tag, failures and the cancel after
// them, and the observation values.
#include "revireraz/lib/pipeline/bp_store_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "tests/fakes/cluster_engine_fakes.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vvtest::Md5;

// Tests the stream store at two levels. One fixture runs it over an in-memory handle that records
// each entry with offset, flags and hash, from which the tests rebuild the content and work out
// the tag again; the other runs it on a real pool on files and reads the BLOB back. A test makes a
// store, writes, takes the tag or finishes, and destroys it, while TearDown clears what is left.
// The stream store owns the in-memory handle, so fake_ must not be used after the destroy.
constexpr uint64_t kMiB = 1024 * 1024;

// The sequence of mt19937 is fixed by the C++ standard, so one seed gives the same bytes on each
// run and platform. The cast keeps the low byte of each 32-bit value.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// One entry the fake store received.
struct Stored {
  // The fake's own running offset when the entry arrived; the blocklet itself does not supply it.
  uint64_t offset;
  uint64_t length;  // unfiltered
  uint32_t flags;
  // Empty for entries that came without data, which are hole blocklets and blocklets stored by
  // reference.
  Bytes data;
  // As the blocklet carried it. HashOfHashes compares it with a hash worked out from the bytes.
  Bytes hash;
};

// The store of parsed blocklets, in memory.
class FakeParsed : public bp::StreamStoreTarget {
 public:
  // *cancels_at_end receives the cancel count when the store frees it.
  FakeParsed(FakeParsed** self, int* cancels_at_end) : cancels_at_end_(cancels_at_end) { *self = this; }
  // The count leaves through the caller's int because this object dies with the stream store,
  // after which a test has nothing left to ask.
  ~FakeParsed() override { *cancels_at_end_ = cancels; }
  // StitchTarget
  error_stack* flush(bv_log*) override {
    ++flushes;
    return fail_flush ? errstack_create(10007, "Flush failed.") : nullptr;
  }
  uint64_t offset() override { return at; }
  // Moves only the place of the next entry. The length grows in Put, so a seek with no write after
  // it does not make the BLOB longer.
  void set_offset(uint64_t offset) override { at = offset; }
  // ParsedStore
  error_stack* store_by_cluster(bv_log*, const bp_parsed_blocklet* b, bool* damaged) override {
    *damaged = false;
    // No bytes arrive on this path. FakeStitchPool's source puts them into referenced itself, so
    // that Content can still show them.
    Put(b, {});
    return nullptr;
  }
  error_stack* store_data(bv_log*, const bp_parsed_blocklet* b) override {
    EXPECT_FALSE(done);
    // With fail_after 3 the first three entries are taken and the fourth is refused; 0 refuses the
    // very first, and the default of -1 turns the failure off. The check stands before Put, so a
    // refused blocklet leaves no entry and does not move the offset.
    if (fail_after >= 0 && static_cast<int>(entries.size()) >= fail_after)
      return errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
    // Copied, because the entry has to outlive the buffer that b->data points into.
    Put(b, Bytes(b->data, b->data + b->length));
    return nullptr;
  }
  void set_flag(uint32_t flag) override { flags |= flag; }
  // TaggedBlob
  uint64_t length() override { return end; }
  // The bytes of entries stored by reference, as their sources hold them.
  std::map<uint64_t, Bytes> referenced;
  uint64_t blocklet_count() override { return entries.size(); }
  // Several entries can share an offset when zero-length ones stand there, so a caller counts
  // index up from 0 for as long as *more is true. Past the last entry *found is false and the
  // other outputs keep their old values.
  error_stack* blocklet_at(bv_log*, uint64_t offset, uint64_t index, bool* found, uint8_t* hash, uint64_t* length,
                           uint64_t* start, bool* more) override {
    std::vector<const Stored*> here;
    for (const Stored& e : entries)
      if (e.offset == offset) here.push_back(&e);
    *found = index < here.size();
    if (!*found) return nullptr;
    // Copies the full hash without being told the size of the buffer, so the caller must bring
    // room for the pool's hash width, 16 bytes with MD5.
    std::copy(here[index]->hash.begin(), here[index]->hash.end(), hash);
    *length = here[index]->length;
    *start = offset;
    *more = index + 1 < here.size();
    return nullptr;
  }
  error_stack* sequence_tag(bv_log*, bp_blob_tag* out) override {
    // A fixed value, so that a test can tell a tag asked of the handle from one that was
    // calculated. The bytes not listed are zero.
    uint8_t bytes[16] = {0x5e, 0x9};
    bp_blob_tag_init(out, bytes, 16);
    return nullptr;
  }
  // StreamStoreTarget
  error_stack* match(bv_log*, const bp_parsed_blocklet* b, uint32_t, bool* matched) override {
    // A blocklet offered for a match brings no data. The fake records each one and reports it as
    // held, which is how hole blocklets come to be among the entries.
    EXPECT_EQ(b->data, nullptr);
    Put(b, {});
    *matched = true;
    return nullptr;
  }
  // Sorts the ranges with data and sweeps over them, keeping the end of what is covered from 0 on.
  // With 0 to 100 and 300 to 400 stored, covered reaches 100, then 300 lies beyond it and the
  // answer is offset 100, length 200. Nothing after the last range counts as a hole, so an empty
  // store has none.
  error_stack* find_hole(bv_log*, bool* found, uint64_t* offset, uint64_t* length) override {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    // Entries of length 0 are left out because they cover nothing: one at 500 behind data ending
    // at 100 would otherwise be taken for data and make a hole of 400 bytes.
    for (const Stored& e : entries)
      if (e.length != 0) spans.push_back({e.offset, e.offset + e.length});
    std::sort(spans.begin(), spans.end());
    uint64_t covered = 0;
    *found = false;
    for (const auto& s : spans) {
      if (s.first > covered) {
        *found = true;
        *offset = covered;
        *length = s.first - covered;
        // Reports the first hole only. Once entries cover it, the next call finds the one after
        // it.
        return nullptr;
      }
      // The maximum, since a range can lie inside an earlier one: after 0 to 100, the range 20 to
      // 50 must not pull the covered end back to 50.
      covered = std::max(covered, s.second);
    }
    return nullptr;
  }
  uint32_t blob_flags() override { return flags; }
  void summary(bp_store_summary* out) override {
    *out = bp_store_summary{};
    // This count ends up behind the B of the line logged for a finished BLOB; the other members
    // stay at their defaults.
    out->blocklets = entries.size();
  }
  void operation_statistics(bp_statistics_operation_t* out) override {
    bp_statistics_operation_init(out);
    bp_statistics_operation_set(out, end, end, end);
  }
  error_stack* finish(bv_log*, const bp_blob_tag* tag) override {
    // A handle may end only once, so a finish after a finish or a cancel fails the test.
    EXPECT_FALSE(done);
    done = true;
    // Kept so that a test can compare the tag the handle was completed under with the one the
    // caller was given.
    finished_with = Bytes(tag->bytes, tag->bytes + tag->width);
    return nullptr;
  }
  error_stack* cancel(bv_log*) override {
    EXPECT_FALSE(done) << "a done store is cancelled again";
    done = true;
    ++cancels;
    return nullptr;
  }
  bool is_done() override { return done; }

  // The entries in offset order (zero-length ones before the data at their
  // offset, in arrival order).
  std::vector<Stored> InOrder() const {
    std::vector<Stored> sorted = entries;
    // The sort has to be stable. A plain std::sort might swap two zero-length entries at one
    // offset, and the hash over the hashes depends on their order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Stored& a, const Stored& b) {
      return a.offset != b.offset ? a.offset < b.offset : (a.length == 0 && b.length != 0);
    });
    return sorted;
  }
  // The BLOB's bytes as stored (holes as zeros).
  Bytes Content() const {
    // Zeros first, so that holes need no further work: an entry without data simply leaves its
    // range as it is.
    Bytes out(end, 0);
    for (const Stored& e : entries)
      if (!e.data.empty()) std::copy(e.data.begin(), e.data.end(), out.begin() + long(e.offset));
    // The entries of these ranges hold no data, so their bytes come from the map, whose keys are
    // the offsets in the new BLOB and not in the source.
    for (const auto& [offset, bytes] : referenced) std::copy(bytes.begin(), bytes.end(), out.begin() + long(offset));
    return out;
  }

  // In order of arrival, which differs from offset order after a seek backwards or a deferred
  // stitch. InOrder sorts a copy.
  std::vector<Stored> entries;
  uint64_t at = 0;
  // The highest end of any entry. It does not fall when writing goes on at a lower offset: 1 MiB
  // written at 1 MiB and then 1 MiB at 0 leave it at 2 MiB.
  uint64_t end = 0;
  uint32_t flags = 0;
  bool done = false;
  bool fail_flush = false;
  int fail_after = -1;
  // Must stay at 1 after a failure, since the stream store cancels the handle itself and may not
  // pass a later cancel on.
  int cancels = 0;
  int flushes = 0;
  Bytes finished_with;

 private:
  int* cancels_at_end_;
  void Put(const bp_parsed_blocklet* b, Bytes data) {
    entries.push_back(
        {at, b->unfiltered_length, b->flags, std::move(data), Bytes(b->hash.bytes, b->hash.bytes + b->hash.width)});
    // Offsets count the bytes of the stream, so the step is the unfiltered length, whatever size a
    // filter would give the blocklet.
    at += b->unfiltered_length;
    end = std::max(end, at);
  }
};

// HashOfHashes by its definition: MD5 over the MD5 of each blocklet's bytes
// in offset order (holes: zeros of their length).
Bytes HashOfHashes(const FakeParsed& f) {
  Bytes all;
  for (const Stored& e : f.InOrder()) {
    // Data decides first, then the hole flag. An entry with neither is a reference, whose hash is
    // taken as it stands, so the comparison below can only fail for the first two kinds.
    Bytes hash = !e.data.empty()                           ? Md5(e.data)
                 : (e.flags & BP_PARSED_BLOCKLET_HOLE) != 0 ? Md5(Bytes(e.length, 0))
                                                            : e.hash;  // by reference: the source's MD5
    EXPECT_EQ(hash, e.hash) << "blocklet at " << e.offset;
    all.insert(all.end(), hash.begin(), hash.end());
  }
  return Md5(all);
}

// Stored BLOBs of 1000 bytes each (byte i of source n: n + i), written by
// reference as one blocklet per stitch, hashed with OpenSSL's MD5.
Bytes SourceBytes(uint8_t n) {
  Bytes b(1000);
  // The cast wraps at 256: byte 250 of source 5 is 255 and byte 251 is 0 again.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n + i);
  return b;
}

// Plays the pool that holds other BLOBs. The first byte of a tag picks the source and SourceBytes
// makes up its content, so nothing has to be stored beforehand. References are merely counted,
// which lets a test see that each one taken was given back.
class FakeStitchPool : public bp::StitchPool {
 public:
  class Source : public bp::StitchSource {
   public:
    explicit Source(uint8_t n) : n_(n) {}
    // Does the three things this range needs: notes the bytes for Content, gives the hash to the
    // tag calculator and stores the blocklet by reference. All three use the target's current
    // offset, so the caller must have placed the target first.
    error_stack* stitch(bv_log* log, bp::StitchTarget* target, bp_tag_calculator* calculator, uint64_t offset,
                        uint64_t length, bool, uint64_t* stitched, bool* corrupt) override {
      *corrupt = false;
      // The interface passes a plain StitchTarget, while the map of referenced bytes belongs to
      // the fake behind it. This source therefore works only with FakeParsed.
      auto* store = dynamic_cast<FakeParsed*>(target);
      const Bytes all = SourceBytes(n_);
      // Length 0 means up to the end of the source: from offset 0 that is 1000 bytes, from offset
      // 100 it would be 900.
      if (length == 0) length = all.size() - offset;
      const Bytes piece(all.begin() + long(offset), all.begin() + long(offset + length));
      const Bytes hash = Md5(piece);
      bp_parsed_blocklet b;
      // No data pointer, as the blocklet goes in by reference. The fake keeps its length, flags
      // and hash.
      bp_parsed_blocklet_set(&b, nullptr, length, 0, length, length, 0, 7, 0, hash.data(), hash.size());
      // This and the call to the calculator have to come before store_by_cluster, which moves the
      // offset past the piece; afterwards store->offset() would name the byte behind it.
      store->referenced[store->offset()] = piece;
      bp_tag_calculator_add_blocklet(calculator, hash.data(), length, store->offset());
      bool damaged = false;
      *stitched = length;
      return store->store_by_cluster(log, &b, &damaged);
    }
    // Adds to the caller's totals instead of setting them, so the counts of several sources can be
    // summed.
    void counters(uint64_t* first, uint64_t* second) override {
      *first += 1;
      *second += 0;
    }

   private:
    uint8_t n_;
  };
  // The pointer handed out is a mere token: release ignores it and counts down.
  error_stack* reference(bv_log*, const bp_blob_tag*, void** reference) override {
    ++references;
    *reference = this;
    return nullptr;
  }
  void release(bv_log*, void*) override { --references; }
  // Made with new and not remembered here, so freeing the source is up to the caller.
  error_stack* open_source(bv_log*, const bp_blob_tag* tag, bp::StitchSource** out) override {
    *out = new Source(tag->bytes[0]);
    return nullptr;
  }
  int references = 0;
};

// Joins the lines from index 0 on, which puts the cause before the context added to it later. The
// stack is not freed; the caller still has to do that.
std::string Lines(error_stack* e) {
  std::string text;
  for (uint64_t i = 0; i < errstack_line_count(e); ++i) text += std::string(i ? "\n" : "") + errstack_line(e, i);
  return text;
}

// Holds one store at a time. A test that makes several must destroy each and set store_ to NULL,
// because create wants an empty *out and TearDown would destroy a stale pointer again. settings_
// is only a template that Make copies, so Set acts on stores made after it.
class StreamStore : public ::testing::Test {
 protected:
  void SetUp() override {
    pooltest::Init();
    settings_.reset(bp_settings_create());
    // Small blocklets, so that a few KiB make many.
    bp_settings_set_int(settings_.get(), 2, 1024);
    bp_settings_set_int(settings_.get(), 3, 2048);
    // The hole tests count on this value, as it is also the greatest length of a hole blocklet.
    bp_settings_set_int(settings_.get(), 4, 4096);
    stats_ = bp_statistics_create();
  }
  void TearDown() override {
    // Still set when a test stopped early or left the destroy to the fixture. The store has to go
    // before stats_, which it borrows.
    if (store_ != nullptr) {
      error_stack* e = bp_store_stream_destroy(store_, log_.log());
      EXPECT_EQ(e, nullptr) << Lines(e);
      errstack_discard(e);
    }
    bp_statistics_destroy(stats_);
  }
  void Set(uint64_t n, int64_t v) { bp_settings_set_int(settings_.get(), n, v); }
  error_stack* Make(uint32_t shift = 0, bv_observe_t* observe = nullptr, bp::StitchPool* stitch_pool = nullptr,
                    bool log_blobs = false) {
    bp_store_stream_parts parts;
    // Each store gets a copy of its own, so a later Set cannot change the settings under a store
    // still in use. The shared pointer frees the copy when its last holder lets go.
    std::shared_ptr<bp_settings_t> copy(bp_settings_create(), bp_settings_destroy);
    bp_settings_assign(settings_.get(), copy.get());
    parts.settings = copy;
    // The constructor writes its own address into fake_, since the object cannot be reached from
    // outside once parts owns it.
    parts.handle = std::make_unique<FakeParsed>(&fake_, &cancels_at_end_);
    parts.stitch_pool = stitch_pool;
    parts.statistics = stats_;
    parts.log_blobs = log_blobs;
    bp_store_options options;
    options.shift = shift;
    return bp_store_stream_create_on(std::move(parts), log_.log(), options, observe, &store_);
  }
  void MakeOk(uint32_t shift = 0) {
    error_stack* e = Make(shift);
    ASSERT_EQ(e, nullptr) << Lines(e);
  }
  // from is an index into b and not an offset in the stream: the bytes land wherever the store's
  // write offset is.
  void Write(const Bytes& b, size_t from, size_t n, bool final = false) {
    error_stack* e = bp_store_stream_write(store_, log_.log(), b.data() + from, n, final);
    ASSERT_EQ(e, nullptr) << Lines(e);
  }
  // More than a query: taking the tag cuts the carried bytes, fills the holes and closes the store
  // to further writes, so its place in a test matters.
  Bytes Tag() {
    bp_blob_tag t;
    error_stack* e = bp_store_stream_get_tag(store_, log_.log(), &t);
    EXPECT_EQ(e, nullptr) << Lines(e);
    errstack_discard(e);
    return Bytes(t.bytes, t.bytes + t.width);
  }

  pooltest::SettingsPtr settings_;
  bp_statistics_t* stats_ = nullptr;
  vvtest::LogCapture log_;
  bp_stream_store* store_ = nullptr;
  FakeParsed* fake_ = nullptr;
  int cancels_at_end_ = 0;
};

// Any split of the same bytes gives the same blocklets and tag; the tag is
// the pool's algorithm over those bytes.
TEST_F(StreamStore, AnySplitOfTheBytesGivesTheSameTag) {
  // At most 4096 bytes go into a blocklet, so this makes at least 512 of them, and a cut that
  // depended on the write sizes would have many places to show.
  const Bytes data = Random(2 * kMiB, 7);
  struct Case {
    const char* name;
    std::vector<size_t> writes;
  };
  const std::vector<Case> cases = {
      {"one write of 2 MiB", {2 * kMiB}},
      {"two writes of 1 MiB", {kMiB, kMiB}},
      {"1 byte, then the rest", {1, 2 * kMiB - 1}},
      {"writes of 4097 bytes", std::vector<size_t>(2 * kMiB / 4097 + 1, 4097)},
  };
  for (int algorithm : {0, 1}) {
    // Setting 7 is the tag algorithm: 0 takes the hash of the bytes, 1 the hash over the blocklet
    // hashes.
    Set(7, algorithm);
    // Starts empty for each algorithm, because the two give different tags for the same bytes.
    Bytes first_tag;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (algorithm ? " HashOfHashes" : " Hash"));
      MakeOk();
      size_t at = 0;
      for (size_t n : c.writes) {
        // The last case lists 512 writes of 4097 bytes, which is 512 bytes more than there are, so
        // its final write is cut to 3585.
        n = std::min(n, data.size() - at);
        Write(data, at, n);
        at += n;
      }
      // Already the full length, although no write was final and the last blocklet is still
      // carried: the parser's highest offset counts here as well as the handle's length.
      EXPECT_EQ(bp_store_stream_get_length(store_), data.size());
      const Bytes tag = Tag();
      // Compared only after the tag, since taking it is what sends the carried bytes to the fake.
      EXPECT_EQ(fake_->Content(), data);
      EXPECT_EQ(tag, algorithm == 0 ? Md5(data) : HashOfHashes(*fake_));
      if (first_tag.empty()) first_tag = tag;
      EXPECT_EQ(tag, first_tag);
      bp_blob_tag out;
      // The tag has been taken before, so finish completes the handle under that same tag.
      ASSERT_EQ(bp_store_stream_finish(store_, log_.log(), &out), nullptr);
      EXPECT_EQ(fake_->finished_with, tag);
      EXPECT_TRUE(bp_store_stream_is_done(store_));
      ASSERT_EQ(bp_store_stream_destroy(store_, log_.log()), nullptr);
      store_ = nullptr;
    }
  }
}

// Unbuffered: the caller keeps what the parser held back and passes it
// again; the last write takes everything.
TEST_F(StreamStore, UnbufferedWritesLeaveTheHeldBackBytesWithTheCaller) {
  const Bytes data = Random(100000, 3);
  MakeOk();
  Bytes buffer;
  size_t at = 0;
  // Makes three writes of 30000 bytes and a final one of 10000.
  const size_t step = 30000;
  while (at < data.size()) {
    const size_t n = std::min(step, data.size() - at);
    // Read before the insert. What the last call did not consume leads the buffer and is declared
    // as carried; the n new bytes follow it.
    const uint64_t carried = buffer.size();
    buffer.insert(buffer.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
    const bool final = at == data.size();
    uint64_t consumed = 0;
    error_stack* e = bp_store_stream_write_unbuffered(store_, log_.log(), buffer.data(), carried, n, final, &consumed);
    ASSERT_EQ(e, nullptr) << Lines(e);
    EXPECT_LE(consumed, buffer.size());
    if (final) {
      EXPECT_EQ(consumed, buffer.size());
    } else {
      EXPECT_LT(consumed, buffer.size()) << "the last blocklet is held back";
    }
    // Removes just what was consumed, so that the rest stands at the front of the buffer for the
    // next call.
    buffer.erase(buffer.begin(), buffer.begin() + long(consumed));
  }
  // Set was not called, so the settings' default tag algorithm applies, and this comparison relies
  // on its being HashOfHashes.
  EXPECT_EQ(Tag(), HashOfHashes(*fake_));
  EXPECT_EQ(fake_->Content(), data);
}

// Written at 1 MiB first and at 0 afterwards: allowed only for a tag that
// does not hash the bytes in order, and only with full BLOB blocklet hashes.
TEST_F(StreamStore, NonLinearWritesNeedAFittingTagAndFullHashes) {
  const Bytes data = Random(2 * kMiB, 11);
  struct Case {
    int algorithm;
    int full_hash;
    const char* refusal;  // NULL: stored
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {2, 1, nullptr},
      {0, 1,
       "Internal reference #78CA0F88.\nNon-linear BLOB store is not supported with the current BLOB tag type.\n"
       "This operation is not supported."},
      {1, 0,
       "Internal reference #E654E83E.\nNon-linear BLOB store is only supported with full BLOB blocklet hashes.\n"
       "This operation is not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "algorithm " << c.algorithm << " full hash " << c.full_hash);
    Set(7, c.algorithm);
    // Setting 107 says whether full BLOB blocklet hashes are stored. Both values must be set
    // before MakeOk, which copies the settings.
    Set(107, c.full_hash);
    MakeOk();
    // Recording the offset is not refused, whatever the settings. The refusal comes from the next
    // write, which has to act on the jump.
    bp_store_stream_set_offset(store_, kMiB);
    EXPECT_EQ(bp_store_stream_get_offset(store_), kMiB);
    // The upper half goes first. The later write at 0 ends exactly where this one began, so no
    // hole blocklet is needed.
    error_stack* e = bp_store_stream_write(store_, log_.log(), data.data() + kMiB, kMiB, false);
    if (c.refusal != nullptr) {
      EXPECT_EQ(errstack_code(e), 7);
      EXPECT_EQ(Lines(e), c.refusal);
      errstack_destroy(e);
      // Refused, not failed: nothing stored, the store goes on from 0.
      EXPECT_TRUE(fake_->entries.empty());
      EXPECT_FALSE(bp_store_stream_is_done(store_));
      // Back to the offset the parser still has, which makes the next write linear and so allowed
      // under the very settings that refused the jump.
      bp_store_stream_set_offset(store_, 0);
      // Final, so that the ten bytes reach the fake without the tag being taken.
      Write(data, 0, 10, true);
      EXPECT_EQ(fake_->Content(), Bytes(data.begin(), data.begin() + 10));
    } else {
      ASSERT_EQ(e, nullptr) << Lines(e);
      bp_store_stream_set_offset(store_, 0);
      Write(data, 0, kMiB);
      // The write offset follows the last write and is back at 1 MiB, while the length keeps the
      // highest end reached.
      EXPECT_EQ(bp_store_stream_get_offset(store_), kMiB);
      EXPECT_EQ(bp_store_stream_get_length(store_), 2 * kMiB);
      const Bytes tag = Tag();
      EXPECT_EQ(fake_->Content(), data);
      const Bytes sequence = {0x5e, 0x9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      // HashOfHashes goes by offset, although the upper half arrived first. For algorithm 2, the
      // Sequence tag, the handle is asked, so the fake's fixed bytes come out.
      EXPECT_EQ(tag, c.algorithm == 1 ? HashOfHashes(*fake_) : sequence);
    }
    ASSERT_EQ(bp_store_stream_destroy(store_, log_.log()), nullptr);
    store_ = nullptr;
  }
}

// Ranges never written become hole blocklets (pattern 0) of at most the
// maximum blocklet length (4096 here), hashed as that many zeros.
TEST_F(StreamStore, UnwrittenRangesBecomeHoleBlocklets) {
  struct Case {
    uint64_t write_at;
    uint64_t write_length;
    std::vector<uint64_t> holes;  // lengths from offset 0
  };
  // A range is cut from its front into pieces of the maximum length and a rest: 10000 is 4096 +
  // 4096 + 1808. An exact 4096 gives one piece with no empty one behind it.
  const Case cases[] = {
      {100, 10, {100}},
      {4096, 10, {4096}},
      {4097, 10, {4096, 1}},
      {10000, 10, {4096, 4096, 1808}},
  };
  const Bytes data = Random(10, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write_at);
    MakeOk();
    // Nothing is ever written below this offset, so the whole range from 0 up to it is left for
    // the tag to fill.
    bp_store_stream_set_offset(store_, c.write_at);
    Write(data, 0, data.size(), true);
    const Bytes tag = Tag();
    const std::vector<Stored> in_order = fake_->InOrder();
    ASSERT_EQ(in_order.size(), c.holes.size() + 1);
    uint64_t at = 0;
    for (size_t i = 0; i < c.holes.size(); ++i) {
      EXPECT_EQ(in_order[i].offset, at);
      EXPECT_EQ(in_order[i].length, c.holes[i]);
      // The flags are compared as a whole, so an additional flag fails the test as well.
      EXPECT_EQ(in_order[i].flags, BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_HOLE);
      EXPECT_EQ(in_order[i].hash, Md5(Bytes(c.holes[i], 0)));
      at += c.holes[i];
    }
    EXPECT_EQ(in_order.back().offset, c.write_at);
    EXPECT_EQ(tag, HashOfHashes(*fake_));
    EXPECT_EQ(bp_store_stream_get_length(store_), c.write_at + 10);
    ASSERT_EQ(bp_store_stream_destroy(store_, log_.log()), nullptr);
    // Read from the fixture because the fake is gone by now. The destructor assigns the count and
    // does not add to it, so each case sees its own 1.
    EXPECT_EQ(cancels_at_end_, 1) << "destroy abandons an unfinished BLOB";
    store_ = nullptr;
  }
}

// The shift is added to each whole little-endian 16-bit word of the new
// bytes; a trailing odd byte stays; the caller's bytes are not changed.
TEST_F(StreamStore, TheDataShiftChangesTheStoredWords) {
  struct Case {
    uint32_t shift;
    Bytes in;
    Bytes stored;
  };
  // In the third case 0xffff + 1 wraps to 0 within its word and carries nothing over; the next
  // word goes from 0x00ff to 0x0100. In the fourth the bytes 10 20 are the word 0x2010, and adding
  // 0x102 gives 0x2112, stored as 12 21.
  const Case cases[] = {
      {1, {0x00, 0x00, 0x01, 0x00}, {0x01, 0x00, 0x02, 0x00}},
      {1, {0x00, 0x00, 0x01}, {0x01, 0x00, 0x01}},
      {1, {0xff, 0xff, 0xff, 0x00}, {0x00, 0x00, 0x00, 0x01}},
      {0x102, {0x10, 0x20}, {0x12, 0x21}},
  };
  for (const Case& c : cases) {
    MakeOk(c.shift);
    // The store is given this copy, while c.in stays aside as the reference that would show a
    // shift done in the caller's buffer.
    const Bytes copy = c.in;
    Write(copy, 0, copy.size(), true);
    EXPECT_EQ(copy, c.in);
    Tag();
    EXPECT_EQ(fake_->Content(), c.stored);
    ASSERT_EQ(bp_store_stream_destroy(store_, log_.log()), nullptr);
    store_ = nullptr;
  }
}

// The refusal has code 7 and is not a failure: the handle is not cancelled, so the tag can be read
// again and the BLOB finished under it.
TEST_F(StreamStore, AWriteAfterTheTagIsRefusedAndFinishStillWorks) {
  const Bytes data = Random(5000, 9);
  MakeOk();
  Write(data, 0, 5000);
  const Bytes tag = Tag();
  error_stack* e = bp_store_stream_write(store_, log_.log(), data.data(), 10, false);
  EXPECT_EQ(errstack_code(e), 7);
  EXPECT_EQ(Lines(e), "Writing BLOB data after the tag has been retrieved is not supported.");
  errstack_destroy(e);
  EXPECT_EQ(Tag(), tag) << "the tag is copied out again";
  bp_blob_tag out;
  ASSERT_EQ(bp_store_stream_finish(store_, log_.log(), &out), nullptr);
  EXPECT_EQ(Bytes(out.bytes, out.bytes + out.width), tag);
  EXPECT_EQ(fake_->finished_with, tag);
}

// A Hash tag runs over the bytes in order, and a range written by reference does not bring its
// bytes along. A data shift would have to change bytes that are already stored. Either case is
// refused before the handle is touched.
TEST_F(StreamStore, WritingAnotherBlobsDataIsRefusedWhereItCannotWork) {
  struct Case {
    int algorithm;
    uint32_t shift;
    const char* lines;
  };
  const Case cases[] = {
      {0, 0,
       "Internal reference #8DEE24F2.\nWriting another BLOB's data is not supported with the current BLOB tag type.\n"
       "This operation is not supported."},
      {1, 1,
       "Internal reference #23903599.\nWriting another BLOB's data is not supported with data shifting.\n"
       "This operation is not supported."},
  };
  for (const Case& c : cases) {
    Set(7, c.algorithm);
    // A Hash store has no stitch master, so it needs no stitch pool.
    MakeOk(c.shift);
    bp_blob_tag source;
    uint8_t bytes[16] = {1};
    bp_blob_tag_init(&source, bytes, 16);
    // Both outputs start with values that a refusal has to overwrite, here with 0 and false.
    uint64_t written = 7;
    bool corrupt = true;
    error_stack* e = bp_store_stream_write_blob_data(store_, log_.log(), &source, false, 0, 10, &written, &corrupt);
    EXPECT_EQ(errstack_code(e), 7);
    EXPECT_EQ(Lines(e), c.lines);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(corrupt);
    errstack_destroy(e);
    ASSERT_EQ(bp_store_stream_destroy(store_, log_.log()), nullptr);
    store_ = nullptr;
  }
}

// A failed store cancels the handle; the caller may still cancel and
// destroy, while any further write, flush or tag stops.
TEST_F(StreamStore, AfterAFailureOnlyCancelAndDestroyAreAllowed) {
  const Bytes data = Random(50000, 13);
  MakeOk();
  // Three blocklets go in and the fourth fails. 50000 bytes make at least 13 blocklets of up to
  // 4096, so the fourth is reached well before the last one, which is held back.
  fake_->fail_after = 3;
  error_stack* e = bp_store_stream_write(store_, log_.log(), data.data(), data.size(), false);
  EXPECT_EQ(errstack_code(e), 6);
  EXPECT_EQ(Lines(e), "BLOB or blocklet data is missing or corrupt.\nError storing BLOB.");
  errstack_destroy(e);
  // The failing write has already cancelled the handle by itself; the caller has not asked for it
  // yet.
  EXPECT_EQ(fake_->cancels, 1);
  EXPECT_TRUE(bp_store_stream_is_done(store_));
  EXPECT_BV_ASSERT(errstack_discard(bp_store_stream_write(store_, log_.log(), data.data(), 10, false)),
                   "Attempt to continue on error.");
  EXPECT_BV_ASSERT(errstack_discard(bp_store_stream_flush(store_, log_.log())), "Attempt to continue on error.");
  bp_blob_tag tag;
  EXPECT_BV_ASSERT(errstack_discard(bp_store_stream_get_tag(store_, log_.log(), &tag)),
                   "Attempt to continue on error.");
  // Has to succeed without reaching the handle, where a second cancel would trip the check on done
  // in FakeParsed.
  e = bp_store_stream_cancel(store_, log_.log());
  EXPECT_EQ(e, nullptr) << Lines(e);
  EXPECT_EQ(fake_->cancels, 1) << "the handle is not cancelled twice";
}

// A failed flush ends the store just as a failed blocklet does: the same line is added to the
// error, the handle is cancelled once, and the caller may still cancel.
TEST_F(StreamStore, AFailedFlushMarksTheStoreFailed) {
  MakeOk();
  fake_->fail_flush = true;
  error_stack* e = bp_store_stream_flush(store_, log_.log());
  EXPECT_EQ(Lines(e), "Flush failed.\nError storing BLOB.");
  errstack_destroy(e);
  EXPECT_EQ(fake_->cancels, 1);
  EXPECT_EQ(bp_store_stream_cancel(store_, log_.log()), nullptr);
}

TEST_F(StreamStore, TheObservationReportsTheLengthAndIsRemovedAtDestroy) {
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(bv_observe_create(&observe), nullptr);
  ASSERT_EQ(Make(0, observe), nullptr);
  const Bytes data = Random(12345, 1);
  Write(data, 0, data.size());
  // Comes after the write, so that the values read below are those of the 12345 bytes.
  ASSERT_EQ(bv_observe_update(observe), nullptr);
  bv_observe_data_t got;
  const std::pair<const char*, const char*> expected[] = {
      {"Stream Type", "Store"}, {"Length", "12345"}, {"Offset", "12345"}};
  for (const auto& [name, value] : expected) {
    bv_observe_get_value(observe, name, 0, &got);
    EXPECT_STREQ(got.value, value) << name;
  }
  // The store goes before the observation object, which has to outlive it. The destroy takes the
  // store's values out, and the lookup below then finds the name unavailable.
  ASSERT_EQ(bp_store_stream_destroy(store_, log_.log()), nullptr);
  store_ = nullptr;
  bv_observe_get_value(observe, "Stream Type", 0, &got);
  EXPECT_STREQ(got.value, "Unavailable");
  bv_observe_destroy(observe);
}

}  // namespace

namespace {

// The server's store half: a peer drives it, so an ended store answers an
// error instead of stopping the process.
TEST_F(StreamStore, ThePeersStoreStreamAnswersErrorsAfterTheStoreEnded) {
  const Bytes data = Random(20000, 17);
  MakeOk();
  // The adapter now owns the store. Clearing store_ in the same step keeps TearDown from
  // destroying it a second time.
  bp::LocalStoreStream peer(std::exchange(store_, nullptr), log_.log());
  FakeParsed* fake = fake_;
  ASSERT_EQ(peer.write(log_.log(), data.data(), 10000), nullptr);
  // Seeks to where the stream already stands, so the next write is no jump.
  ASSERT_EQ(peer.seek(log_.log(), 10000), nullptr);
  ASSERT_EQ(peer.write(log_.log(), data.data() + 10000, 10000), nullptr);
  uint8_t tag[16] = {};
  uint8_t wide[20] = {};
  // The pool's tags are 16 bytes wide. Asking for 20 gives an error and leaves the store usable,
  // as the proper call below shows.
  error_stack* e = peer.tag(log_.log(), wide, 20);
  EXPECT_EQ(errstack_code(e), 8);
  errstack_discard(e);
  ASSERT_EQ(peer.tag(log_.log(), tag, 16), nullptr);
  EXPECT_EQ(Bytes(tag, tag + 16), HashOfHashes(*fake));
  e = peer.finish(log_.log(), wide, 20);
  EXPECT_EQ(errstack_code(e), 8) << "refused before the BLOB is completed";
  errstack_discard(e);
  EXPECT_FALSE(peer.is_done());
  // Starts away from 0, so that the later check proves that a refused range sets it.
  uint64_t appended = 1;
  bool corrupt = true;
  // The tag has been taken, so a range would be refused with code 7 anyway. Code 8 shows that the
  // width is checked before that.
  e = peer.add_range(log_.log(), tag, 33, false, 0, 10, &appended, &corrupt);
  EXPECT_EQ(errstack_code(e), 8);
  errstack_discard(e);
  EXPECT_EQ(appended, 0u);
  uint8_t finished[16] = {};
  ASSERT_EQ(peer.finish(log_.log(), finished, 16), nullptr);
  EXPECT_EQ(Bytes(finished, finished + 16), Bytes(tag, tag + 16));
  EXPECT_EQ(fake->finished_with, Bytes(tag, tag + 16));
  EXPECT_TRUE(peer.is_done());
  bp_statistics_operation_t stats;
  // Statistics may still be asked for after the end, unlike the four calls in the list below.
  ASSERT_EQ(peer.operation_statistics(&stats), nullptr);
  // All four calls run while the list is built, before the first result is looked at. Each returns
  // an error stack of its own, which the loop frees.
  for (error_stack* after : {peer.write(log_.log(), data.data(), 1), peer.flush(log_.log()),
                             peer.tag(log_.log(), tag, 16), peer.seek(log_.log(), 0)}) {
    EXPECT_EQ(errstack_code(after), 10000);
    EXPECT_EQ(Lines(after), "The store has already ended.");
    errstack_discard(after);
  }
}

// A peer's seek near the largest offset followed by a write or a range that
// would wrap past it is refused; nothing is stored and the store goes on.
TEST_F(StreamStore, ThePeersOffsetsThatWouldWrapAreRefused) {
  const Bytes data = Random(100, 23);
  MakeOk();
  bp::LocalStoreStream peer(std::exchange(store_, nullptr), log_.log());
  const uint8_t source[16] = {1};
  uint64_t appended = 1;
  bool corrupt = true;
  // From here 11 bytes would end at 2 to the power of 64, which wraps to 0 in 64 bits.
  ASSERT_EQ(peer.seek(log_.log(), UINT64_MAX - 10), nullptr);
  error_stack* e = peer.write(log_.log(), data.data(), 11);
  EXPECT_EQ(errstack_code(e), 8);
  EXPECT_EQ(Lines(e), "11 bytes at offset 18446744073709551605 run past the largest BLOB offset.");
  errstack_discard(e);
  // The source range 0 to 11 is harmless; it is the end in the new BLOB that would wrap, just as
  // with the write.
  e = peer.add_range(log_.log(), source, 16, false, 0, 11, &appended, &corrupt);
  EXPECT_EQ(errstack_code(e), 8);
  errstack_discard(e);
  // Back to 0, so that only the source range can be at fault next: UINT64_MAX + 2 wraps to 1.
  ASSERT_EQ(peer.seek(log_.log(), 0), nullptr);
  e = peer.add_range(log_.log(), source, 16, false, UINT64_MAX, 2, &appended, &corrupt);
  EXPECT_EQ(errstack_code(e), 8) << "the source range wraps";
  errstack_discard(e);
  EXPECT_EQ(appended, 0u);
  EXPECT_FALSE(peer.is_done());
  ASSERT_EQ(peer.write(log_.log(), data.data(), data.size()), nullptr);
  EXPECT_EQ(peer.cancel(log_.log()), nullptr);
}

TEST_F(StreamStore, ThePeersStoreStreamAfterAFailureCancelsAndCloses) {
  const Bytes data = Random(50000, 19);
  MakeOk();
  // Refuses the very first blocklet, so the store fails without having stored anything.
  fake_->fail_after = 0;
  {
    bp::LocalStoreStream peer(std::exchange(store_, nullptr), log_.log());
    error_stack* e = peer.write(log_.log(), data.data(), data.size());
    EXPECT_EQ(errstack_code(e), 6);
    errstack_discard(e);
    e = peer.write(log_.log(), data.data(), data.size());
    EXPECT_EQ(Lines(e), "The store has already ended.");
    errstack_discard(e);
    EXPECT_EQ(peer.cancel(log_.log()), nullptr);
  }
  // Checked outside the block, because the count is handed over only when the adapter's destructor
  // frees the store. One cancel in all: the failing write made it, and neither peer.cancel nor the
  // destructor repeated it.
  EXPECT_EQ(cancels_at_end_, 1);
}

}  // namespace

namespace {

using pooltest::Joined;
using vvtest::Take;

// On a real pool on files (blocklets of 64 to 192 bytes, 64 KiB cluster
// bodies): what a stream stores is what a parsed retrieve reads back.
class StreamStorePool : public pooltest::PoolFixture {
 protected:
  // Takes things down in the reverse order of making: the stream store works in the transaction,
  // and the transaction in the pool that the base class clears up.
  void TearDown() override {
    if (store_ != nullptr) errstack_discard(bp_store_stream_destroy(store_, log_.log()));
    if (t_ != nullptr) errstack_discard(bp_transaction_destroy(t_, log_.log()));
    PoolFixture::TearDown();
  }
  void Start(int tag_algorithm = 1) {
    pooltest::SettingsPtr settings(vvtest::TinySettings());
    bp_settings_set_int(settings.get(), 23, 65536);  // ClusterBodySize
    bp_settings_set_int(settings.get(), 7, tag_algorithm);
    ASSERT_EQ(Joined(Create(settings.get())), "");
    pool_ = NewPool();
    parts_ = std::make_unique<vvtest::FileEngineParts>();
    // Given to the pool before it is opened. The pool gets a bare pointer, so parts_ has to keep
    // the object alive for as long as the pool uses it.
    bp_revireraz_set_cluster_engine_parts(pool_, parts_.get());
    ASSERT_EQ(Joined(Open(pool_)), "");
  }
  // The transaction comes first, since the stream store works in it and may not outlive it. No
  // stitch pool is passed, so ranges of other BLOBs cannot be written in these tests.
  void Begin() {
    ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t_))), "");
    ASSERT_EQ(Joined(Take(bp_store_stream_create(t_, log_.log(), bp_store_options{}, bp_store_flags{}, nullptr,
                                                 nullptr, &store_))),
              "");
  }
  std::string Write(const Bytes& data, size_t from, size_t n) {
    return Joined(Take(bp_store_stream_write(store_, log_.log(), data.data() + from, n, false)));
  }
  // Each pointer is cleared before its destroy runs, so TearDown will not destroy the object again
  // even when that destroy reports an error.
  void End() {
    ASSERT_EQ(Joined(Take(bp_store_stream_destroy(std::exchange(store_, nullptr), log_.log()))), "");
    ASSERT_EQ(Joined(Take(bp_transaction_destroy(std::exchange(t_, nullptr), log_.log()))), "");
  }
  // The whole stream in writes of these sizes; finished; the tag.
  Bytes Store(const Bytes& data, const std::vector<size_t>& writes, bp_statistics_operation_t* stats = nullptr) {
    Begin();
    size_t at = 0;
    for (size_t n : writes) {
      // The last size may be larger than what is left: 1, 999, 7000 and 20000 over 20000 bytes end
      // with a write of 12000.
      n = std::min(n, data.size() - at);
      EXPECT_EQ(Write(data, at, n), "");
      at += n;
    }
    bp_blob_tag tag;
    EXPECT_EQ(Joined(Take(bp_store_stream_finish(store_, log_.log(), &tag))), "");
    // Has to stand between the finish and End, which frees the store.
    if (stats != nullptr) bp_store_stream_get_operation_statistics(store_, stats);
    End();
    return Bytes(tag.bytes, tag.bytes + tag.width);
  }
  // The stored BLOB's bytes and its listed blocklets.
  Bytes Read(const Bytes& tag, std::vector<bp_parsed_blocklet>* listed) {
    return parsedtest::ReadStoredBlob(pool_, log_.log(), tag, listed);
  }
  bool Stored(const Bytes& tag) {
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
    bool exists = false;
    uint64_t length = 0;
    EXPECT_EQ(Joined(Take(bp_revireraz_query_blob_length(t, tag.data(), tag.size(), &exists, &length))), "");
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
    return exists;
  }

  bp_revireraz* pool_ = nullptr;
  std::unique_ptr<vvtest::FileEngineParts> parts_;
  bp_transaction* t_ = nullptr;
  bp_stream_store* store_ = nullptr;
};

// HashOfHashes by its definition over the blocklets read back: MD5 of each
// blocklet's bytes (as the listing cuts them), then MD5 over those.
Bytes HashOfHashes(const Bytes& content, const std::vector<bp_parsed_blocklet>& listed) {
  Bytes all;
  uint64_t at = 0;
  for (const bp_parsed_blocklet& b : listed) {
    // The cut comes from the listing and the bytes from the content, so a hash that does not
    // belong to its bytes shows up at its offset.
    const Bytes hash = Md5(content.data() + at, b.unfiltered_length);
    EXPECT_EQ(hash, Bytes(b.hash.bytes, b.hash.bytes + b.hash.width)) << "blocklet at " << at;
    all.insert(all.end(), hash.begin(), hash.end());
    at += b.unfiltered_length;
  }
  // The listed blocklets must cover the content exactly; a listing that stops short would
  // otherwise be hashed as if it were the whole BLOB.
  EXPECT_EQ(at, content.size());
  return Md5(all);
}

TEST_F(StreamStorePool, WritesOfAnySizeStoreTheStreamUnderItsTag) {
  Start();
  const Bytes data = Random(20000, 23);
  const Bytes tag = Store(data, {1, 999, 7000, 20000});
  std::vector<bp_parsed_blocklet> listed;
  EXPECT_EQ(Read(tag, &listed), data);
  // At most 192 bytes go into a blocklet, so 20000 bytes need at least 105. The integer division
  // gives 104, and the count has to exceed it.
  EXPECT_GT(listed.size(), 20000u / 192);
  EXPECT_EQ(tag, HashOfHashes(data, listed));
  // The same bytes in one write: the same BLOB, nothing new stored.
  bp_statistics_operation_t stats;
  EXPECT_EQ(Store(data, {20000}, &stats), tag);
  EXPECT_EQ(stats.input_bytes, 20000u);
  EXPECT_EQ(stats.unique_before, 0u);
}

TEST_F(StreamStorePool, AHashTagIsTheHashOfTheBytes) {
  Start(0);
  const Bytes data = Random(5000, 29);
  const Bytes tag = Store(data, {100, 4900});
  // This tag does not depend on where the blocklets are cut, so the expected value needs no
  // listing.
  EXPECT_EQ(tag, Md5(data));
  std::vector<bp_parsed_blocklet> listed;
  EXPECT_EQ(Read(tag, &listed), data);
}

// Written at 300 and then at 0 .. 100: the ranges never written are hole
// blocklets of at most 192 bytes that read back as zeros.
TEST_F(StreamStorePool, NonLinearWritesAndHolesReadBack) {
  Start();
  const Bytes data = Random(400, 31);
  Begin();
  bp_store_stream_set_offset(store_, 300);
  // The index into data equals the offset in the stream, so each byte keeps its place and the
  // expected content is data with its middle set to zero.
  ASSERT_EQ(Write(data, 300, 100), "");
  bp_store_stream_set_offset(store_, 0);
  ASSERT_EQ(Write(data, 0, 100), "");
  bp_blob_tag t;
  ASSERT_EQ(Joined(Take(bp_store_stream_finish(store_, log_.log(), &t))), "");
  End();
  const Bytes tag(t.bytes, t.bytes + t.width);
  std::vector<bp_parsed_blocklet> listed;
  Bytes expected = data;
  std::fill(expected.begin() + 100, expected.begin() + 300, 0);
  EXPECT_EQ(Read(tag, &listed), expected);
  EXPECT_EQ(tag, HashOfHashes(expected, listed));
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  uint64_t at = 0;
  for (const bp_parsed_blocklet& b : listed) {
    if ((b.flags & BP_PARSED_BLOCKLET_HOLE) != 0) holes.push_back({at, b.unfiltered_length});
    at += b.unfiltered_length;
  }
  // Bytes 100 to 299 were never written. At 192 bytes at most, these 200 become 192 and 8, the
  // second starting at 100 + 192 = 292.
  EXPECT_EQ(holes, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 192}, {292, 8}}));
}

// A real store failure (a write over stored data): the store gives its
// BLOB back; a cancel and a destroy afterwards are allowed.
TEST_F(StreamStorePool, ACancelAfterAFailureIsAllowedAndLeavesNoBlob) {
  Start();
  const Bytes data = Random(1000, 37);
  Begin();
  // 1000 bytes make at least six blocklets of up to 192, and only the last is held back, so the
  // pool already holds data at offset 0 before the seek.
  ASSERT_EQ(Write(data, 0, 1000), "");
  bp_store_stream_set_offset(store_, 0);
  // Final, because ten bytes would otherwise be held back and the clash with the stored data would
  // not show in this call.
  const std::string error = Joined(Take(bp_store_stream_write(store_, log_.log(), data.data(), 10, true)));
  EXPECT_NE(error.find("Store does not support overwriting data."), std::string::npos) << error;
  EXPECT_NE(error.find("Error storing BLOB."), std::string::npos) << error;
  EXPECT_TRUE(bp_store_stream_is_done(store_));
  EXPECT_EQ(Joined(Take(bp_store_stream_cancel(store_, log_.log()))), "");
  End();
  // Stored normally, the same bytes make a BLOB that did not exist before.
  const Bytes tag = Store(data, {1000});
  std::vector<bp_parsed_blocklet> listed;
  EXPECT_EQ(Read(tag, &listed), data);
}

}  // namespace

namespace {

// Ranges of stored BLOBs between writes: a deferred stitch is performed
// when the tag is taken, at its own offset, and the tag covers it in offset
// order; the writes after it go on behind it.
TEST_F(StreamStore, RangesOfOtherBlobsAreWrittenBetweenTheBytes) {
  FakeStitchPool stitch_pool;
  ASSERT_EQ(Make(0, nullptr, &stitch_pool), nullptr);
  const Bytes data = Random(3000, 41);
  Write(data, 0, 1000);
  bp_blob_tag source;
  // The first byte of the tag picks the source in FakeStitchPool, so this names SourceBytes(5).
  uint8_t bytes[16] = {5};
  bp_blob_tag_init(&source, bytes, 16);
  struct Range {
    uint64_t offset, length, written;
  };
  const Range ranges[] = {{100, 500, 500}, {0, 0, 1000}};  // length 0: to the end of the source
  for (const Range& r : ranges) {
    uint64_t written = 0;
    bool corrupt = true;
    error_stack* e = bp_store_stream_write_blob_data(store_, log_.log(), &source, false, r.offset, r.length, &written,
                                                     &corrupt);
    ASSERT_EQ(e, nullptr) << Lines(e);
    EXPECT_EQ(written, r.written);
    EXPECT_FALSE(corrupt);
  }
  // 1000 bytes written plus ranges of 500 and 1000. The offset moves on at once even where the
  // stitch itself is deferred, and the 2000 bytes written next bring the length to 4500.
  EXPECT_EQ(bp_store_stream_get_offset(store_), 2500u);
  Write(data, 1000, 2000);
  EXPECT_EQ(bp_store_stream_get_length(store_), 4500u);
  const Bytes tag = Tag();
  EXPECT_EQ(stitch_pool.references, 0) << "every protected source is released";
  Bytes expected(data.begin(), data.begin() + 1000);
  const Bytes five = SourceBytes(5);
  // Bytes 100 to 599 of the source for the first range, followed by all 1000 for the second.
  expected.insert(expected.end(), five.begin() + 100, five.begin() + 600);
  expected.insert(expected.end(), five.begin(), five.end());
  expected.insert(expected.end(), data.begin() + 1000, data.end());
  EXPECT_EQ(fake_->Content(), expected);
  // The tag has to follow the offsets, although a deferred stitch reaches the fake later than data
  // that stands behind it.
  EXPECT_EQ(tag, HashOfHashes(*fake_));
  bp_blob_tag out;
  ASSERT_EQ(bp_store_stream_finish(store_, log_.log(), &out), nullptr);
}

}  // namespace

namespace {

// A pool that logs BLOB operations gets one line per finished BLOB.
TEST_F(StreamStore, AFinishedBlobIsLoggedWhenThePoolLogsBlobs) {
  for (bool corrupt : {false, true}) {
    ASSERT_EQ(Make(0, nullptr, nullptr, true), nullptr);
    const Bytes data = Random(5000, 43);
    Write(data, 0, 5000);
    // Has to be set before the finish, which reads the BLOB's flags for the log line. This bit
    // adds the word corrupt to it.
    if (corrupt) fake_->flags |= 0x1;
    bp_blob_tag out;
    ASSERT_EQ(bp_store_stream_finish(store_, log_.log(), &out), nullptr);
    std::string hex;
    for (uint64_t i = 0; i < out.width; ++i) {
      char two[3];
      // Two uppercase digits for each byte, with the third char for the terminating zero.
      std::snprintf(two, sizeof two, "%02X", out.bytes[i]);
      hex += two;
    }
    const std::string line = std::string("Stored ") + (corrupt ? "corrupt " : "") + "BLOB " + hex +
                             " 5000 bytes unfiltered B" + std::to_string(fake_->entries.size()) + ".";
    // Both rounds store the same bytes under the same tag and log to the same capture, so only the
    // word corrupt tells the two lines apart, and each must occur once.
    EXPECT_EQ(log_.count(line), 1u) << line;
    ASSERT_EQ(bp_store_stream_destroy(std::exchange(store_, nullptr), log_.log()), nullptr);
  }
}

}  // namespace
