// Filtered BLOBs and random files through the local retrieve stream on a
// real pool: meta-data regions put back where they stood, and whatever the
// cut, the bytes that were stored. Expected bytes are written by hand or
// are the input itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_test_util.h"

namespace {

using streamtest::Bytes;
using streamtest::Joined;
using streamtest::Record;
using streamtest::Take;
using streamtest::Text;

// A filtered BLOB: the stream "abcd|XXXXXX|efghijkl|YYYY|mnop|ZZZZZZZZ|qrstuv"
// (40 bytes) with the three regions X (4..9), Y (18..21) and Z (26..33)
// taken out into meta-data blocklets. Data blocklets: [0,14) stored
// "abcdefgh", [14,30) stored "ijklmnop", [30,40) stored "qrstuv"; Z
// crosses the edge at 30. Meta-data blocklets stand before the data
// blocklets whose spans they reach into.
const std::string kFiltered = "abcdXXXXXXefghijklYYYYmnopZZZZZZZZqrstuv";

class FilteredStreamTest : public streamtest::StreamFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  static Bytes Overlapping() {
    Bytes r = Record(1, "XX");
    const Bytes y = Record(2, "YY");
    r.insert(r.end(), y.begin(), y.end());
    return r;
  }
  void StoreFiltered(const Bytes& t) {
    Bytes m2 = Record(18, "YYYY");
    const Bytes z = Record(26, "ZZZZZZZZ");
    m2.insert(m2.end(), z.begin(), z.end());
    StoreInPool(t,
                {Meta(0, Record(4, "XXXXXX"), 6), Filtered(0, Text("abcdefgh"), 14), Meta(14, m2, 12),
                 Filtered(14, Text("ijklmnop"), 16), Filtered(30, Text("qrstuv"), 10)},
                BP_BLOB_FLAG_FILTERED);
  }
};

TEST_P(FilteredStreamTest, WholeSmallAndSeekingReadsGiveTheOriginalBytes) {
  ASSERT_EQ(kFiltered.size(), 40u);
  const Bytes t = PoolTag(0x41);
  StoreFiltered(t);
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  EXPECT_EQ(bp_retrieve_stream_get_length(s), 40u);
  EXPECT_EQ(ReadAt(s, 0, 40), kFiltered);
  for (uint64_t step = 1; step <= 9; ++step) {
    bp_retrieve_stream* r = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &r, GetParam())), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(r)) all += ReadNext(r, step);
    EXPECT_EQ(all, kFiltered) << "reads of " << step;
    Destroy(r);
  }
  // Every window of 1 to 12 bytes, reached by a seek on a fresh stream and
  // by read_at on one stream going backwards.
  bp_retrieve_stream* back = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &back, GetParam())), "");
  for (uint64_t at = 40; at-- > 0;) {
    for (uint64_t n : {1u, 5u, 12u}) {
      const std::string want = kFiltered.substr(at, n);
      EXPECT_EQ(ReadAt(back, at, n), want) << at << "+" << n;
    }
  }
  for (uint64_t at : {5u, 13u, 14u, 20u, 27u, 29u, 30u, 32u, 39u}) {
    bp_retrieve_stream* r = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &r, GetParam())), "");
    ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(r, log_.log(), at))), "");
    EXPECT_EQ(ReadNext(r, 7), kFiltered.substr(at, 7)) << at;
    Destroy(r);
  }
}

// Stored content that does not add up is corruption (code 6, the BLOB
// flagged), never a stop of the process.
TEST_P(FilteredStreamTest, BrokenStoredEntriesAndRecordsAreCorruption) {
  struct Case {
    const char* name;
    std::vector<parsedtest::Piece> pieces;
    uint32_t flags;
  };
  const Case cases[] = {
      // A meta-data blocklet whose bytes are not meta-data records.
      {"not meta-data", {Meta(0, Text("plain bytes, no records"), 0), Filtered(0, Text("abcd"), 4)},
       BP_BLOB_FLAG_FILTERED},
      // A meta-data blocklet in a BLOB that is not filtered.
      {"not filtered", {Meta(0, Record(2, "XX"), 2), Data(0, Text("efgh"))}, 0},
      // A stored blocklet longer than its span.
      {"stored beyond the span", {Filtered(0, Text("ijklmnop"), 4), Filtered(4, Text("qrst"), 4)},
       BP_BLOB_FLAG_FILTERED},
      // Two records over the same bytes.
      {"overlapping records", {Meta(0, Overlapping(), 4), Filtered(0, Text("uv"), 6)}, BP_BLOB_FLAG_FILTERED},
  };
  // (Each case stores bytes of its own: the fixture stores a blocklet once.)
  uint8_t fill = 0x50;
  for (const Case& c : cases) {
    const Bytes t = PoolTag(fill++);
    StoreInPool(t, c.pieces, c.flags);
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "") << c.name;
    const std::string got = ReadAt(s, 0, 4);
    EXPECT_EQ(got.substr(0, 8), "error 6:") << c.name << ": " << got;
    EXPECT_TRUE(bp_retrieve_stream_failed(s)) << c.name;
    EXPECT_EQ(Instances(t), (std::vector<std::pair<uint64_t, bool>>{{c.pieces.size(), true}})) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FilteredStreamTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == BP_RETRIEVE_STREAM_DIRECT ? std::string("Direct")
                                                                       : std::string("ReadAhead");
                         });

// Random files -- random bytes, regions repeated from earlier in the file,
// zero runs and repeated 4-byte patterns -- cut into blocklets of random
// sizes, each distinct blocklet stored once, read back at random offsets
// and lengths and sequentially in random steps: byte for byte the input.
class RandomFileTest : public streamtest::StreamFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The file and the BLOB's pieces.
  std::string Build(std::mt19937& rng, std::vector<parsedtest::Piece>* pieces) {
    std::string file;
    auto pick = [&rng](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const uint32_t segments = pick(4, 12);
    for (uint32_t n = 0; n < segments; ++n) {
      const uint64_t at = file.size();
      switch (pick(0, 3)) {
        case 0: {  // random bytes in blocklets of 1 to 90
          const uint32_t length = pick(1, 400);
          for (uint32_t i = 0; i < length; ++i) file += static_cast<char>(pick(0, 255));
          Blocklets(rng, file, at, pieces);
          break;
        }
        case 1: {  // a region of earlier bytes, cut the same way where it can be
          if (at == 0) break;
          const uint32_t from = pick(0, static_cast<uint32_t>(at - 1));
          const uint32_t length = pick(1, static_cast<uint32_t>(at - from));
          file += file.substr(from, length);
          Blocklets(rng, file, at, pieces);
          break;
        }
        case 2: {  // a zero run (a hole)
          const uint32_t length = pick(1, 300);
          file.append(length, '\0');
          pieces->push_back({at, 0, 0, Bytes(16, 0), length,
                             static_cast<uint8_t>(BP_BLOB_BLOCKLET_PATTERN | BP_BLOB_BLOCKLET_HOLE), length});
          break;
        }
        default: {  // a repeated pattern, cut anywhere
          const uint32_t pattern = pick(1, 0xFFFFFFFFu);
          const uint32_t length = pick(1, 50);
          for (uint32_t i = 0; i < length; ++i) file += static_cast<char>(pattern >> (8 * (i % 4)));
          pieces->push_back(Pattern(at, pattern, length));
        }
      }
    }
    return file;
  }
  // Data blocklets over file[from, end): the same bytes reuse their stored
  // blocklet.
  void Blocklets(std::mt19937& rng, const std::string& file, uint64_t from, std::vector<parsedtest::Piece>* pieces) {
    while (from < file.size()) {
      const uint64_t left = file.size() - from;
      uint64_t n = std::uniform_int_distribution<uint64_t>(1, 90)(rng);
      if (n > left) n = left;
      const Bytes data(file.begin() + static_cast<std::ptrdiff_t>(from),
                       file.begin() + static_cast<std::ptrdiff_t>(from + n));
      auto it = stored_.find(data);
      if (it == stored_.end()) it = stored_.emplace(data, Data(0, data)).first;
      parsedtest::Piece p = it->second;
      p.offset = from;
      pieces->push_back(p);
      from += n;
    }
  }
  std::map<Bytes, parsedtest::Piece> stored_;
};

TEST_P(RandomFileTest, ReadsEqualTheInputByteForByte) {
  std::mt19937 rng(20261213 + GetParam());
  for (uint8_t file_number = 0; file_number < 3; ++file_number) {
    std::vector<parsedtest::Piece> pieces;
    const std::string file = Build(rng, &pieces);
    if (file.empty()) continue;
    const Bytes t = PoolTag(static_cast<uint8_t>(0x80 + file_number));
    StoreInPool(t, pieces);
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
    ASSERT_EQ(bp_retrieve_stream_get_length(s), file.size());
    const auto size = static_cast<uint32_t>(file.size());
    for (int i = 0; i < 150; ++i) {
      const uint32_t at = std::uniform_int_distribution<uint32_t>(0, size + 8)(rng);
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 700)(rng);
      const std::string want = at < size ? file.substr(at, n) : "";
      ASSERT_EQ(ReadAt(s, at, n), want) << "file " << int(file_number) << " at " << at << "+" << n;
    }
    ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(s, log_.log(), 0))), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(s)) all += ReadNext(s, std::uniform_int_distribution<uint32_t>(1, 200)(rng));
    ASSERT_EQ(all, file) << "file " << int(file_number);
    Destroy(s);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomFileTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == BP_RETRIEVE_STREAM_DIRECT ? std::string("Direct")
                                                                       : std::string("ReadAhead");
                         });

// A tar archive made by the real tar, cut by the BLOB parser with filter
// type 3 (detect) in writes of 1000 bytes as a store feeds it, its data and
// meta-data blocklets stored in the pool: read whole, in small reads and
// after seeks, the archive comes back byte for byte.
class TarArchiveTest : public streamtest::StreamFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    StreamFixture::SetUp();
    // The data filters as the interface library installs them.
    static const bool filters = [] {
      bp_master_filter_finalise();
      bp_master_filter_set_data_filter(bp_filter_data_filter_ops());
      error_stack* e = bp_master_filter_initialise();
      const bool ok = e == nullptr;
      errstack_discard(e);
      return ok;
    }();
    ASSERT_TRUE(filters);
  }
  Bytes MakeArchive() {
    const std::string dir = dir_ / "tar";
    std::filesystem::create_directories(dir + "/in");
    std::mt19937 rng(36);
    for (size_t size : {0u, 1u, 700u, 1500u, 3333u}) {
      std::string content(size, '\0');
      for (char& c : content) c = static_cast<char>(rng());
      std::ofstream(dir + "/in/file" + std::to_string(size), std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(size));
    }
    EXPECT_EQ(std::system(("cd " + dir + " && tar --format=ustar -cf archive in 2>/dev/null").c_str()), 0);
    std::ifstream in(dir + "/archive", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Cuts the archive as a store would and stores its blocklets; the BLOB's
  // pieces in offset order.
  std::vector<parsedtest::Piece> Store(const Bytes& archive, uint32_t* meta_blocklets) {
    bp_blob_parser* parser = nullptr;
    EXPECT_EQ(Joined(Take(bp_blob_parser_create(bp_revireraz_get_settings(pool_),
                                                bp_revireraz_get_blocklet_parser(pool_), nullptr, false, log_.log(),
                                                3, nullptr, &parser))),
              "");
    std::vector<parsedtest::Piece> pieces;
    std::map<Bytes, parsedtest::Piece> stored;
    if (parser == nullptr) return pieces;
    Bytes buffer;
    uint64_t fed = 0, offset = 0;
    *meta_blocklets = 0;
    while (true) {
      const uint64_t carried = buffer.size();
      const uint64_t added = std::min<uint64_t>(1000, archive.size() - fed);
      buffer.insert(buffer.end(), archive.begin() + static_cast<std::ptrdiff_t>(fed),
                    archive.begin() + static_cast<std::ptrdiff_t>(fed + added));
      fed += added;
      const bool final = fed == archive.size();
      EXPECT_EQ(Joined(Take(bp_blob_parser_parse(parser, buffer.data(), carried, added, final))), "");
      bp_parsed_blocklet b{};
      while (bp_blob_parser_next(parser, &b)) {
        const Bytes data(b.data, b.data + b.length);
        const bool meta = (b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
        auto it = stored.find(data);
        if (it == stored.end()) {
          it = stored.emplace(data, meta ? Meta(0, data, static_cast<uint32_t>(b.input_length)) : Data(0, data)).first;
        }
        parsedtest::Piece p = it->second;
        p.offset = offset;
        p.span = meta ? 0 : static_cast<uint32_t>(b.unfiltered_length);
        p.flags = meta ? BP_BLOB_BLOCKLET_META_DATA : 0;
        *meta_blocklets += meta ? 1 : 0;
        offset += p.span;
        pieces.push_back(p);
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bp_blob_parser_get_parsed_length(parser)));
      if (final) break;
    }
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(offset, archive.size());
    bp_blob_parser_destroy(parser);
    return pieces;
  }
};

TEST_P(TarArchiveTest, ReadsGiveTheArchiveBack) {
  const Bytes archive = MakeArchive();
  ASSERT_GT(archive.size(), 7000u);
  uint32_t meta = 0;
  const std::vector<parsedtest::Piece> pieces = Store(archive, &meta);
  ASSERT_GT(meta, 1u) << "the headers went to meta-data blocklets";
  const Bytes t = PoolTag(0x91);
  StoreInPool(t, pieces, BP_BLOB_FLAG_FILTERED);
  const std::string want(archive.begin(), archive.end());

  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  ASSERT_EQ(bp_retrieve_stream_get_length(s), archive.size());
  EXPECT_TRUE(ReadAt(s, 0, archive.size()) == want) << "whole";
  for (uint64_t step : {1u, 100u, 511u, 512u, 513u}) {
    bp_retrieve_stream* r = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &r, GetParam())), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(r)) all += ReadNext(r, step);
    EXPECT_TRUE(all == want) << "reads of " << step;
    Destroy(r);
  }
  // Seeks onto tar header boundaries and around them.
  for (uint64_t at : {0u, 1u, 511u, 512u, 513u, 1024u, 1500u, 2047u, 2048u, 4095u, 5000u}) {
    if (at >= archive.size()) continue;
    ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(s, log_.log(), at))), "");
    EXPECT_TRUE(ReadNext(s, 600) == want.substr(at, 600)) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TarArchiveTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == BP_RETRIEVE_STREAM_DIRECT ? std::string("Direct")
                                                                       : std::string("ReadAhead");
                         });

}  // namespace
