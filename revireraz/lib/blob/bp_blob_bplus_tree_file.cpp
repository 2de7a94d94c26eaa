/*
 * Packs blocklet lists into checksummed records, builds the tags of a BLOB sub-tree, and finds,
 * repairs, creates and opens its directory. A list travels through the serialise function to disk
 * and back through the parse function, while the locate function turns a blocklet index into a
 * data offset from the counts of the records before it. For directories, presence values of the
 * main, defrag and temp copies feed a plan that touches nothing, and the recovery function then
 * carries it out. Recovery has to run before the files are opened, since it may rename a copy into
 * place. No state is kept between calls.
 */
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace fs = std::filesystem;

namespace {


// Least significant byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit the signed range.
uint32_t get_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A failed lookup counts as absent, so a path that cannot be examined is treated like one that is
// not there.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

}  // namespace

uint32_t bp_blob_sub_tree_setting(const bp_settings_t* settings, uint64_t number) {
  return static_cast<uint32_t>(bp_settings_get_int(settings, number));
}

uint64_t bp_blob_list_record_entry_size(uint64_t hash_width, bool lengths) {
  return bp_blob_blocklet_serialised_size(hash_width, lengths);
}

// With a 100-byte header, 49-byte entries and 5 blocklets in the two records before it, record 2
// starts at 100 + 20*2 + 49*5 = 385.
uint64_t bp_blob_list_record_offset(uint64_t header_length, uint64_t k, uint64_t entry_size,
                                    uint64_t blocklets_before) {
  return header_length + BP_BLOB_LIST_RECORD_OVERHEAD * k + entry_size * blocklets_before;
}

// Bytes already in the vector stay in front of the new record, so several pieces can be gathered
// into one buffer.
void bp_blob_list_record_serialise(const bp_blob_blocklet_list* list, std::vector<uint8_t>* out) {
  const uint64_t n = bp_blob_blocklet_list_get_count(list);
  // The count field is 32 bits; one write never holds more.
  BV_ASSERT(n <= UINT32_MAX, "Too many blocklets for one list record.");
  const uint64_t entries = bp_blob_blocklet_list_serialised_size(list);
  const size_t start = out->size();
  out->resize(start + BP_BLOB_LIST_RECORD_OVERHEAD + entries);
  // Taken after the resize, which may move the buffer and would leave an earlier pointer dangling.
  uint8_t* p = out->data() + start;
  put_u32_le(p, static_cast<uint32_t>(n));
  // The list writer gets its own cursor because it moves it; p must stay at the record's start for
  // the digest below.
  uint8_t* cursor = p + 4;
  bp_blob_blocklet_list_write(list, &cursor);
  sf_md5_buffer(p + 4, entries, p + 4 + entries);
}

error_stack* bp_blob_list_record_parse(const uint8_t* data, uint64_t length, bp_blob_blocklet_list* list) {
  BV_ASSERT(bp_blob_blocklet_list_get_count(list) == 0, "Blocklet list not empty.");
  // Has to come before the count is read and before the subtraction below, which would wrap for a
  // length under 20.
  if (length < BP_BLOB_LIST_RECORD_OVERHEAD) return errstack_create(6, "BLOB blocklet list too small.");
  // The digest does not cover the count, but the exact length test pins it: with 49-byte entries,
  // a record of 118 bytes passes only for n = 2, as 118 - 20 = 2*49.
  const uint64_t n = get_u32_le(data);
  const uint64_t e = bp_blob_list_record_entry_size(bp_blob_blocklet_list_get_hash_width(list),
                                                    bp_blob_blocklet_list_has_lengths(list));
  // n < 2^32 and e is small, so the product cannot wrap.
  if (length - BP_BLOB_LIST_RECORD_OVERHEAD != n * e) return errstack_create(6, "BLOB blocklet list checksum failed.");
  uint8_t digest[16];
  sf_md5_buffer(data + 4, n * e, digest);
  if (memcmp(digest, data + 4 + n * e, 16) != 0) return errstack_create(6, "BLOB blocklet list checksum failed.");
  const uint8_t* cursor = data + 4;
  // A matching digest only shows that the bytes are those that were written; the entries are still
  // checked one by one, bounded by the end of the entry area.
  error_stack* error = bp_blob_blocklet_list_read_checked(list, n, &cursor, data + 4 + n * e);
  if (error != nullptr) {
    // Drops entries decoded before the damaged one, so the caller never sees half a list. The
    // earlier failures return before anything is added.
    bp_blob_blocklet_list_set_count(list, 0);
    errstack_add(error, "BLOB blocklet list entries are damaged.");
    return error;
  }
  return nullptr;
}

// Walks the counts with a running sum. For counts {3, 2}, index 4 passes record 0 (3 is not above
// 4) and stops at record 1 (3 + 2 is), giving start 3 and offset header_length + 20 +
// 3*entry_size. Index 5 equals the total and gives start 5 and offset header_length + 40 +
// 5*entry_size, the place for the next record.
void bp_blob_list_record_locate(const uint64_t* counts, uint64_t records, uint64_t header_length,
                                uint64_t entry_size, uint64_t a, uint64_t* start, uint64_t* offset) {
  uint64_t sum = 0;
  for (uint64_t k = 0; k < records; ++k) {
    // The strict comparison puts an index on a boundary into the later record, and passes over a
    // record with a count of zero.
    if (sum + counts[k] > a) {
      *start = sum;
      *offset = bp_blob_list_record_offset(header_length, k, entry_size, sum);
      return;
    }
    sum += counts[k];
  }
  BV_ASSERT(a == sum, "Offset not known.");
  *start = a;
  *offset = bp_blob_list_record_offset(header_length, records, entry_size, sum);
}

// Works with the start found by bp_blob_list_record_locate. For counts {3, 2}, indexes 0, 3 and 5
// pass, 5 being an append, while 4 yields start 3 and is refused.
error_stack* bp_blob_list_record_check_write(uint64_t a, uint64_t record_start) {
  if (a != record_start) return errstack_create(10007, "Unsupported partial blocklet list write.");
  return nullptr;
}

// Big-endian numbers make bytewise order equal numeric order: tags sort by sub-tree and then by
// sequence. bp_blob_sub_tree_last_sequence depends on this when it takes the highest key as the
// highest sequence. Sequence 258 ends in the bytes 01 02.
void bp_blob_sequence_tag_make(uint32_t sub_tree, uint64_t sequence, uint8_t tag[16]) {
  memset(tag, 0, 4);
  for (int i = 0; i < 4; ++i) tag[4 + i] = static_cast<uint8_t>(sub_tree >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) tag[8 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
}

uint64_t bp_blob_sequence_tag_number(const uint8_t tag[16]) {
  uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = v << 8 | tag[i];
  return v;
}

// Only the low 16 bits of the number reach the tags: 0x0001002A gives BPBI002A and BPBJ002A.
void bp_blob_sub_tree_affinity_tags(uint32_t sub_tree, std::string* create_tag, std::string* open_tag) {
  char hex[9];
  snprintf(hex, sizeof hex, "%08X", sub_tree);
  *create_tag = std::string("BPBI") + (hex + 4);
  *open_tag = std::string("BPBJ") + (hex + 4);
}

std::string bp_blob_sub_tree_directory(const std::string& root, uint32_t sub_tree) {
  char name[16];
  snprintf(name, sizeof name, "%08X/", sub_tree);
  return root + name;
}

// The slashes go first so that the suffix lands on the directory's own name, beside it and not
// inside it: "x/0000002A/" with "temp" becomes "x/0000002A_temp/".
std::string bp_blob_sub_tree_sibling(const std::string& directory, const char* suffix) {
  std::string base = directory;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "_" + suffix + "/";
}

// The result is cumulative, so an index without a data file still answers 1. A directory that
// cannot be examined answers 0, the same as a missing one.
int bp_blob_sub_tree_presence(const std::string& directory) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec) || ec) return 0;
  if (!exists(bv_strand_system_path(directory.c_str(), BP_BLOB_SUB_TREE_STRAND_NAME, "data"))) return BP_BLOB_DIR_EXISTS;
  if (!exists(bv_strand_system_path(directory.c_str(), BP_BLOB_SUB_TREE_STRAND_NAME, "index") + ".dat"))
    return BP_BLOB_DIR_EXISTS | BP_BLOB_DIR_DATA;
  return BP_BLOB_DIR_EXISTS | BP_BLOB_DIR_DATA | BP_BLOB_DIR_INDEX;
}

// Decides from the presence values alone and changes nothing on disk. The order of the tests is
// the priority: a main directory with data wins, then complete copies, then partial ones.
bp_blob_dir_action bp_blob_sub_tree_recovery_plan(int main, int defrag, int temp, bool recorded) {
  constexpr int kComplete = BP_BLOB_DIR_EXISTS | BP_BLOB_DIR_DATA | BP_BLOB_DIR_INDEX;
  const bool m = main & BP_BLOB_DIR_EXISTS, d = defrag & BP_BLOB_DIR_EXISTS, t = temp & BP_BLOB_DIR_EXISTS;
  const bool d_data = defrag & BP_BLOB_DIR_DATA, t_data = temp & BP_BLOB_DIR_DATA;
  // With all three present no copy is preferred, and the caller returns before deleting any of
  // them.
  if (m && d && t) return bp_blob_dir_action::unknown_state;
  // The index is not asked for: a main directory with value 3 is kept as well, and its missing
  // index shows up as code 331 at open.
  if (m && (main & BP_BLOB_DIR_DATA)) return bp_blob_dir_action::keep_main;
  if (m) {
    // The old copy first: a finished swap left it whole.
    if (temp == kComplete) return bp_blob_dir_action::use_temp;
    if (defrag == kComplete) return bp_blob_dir_action::use_defrag;
    // Neither copy is complete here, so one that at least has its data file is taken over a main
    // directory without one.
    if (t_data) return bp_blob_dir_action::use_temp;
    if (d_data) return bp_blob_dir_action::use_defrag;
    // Neither copy has data, so the main directory stays, recorded or not. Opening it answers 332
    // instead of an empty sub-tree taking its place.
    return bp_blob_dir_action::keep_main;
  }
  // Without a main directory the defragmented copy comes before the old one, the reverse of the
  // order above. If both are complete, the caller renames this one and deletes the other.
  if (defrag == kComplete) return bp_blob_dir_action::use_defrag;
  if (temp == kComplete) return bp_blob_dir_action::use_temp;
  // A sub-tree that is known to exist is only ever replaced by a complete
  // copy: anything less, or an empty new one, would drop its BLOBs.
  if (recorded) return bp_blob_dir_action::unavailable;
  if (d_data) return bp_blob_dir_action::use_defrag;
  if (t_data) return bp_blob_dir_action::use_temp;
  // An unrecorded sub-tree gets even a copy without data moved into place; a fresh one is made
  // only when no directory exists.
  if (d) return bp_blob_dir_action::use_defrag;
  if (t) return bp_blob_dir_action::use_temp;
  return bp_blob_dir_action::create_fresh;
}

namespace {

// A missing directory is no error.
error_stack* bp_blob_bplus_tree_delete_directory(uint32_t sub_tree, const std::string& path, bv_log* log) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    error_stack* error = errstack_create(bv_error_code_from_errno(ec.value()), "Cannot delete %s: %s.", path.c_str(),
                                         ec.message().c_str());
    // Logged here because bp_blob_bplus_tree_recover_directories discards the returned error.
    BP_LOG_ERRSTACK(log, LOG_INFORMATION, error, "Cannot delete BLOB sub-tree 0x%08X directory %s.", sub_tree,
                    path.c_str());
    return error;
  }
  BP_LOG(log, LOG_INFORMATION, "Deleted BLOB sub-tree 0x%08X directory %s.", sub_tree, path.c_str());
  return nullptr;
}

std::string without_slash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Takes the three presence values once, before any change, and acts on the plan made from them.
// Each failure returns before the cleanup at the end, so the copies not yet used are still there
// for another attempt.
error_stack* bp_blob_bplus_tree_recover_directories(uint32_t sub_tree, const std::string& directory, bool recorded,
                                                    bp_blob_sub_tree_create_fn create, void* context, bv_log* log) {
  const std::string defrag = bp_blob_sub_tree_sibling(directory, "defrag");
  const std::string temp = bp_blob_sub_tree_sibling(directory, "temp");
  const int m = bp_blob_sub_tree_presence(directory);
  const int d = bp_blob_sub_tree_presence(defrag);
  const int t = bp_blob_sub_tree_presence(temp);
  const bp_blob_dir_action action = bp_blob_sub_tree_recovery_plan(m, d, t, recorded);
  // Stays empty when the main directory is kept, which makes both siblings leftovers for the
  // cleanup at the end.
  std::string used;
  switch (action) {
    case bp_blob_dir_action::unknown_state:
      return errstack_create(10000, "Unknown BLOB sub-tree 0x%08X directory state.", sub_tree);
    case bp_blob_dir_action::unavailable: {
      // Leaves every copy where it is: a repair reopens the sub-tree once its
      // directory is back.
      error_stack* error =
          errstack_create(333, "BLOB sub-tree 0x%08X directory %s is missing.", sub_tree, directory.c_str());
      BP_LOG(log, LOG_ERROR, "BLOB sub-tree 0x%08X directory %s is missing and holds stored BLOBs; not recreating it.",
             sub_tree, directory.c_str());
      return error;
    }
    case bp_blob_dir_action::create_fresh: {
      BP_LOG(log, LOG_INFORMATION, "BLOB sub-tree 0x%08X directory %s is missing. Recreating...", sub_tree,
             directory.c_str());
      error_stack* error = create(context, directory);
      if (error != nullptr) return error;
      break;
    }
    case bp_blob_dir_action::keep_main:
      break;
    case bp_blob_dir_action::use_defrag:
    case bp_blob_dir_action::use_temp: {
      used = action == bp_blob_dir_action::use_defrag ? defrag : temp;
      // The main directory has to go first, since a rename onto a directory that still has files
      // in it fails. The plan gets here only if it has no data file.
      if (m != 0) {
        std::error_code ec;
        fs::remove_all(directory, ec);
        if (ec) {
          error_stack* error = errstack_create(bv_error_code_from_errno(ec.value()), "Cannot delete %s: %s.",
                                               directory.c_str(), ec.message().c_str());
          BP_LOG_ERRSTACK(log, LOG_NOTICE, error, "BLOB sub-tree 0x%08X directory cannot be replaced.", sub_tree);
          return error;
        }
      }
      BP_LOG(log, LOG_NOTICE, "BLOB sub-tree 0x%08X directory is missing. Recovering from %s...", sub_tree,
             used.c_str());
      std::error_code ec;
      fs::rename(without_slash(used), without_slash(directory), ec);
      if (ec) {
        error_stack* error = errstack_create(bv_error_code_from_errno(ec.value()), "Cannot rename %s to %s: %s.",
                                             used.c_str(), directory.c_str(), ec.message().c_str());
        BP_LOG_ERRSTACK(log, LOG_NOTICE, error, "BLOB sub-tree 0x%08X directory cannot be recovered.", sub_tree);
        return error;
      }
      break;
    }
  }
  // A copy that was renamed no longer exists under its old name and is skipped. A failed delete is
  // ignored: the sub-tree is already usable, and the next recovery meets the leftover again.
  if (d != 0 && used != defrag) errstack_discard(bp_blob_bplus_tree_delete_directory(sub_tree, defrag, log));
  if (t != 0 && used != temp) errstack_discard(bp_blob_bplus_tree_delete_directory(sub_tree, temp, log));
  return nullptr;
}

error_stack* bp_blob_sub_tree_create_files(const std::string& directory, uint32_t sub_tree,
                                          const bp_settings_t* settings, bv_log* log, uint64_t* created_size) {
  *created_size = 0;
  // With a trailing slash, parent_path would return the directory itself and not the one above it.
  const std::string path = without_slash(directory);
  const std::string parent = fs::path(path).parent_path().string();
  std::error_code ec;
  error_stack* error = nullptr;
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    BP_LOG(log, LOG_WARNING, "BLOB directory [%s] is missing. Recreating...", parent.c_str());
    fs::create_directories(parent, ec);
    if (ec)
      error = errstack_create(bv_error_code_from_errno(ec.value()), "Cannot create %s: %s.", parent.c_str(),
                              ec.message().c_str());
  }
  // Stops before anything is created, so the files of an existing sub-tree are not touched.
  if (error == nullptr && fs::exists(path, ec)) {
    error = errstack_create(2, "%s already exists.", directory.c_str());
    errstack_add(error, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
    return error;
  }
  // create_directory returns false without an error code when the directory is already there, for
  // instance if it appeared after the check above. EEXIST then stands in as the cause.
  if (error == nullptr && !fs::create_directory(path, ec))
    error = errstack_create(bv_error_code_from_errno(ec ? ec.value() : EEXIST), "Cannot create %s: %s.",
                            directory.c_str(), ec.message().c_str());
  if (error == nullptr) {
    std::string create_tag, open_tag;
    const bool tags = bp_settings_get_int(settings, BP_BLOB_SETTING_FILE_AFFINITIES) != 0;
    if (tags) bp_blob_sub_tree_affinity_tags(sub_tree, &create_tag, &open_tag);
    // A temporary counter serves both index and data, and is destroyed whether or not the creation
    // worked.
    bv_io_stat* io = iostat_create();
    error = bv_strand_system_create(
        directory.c_str(), tags ? create_tag.c_str() : nullptr, tags ? open_tag.c_str() : nullptr, BP_BLOB_SUB_TREE_STRAND_NAME,
        bp_settings_get_blob_tag_length(settings), BP_BLOB_HEADER_SIZE,
        bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_NODE_SIZE),
        bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_DATA_BLOCK_SIZE),
        bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_GROWTH_BLOCKS),
        bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_FREE_LIST_BLOCKS), io, io, log, created_size);
    iostat_destroy(io);
  }
  if (error != nullptr) errstack_add(error, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
  return error;
}

// The presence check fixes the answer first, but a missing data or index file does not stop the
// open attempt. The caller therefore has to look at *system even when an error comes back.
error_stack* bp_blob_sub_tree_open_files(const std::string& directory, uint32_t sub_tree,
                                        const bp_settings_t* settings, bv_io_stat* index_io, bv_io_stat* data_io,
                                        bv_log* log, bv_strand_system** system) {
  *system = nullptr;
  error_stack* check = nullptr;
  const int presence = bp_blob_sub_tree_presence(directory);
  if ((presence & BP_BLOB_DIR_EXISTS) == 0)
    check = errstack_create(333, "BLOB sub-tree 0x%08X directory %s is missing.", sub_tree, directory.c_str());
  else if ((presence & BP_BLOB_DIR_DATA) == 0)
    check = errstack_create(332, "BLOB sub-tree 0x%08X data file is missing.", sub_tree);
  else if ((presence & BP_BLOB_DIR_INDEX) == 0)
    check = errstack_create(331, "BLOB sub-tree 0x%08X index file is missing.", sub_tree);
  // Without a directory there is nothing to open, so this is the path that leaves *system null
  // without trying.
  if (check != nullptr && (presence & BP_BLOB_DIR_EXISTS) == 0) return check;
  std::string create_tag, open_tag;
  const bool tags = bp_settings_get_int(settings, BP_BLOB_SETTING_FILE_AFFINITIES) != 0;
  if (tags) bp_blob_sub_tree_affinity_tags(sub_tree, &create_tag, &open_tag);
  char description[40];
  snprintf(description, sizeof description, "BLOB sub-tree 0x%08X", sub_tree);
  error_stack* error = bv_strand_system_open(
      system, directory.c_str(), tags ? open_tag.c_str() : nullptr, BP_BLOB_SUB_TREE_STRAND_NAME,
      bp_settings_get_blob_tag_length(settings), description,
      bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_LEAF_CACHE),
      bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_INTERNAL_CACHE),
      bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_DATA_BLOCK_SIZE),
      bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_GROWTH_BLOCKS),
      bp_blob_sub_tree_setting(settings, BP_BLOB_SETTING_FREE_LIST_BLOCKS), index_io, data_io, log);
  // The missing file is the more exact cause, so it replaces whatever the open attempt reported.
  // *system is left as the attempt set it, for the caller to close.
  if (check != nullptr) {
    errstack_discard(error);
    return check;
  }
  return error;
}

error_stack* bp_blob_sub_tree_last_sequence(bv_strand_system* system, bv_log* log, uint64_t* sequence) {
  *sequence = 0;
  block_t* key = nullptr;
  error_stack* error = bv_strand_system_get_last_key(system, log, &key);
  if (error != nullptr) return error;
  // An empty index is no error; the sequence stays 0.
  if (key == nullptr) return nullptr;
  BV_ASSERT(block_length(key) == BP_BLOB_SEQUENCE_TAG_LENGTH, "Sequence tag wrong length.");
  *sequence = bp_blob_sequence_tag_number(static_cast<const uint8_t*>(block_address(key)));
  // The key block belongs to this function once the lookup returns it, so it is freed after the
  // number has been read out.
  block_destroy(key);
  return nullptr;
}

// Folds many strand codes into few: 201 and 333 both become 10007, while 212 and 213 stay apart as
// 10004 and 10005. A code not listed becomes 10000.
int32_t bp_blob_sub_tree_translate_code(int32_t code) {
  switch (code) {
    case 201: case 202: case 221: case 222: case 301: case 302: case 321: case 322: case 331: case 332: case 333:
      return 10007;
    case 203: case 211: case 303: case 311: case 312: case 341: case 351: case 371: case 391:
      return 6;
    case 212: return 10004;
    case 213: return 10005;
    case 223: return 10014;
    case 224: return 10009;
    case 231: return 5;
    case 232: return 9;
    case 241: case 361: return 1;
    case 251: return 10017;
    default: return 10000;
  }
}

// The same code can count differently by phase. 201 while opening marks the sub-tree 211 and
// answers 17, but while reading it leaves the mark alone and answers 10007.
bp_blob_sub_tree_fault bp_blob_sub_tree_classify(uint32_t phase, int32_t code, uint32_t current) {
  constexpr int32_t kUnavailable = 17;
  // An unknown phase changes nothing, and the code passes through untranslated.
  if (phase > 3) return {current, code};
  // A fault at open replaces an earlier mark: with current 332, code 322 gives 311. The later
  // phases keep the first mark instead.
  if (phase == 0) {
    switch (code) {
      case 201: case 211: case 212: case 213: case 221: case 222:
        return {211, kUnavailable};
      case 301: case 311: case 321: case 322:
        return {311, kUnavailable};
      case 331: case 332: case 333:
        return {static_cast<uint32_t>(code), kUnavailable};
      default:
        return {current, bp_blob_sub_tree_translate_code(code)};
    }
  }
  // A sub-tree already marked keeps its first code.
  auto take = [&](uint32_t c) { return bp_blob_sub_tree_fault{current != 0 ? current : c, kUnavailable}; };
  // With current 332, code 351 leaves 332 in place and answers 17; with current 0 it marks 351.
  switch (code) {
    case 203: case 351: case 331: case 332: case 333:
      return take(static_cast<uint32_t>(code));
    case 211: case 212: case 213:
      return take(211);
    case 311: case 341:
      return take(311);
    // Answers 17 as the faults above do, but does not mark the sub-tree.
    case 371:
      return {current, kUnavailable};
    default:
      return {current, bp_blob_sub_tree_translate_code(code)};
  }
}
