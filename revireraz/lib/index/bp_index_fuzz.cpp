/*
 * Turns arbitrary input bytes into the things the index reads from disk, runs the index's own
 * readers on them, and then uses and releases whatever comes out. A table of named targets is the
 * entry point; each target takes one input and shapes it as a cycle image in memory, a single
 * cache record, or a file in a scratch directory. The targets share settings, statistics and paths
 * that bp_index_fuzz_init creates, so it has to run before the first of them. Errors returned by
 * the readers are a normal outcome for damaged input and are dropped.
 */
#include "revireraz/lib/index/bp_index_fuzz.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_compact_cycle.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_bitmap.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_tree.h"
#include "revireraz/lib/index/bp_index_write_cache.h"
#include "revireraz/lib/index/bp_journal.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

// cycle_image overwrites three of these values on each non-empty input, and they stay in force for
// later targets that use this object.
bp_settings_t* g_settings = nullptr;
bp_settings_t* g_plain_settings = nullptr;  // never changed by a target
bp_statistics_t* g_stats = nullptr;
std::string g_path;
std::string g_dir;  // ends in "/"

// Takes ownership of the error; null means success and needs no release.
void drop(error_stack* error) {
  if (error != nullptr) errstack_destroy(error);
}

// Builds a big-endian key from eight bytes starting at position at, wrapping round the end of the
// input. Bytes 1, 2, 3 with at = 2 give 0x0301020301020301. The remainder needs size to be
// non-zero, so callers rule out empty input first.
uint64_t key_from(const uint8_t* data, size_t size, size_t at) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) key = key << 8 | data[(at + i) % size];
  return key;
}

// Entries of the buckets the input filled, as the cycle's readers see them.
std::vector<bp_cycle_entry> sample(bp_cycle* image, const std::vector<uint32_t>& buckets) {
  // The entries are copied out, so they stay usable after the image is changed by later deletes
  // and adds.
  std::vector<bp_cycle_entry> out;
  for (uint32_t b : buckets) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    // The limit of 64 covers all the buckets together, so later buckets may add nothing.
    for (uint32_t s = 0; s < bp_bucket_get_count(bucket) && out.size() < 64; ++s) {
      if (bucket->slots[s].cluster != 0) out.push_back(bucket->slots[s]);
    }
  }
  return out;
}

// Loads the image into a cache record once per mode, then looks up, deletes and adds entries in
// it. Sampled entries supply keys that are known to occur in the image, while the input supplies
// new ones.
void exercise_cache_modes(bp_cycle* image, const std::vector<bp_cycle_entry>& entries, const uint8_t* data,
                          size_t size) {
  bp_cycle_io io{nullptr, g_settings, g_stats, nullptr, nullptr};
  for (uint32_t mode : {BP_INDEX_CACHE_MEMORY, BP_INDEX_CACHE_COMPACT}) {
    bp_cycle_cache* record = bp_cycle_cache_create(mode, bp_cycle_get_number(image), 0, 21518);
    drop(bp_cycle_cache_load(record, &io, image));
    for (const bp_cycle_entry& e : entries) {
      bool matched = false;
      uint32_t cluster = 0;
      bp_lookup_context context{e.key, 0};
      // The callback accepts whatever cluster it is offered, so lookups need no stored cluster
      // data to compare with.
      drop(bp_cycle_cache_lookup(
          record, &io, nullptr, nullptr, e.key,
          [](void*, bv_log*, const void*, uint32_t, bool* m) -> error_stack* {
            *m = true;
            return nullptr;
          },
          nullptr, &matched, &cluster, &context, nullptr));
    }
    // Only every second entry is deleted (0, 2 and 4 of five), so the adds below follow a mix of
    // removed and untouched entries.
    for (size_t i = 0; i < entries.size(); i += 2)
      drop(bp_cycle_cache_delete_entry(record, &io, entries[i].cluster, entries[i].key, nullptr, false));
    for (size_t i = 0; i < 16; ++i) {
      // Clusters run from 1 to 256, as sample treats cluster 0 as no entry. Keys wrap with the
      // input, so a short input adds duplicates: with three bytes all 16 keys are equal.
      uint32_t cluster = 1 + data[i % size];
      drop(bp_cycle_cache_add_entry(record, &io, cluster, key_from(data, size, i * 3), nullptr));
    }
    // The state may be cast to a compact cycle only in this mode. Filling a fresh image expands
    // the compact form after the deletes and adds.
    if (mode == BP_INDEX_CACHE_COMPACT) {
      bp_cycle* full = bp_cycle_create(g_settings, 0, 0, 0);
      bp_compact_cycle_fill_image(static_cast<bp_compact_cycle*>(record->state), g_settings, full, nullptr);
      bp_cycle_destroy(full);
    }
    bp_index_memory_usage usage{};
    bp_cycle_cache_add_memory_usage(record, g_settings, &usage);
    bp_cycle_cache_destroy(record);
  }
}

// A cycle image as read from disk: the input is its header and, rotated,
// the content of a few buckets (the first ones and the last, so probing
// wraps round).
void cycle_image(const uint8_t* data, size_t size) {
  // The first, middle and last bytes are read below and positions are taken modulo size, so empty
  // input has to stop here.
  if (size == 0) return;
  // Input bytes pick the settings, kept to 1-6, 1-100 and 1 or 2. A first byte of 0x85 (133) gives
  // method 2 and, with its top bit set, frequency 2.
  bp_settings_set_int(g_settings, 21, 1 + data[0] % 6);            // IndexSiftMethod_
  bp_settings_set_int(g_settings, 22, 1 + data[size - 1] % 100);   // IndexSiftStrength_
  bp_settings_set_int(g_settings, 105, (data[0] & 0x80) ? 2 : 1);  // BlockletIndexFrequency
  bp_cycle* image = bp_cycle_create(g_settings, 0, 0, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(image);
  // The image is written as raw bytes: a 512-byte header, then buckets of 512 bytes. An input
  // shorter than the header leaves the rest as bp_cycle_create made it.
  memcpy(bytes, data, std::min<size_t>(size, 512));
  const std::vector<uint32_t> buckets = {0, 1, 2, 3, 4, 5, 6, 7, 1022};
  for (size_t k = 0; k < buckets.size(); ++k) {
    // Bucket 1022 starts at byte 523776. It is the ninth in the list, so its content begins at
    // input position 488, modulo size.
    uint8_t* bucket = bytes + 512 + 512 * static_cast<size_t>(buckets[k]);
    for (size_t i = 0; i < 512; ++i) bucket[i] = data[(k * 61 + i) % size];
  }
  // The header still holds raw input here, so it is repaired before anything else reads the image.
  bp_cycle_fix_header(g_settings, image, 3);

  (void)bp_cycle_get_entry_count(image);
  std::vector<bp_cycle_entry> entries = sample(image, buckets);
  for (const bp_cycle_entry& e : entries) {
    (void)bp_cycle_find_entry(image, e.cluster, e.key);
    bv_array_destroy(bp_cycle_find_clusters(image, e.key));
  }
  exercise_cache_modes(image, entries, data, size);

  bp_bitmap bitmap;
  bp_bitmap_init(&bitmap, g_settings, 21518);
  // Built before the deletes below, so the sampled keys are tested against the image they came
  // from.
  bp_bitmap_rebuild(&bitmap, nullptr, image);
  for (const bp_cycle_entry& e : entries) (void)bp_bitmap_test_key(&bitmap, e.key);
  bp_bitmap_finalise(&bitmap);

  // Copied before the image is changed, so the merge at the end joins two images with different
  // histories.
  bp_cycle* copy = bp_cycle_create(g_settings, 3, 0, 0);
  bp_cycle_copy(copy, image);
  for (size_t i = 0; i < entries.size(); i += 2)
    (void)bp_cycle_delete_entry(image, nullptr, entries[i].cluster, entries[i].key, false);
  for (size_t i = 0; i < 16; ++i) bp_cycle_add_entry(image, nullptr, 1 + data[i % size], key_from(data, size, i));
  (void)bp_cycle_rebuild(copy, nullptr, g_settings);

  bv_random random;
  // Seeding from the input makes the sift and merge draw the same random sequence when an input is
  // run again.
  bv_random_init(&random, data[0]);
  bool lost = false;
  (void)bp_cycle_sift(image, nullptr, g_settings, &random, &lost);
  // The factor spreads one byte over 0 to 84405, and the remainder keeps the limit below the
  // image's capacity; it may be 0.
  uint64_t limit = (static_cast<uint64_t>(data[size / 2]) * 331) % bp_cycle_get_capacity(image);
  bp_cycle_merge(image, copy, nullptr, g_settings, &random, limit, &lost);
  bv_random_finalise(&random);
  bp_cycle_destroy(copy);
  bp_cycle_destroy(image);
}

// index_cache.dat as found at open: every record read by loads and by a
// range read, and a save into whatever the file turned out to be.
void disk_cache_file(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path.c_str(), "wb");
  if (f == nullptr) return;
  if (size != 0) fwrite(data, 1, size, f);
  fclose(f);

  bp_index_disk_cache* dc = nullptr;
  error_stack* error = bp_index_disk_cache_open(g_settings, g_stats, nullptr, g_path.c_str(), &dc);
  if (error == nullptr) {
    // A header may claim far more records than the file has, so the loads are capped to keep a run
    // short.
    uint32_t records = std::min<uint32_t>(bp_index_disk_cache_get_record_count(dc), 64);
    bp_index_disk_cache_buffer* buffer = bp_index_disk_cache_buffer_create(g_settings, 4);
    // The four slots are fetched and finalised even when this read fails, so the buffer must be
    // usable after an error.
    drop(bp_index_disk_cache_read_range(dc, nullptr, 1, 4, buffer));
    for (uint32_t slot = 0; slot < 4; ++slot) {
      bp_disk_cache_cycle out;
      bp_index_disk_cache_buffer_get_cycle(buffer, nullptr, slot, &out);
      bp_disk_cache_cycle_finalise(&out);
    }
    bp_index_disk_cache_buffer_destroy(buffer);
    for (uint32_t c = 0; c < records; ++c) {
      bp_disk_cache_cycle out;
      // Records 0, 3, 6 and so on are loaded with the flag set, the others without. The result is
      // finalised whether or not the load succeeded.
      drop(bp_index_disk_cache_load_cycle(dc, nullptr, c, c % 3 == 0, &out));
      bp_disk_cache_cycle_finalise(&out);
    }
    bp_index_write_cache wc;
    bp_index_write_cache_init(&wc, g_settings, records);
    bp_index_write_cache_add_new(&wc, 7, size != 0 ? key_from(data, size, 0) : 0);
    // The save is tried only when the file has room for the write cache's entries.
    if (bp_index_disk_cache_can_hold(dc, bp_index_write_cache_count(&wc)))
      drop(bp_index_disk_cache_save_write_cache(dc, nullptr, records, &wc));
    bp_index_write_cache_finalise(&wc);
    drop(bp_index_disk_cache_destroy(dc));
  } else {
    errstack_destroy(error);
  }
  unlink(g_path.c_str());
}

// One record straight into the parser, with the smallest record geometry.
void disk_cache_record(const uint8_t* data, size_t size) {
  constexpr uint32_t kCapacity = 113;
  // 113 entries of 12 bytes and 44 bytes before them make 1400. Shorter input is padded with zeros
  // and longer input is cut, so the parser gets a full record.
  constexpr uint32_t kLength = kCapacity * 12 + 44;
  std::vector<uint8_t> record(kLength, 0);
  if (size != 0) memcpy(record.data(), data, std::min<size_t>(size, kLength));
  // The expected number is the record's own first four bytes, little-endian, so the two agree and
  // parsing can get further. Inputs under four bytes expect 0, which lets a one-byte input of 5
  // disagree.
  uint32_t expected = size >= 4 ? static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24) : 0;
  bp_disk_cache_cycle out;
  bp_disk_cache_cycle_init(&out, size % 2 == 0);
  bp_index_disk_cache_parse_record(nullptr, kCapacity, kLength, expected, record.data(), &out);
  bp_cycle* image = bp_cycle_create(g_settings, 0, 0, 0);
  // Applied whatever the parser made of the record, so a rejected one must still leave something
  // that can be applied and finalised.
  bp_disk_cache_cycle_apply(&out, nullptr, image);
  bp_cycle_destroy(image);
  bp_disk_cache_cycle_finalise(&out);
}

void write_input(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size != 0) fwrite(data, 1, size, f);
  fclose(f);
}

// index_tree.dat as found at load. With the first byte odd the input gets
// its digest appended, so the record parser sees what a digest lets pass;
// a tree that loads is walked, listed and saved.
void index_tree_file(const uint8_t* data, size_t size) {
  std::string path = g_dir + "index_tree.dat";
  std::vector<uint8_t> file(data, data + size);
  if (size != 0 && (data[0] & 1) != 0) {
    // The first byte is only a switch and is removed before the digest is taken. An input of just
    // that byte becomes a file holding a digest of nothing.
    file.erase(file.begin());
    uint8_t digest[16];
    sf_md5_buffer(file.data(), file.size(), digest);
    file.insert(file.end(), digest, digest + 16);
  }
  write_input(path, file.data(), file.size());
  bp_index_tree* tree = bp_index_tree_create(g_stats, g_plain_settings, g_dir.c_str());
  bool loaded = false;
  drop(bp_index_tree_load(tree, nullptr, &loaded));
  if (loaded) {
    for (size_t i = 0; i < 16 && size != 0; ++i) {
      uint32_t c = bp_index_tree_get_cycle(tree, key_from(data, size, i * 5));
      (void)bp_index_tree_get_cycle_entries(tree, c);
      (void)bp_index_tree_get_sibling(tree, c);
    }
    bool ordered = false;
    (void)bp_index_tree_list_leaves(tree, &ordered);
    std::deque<uint32_t> queue;
    bp_index_tree_list_cycles_breadth_first(tree, &queue);
    drop(bp_index_tree_save(tree, nullptr, false));
  }
  bp_index_tree_destroy(tree);
  unlink(path.c_str());
}

// A journal file as found at open. With the first byte odd the input is
// the content of data blocks (496 bytes each), sealed with their digests
// behind a sound header, so the entry parser sees what digests let pass.
void journal_file(const uint8_t* data, size_t size) {
  std::string path = g_dir + "0000.dat";
  std::vector<uint8_t> file(data, data + size);
  if (size != 0 && (data[0] & 1) != 0) {
    // Rounds up to whole blocks: 993 input bytes carry 992 of content, so two blocks and a
    // 1536-byte file. A lone odd byte gives the header only.
    size_t blocks = (size - 1 + 495) / 496;
    file.assign((blocks + 1) * 512, 0xF1);
    sf_md5_ctx chain;
    sf_md5_init(&chain);
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t* block = file.data() + (b + 1) * 512;
      memcpy(block, data + 1 + b * 496, std::min<size_t>(496, size - 1 - b * 496));
      sf_md5_buffer(block, 496, block + 496);
      // The chain runs over the blocks' digests in file order, not over their content, so each
      // block is sealed before it is added.
      sf_md5_update(&chain, block + 496, 16);
    }
    uint32_t magic = BP_JOURNAL_MAGIC;
    memcpy(file.data(), &magic, 4);
    file[4] = 2;
    file[5] = 0;
    // The chain digest lies within the 496 bytes covered by the header's own digest, so it must be
    // stored before that one is computed.
    sf_md5_final(&chain, file.data() + 6);
    sf_md5_buffer(file.data(), 496, file.data() + 496);
  }
  write_input(path, file.data(), file.size());
  bp_journal* journal = nullptr;
  error_stack* error = bp_journal_open(path.c_str(), nullptr, g_plain_settings, g_stats, &journal);
  if (error == nullptr) {
    bv_array_destroy(bp_journal_get_tags(journal));
    bv_array_destroy(bp_journal_get_clusters(journal));
    bp_journal_remove_cluster(journal, size != 0 ? data[size - 1] : 0);
    (void)bp_journal_is_empty(journal);
    drop(bp_journal_close(journal, nullptr, false));
  } else {
    errstack_destroy(error);
  }
  unlink(path.c_str());
}

}  // namespace

// The regression test picks its seeds by these names; a name it does not list gets the
// disk_cache_record seeds.
const bp_index_fuzz_target kIndexFuzzTargets[] = {
    {"cycle_image", cycle_image},
    {"disk_cache_file", disk_cache_file},
    {"disk_cache_record", disk_cache_record},
    {"index_tree_file", index_tree_file},
    {"journal_file", journal_file},
};
const size_t kIndexFuzzTargetCount = sizeof kIndexFuzzTargets / sizeof kIndexFuzzTargets[0];

void bp_index_fuzz_init() {
  // A static initialiser runs once, so repeated calls keep the same settings and directory.
  static const bool done = [] {
    bv_test_core_init();
    file_package_initialise();
    bv_metrics_initialise();
    g_settings = bp_settings_create();
    g_plain_settings = bp_settings_create();
    g_stats = bp_statistics_create();
    static char dir[] = "/tmp/bpindexfuzzXXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_dir = std::string(dir) + "/";
    g_path = g_dir + "index_cache.dat";
    // rmdir removes only an empty directory, which is why the file targets unlink what they write.
    // The path is static so that it still exists at exit.
    atexit([] { rmdir(dir); });
    return true;
  }();
  (void)done;
}
