#include "revireraz/lib/index/bp_journal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_wrapper_disk.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

constexpr uint32_t kMagic1 = 0xB950A5D0;
constexpr uint32_t kMagic2 = 0x8113DB82;
constexpr uint32_t kDeadMagic1 = 0x46AF5A2F;
constexpr uint32_t kDeadMagic2 = 0x7EEC247D;
constexpr uint16_t kVersion = 2;
constexpr uint32_t kDigestAt = 496;
constexpr uint8_t kFill = 0xF1;
constexpr uint32_t kSetting_JournalFileSize = 87;
constexpr const char* kTemporarySuffix = ".tmp";
constexpr const char* kMetric = "journal write";

constexpr uint32_t kAdd = 0;
constexpr uint32_t kRemove = 1;
constexpr uint32_t kTagType = 0;
constexpr uint32_t kClusterType = 1;

struct bp_journal_entry {
  uint32_t kind = kAdd;
  uint32_t type = kClusterType;
  uint32_t cluster = 0;
  uint8_t tag[BP_BLOB_TAG_MAX_WIDTH] = {};
  uint64_t written = 1;  // 1 until the entry reached the file
  uint64_t sequence = 0;
};

}  // namespace

struct bp_journal {
  uint32_t magic1 = kMagic1;
  bp_statistics_t* stats = nullptr;
  uint64_t tag_length = 0;
  uint64_t next_sequence = 0;
  std::vector<bp_journal_entry> entries;
  uint64_t unwritten = 0;
  bool needs_compaction = false;
  std::string path;
  std::string temporary_path;
  uint64_t size = 0;
  uint64_t size_limit = 0;
  // The file as this journal last wrote it, while it is short enough to be
  // written in place (else empty: not known).
  std::vector<uint8_t> image;
  // The directory may not yet have the file at the path on disk (a rename
  // without a directory sync, or one by an earlier run): the next durable
  // write syncs the directory even when it writes in place.
  bool rename_unsynced = true;
  uint32_t magic2 = kMagic2;
};

namespace {

using Journal = bp_journal;

// Entry order: type, key (tag bytes unsigned; cluster number), sequence.
int compare_key(const Journal* j, const bp_journal_entry& a, const bp_journal_entry& b) {
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  if (a.type == kTagType) return bp_blob_tag_bytes_compare(a.tag, b.tag, j->tag_length);
  return a.cluster == b.cluster ? 0 : (a.cluster < b.cluster ? -1 : 1);
}

void sort_entries(const Journal* j, std::vector<bp_journal_entry>* entries) {
  std::stable_sort(entries->begin(), entries->end(), [j](const bp_journal_entry& a, const bp_journal_entry& b) {
    int c = compare_key(j, a, b);
    return c != 0 ? c < 0 : a.sequence < b.sequence;
  });
}

// Leaves only the add entries no later remove cancelled.
void bp_journal_compact(const Journal* j, std::vector<bp_journal_entry>* entries) {
  sort_entries(j, entries);
  std::vector<bool> keep(entries->size(), true);
  size_t end = entries->size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && compare_key(j, (*entries)[begin - 1], (*entries)[end - 1]) == 0) --begin;
    BV_ASSERT(end - begin != 0 && end - begin <= entries->size(), "Count %lu shall not be 0 nor exceeds entry count %lu.",
              static_cast<unsigned long>(end - begin), static_cast<unsigned long>(entries->size()));
    size_t pending = SIZE_MAX;
    uint64_t surplus = 0;
    for (size_t i = end; i-- > begin;) {
      const bp_journal_entry& e = (*entries)[i];
      if (e.kind == kRemove) {
        if (pending != SIZE_MAX) {
          keep[pending] = false;
          ++surplus;
        }
        pending = i;
      } else if (pending != SIZE_MAX) {
        keep[pending] = false;
        keep[i] = false;
        pending = SIZE_MAX;
      } else if (surplus > 0) {
        keep[i] = false;
        --surplus;
      }
    }
    if (pending != SIZE_MAX) keep[pending] = false;
    end = begin;
  }
  std::vector<bp_journal_entry> kept;
  kept.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    if (keep[i]) kept.push_back((*entries)[i]);
  }
  entries->swap(kept);
}

std::vector<bp_journal_entry> compacted_copy(const Journal* j) {
  std::vector<bp_journal_entry> copy = j->entries;
  bp_journal_compact(j, &copy);
  return copy;
}

uint64_t entry_size(const Journal* j, const bp_journal_entry& e) {
  if (e.type == kTagType) return 10 + j->tag_length;
  BV_ASSERT(e.type == kClusterType, "Unknown entry type.");
  return 14;
}

void put_le(uint8_t* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void seal(uint8_t* block) { sf_md5_buffer(block, kDigestAt, block + kDigestAt); }

error_stack* corrupt(const char* reference) {
  error_stack* error = errstack_create(BP_ERR_CORRUPT, "Internal reference #%s.", reference);
  errstack_add(error, "The journal file is corrupt.");
  return error;
}

void append(Journal* j, const bp_journal_entry& entry) {
  bp_journal_entry e = entry;
  e.sequence = j->next_sequence++;
  e.written = 1;
  j->entries.push_back(e);
  ++j->unwritten;
}

bp_journal_entry tag_entry(const Journal* j, uint32_t kind, const bp_blob_tag* tag) {
  BV_ASSERT(bp_blob_tag_get_length(tag) == j->tag_length, "Tag length does not match the journal.");
  bp_journal_entry e;
  e.kind = kind;
  e.type = kTagType;
  memcpy(e.tag, bp_blob_tag_get_bytes(tag), j->tag_length);
  return e;
}

bp_journal_entry cluster_entry(uint32_t kind, uint32_t cluster) {
  bp_journal_entry e;
  e.kind = kind;
  e.type = kClusterType;
  e.cluster = cluster;
  return e;
}

error_stack* with_temporary(error_stack* error, const Journal* j) {
  if (error != nullptr) {
    errstack_add(error, "An error was encountered while writing to the journal file \"%s\".",
                 j->temporary_path.c_str());
  }
  return error;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The data blocks of the entries (in entry order), then sealed blocks of no
// entries up to min_blocks; the running MD5 of their digests goes to
// chained.
std::vector<uint8_t> pack(Journal* j, uint8_t chained[16], uint64_t min_blocks) {
  std::vector<uint8_t> blocks;
  size_t at = 0;
  uint64_t used = 0;  // bytes after the count byte
  auto close_block = [&] {
    memset(blocks.data() + at + 1 + used, kFill, kDigestAt - 1 - used);
    BV_ASSERT(1 + used + (kDigestAt - 1 - used) == kDigestAt, "Bad log size.");
    seal(blocks.data() + at);
  };
  for (const bp_journal_entry& e : j->entries) {
    uint64_t size = entry_size(j, e);
    if (blocks.empty() || used + size > kDigestAt - 1) {
      if (!blocks.empty()) close_block();
      at = blocks.size();
      blocks.resize(at + BP_JOURNAL_BLOCK, 0);
      used = 0;
    }
    uint8_t* block = blocks.data() + at;
    BV_ASSERT(block[0] < 255, "Too many entries!");
    uint8_t* p = block + 1 + used;
    p[0] = static_cast<uint8_t>(e.kind);
    p[1] = static_cast<uint8_t>(e.type);
    put_le(p + 2, e.sequence, 8);
    if (e.type == kTagType) {
      memcpy(p + 10, e.tag, j->tag_length);
    } else {
      put_le(p + 10, e.cluster, 4);
    }
    used += size;
    ++block[0];
  }
  if (!blocks.empty()) close_block();
  while (blocks.size() / BP_JOURNAL_BLOCK < min_blocks) {
    at = blocks.size();
    blocks.resize(at + BP_JOURNAL_BLOCK, 0);
    used = 0;
    close_block();
  }
  BV_ASSERT(blocks.size() % BP_JOURNAL_BLOCK == 0, "Not a multiple of log size.");
  BV_ASSERT(j->entries.empty() || !blocks.empty(), "Non-empty journal must have some log entries.");
  sf_md5_ctx md5;
  sf_md5_init(&md5);
  for (size_t b = 0; b < blocks.size(); b += BP_JOURNAL_BLOCK) sf_md5_update(&md5, &blocks[b + kDigestAt], 16);
  sf_md5_final(&md5, chained);
  return blocks;
}

// Parses one data block's entries. Content a journal never writes is code 6
// (the file is quarantined), not a stop.
error_stack* parse_block(Journal* j, const uint8_t* block) {
  uint32_t count = block[0];
  uint64_t at = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 10 > kDigestAt) return corrupt("4C6E1F3A");
    bp_journal_entry e;
    e.kind = block[at];
    e.type = block[at + 1];
    if (e.type != kTagType && e.type != kClusterType) return corrupt("9B27D055");
    if (e.kind != kAdd && e.kind != kRemove) return corrupt("9B27D055");
    uint64_t size = entry_size(j, e);
    if (at + size > kDigestAt) return corrupt("4C6E1F3A");
    e.sequence = get_le(block + at + 2, 8);
    if (e.type == kTagType) {
      memcpy(e.tag, block + at + 10, j->tag_length);
    } else {
      e.cluster = static_cast<uint32_t>(get_le(block + at + 10, 4));
    }
    e.written = 0;
    j->entries.push_back(e);
    at += size;
  }
  return nullptr;
}

error_stack* read_entries(Journal* j, bv_log* log, bv_disk_array* array) {
  uint64_t blocks = bp_wrapper_disk_array_get_block_count(array);
  if (blocks == 0) return corrupt("59FDD5CA");
  uint8_t block[BP_JOURNAL_BLOCK];
  bool short_read = true;
  error_stack* error = bp_wrapper_disk_array_read_blocks(j->stats, log, array, 0, 1, &short_read, block);
  if (error != nullptr) return error;
  if (short_read) return corrupt("59FDD5CA");
  if (!sf_md5_buffer_matches(block, kDigestAt, block + kDigestAt)) return corrupt("F7447DB1");
  uint32_t version = 1;
  if (get_le(block, 4) != 1) {
    if (get_le(block, 4) != BP_JOURNAL_MAGIC) return corrupt("EB3CEDAB");
    version = static_cast<uint32_t>(get_le(block + 4, 2));
    if (version > kVersion) {
      error = errstack_create(BP_ERR_TOO_NEW, "Unknown journal file format.");
      errstack_add(error, "You need a newer version of this program to read this Revireraz.");
      return error;
    }
  }
  uint8_t chained[16];
  memcpy(chained, block + 6, 16);
  sf_md5_ctx md5;
  sf_md5_init(&md5);
  for (uint64_t n = 1; n < blocks; ++n) {
    short_read = true;
    error = bp_wrapper_disk_array_read_blocks(j->stats, log, array, n, 1, &short_read, block);
    if (error != nullptr) return error;
    if (short_read) return corrupt("E9193E1D");
    if (!sf_md5_buffer_matches(block, kDigestAt, block + kDigestAt)) return corrupt("DB5BB5A5");
    sf_md5_update(&md5, block + kDigestAt, 16);
    error = parse_block(j, block);
    if (error != nullptr) return error;
  }
  uint8_t result[16];
  sf_md5_final(&md5, result);
  if (version >= 2 && memcmp(result, chained, 16) != 0) return corrupt("1A1B1430");
  return nullptr;
}

Journal* new_journal(const char* path, const bp_settings_t* settings, bp_statistics_t* stats) {
  auto* j = new bp_journal;
  j->stats = stats;
  j->tag_length = bp_settings_get_blob_tag_length(settings);
  j->path = path;
  j->temporary_path = std::string(path) + kTemporarySuffix;
  int64_t limit = bp_settings_get_int(settings, kSetting_JournalFileSize);
  j->size_limit = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  return j;
}

void free_journal(Journal* j) {
  j->magic1 = kDeadMagic1;
  j->magic2 = kDeadMagic2;
  delete j;
}

uint64_t next_sequence_of(const std::vector<bp_journal_entry>& entries) {
  // The highest sequence, not the last in entry order: a later entry must
  // be newer than every entry it may cancel, whatever its key.
  uint64_t next = 0;
  for (const bp_journal_entry& e : entries) next = std::max(next, e.sequence + 1);
  return next;
}

}  // namespace

void bp_journal_check(const bp_journal* j) {
  BV_ASSERT(j != nullptr, "Journal is NULL.");
  BV_ASSERT(j->magic1 == kMagic1, "Journal mag1.");
  BV_ASSERT(j->magic2 == kMagic2, "Journal mag2.");
}

namespace {

// Whether an entry not yet in the file adds something to check after a
// crash (a remove only spares a check).
bool adds_unwritten(const Journal* j) {
  for (const bp_journal_entry& e : j->entries) {
    if (e.written != 0 && e.kind == kAdd) return true;
  }
  return false;
}

// A journal file up to this long is written by one write into one page,
// which a crash of this process cannot leave half done.
constexpr uint64_t kInPlaceBytes = 4096;

// A journal that fits the file already there (one page at most) is written
// over it in place, padded with empty blocks to its length, in one write;
// a larger one is written under the temporary name and renamed over it.
// durable: the write is on disk when it returns (in place: the file
// synced; renamed: the file synced before its rename and the directory
// after). Either way a crash of this process leaves the old or the new
// file, and a system crash the old, the new, or (a write torn in place) a
// damaged one that the next open refuses and quarantines, after which the
// recovery checks everything. In place, a small store's two adds cost a
// sync each and no rename (they cost two syncs and a rename each), and its
// end, which writes without durable, no sync and no rename.
error_stack* write_journal(bp_journal* j, bv_log* log, bool durable) {
  bp_journal_check(j);
  uint64_t start = bv_metrics_now();
  if (j->needs_compaction) {
    bp_journal_compact(j, &j->entries);
    j->needs_compaction = false;
  }
  uint8_t chained[16];
  std::vector<uint8_t> data = pack(j, chained, 0);
  const uint64_t file_blocks = j->size / BP_JOURNAL_BLOCK;
  // A full journal is rewritten compactly, so that it can stop being full.
  const bool in_place = j->size != 0 && j->size % BP_JOURNAL_BLOCK == 0 && j->size <= kInPlaceBytes &&
                        data.size() + BP_JOURNAL_BLOCK <= j->size && (j->size_limit == 0 || j->size < j->size_limit);
  size_t in_place_end = 0;  // the bytes an overwrite writes
  if (in_place) {
    data = pack(j, chained, file_blocks - 1);
    // The blocks at the end that the file already holds as written last
    // (padding mostly) are left out; the header always changes.
    in_place_end = j->size;
    while (j->image.size() == j->size && in_place_end > BP_JOURNAL_BLOCK &&
           memcmp(&data[in_place_end - 2 * BP_JOURNAL_BLOCK], &j->image[in_place_end - BP_JOURNAL_BLOCK],
                  BP_JOURNAL_BLOCK) == 0) {
      in_place_end -= BP_JOURNAL_BLOCK;
    }
  }
  uint64_t data_blocks = data.size() / BP_JOURNAL_BLOCK;
  uint8_t header[BP_JOURNAL_BLOCK];
  put_le(header, BP_JOURNAL_MAGIC, 4);
  put_le(header + 4, kVersion, 2);
  memcpy(header + 6, chained, 16);
  memset(header + 22, kFill, kDigestAt - 22);
  seal(header);
  error_stack* error = nullptr;
  uint64_t length = 0;
  if (durable && !in_place) {
    bv_disk_array* array = nullptr;
    bool changed = false;
    error = bp_wrapper_disk_array_create(j->stats, log, &array, nullptr, j->path.c_str(), kTemporarySuffix, 1, 0, 1,
                                         BP_JOURNAL_BLOCK, 0, false, &changed);
    if (error != nullptr) return with_temporary(error, j);
    if (data_blocks != 0) {
      error = bp_wrapper_disk_array_write_blocks(j->stats, log, array, 1, data_blocks, data.data(), nullptr);
    }
    if (error == nullptr && bp_wrapper_disk_array_get_block_count(array) > data_blocks + 1) {
      uint64_t released = 0;
      error = bp_wrapper_disk_array_truncate(j->stats, log, array, data_blocks + 1, &released);
    }
    if (error == nullptr) error = bp_wrapper_disk_array_write_blocks(j->stats, log, array, 0, 1, header, nullptr);
    if (error == nullptr) error = bp_wrapper_disk_array_sync(log, array);
    length = bp_wrapper_disk_array_get_length(array);
    error = errstack_chain(error, bp_wrapper_disk_array_close(j->stats, log, array));
  } else {
    // The same blocks in one plain write, left to the page cache.
    data.insert(data.begin(), header, header + BP_JOURNAL_BLOCK);
    length = data.size();
    if (in_place) {
      error = bp_wrapper_file_overwrite(j->stats, log, true, j->path.c_str(), data.data(), in_place_end, durable);
      if (error != nullptr) {
        j->image.clear();
        errstack_add(error, "An error was encountered while writing to the journal file \"%s\".", j->path.c_str());
        return error;
      }
    } else {
      error = bp_wrapper_file_save(j->stats, log, true, j->temporary_path.c_str(), FILE_BINARY, data.data(), length,
                                   nullptr, false);
    }
  }
  if (error == nullptr && !in_place) {
    error = bp_wrapper_disk_array_rename(j->temporary_path.c_str(), j->path.c_str(), "", 1);
  }
  // The rename is durable only once the directory is: a crash could
  // otherwise bring the old file back.
  if (error == nullptr && !in_place) j->rename_unsynced = true;
  if (error == nullptr && durable && j->rename_unsynced) {
    error = bp_wrapper_sync_directory(j->stats, log, true, directory_of(j->path).c_str());
    if (error == nullptr) j->rename_unsynced = false;
  }
  if (error != nullptr) {
    j->image.clear();
    return with_temporary(error, j);
  }
  bp_statistics_add(j->stats, log, BP_STAT_DISK, static_cast<int64_t>(length) - static_cast<int64_t>(j->size));
  j->size = length;
  j->image.clear();
  if (length <= kInPlaceBytes) {
    if (durable && !in_place) j->image.assign(header, header + BP_JOURNAL_BLOCK);
    j->image.insert(j->image.end(), data.begin(), data.end());
  }
  // Only now is every entry on disk: a failed write leaves them unwritten,
  // so that the next flush tries again.
  for (bp_journal_entry& e : j->entries) e.written = 0;
  j->unwritten = 0;
  bv_metrics_record_elapsed(kMetric, start);
  return nullptr;
}

}  // namespace

error_stack* bp_journal_write(bp_journal* j, bv_log* log) { return write_journal(j, log, true); }

error_stack* bp_journal_read(const char* path, bv_log* log, const bp_settings_t* settings, bp_statistics_t* stats,
                             bool skip_entries, bp_journal** out) {
  *out = nullptr;
  Journal* j = new_journal(path, settings, stats);
  error_stack* error = bp_wrapper_disk_array_delete(stats, log, path, kTemporarySuffix, 1);
  bool exists = false;
  if (error == nullptr) error = bp_wrapper_disk_array_exists(stats, log, path, "", 1, &exists);
  if (error == nullptr && !exists) {
    error = bp_journal_write(j, log);
    if (error != nullptr) {
      errstack_discard(bp_wrapper_disk_array_delete(stats, log, path, "", 1));
      errstack_discard(bp_wrapper_disk_array_delete(stats, log, path, kTemporarySuffix, 1));
      bp_statistics_subtract(stats, log, BP_STAT_DISK, static_cast<int64_t>(j->size));
      j->size = 0;
    }
  }
  bv_disk_array* array = nullptr;
  if (error == nullptr) {
    bool changed = false;
    error = bp_wrapper_disk_array_create(stats, log, &array, nullptr, path, "", 1, 0, 1, BP_JOURNAL_BLOCK, 0, false,
                                         &changed);
    if (error == nullptr) {
      j->size = bp_wrapper_disk_array_get_length(array);
      if (changed && !skip_entries) BP_LOG(log, LOG_WARNING, "The journal file is incomplete, using partial journal.");
      if (!skip_entries) error = read_entries(j, log, array);
      error = errstack_chain(error, bp_wrapper_disk_array_close(stats, log, array));
    }
  }
  if (error != nullptr) {
    free_journal(j);
    return error;
  }
  *out = j;
  return nullptr;
}

error_stack* bp_journal_open(const char* path, bv_log* log, const bp_settings_t* settings, bp_statistics_t* stats,
                             bp_journal** out) {
  error_stack* error = bp_journal_read(path, log, settings, stats, false, out);
  if (error != nullptr) return error;
  bp_journal_compact(*out, &(*out)->entries);
  (*out)->next_sequence = next_sequence_of((*out)->entries);
  return nullptr;
}

error_stack* bp_journal_recreate(const char* path, bv_log* log, const bp_settings_t* settings,
                                 bp_statistics_t* stats) {
  bp_journal* j = nullptr;
  error_stack* error = bp_journal_read(path, log, settings, stats, true, &j);
  if (error != nullptr) return error;
  bp_journal_compact(j, &j->entries);
  return bp_journal_close(j, log, false);
}

error_stack* bp_journal_close(bp_journal* j, bv_log* log, bool discard) {
  bp_journal_check(j);
  error_stack* error = discard ? nullptr : bp_journal_write(j, log);
  free_journal(j);
  return error;
}

error_stack* bp_journal_add_tag(bp_journal* j, bv_log* log, const bp_blob_tag* tag) {
  bp_journal_check(j);
  append(j, tag_entry(j, kAdd, tag));
  return bp_journal_write(j, log);
}

error_stack* bp_journal_add_clusters(bp_journal* j, bv_log* log, const bv_array* clusters) {
  bp_journal_check(j);
  BV_ASSERT(bv_array_element_size(clusters) == 4, "Array is wrong type.");
  if (array_get_length(clusters) == 0) return nullptr;
  for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
    uint32_t n = 0;
    memcpy(&n, bv_array_element(clusters, i), 4);
    append(j, cluster_entry(kAdd, n));
  }
  return bp_journal_write(j, log);
}

void bp_journal_remove_tag(bp_journal* j, const bp_blob_tag* tag) {
  bp_journal_check(j);
  append(j, tag_entry(j, kRemove, tag));
  j->needs_compaction = true;
}

void bp_journal_remove_cluster(bp_journal* j, uint32_t cluster) {
  bp_journal_check(j);
  append(j, cluster_entry(kRemove, cluster));
  j->needs_compaction = true;
}

void bp_journal_remove_clusters(bp_journal* j, const bv_array* clusters) {
  bp_journal_check(j);
  BV_ASSERT(bv_array_element_size(clusters) == 4, "Array is wrong type.");
  for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
    uint32_t n = 0;
    memcpy(&n, bv_array_element(clusters, i), 4);
    append(j, cluster_entry(kRemove, n));
  }
  j->needs_compaction = true;
}

error_stack* bp_journal_clear(bp_journal* j, bv_log* log) {
  bp_journal_check(j);
  j->entries.clear();
  j->unwritten = 0;
  j->needs_compaction = false;
  return bp_journal_write(j, log);
}

error_stack* bp_journal_flush(bp_journal* j, bv_log* log) {
  bp_journal_check(j);
  return j->unwritten != 0 ? bp_journal_write(j, log) : nullptr;
}

error_stack* bp_journal_flush_removals(bp_journal* j, bv_log* log) {
  bp_journal_check(j);
  if (j->unwritten == 0) return nullptr;
  // A file never written whole (size 0) is made durable once, so that a
  // crash never finds a journal missing.
  return write_journal(j, log, j->size == 0 || adds_unwritten(j));
}

error_stack* bp_journal_clear_lazily(bp_journal* j, bv_log* log) {
  bp_journal_check(j);
  j->entries.clear();
  j->unwritten = 0;
  j->needs_compaction = false;
  return write_journal(j, log, j->size == 0);
}

bool bp_journal_has_tag(bp_journal* j, const bp_blob_tag* tag) {
  bp_journal_check(j);
  bp_journal_entry key = tag_entry(j, kAdd, tag);
  std::vector<bp_journal_entry> copy = compacted_copy(j);
  return std::any_of(copy.begin(), copy.end(), [&](const bp_journal_entry& e) { return compare_key(j, e, key) == 0; });
}

bool bp_journal_has_cluster(bp_journal* j, uint32_t cluster) {
  bp_journal_check(j);
  bp_journal_entry key = cluster_entry(kAdd, cluster);
  std::vector<bp_journal_entry> copy = compacted_copy(j);
  return std::any_of(copy.begin(), copy.end(), [&](const bp_journal_entry& e) { return compare_key(j, e, key) == 0; });
}

bv_array* bp_journal_get_tags(bp_journal* j) {
  bp_journal_check(j);
  bv_array* out = bv_array_create(sizeof(bp_blob_tag));
  const bp_journal_entry* last = nullptr;
  std::vector<bp_journal_entry> copy = compacted_copy(j);
  for (const bp_journal_entry& e : copy) {
    if (e.type != kTagType || (last != nullptr && compare_key(j, *last, e) == 0)) continue;
    bp_blob_tag tag;
    bp_blob_tag_init(&tag, e.tag, j->tag_length);
    bv_array_append(out, &tag);
    last = &e;
  }
  return out;
}

bv_array* bp_journal_get_clusters(bp_journal* j) {
  bp_journal_check(j);
  bv_array* out = bv_array_create(4);
  const bp_journal_entry* last = nullptr;
  std::vector<bp_journal_entry> copy = compacted_copy(j);
  for (const bp_journal_entry& e : copy) {
    if (e.type != kClusterType || (last != nullptr && compare_key(j, *last, e) == 0)) continue;
    bv_array_append(out, &e.cluster);
    last = &e;
  }
  return out;
}

bool bp_journal_is_empty(bp_journal* j) {
  bp_journal_check(j);
  return compacted_copy(j).empty();
}

bool bp_journal_is_full(bp_journal* j) {
  bp_journal_check(j);
  return j->size >= j->size_limit;
}

uint64_t bp_journal_get_size(bp_journal* j) {
  bp_journal_check(j);
  return j->size;
}

uint64_t bp_journal_next_sequence(bp_journal* j) {
  bp_journal_check(j);
  return next_sequence_of(j->entries);
}
