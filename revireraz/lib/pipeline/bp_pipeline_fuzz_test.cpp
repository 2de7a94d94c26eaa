// Seed-corpus regression for the pipeline's fuzz targets: valid inputs of
// each, then deterministic mutations (bit flips, truncations, extreme length
// fields). Runs under gcc in every CI build.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/sf_md5.h"
#include "libfilter/bfst_filter_test_util.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_meta_data.h"
#include "revireraz/lib/pipeline/bp_pipeline_fuzz.h"

namespace {

Bytes prefixed(uint8_t first, const Bytes& rest) {
  Bytes out = {first};
  append(out, rest);
  return out;
}

Bytes record(uint64_t offset, const Bytes& data) {
  bp_meta_data md;
  bp_meta_data_initialise(&md, 10, 1, false, offset, data.data(), data.size());
  // A serialised record takes 19 bytes besides its data, so 30 data bytes make 49.
  Bytes out(19 + data.size());
  bp_meta_data_serialise(&md, out.data(), out.size());
  return out;
}

std::vector<std::pair<std::string, Bytes>> seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  // The driver: a tar stream and a cpio stream, scanned in pieces.
  for (uint8_t piece : {0, 27, 200}) {
    // run_driver turns 0, 27 and 200 into pieces of 1, 1000 and 3305 bytes, so headers arrive byte
    // by byte as well as in large parts.
    Bytes s = {piece};
    append(s, tar_header("a", 700));
    // The 700 bytes of contents are padded to two tar blocks of 512; the 9 bytes of the cpio entry
    // further down are padded to 12.
    append(s, Bytes(1024, 'a'));
    append(s, tar_header("b", 0, '5'));
    append(s, cpio_header("c", 9));
    append(s, Bytes(12, 'c'));
    append(s, cpio_header("TRAILER!!!", 0));
    out.push_back({"driver", s});
  }
  // Meta-data: a range and a blocklet of three records.
  Bytes md(12, 0);
  // The range runs from 100 to 500. The first two records lie inside it, and the third, 450 to
  // 550, crosses its end.
  put_le64(md, 0, 100);
  put_le32(md, 8, 400);
  append(md, record(120, Bytes(30, 'x')));
  append(md, record(200, Bytes(10, 'y')));
  append(md, record(450, Bytes(100, 'z')));
  out.push_back({"meta_data", md});
  // Blocklet list: width 16 with lengths, two entries.
  const uint8_t h[16] = {1, 2, 3};
  bp_blob_blocklet_list* l = bp_blob_blocklet_list_create(16, true);
  bp_blob_blocklet_list_append(l, 0, h, 16, 4, 0, 100, 100, 2);
  bp_blob_blocklet_list_append(l, 100, h, 16, 0, 7, 50, 50, 8);
  Bytes list = {uint8_t(8 | 0x80), 2, 0, 0, 0};
  Bytes packed(bp_blob_blocklet_list_serialised_size(l));
  uint8_t* cursor = packed.data();
  bp_blob_blocklet_list_write(l, &cursor);
  bp_blob_blocklet_list_destroy(l);
  append(list, packed);
  out.push_back({"blocklet_list", list});
  // The first byte is the count of the bytes that follow, 4 here and 32 in the next seed.
  out.push_back({"tag", Bytes{4, 0x01, 0xAB, 0x00, 0xFF}});
  out.push_back({"tag", Bytes{32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                              10, 11, 12, 13, 14, 15, 16}});
  // BLOB headers: a v3 record, a zero-prefixed v1 record, two tagged
  // headers back to back, a v2 record to upgrade.
  Bytes v3 = {0};
  // Eight bytes that end in the version, then 96 more, make a record of 104 bytes.
  append(v3, Bytes{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 3});
  append(v3, Bytes(96, 0));
  // The 1 skips the mode byte, so this sets the field at offset 24 of the record itself.
  put_be32(v3, 1 + 24, 2);
  put_be32(v3, 1 + 48, 2);
  out.push_back({"blob_header", v3});
  Bytes v1 = {0};
  append(v1, Bytes(41, 0));
  put_be32(v1, 1 + 24, 1);
  out.push_back({"blob_header", v1});
  Bytes tagged = {1};
  // The headers are 140 bytes (8 + 96 + 20 + 16) and 77 bytes (8 + 33 + 20 + 16), so reading the
  // second depends on the first leaving the cursor in the right place.
  for (uint32_t version : {3u, 1u}) {
    Bytes h = {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, uint8_t(version)};
    append(h, Bytes(version == 3 ? 96 : 33, 0));
    append(h, Bytes(20, 0x42));
    Bytes digest(16);
    // The digest covers everything before it, the tag included, so it must be made after the tag
    // is appended.
    sf_md5_buffer(h.data(), h.size(), digest.data());
    append(h, digest);
    append(tagged, h);
  }
  out.push_back({"blob_header", tagged});
  Bytes v2 = {2};
  append(v2, Bytes(81, 0));
  // The field starts at offset 41, right behind the bytes that a v1 record has.
  put_be64(v2, 1 + 41, 99);
  out.push_back({"blob_header", v2});
  // List records: width 16 with lengths (the list above), width 8 without,
  // and an empty record.
  bp_blob_blocklet_list* rl = bp_blob_blocklet_list_create(16, true);
  bp_blob_blocklet_list_append(rl, 0, h, 16, 4, 0, 100, 100, 2);
  bp_blob_blocklet_list_append(rl, 100, h, 16, 0, 7, 50, 50, 8);
  std::vector<uint8_t> rec;
  bp_blob_list_record_serialise(rl, &rec);
  bp_blob_blocklet_list_destroy(rl);
  out.push_back({"blob_list_record", prefixed(uint8_t(8 | 0x80), rec)});
  rl = bp_blob_blocklet_list_create(8, false);
  bp_blob_blocklet_list_append(rl, 0, h, 8, 4, 0, 100, 0, 0);
  rec.clear();
  bp_blob_list_record_serialise(rl, &rec);
  bp_blob_blocklet_list_destroy(rl);
  // A first byte of 0 means width 8 without lengths to run_blob_list_record, which is how this
  // list was made.
  out.push_back({"blob_list_record", prefixed(0, rec)});
  rec.clear();
  rl = bp_blob_blocklet_list_create(8, false);
  bp_blob_list_record_serialise(rl, &rec);
  bp_blob_blocklet_list_destroy(rl);
  out.push_back({"blob_list_record", prefixed(0, rec)});
  // A states file of the current states.
  bp_states* st = bp_states_create();
  std::vector<uint8_t> image = bp_states_serialise(st);
  bp_states_destroy(st);
  out.push_back({"states", image});
  return out;
}

TEST(PipelineFuzzSeeds, EveryTargetOverMutatedSeeds) {
  bv_test_core_init();
  bp_pipeline_fuzz_init();
  // The fixed seed makes each run try the same mutations, so a failure can be repeated.
  std::mt19937 rng(77);
  for (const auto& [name, seed] : seeds()) {
    const bp_pipeline_fuzz_target* target = nullptr;
    for (size_t i = 0; i < kPipelineFuzzTargetCount; ++i)
      if (name == kPipelineFuzzTargets[i].name) target = &kPipelineFuzzTargets[i];
    // A seed whose name is not in the target table stops the test here instead of calling through
    // null.
    ASSERT_NE(target, nullptr) << name;
    target->run(seed.data(), seed.size());
    // The step gives at most 30 truncations per seed, starting with the empty input: 3000 bytes
    // are cut every 101.
    for (size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 30) target->run(seed.data(), cut);
    for (int i = 0; i < 200; ++i) {
      Bytes m = seed;
      for (int flips = 1 + int(rng() % 4); flips > 0; --flips) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
      // The size test keeps the remainder's divisor above zero, and the last start, size - 5,
      // leaves room for four bytes.
      if (m.size() > 8 && rng() % 3 == 0) put_be32(m, rng() % (m.size() - 4), rng() % 2 ? 0xFFFFFFFFu : 0x7FFFFFFFu);
      target->run(m.data(), m.size());
    }
  }
  bp_filter_module_finalise();
}

}  // namespace
