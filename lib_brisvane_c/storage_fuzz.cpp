/*
 * Feeds arbitrary bytes to the free list decoder, the disk stash opener and the journal code,
 * through a table of named targets. The seal helpers recompute MD5 sums inside the input, so
 * changed bytes can get past the checksums and reach the parsing behind them. The stash and
 * journal targets save their input under g_dir, open it with open_stash, use the stash and destroy
 * it. storage_fuzz_init has to run first, because it makes the directory, the log and the sound
 * files. Rejected input is a normal outcome; the free list target aborts when an accepted image
 * does not encode back as expected.
 */
#include "lib_brisvane_c/storage_fuzz.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_disk_stash.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_free_list.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_dir;
bv_log* g_log = nullptr;
Bytes g_good_data;  // the sound data file the journal target pairs with
Bytes g_good_journal;

void drop(error_stack* error) { errstack_discard(error); }

void save(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Stores the 16-byte MD5 of length bytes starting at from into position at. When either range
// falls outside b nothing is written, so callers may pass offsets taken from the input.
void seal(Bytes& b, size_t from, size_t length, size_t at) {
  if (from + length <= b.size() && at + 16 <= b.size()) sf_md5_buffer(b.data() + from, length, b.data() + at);
}

// Seals the primary and extended header of a header image at the start of
// b when its sizes are plausible; returns the header size (0 if not).
uint64_t seal_header(Bytes& b) {
  if (b.size() < BV_DISK_STASH_PRIMARY_HEADER_SIZE) return 0;
  seal(b, 0, 92, 92);
  // The casts keep each value below 2^32, so B * H cannot overflow 64 bits.
  uint64_t B = static_cast<uint32_t>(en_get_le(b.data() + 4, 4));
  uint64_t H = static_cast<uint32_t>(en_get_le(b.data() + 8, 4));
  uint64_t U = static_cast<uint32_t>(en_get_le(b.data() + 16, 4));
  uint64_t size = B * H;
  // A size of at least 180 keeps size - 124 from wrapping. With B = 512 and H = 1, the second sum
  // covers bytes 108 to 495 and is stored at 496 to 511.
  if (B < 72 || B > 65536 || H == 0 || size > b.size() || size < U + 180) return 0;
  seal(b, 108, size - 124, size - 16);
  return size;
}

// The name is fixed, so each run overwrites the files of the one before, and two runs must not
// overlap in one process.
std::string stash_name() { return g_dir + "/fz"; }

// Both user blocks are released here whether or not the open succeeded, which leaves the caller
// only the stash to destroy on true.
bool open_stash(bool repair, uint32_t reserve, bv_disk_stash** stash) {
  block_t* user = nullptr;
  block_t* journal_user = nullptr;
  bool existed = false;
  bool used = false;
  error_stack* error = bv_disk_stash_open(nullptr, stash_name().c_str(), repair, reserve, 0, "fuzz", nullptr, g_log,
                                          stash, &user, &existed, &used, &journal_user);
  if (user != nullptr) block_destroy(user);
  if (journal_user != nullptr) block_destroy(journal_user);
  drop(error);
  return error == nullptr;
}

void run_free_list(const uint8_t* data, size_t size) {
  if (size < 5) return;
  // The first five bytes choose the range and the rest is the image. A first byte of 4 gives
  // lowest 5, and highest is at most 99999 above lowest.
  uint64_t lowest = 1 + data[0];
  uint64_t highest = lowest + static_cast<uint32_t>(en_get_le(data + 1, 4)) % 100000;
  Bytes image(data + 5, data + size);
  block_t block = {image.empty() ? nullptr : image.data(), image.size()};
  bv_free_list* list = nullptr;
  error_stack* error = bv_free_list_deserialise(&list, &block, lowest, highest);
  if (error != nullptr) {
    errstack_destroy(error);
    return;
  }
  // Re-encoding gives back the active part and zeros after it.
  Bytes again(image.size());
  block_t out = {again.data(), again.size()};
  bv_free_list_serialise(list, &out);
  // Only the header and 8 bytes per active entry have to match the input, so three entries mean
  // the header plus 24 bytes. Input beyond that may hold anything, while the new encoding must
  // hold zeros there. The comparison relies on an accepted image being at least this long.
  size_t used = BV_FREE_LIST_HEADER_SIZE + 8ull * bv_free_list_active_count(list);
  if (std::memcmp(again.data(), image.data(), used) != 0) abort();
  for (size_t i = used; i < again.size(); ++i)
    if (again[i] != 0) abort();
  // The same image as the overflow of a list that keeps its counts.
  bv_free_list* owner = bv_free_list_create(8, lowest, highest, 0, highest, bv_free_list_capacity(list),
                                            bv_free_list_active_count(list));
  bool keep = false;
  // The result is dropped because either answer is acceptable; the call only has to cope with the
  // image.
  drop(bv_free_list_balance_serialised(owner, highest, &block, &keep));
  bv_free_list_destroy(owner);
  bv_free_list_destroy(list);
}

void run_stash(const uint8_t* data, size_t size) {
  Bytes file(data, data + size);
  uint64_t header = seal_header(file);
  if (header != 0) {
    // A nonzero header size means B is at least 72, so the loop advances and B - 16 cannot wrap.
    // With B = 512, the block at 1024 has bytes 1024 to 1519 summed into 1520 to 1535.
    uint64_t B = static_cast<uint32_t>(en_get_le(file.data() + 4, 4));
    // Every later block may hold an overflow list.
    for (uint64_t at = header; at + B <= file.size(); at += B) seal(file, at, B - 16, at + B - 16);
  }
  save(stash_name() + ".dat", file.data(), file.size());
  // An empty journal replaces whatever the previous run left, so the result depends on this input
  // alone.
  save(stash_name() + "_journal.dat", nullptr, 0);
  bv_disk_stash* stash = nullptr;
  if (!open_stash(false, 1000, &stash)) return;
  uint32_t B = bv_disk_stash_block_size(stash);
  std::vector<uint64_t> taken;
  Bytes buffer(B);
  block_t d = {buffer.data(), buffer.size()};
  // All eight blocks are held before the first is freed, so an allocation cannot simply get back a
  // block released a moment earlier. Read errors are expected, since the contents are arbitrary.
  for (int i = 0; i < 8; ++i) {
    uint64_t index = 0;
    bv_disk_stash_allocate_block(stash, &index);
    taken.push_back(index);
    drop(bv_disk_stash_read_block(stash, nullptr, index, &d));
  }
  for (uint64_t index : taken) bv_disk_stash_free_block(stash, index);
  bv_disk_stash_journal_prepare(stash, 0);
  drop(bv_disk_stash_commit(stash, nullptr, g_log));
  bv_disk_stash_destroy(stash, nullptr, g_log);
}

void run_journal(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // The low bit of the first byte selects repair mode; the journal image starts at the second
  // byte.
  bool repair = data[0] & 1;
  Bytes journal(data + 1, data + size);
  if (seal_header(journal) != 0) {
    uint64_t P = uint64_t{static_cast<uint32_t>(en_get_le(journal.data() + 4, 4))} * static_cast<uint32_t>(en_get_le(journal.data() + 8, 4));
    if (P + 108 <= journal.size()) {
      uint64_t stated = static_cast<uint32_t>(en_get_le(journal.data() + P + 24, 4));
      // With P = 2048 and a stated size of 3000, bytes 2140 to 2999 are summed into 2124 to 2139.
      // The next sum covers 0 to 2107 and is stored at 2108; it takes in the header, so it has to
      // follow seal_header.
      if (stated >= P + 92 && stated <= journal.size()) seal(journal, P + 92, stated - P - 92, P + 76);
      seal(journal, 0, P + 60, P + 60);
    }
  }
  // Working on a copy keeps the shared sound file intact for later runs.
  Bytes good = g_good_data;
  if (repair) good[30] ^= 1;  // the data file's header fails: repair from the journal
  save(stash_name() + ".dat", good.data(), good.size());
  save(stash_name() + "_journal.dat", journal.data(), journal.size());
  bv_disk_stash* stash = nullptr;
  if (!open_stash(repair, 100, &stash)) return;
  drop(bv_disk_stash_apply_journal(stash, nullptr, g_log));
  bv_disk_stash_destroy(stash, nullptr, g_log);
}

void remove_dir() {
  // The error_code form keeps a failed removal from throwing, which would end the process
  // abnormally inside an exit handler.
  std::error_code ignored;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ignored);
}

}  // namespace

const storage_fuzz_target kStorageFuzzTargets[] = {
    {"free_list", run_free_list},
    {"stash", run_stash},
    {"journal", run_journal},
};
const size_t kStorageFuzzTargetCount = sizeof kStorageFuzzTargets / sizeof kStorageFuzzTargets[0];

void storage_fuzz_init() {
  // The static initialiser runs the lambda once, even when several callers arrive together, so
  // later calls cost almost nothing.
  static const bool done = [] {
    bv_test_core_init();
    file_package_initialise();
    g_log = log_create(nullptr, nullptr, nullptr);
    std::string pattern = std::filesystem::temp_directory_path().string() + "/bvfuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) abort();
    g_dir = pattern;
    atexit(remove_dir);
    // A sound stash with one committed batch for the journal target.
    uint8_t user[16] = {'f', 'u', 'z', 'z'};
    block_t header = {user, sizeof user};
    uint64_t size = 0;
    if (bv_disk_stash_create(nullptr, nullptr, stash_name().c_str(), &header, 512, 4, 6, nullptr, &size, g_log)) {
      abort();
    }
    bv_disk_stash* stash = nullptr;
    if (!open_stash(false, 0, &stash)) abort();
    uint64_t index = 0;
    bv_disk_stash_allocate_block(stash, &index);
    bv_disk_stash_journal_prepare(stash, 1);
    // area is used twice: first for the user header, then for the block's contents. Both are
    // filled in before the commit.
    block_t area = {};
    bv_disk_stash_journal_user_header(stash, &area);
    std::memcpy(area.address, user, sizeof user);
    bv_disk_stash_journal_block(stash, 0, index, &area);
    std::memset(area.address, 'b', area.length);
    if (bv_disk_stash_commit(stash, nullptr, g_log) != nullptr) abort();
    bv_disk_stash_destroy(stash, nullptr, g_log);
    // The files are read back after the stash is destroyed and kept in memory, because the targets
    // reuse the same file names.
    g_good_data = load(stash_name() + ".dat");
    g_good_journal = load(stash_name() + "_journal.dat");
    return true;
  }();
  (void)done;
}

std::vector<uint8_t> storage_fuzz_sound_file(bool journal) {
  // Running the set-up here lets callers ask for a sound file before anything else; they get their
  // own copy to change.
  storage_fuzz_init();
  return journal ? g_good_journal : g_good_data;
}
