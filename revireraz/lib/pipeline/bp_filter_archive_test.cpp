// Archives made by the real tar and cpio, run through the whole cut: the
// data filter driver finds the headers, the meta data array takes them out,
// the blocklets object cuts the rest with the file ends forced as
// boundaries, and the regions go back in. Headers and padding become
// meta-data, the same files archived twice with other times give the same
// data blocklets, and the archive comes back byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/blocklets.h"
#include "lib_brisvane_c/bv_crew.h"
#include "lib_brisvane_c/bv_scanner_methods.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_meta_data_array.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ArchiveCut : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    bv_test_core_init();
    ASSERT_EQ(bp_filter_module_initialise(), nullptr);
  }
  static void TearDownTestSuite() { bp_filter_module_finalise(); }

  void SetUp() override {
    char dir[] = "/tmp/bp_archive_cutXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(mkdir((dir_ + "/in").c_str(), 0755), 0);
    std::mt19937 rng(11);
    for (size_t size : {0u, 1u, 700u, 4096u, 9999u, 50000u, 200000u}) {
      std::string name = "in/file" + std::to_string(size);
      std::string content(size, '\0');
      for (auto& c : content) c = char(rng());
      std::ofstream(dir_ + "/" + name, std::ios::binary).write(content.data(), std::streamsize(size));
      files_[name] = content;
    }
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

  std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(("cd " + dir_ + " && " + command).c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
  }
  Bytes archive(const std::string& command) {
    run(command + " 2>/dev/null");
    std::ifstream in(dir_ + "/archive", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The files' contents in the archive's order, as the tool lists it.
  std::string contents_in_order(const std::string& list_command) {
    std::string all, line;
    std::istringstream names(run(list_command));
    while (std::getline(names, line)) {
      auto it = files_.find(line);
      if (it != files_.end()) all += it->second;
    }
    return all;
  }

  std::string dir_;
  std::map<std::string, std::string> files_;
};

struct Cut {
  Bytes filtered;                   // the archive without its meta-data
  std::vector<uint64_t> boundaries;  // in the filtered stream
  std::vector<Bytes> hashes;         // of the filtered stream's blocklets
  Bytes restored;                    // filtered with the meta-data put back
  uint64_t meta_bytes = 0;
};

// Scans the archive in buffers of `piece` bytes, then cuts and restores it.
Cut cut(const Bytes& a, size_t piece) {
  Cut c;
  bp_filter* f = bp_filter_create(nullptr, 0, BP_FILTER_TYPE_AUTO, 1 << 20, 20 << 20, nullptr);
  std::map<uint64_t, uint64_t> ranges;  // start -> end, merged
  std::vector<uint64_t> boundaries;
  for (size_t base = 0; base < a.size(); base += piece) {
    const size_t n = std::min(piece, a.size() - base);
    bv_array* locations = bv_array_create(sizeof(bp_filter_location));
    bp_filter_scan(f, a.data() + base, n, locations);
    for (uint64_t i = 0; i < array_get_length(locations); ++i) {
      auto* l = static_cast<bp_filter_location*>(bv_array_element(locations, i));
      const uint64_t at = uint64_t(int64_t(base) + l->offset);
      if (l->kind == BP_FILTER_LOCATION_META_DATA && l->length > 0) {
        auto prev = ranges.empty() ? ranges.end() : std::prev(ranges.end());
        if (prev != ranges.end() && prev->second == at)
          prev->second += l->length;
        else
          ranges[at] = at + l->length;
      } else if (l->kind == BP_FILTER_LOCATION_BOUNDARY) {
        boundaries.push_back(at);
      }
    }
    bv_array_destroy(locations);
  }
  bp_filter_destroy(f);

  bp_meta_data_array* records = bp_meta_data_array_create();
  for (const auto& [start, end] : ranges) {
    bp_meta_data md;
    bp_meta_data_initialise(&md, 10, 1, false, start, a.data() + start, end - start);
    bp_meta_data_array_append(records, &md);
    c.meta_bytes += end - start;
  }
  c.filtered.resize(a.size());
  uint64_t n = 0;
  bp_meta_data_array_remove(records, a.data(), 0, a.size(), c.filtered.data(), c.filtered.size(), &n);
  c.filtered.resize(n);
  // A boundary's place in the filtered stream: less the meta-data before it.
  for (uint64_t b : boundaries) {
    uint64_t before = 0;
    for (const auto& [start, end] : ranges) before += b <= start ? 0 : std::min(b, end) - start;
    if (c.boundaries.empty() || c.boundaries.back() != b - before) c.boundaries.push_back(b - before);
  }

  blocklet_parser* parser = bv_blocklet_parser_create(bv_blocklet_parser_find(5));
  bv_blocklets_object* bl = nullptr;
  EXPECT_EQ(blocklets_parse(nullptr, parser, SIG_MD5, BLOCKLETS_FPFH, 64, 0, &bl), nullptr);
  bv_array* forced = bv_array_create(sizeof(uint64_t));
  for (uint64_t b : c.boundaries) bv_array_append(forced, &b);
  blocklets_feed(bl, c.filtered.data(), c.filtered.size(), forced, 1);
  for (uint64_t i = 0; blocklets_wait_parsed(bl, i); ++i) {
    Bytes h(16);
    uint64_t length = 0;
    blocklets_get(bl, i, &length, h.data());
    c.hashes.push_back(h);
  }
  blocklets_destroy(bl);
  bv_blocklet_parser_destroy(parser);
  bv_array_destroy(forced);

  c.restored = c.filtered;
  c.restored.resize(a.size());
  EXPECT_EQ(bp_meta_data_array_insert(records, 0, c.restored.data(), 0, a.size()), nullptr);
  bp_meta_data_array_destroy(records);
  return c;
}

// File contents end-to-end, each ending at a boundary, then only the
// zeros that close the archive.
void expect_data_only(const Cut& c, const std::string& contents) {
  ASSERT_GE(c.filtered.size(), contents.size());
  EXPECT_EQ(std::memcmp(c.filtered.data(), contents.data(), contents.size()), 0);
  for (size_t i = contents.size(); i < c.filtered.size(); ++i) ASSERT_EQ(c.filtered[i], 0) << i;
}

// Makes the archive twice, with other file times, and checks the cut of
// both in buffers of several sizes.
void check_archive(ArchiveCut* t, const std::string& create, const std::string& list) {
  t->run("touch -d '1999-01-01 00:00:00' in/*");
  const Bytes first = t->archive(create);
  const std::string contents = t->contents_in_order(list);
  t->run("touch -d '2001-02-03 04:05:06' in/*");
  const Bytes second = t->archive(create);
  ASSERT_NE(first, second);
  const Cut whole = cut(first, first.size());
  expect_data_only(whole, contents);
  EXPECT_EQ(whole.restored, first);
  EXPECT_GT(whole.meta_bytes, 110u * t->files_.size());
  // Each file's end is a boundary, in the archive's order.
  uint64_t end = 0;
  std::istringstream names(t->run(list));
  std::string line;
  while (std::getline(names, line)) {
    auto it = t->files_.find(line);
    if (it == t->files_.end() || it->second.empty()) continue;
    end += it->second.size();
    EXPECT_NE(std::find(whole.boundaries.begin(), whole.boundaries.end(), end), whole.boundaries.end()) << line;
  }
  for (size_t piece : {size_t(1000), size_t(4096), size_t(65536)}) {
    SCOPED_TRACE(piece);
    const Cut pieces = cut(first, piece);
    EXPECT_EQ(pieces.filtered, whole.filtered);
    EXPECT_EQ(pieces.restored, first);
    EXPECT_EQ(pieces.hashes, whole.hashes);
  }
  // The same files with other times: the same data blocklets.
  const Cut again = cut(second, 4096);
  EXPECT_EQ(again.hashes, whole.hashes);
  EXPECT_EQ(again.restored, second);
}

TEST_F(ArchiveCut, Tar) {
  for (const char* format : {"ustar", "pax", "gnu"}) {
    SCOPED_TRACE(format);
    check_archive(this, std::string("tar --format=") + format + " -cf archive in", "tar -tf archive");
  }
}

TEST_F(ArchiveCut, CpioNewc) { check_archive(this, "find in | sort | cpio -o -H newc -O archive", "cpio -it < archive"); }

}  // namespace

namespace {

struct Located {
  uint32_t kind, filter_type;
  int64_t offset;
  uint64_t length;
  uint8_t format_version;
  bool operator==(const Located&) const = default;
};

// Runs one filter over `stream` in buffers of `buffer` bytes; with a crew,
// each buffer's header matches are found ahead on it first. Every buffer's
// result and locations, in order.
std::vector<Located> scan_stream(const Bytes& stream, size_t buffer, bv_crew* crew, bp_header_matches* ahead,
                                 bool* all_found) {
  bp_filter* f = bp_filter_create(nullptr, 0, BP_FILTER_TYPE_AUTO, uint64_t{1} << 32, 0, nullptr);
  std::vector<Located> out;
  for (size_t base = 0; base < stream.size(); base += buffer) {
    const size_t n = std::min(buffer, stream.size() - base);
    bv_array* locations = bv_array_create(sizeof(bp_filter_location));
    int result;
    if (crew != nullptr) {
      bp_blob_parser_look_ahead(crew, nullptr, stream.data() + base, n, nullptr, ahead);
      const bv_scanner_match* found = nullptr;
      uint64_t count = 0;
      if (!bp_header_matches_found(ahead, &found, &count)) *all_found = false;
      result = bp_filter_scan_ahead(f, stream.data() + base, n, found, count, locations);
    } else {
      result = bp_filter_scan(f, stream.data() + base, n, locations);
    }
    out.push_back({0xFFFFFFFFu, uint32_t(result), int64_t(base), n, 0});
    for (uint64_t i = 0; i < array_get_length(locations); ++i) {
      auto* l = static_cast<bp_filter_location*>(bv_array_element(locations, i));
      out.push_back({l->kind, l->filter_type, l->offset, l->length, l->format_version});
    }
    bv_array_destroy(locations);
  }
  bp_filter_destroy(f);
  return out;
}

size_t count_of(const Bytes& hay, const std::string& needle) {
  size_t n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

}  // namespace

// Header matches found ahead in pieces on a crew give the filter the same
// results and locations as its own search: tar and cpio archives shifted
// by every prefix length up to two piece-border steps (so magics fall
// across the borders), in one buffer and in buffers that split headers.
// Matches too dense to keep leave the search to the filter.
TEST_F(ArchiveCut, HeadersFoundAheadGiveTheSameLocations) {
  run("touch -d '1999-01-01 00:00:00' in/*");
  const Bytes tar = archive("tar --format=ustar -cf archive in");
  const Bytes cpio = archive("find in | sort | cpio -o -H newc -O archive");
  ASSERT_GT(count_of(tar, "ustar"), 5u);
  ASSERT_GT(count_of(cpio, "070701"), 5u);
  bv_crew* crew = bv_crew_create(2, "ahead_test");
  ASSERT_NE(crew, nullptr);
  bp_header_matches* ahead = bp_header_matches_create();
  ASSERT_NE(ahead, nullptr);
  std::mt19937 rng(5);
  for (size_t prefix = 0; prefix < 130; prefix += 1) {
    Bytes stream(prefix);
    for (auto& b : stream) b = uint8_t(rng());
    stream.insert(stream.end(), tar.begin(), tar.end());
    stream.insert(stream.end(), cpio.begin(), cpio.end());
    for (size_t buffer : {stream.size(), size_t(100003)}) {
      SCOPED_TRACE(testing::Message() << "prefix " << prefix << ", buffers of " << buffer);
      bool all_found = true;
      const auto plain = scan_stream(stream, buffer, nullptr, nullptr, nullptr);
      EXPECT_EQ(scan_stream(stream, buffer, crew, ahead, &all_found), plain);
      EXPECT_TRUE(all_found);
      EXPECT_GT(plain.size(), 20u);  // the headers were found
    }
  }
  Bytes dense;
  for (int i = 0; i < 200000; ++i) dense.insert(dense.end(), {'u', 's', 't', 'a', 'r'});
  bool all_found = true;
  EXPECT_EQ(scan_stream(dense, dense.size(), crew, ahead, &all_found),
            scan_stream(dense, dense.size(), nullptr, nullptr, nullptr));
  EXPECT_FALSE(all_found);
  bp_header_matches_destroy(ahead);
  bv_crew_destroy(crew);
}

namespace {

// The data filter module run through the master filter; the suite has
// initialised its registry already.
const bp_data_filter_ops& ops_without_module_start() {
  static const bp_data_filter_ops ops = [] {
    bp_data_filter_ops o = *bp_filter_data_filter_ops();
    o.module_initialise = [] { return static_cast<error_stack*>(nullptr); };
    o.module_finalise = [] {};
    return o;
  }();
  return ops;
}

struct Out {
  Bytes data, hash;
  uint64_t length, input_length, unfiltered_length;
  uint32_t flags;
  bool operator==(const Out&) const = default;
};

// Stores `stream` in writes of `write` bytes through a detecting BLOB
// parser, as a store does; with a crew each write's header matches are
// found ahead (and, with `misplaced`, given for other bytes).
std::vector<Out> store_stream(const Bytes& stream, size_t write, bv_crew* crew, bool misplaced = false) {
  bp_settings_t* settings = bp_settings_create();
  bp_settings_set_int(settings, 2, 2048);
  bp_settings_set_int(settings, 3, 8192);
  bp_settings_set_int(settings, 4, 32768);
  blocklet_parser* cutter = bv_blocklet_parser_create(bv_blocklet_parser_find_by_name("Flex5-03"));
  bv_blocklet_parser_set_min_length(cutter, 2048);
  bv_blocklet_parser_set_max_length(cutter, 32768);
  bv_blocklet_parser_set_length(cutter, 8192);
  bp_blob_parser* p = nullptr;
  EXPECT_EQ(bp_blob_parser_create(settings, cutter, nullptr, true, nullptr, BP_FILTER_TYPE_AUTO, nullptr, &p), nullptr);
  EXPECT_TRUE(bp_blob_parser_filters(p));
  bp_header_matches* ahead = bp_header_matches_create();
  std::vector<Out> out;
  Bytes buffer;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(write, stream.size() - at);
    const uint64_t carried = buffer.size();
    buffer.insert(buffer.end(), stream.begin() + long(at), stream.begin() + long(at + n));
    at += n;
    if (crew != nullptr) {
      bp_blob_parser_look_ahead(crew, nullptr, buffer.data() + carried, n, nullptr, ahead);
      bp_blob_parser_use_headers(p, buffer.data() + carried + (misplaced ? 1 : 0), n, ahead);
    }
    EXPECT_EQ(bp_blob_parser_parse(p, buffer.data(), carried, n, at == stream.size()), nullptr);
    bp_parsed_blocklet b;
    while (bp_blob_parser_next(p, &b))
      out.push_back({Bytes(b.data, b.data + b.length), Bytes(b.hash.bytes, b.hash.bytes + b.hash.width), b.length,
                     b.input_length, b.unfiltered_length, b.flags});
    buffer.erase(buffer.begin(), buffer.begin() + long(bp_blob_parser_get_parsed_length(p)));
  }
  bp_header_matches_destroy(ahead);
  bp_blob_parser_destroy(p);
  bv_blocklet_parser_destroy(cutter);
  bp_settings_destroy(settings);
  return out;
}

}  // namespace

// A store's writes with their header matches found ahead come out as the
// same blocklets and meta-data as without; matches given for other bytes
// are not taken.
TEST_F(ArchiveCut, AParserGivenHeadersFoundAheadHandsOutTheSameBlocklets) {
  bp_master_filter_set_data_filter(&ops_without_module_start());
  ASSERT_EQ(bp_master_filter_initialise(), nullptr);
  run("touch -d '1999-01-01 00:00:00' in/*");
  const Bytes tar = archive("tar --format=ustar -cf archive in");
  std::mt19937 rng(9);
  Bytes stream(300000);
  for (auto& b : stream) b = uint8_t(rng());
  for (size_t at : {size_t(1000), size_t(200000), size_t(250001)})
    stream.insert(stream.begin() + long(at), tar.begin(), tar.end());
  bv_crew* crew = bv_crew_create(2, "ahead_test");
  ASSERT_NE(crew, nullptr);
  for (size_t write : {size_t(65536), size_t(300007), stream.size()}) {
    SCOPED_TRACE(testing::Message() << "writes of " << write);
    const auto plain = store_stream(stream, write, nullptr);
    size_t meta = 0;
    for (const auto& o : plain) meta += (o.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
    EXPECT_GT(meta, 0u);
    EXPECT_EQ(store_stream(stream, write, crew), plain);
    EXPECT_EQ(store_stream(stream, write, crew, true), plain);
  }
  bv_crew_destroy(crew);
  bp_master_filter_finalise();
  bp_master_filter_set_data_filter(nullptr);
}
