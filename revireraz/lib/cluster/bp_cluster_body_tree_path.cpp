/*
 * Maps a cluster number to its place in a tree of directories, keeps those directories present on
 * disk, and reads the tree back to find the highest number in use. The path functions all rest on
 * splitting n - 1 into digits, so writing a path and parsing a name must agree on widths, levels
 * and the one-based shift. Creating directories runs from the top down, with the parent synced
 * after each new entry; if a level above has vanished, the short route gives way to a rebuild of
 * the whole chain. The search works the other way round, turning names into digits and adding up
 * their weights. Nothing here takes a lock, and the members stay unchanged after construction.
 * Errors come back as stacks that the caller owns, while broken arguments stop the process.
 */
#include "revireraz/lib/cluster/bp_cluster_body_tree_path.h"

#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_file_path.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

constexpr uint32_t kMagic1 = 0x6124a7f2;
constexpr uint32_t kMagic2 = 0x5cca247a;
constexpr uint32_t kDead1 = 0x9edb580d;
constexpr uint64_t kNoLimit = UINT64_MAX;
constexpr uint64_t kLargestCluster = 0xFFFFFFFFu;

// base^level, held at kLargestCluster + 1 once it passes every cluster.
uint64_t Power(uint32_t base, uint32_t level) {
  uint64_t p = 1;
  // The product cannot overflow: p is at most 2^32 - 1 before each step and base has 32 bits. With
  // base 256, level 3 gives 16777216, and level 4 gives 4294967296, which is already the cap.
  for (uint32_t i = 0; i < level && p <= kLargestCluster; ++i) p *= base;
  return p > kLargestCluster ? kLargestCluster + 1 : p;
}

// All decimal digits (at least one) into *value; false on anything else or
// a value beyond 32 bits.
bool ReadDecimal(const char* text, size_t length, uint64_t* value) {
  if (length == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Testing inside the loop keeps v within 32 bits before the next multiplication, so a long run
    // of digits cannot wrap round to a small value. On failure *value is left as it was.
    if (v > kLargestCluster) return false;
  }
  *value = v;
  return true;
}

bool EndsWith(const char* name, size_t length, const char* tail) {
  size_t t = strlen(tail);
  // The length test must come first, or length - t would wrap and memcmp would read outside the
  // name.
  return length >= t && memcmp(name + length - t, tail, t) == 0;
}

}  // namespace

namespace bp {

// The two magic values sit at the first and last members, so check() can notice an overwrite from
// either end. Furcation and depth are copied here; later changes to the settings do not reach this
// object.
ClusterBodyTreePath::ClusterBodyTreePath(const char* root, bp_statistics_t* stats, const bp_settings_t* settings)
    : magic1_(kMagic1),
      root_(root),
      stats_(stats),
      furcation_(static_cast<uint32_t>(bp_settings_get_int(settings, 30))),
      depth_(static_cast<uint32_t>(bp_settings_get_int(settings, 31))),
      magic2_(kMagic2) {
  body_root_ = root_;
  // A root given with a trailing slash does not get a second one, and an empty root yields a
  // relative path. root_ itself stays as it was given.
  if (!body_root_.empty() && body_root_.back() != '/') body_root_ += '/';
  body_root_ += "cluster_bodies/";
}

ClusterBodyTreePath::~ClusterBodyTreePath() { magic1_ = kDead1; }

void ClusterBodyTreePath::check() const {
  if (magic1_ != kMagic1) BV_FAIL("Cluster body tree path MAG1.");
  if (magic2_ != kMagic2) BV_FAIL("Cluster body tree path MAG2.");
}

uint64_t ClusterBodyTreePath::cluster_tree_digit(uint64_t m, uint32_t level, uint32_t base) {
  if (level > 100) BV_FAIL("Digit arg.");
  if (base < 1 || base > 65536) BV_FAIL("Base arg.");
  // With base 1 the division below would never shrink m, and the only possible digit is 0.
  if (base == 1) return 0;
  // Stops early once m is used up, since higher digits are then 0. For m = 256 and base 256, level
  // 0 gives 0, level 1 gives 1 and level 2 gives 0.
  for (uint32_t i = 0; i < level && m != 0; ++i) m /= base;
  return m % base;
}

std::string ClusterBodyTreePath::component(uint64_t m, uint32_t level) const {
  char text[32];
  // The widths are minimums: digit 1 at level 3 becomes "03_0001/", digit 12345 becomes
  // "03_12345/". The parser therefore has to take both lengths.
  snprintf(text, sizeof text, "%02u_%04lu/", level,
           static_cast<unsigned long>(cluster_tree_digit(m, level, furcation_)));
  return text;
}

std::string ClusterBodyTreePath::directory(uint32_t n) const {
  check();
  if (n == 0) BV_FAIL("Cluster is zero.");
  std::string path = body_root_;
  // Goes from the top level down, so the path reads from root to leaf. With depth 1 the loop adds
  // nothing and the body root is the leaf.
  for (uint32_t level = depth_ - 1; level >= 1; --level) path += component(n - 1, level);
  return path;
}

std::string ClusterBodyTreePath::file_path(uint32_t n, bool temporary) const {
  // Must come before the digit is computed: it refuses n = 0, for which n - 1 would wrap.
  std::string path = directory(n);
  // Cut to 8 characters: a five-digit name keeps a 3-character extension.
  char name[9];
  snprintf(name, sizeof name, "%04lu%s", static_cast<unsigned long>(cluster_tree_digit(n - 1, 0, furcation_)),
           temporary ? ".tmp" : ".dat");
  return path + name;
}

void ClusterBodyTreePath::directory(uint32_t n, bv_file_path* path) const {
  if (path == nullptr) BV_FAIL("NULL file path object.");
  bv_file_path_append_text(path, directory(n).c_str());
}

void ClusterBodyTreePath::file_name(uint32_t n, bool temporary, bv_file_path* path) const {
  if (path == nullptr) BV_FAIL("NULL file path object.");
  std::string full = file_path(n, temporary);
  // The body root ends in '/', so rfind always finds a slash and the text after it is the bare
  // file name.
  bv_file_path_append_text(path, full.c_str() + full.rfind('/') + 1);
}

void ClusterBodyTreePath::file_path(uint32_t n, bool temporary, bv_file_path* path) const {
  if (path == nullptr) BV_FAIL("NULL file path object.");
  bv_file_path_append_text(path, file_path(n, temporary).c_str());
}

error_stack* ClusterBodyTreePath::sync_directory(bv_log* log, const char* path) const {
  return bp_wrapper_sync_directory(stats_, log, true, path);
}

void ClusterBodyTreePath::report_foreign_file(bv_log* log, const char* directory, const char* name) const {
  std::string joined = directory;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  BP_LOG(log, LOG_WARNING, "Found foreign file \"%s\" in repository. Ignored.", joined.c_str());
}

error_stack* ClusterBodyTreePath::check_root_directories(bv_log* log) const {
  check();
  // The root comes first because the body root lies inside it.
  for (const std::string* dir : {&root_, &body_root_}) {
    bool exists = false;
    if (error_stack* e = bp_wrapper_directory_exists(stats_, log, dir->c_str(), &exists)) return e;
    if (exists) continue;
    BP_LOG(log, LOG_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
           dir->c_str(), "CFC22D9F");
    if (error_stack* e = bp_wrapper_create_file_object(stats_, log, true, dir->c_str(), FT_DIRECTORY)) {
      // The directory may have appeared between the test and the creation. That is the wanted
      // result, so the error is destroyed and the loop goes on.
      if (errstack_code(e) != BP_ERR_EXISTS) return e;
      errstack_destroy(e);
    }
  }
  return nullptr;
}

// Returns null when the directory exists at the end, whether it was found, made here or made by
// someone else in between. A failure of either step gets the path added to its stack.
error_stack* ClusterBodyTreePath::ensure_directory(bv_log* log, const std::string& path) const {
  bool exists = false;
  error_stack* e = bp_wrapper_directory_exists(stats_, log, path.c_str(), &exists);
  if (e == nullptr && !exists) {
    e = bp_wrapper_create_file_object(stats_, log, true, path.c_str(), FT_DIRECTORY);
    if (e != nullptr && errstack_code(e) == BP_ERR_EXISTS) {
      errstack_destroy(e);
      e = nullptr;
    }
  }
  if (e != nullptr) {
    errstack_add(e, "Internal reference #3F0CC7B7.");
    errstack_add(e, "Error re-creating directory \"%s\".", path.c_str());
  }
  return e;
}

error_stack* ClusterBodyTreePath::recreate_cluster_directories(bv_log* log, uint32_t n) const {
  check();
  if (n == 0) BV_FAIL("Cluster is zero.");
  if (error_stack* e = ensure_directory(log, root_)) return e;
  if (error_stack* e = ensure_directory(log, body_root_)) return e;
  std::string path = body_root_;
  for (uint32_t level = depth_ - 1; level >= 1; --level) {
    std::string parent = path;
    path += component(n - 1, level);
    if (error_stack* e = ensure_directory(log, path)) return e;
    // Runs even when the directory was already there, since its entry may not have reached the
    // disk yet.
    if (error_stack* e = sync_directory(log, parent.c_str())) return e;
  }
  return nullptr;
}

error_stack* ClusterBodyTreePath::create_cluster_directories(bv_log* log, uint32_t n) const {
  check();
  if (n == 0) BV_FAIL("Cluster is zero.");
  // A new leaf begins only where n - 1 is a multiple of the furcation. With 256, clusters 2 to 256
  // return here and 257 goes on.
  if (n != 1 && (n - 1) % furcation_ != 0) return nullptr;
  uint64_t m = n - 1;
  std::string path = body_root_;
  error_stack* failure = nullptr;
  bool missing = false;
  for (uint32_t level = depth_ - 1; level >= 1; --level) {
    std::string parent = path;
    path += component(m, level);
    // A level needs a new directory when its digit differs from that of the cluster before. For n
    // = 65537 and furcation 256, level 3 stays 0, level 2 goes from 0 to 1 and level 1 from 255 to
    // 0, so two directories are made. Testing n == 1 first keeps m - 1 from wrapping.
    bool is_new = n == 1 || cluster_tree_digit(m, level, furcation_) != cluster_tree_digit(m - 1, level, furcation_);
    if (!is_new) continue;
    error_stack* e = bp_wrapper_create_file_object(stats_, log, true, path.c_str(), FT_DIRECTORY, &missing);
    if (e != nullptr && errstack_code(e) == BP_ERR_EXISTS) {
      errstack_destroy(e);
      e = nullptr;
    }
    if (e != nullptr) {
      errstack_add(e, "Error creating cluster directory.");
      failure = e;
      break;
    }
    if (error_stack* synced = sync_directory(log, parent.c_str())) {
      failure = synced;
      // Cleared so that a failed sync is returned to the caller instead of starting the rebuild
      // below.
      missing = false;
      break;
    }
  }
  if (failure != nullptr && missing) {
    // A directory above is gone: build the whole chain again.
    errstack_destroy(failure);
    return recreate_cluster_directories(log, n);
  }
  return failure;
}

bool ClusterBodyTreePath::parse_directory_name(const char* name, uint32_t level, uint32_t furcation,
                                               uint64_t* digit) {
  size_t length = strlen(name);
  // The length is tested before name[2] is read, so a short name is not read past its end. Seven
  // or eight characters leave four or five for the digit.
  if ((length != 7 && length != 8) || name[2] != '_') return false;
  uint64_t read_level = 0;
  uint64_t read_digit = 0;
  if (!ReadDecimal(name, 2, &read_level) || !ReadDecimal(name + 3, length - 3, &read_digit)) return false;
  if (read_level != level || read_digit >= furcation) return false;
  *digit = read_digit;
  return true;
}

bool ClusterBodyTreePath::parse_file_name(const char* name, uint32_t furcation, uint64_t* digit, bool* temporary) {
  size_t length = strlen(name);
  if (length != 8) return false;
  size_t stem = 0;
  if (EndsWith(name, length, ".dat") || EndsWith(name, length, ".tmp")) {
    // Both endings put their first letter at index 5, which is how the line below tells ".tmp"
    // from ".dat".
    stem = 4;
    *temporary = name[5] == 't';
  } else if (furcation > 9999 && EndsWith(name, length, ".da")) {
    stem = 5;
    *temporary = false;
  } else {
    return false;
  }
  uint64_t value = 0;
  if (!ReadDecimal(name, stem, &value) || value >= furcation) return false;
  *digit = value;
  return true;
}

error_stack* ClusterBodyTreePath::search_files(bv_log* log, const std::string& path, uint64_t base,
                                               uint64_t* found) const {
  *found = 0;
  bv_dirread* reader = nullptr;
  if (error_stack* e = bp_wrapper_dirread_open(true, path.c_str(), &reader)) return e;
  rope* name = rope_create_from_text(nullptr);
  error_stack* error = nullptr;
  // Needed because digit 0 is a valid file: without it, a leaf holding just "0000.dat" would look
  // empty.
  bool any = false;
  uint64_t highest = 0;
  for (;;) {
    rope_clear(name);
    bool end = false;
    bool is_file = false;
    error = bp_wrapper_dirread_next(true, reader, name, &end, &is_file);
    if (error != nullptr || end) break;
    uint64_t digit = 0;
    bool temporary = false;
    const char* text = rope_data_const(name);
    // Digits count from 0 and clusters from 1, so base 0 with "0007.dat" is cluster 8. Base
    // 4294967040 with digit 255 would be 4294967296, one past the largest cluster, and is reported
    // as foreign.
    if (is_file && parse_file_name(text, furcation_, &digit, &temporary) && base + digit + 1 <= kLargestCluster) {
      if (!any || digit > highest) highest = digit;
      any = true;
    } else {
      report_foreign_file(log, path.c_str(), text);
    }
  }
  rope_destroy(name);
  // The reader is closed even after a failed read, and both errors are kept in one stack.
  error = errstack_chain(error, bp_wrapper_dirread_close(true, reader));
  if (error == nullptr && any) *found = base + highest + 1;
  return error;
}

// Descends into the highest valid directory first. If no file lies below it, the same directory is
// read again with limit set to the digit just tried, so the next pass picks the next lower one.
// This needs no list of names, at the price of one more scan for each empty branch.
error_stack* ClusterBodyTreePath::search_directory(bv_log* log, const std::string& path, uint32_t levels_left,
                                                   uint64_t base, uint64_t* found) const {
  if (levels_left == 0) BV_FAIL("Call find_highest_cluster_number_file() instead.");
  if (levels_left >= depth_) BV_FAIL("Depth too high.");
  *found = 0;
  uint64_t weight = Power(furcation_, levels_left);
  uint64_t limit = kNoLimit;
  for (;;) {
    bv_dirread* reader = nullptr;
    if (error_stack* e = bp_wrapper_dirread_open(true, path.c_str(), &reader)) return e;
    rope* name = rope_create_from_text(nullptr);
    error_stack* error = nullptr;
    uint64_t valid = 0;
    uint64_t highest = 0;
    std::string highest_name;
    for (;;) {
      rope_clear(name);
      bool end = false;
      bool is_file = false;
      ft_k kind = 0;
      error = bp_wrapper_dirread_next(true, reader, name, &end, &is_file, &kind);
      if (error != nullptr || end) break;
      const char* text = rope_data_const(name);
      uint64_t digit = 0;
      // A digit whose clusters would lie beyond the largest number is as
      // foreign as any other stray name.
      if (kind == FT_DIRECTORY && parse_directory_name(text, levels_left, furcation_, &digit) &&
          base + digit * weight <= kLargestCluster - 1) {
        // Names at or above the limit were tried in an earlier pass; they are skipped quietly, not
        // reported as foreign.
        if (digit < limit) {
          ++valid;
          if (valid == 1 || digit > highest) {
            highest = digit;
            highest_name = text;
          }
        }
      } else {
        report_foreign_file(log, path.c_str(), text);
      }
    }
    rope_destroy(name);
    error = errstack_chain(error, bp_wrapper_dirread_close(true, reader));
    if (error != nullptr) return error;
    if (valid == 0) return nullptr;
    std::string below = path + highest_name + "/";
    uint64_t sub_base = base + highest * weight;
    error_stack* e = levels_left == 1 ? search_files(log, below, sub_base, found)
                                      : search_directory(log, below, levels_left - 1, sub_base, found);
    if (e != nullptr) return e;
    // valid counts the candidates of this pass, including the one just tried. With fewer than two,
    // nothing lower is left and another scan would be pointless.
    if (*found != 0 || valid < 2) return nullptr;
    limit = highest;
  }
}

error_stack* ClusterBodyTreePath::find_highest_cluster_number(bv_log* log, uint32_t* out) const {
  check();
  *out = 0;
  // Keeps depth_ - 1 from wrapping below.
  if (depth_ == 0) BV_FAIL("Depth too low.");
  uint64_t found = 0;
  error_stack* e = depth_ == 1 ? search_files(log, body_root_, 0, &found)
                               : search_directory(log, body_root_, depth_ - 1, 0, &found);
  // The cast loses nothing, as search_files accepts no number above kLargestCluster. On an error
  // *out stays 0.
  if (e == nullptr) *out = static_cast<uint32_t>(found);
  return e;
}

}  // namespace bp
