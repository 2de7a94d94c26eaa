/*
 * Fuzzes the B+ tree by splicing input bytes into a saved copy of a sound tree.
 * bplustree_fuzz_init builds that tree once in a scratch directory and keeps its data file,
 * journal and node indices in globals, so it must run before any target. The header and tree
 * targets patch a copy of the data file, write both files anew and put the opened tree through a
 * fixed round of operations; the node block target hands its bytes straight to the decoder.
 * Checksums are recomputed over patched bytes, in one target only on request, so that inputs get
 * past them to the parsing behind. bplustree_fuzz_seeds cuts the sound tree into inputs laid out
 * as the targets read them.
 */
#include "lib_brisvane_c/bplustree_fuzz.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bplustree_i.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The offsets worked out below hold only for a tree created with these sizes, so
// bplustree_fuzz_init passes the same constants to bv_bplustree_create.
constexpr uint32_t kNode = 120;
constexpr uint32_t kKey = 4;
constexpr uint32_t kData = 4;
// Byte offset of the tree's header in the data file. The root's node index is 8 bytes into it, at
// 116.
constexpr size_t kHeaderAt = 108;

std::string g_dir;
bv_log* g_log = nullptr;
Bytes g_data;     // the sound tree's data file
Bytes g_journal;  // and its journal
// Must not be empty when a target runs: run_tree takes a remainder by its size and run_node_block
// reads both ends.
std::vector<uint64_t> g_nodes;  // its node indices, root first

// Takes the result of a call whether it failed or not, so null is a usual argument.
void drop(error_stack* error) { errstack_discard(error); }

void save(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string base() { return g_dir + "/tree"; }

// Big-endian, so that comparing keys byte by byte gives the same order as comparing the numbers.
Bytes key_of(uint32_t n) {
  Bytes k(kKey);
  en_put_be4(k.data(), n);
  return k;
}

// The stash's header image is H blocks; its last 16 bytes seal 108 onward.
void reseal_stash_header(Bytes& data) {
  // H is read from bytes 8 to 11, ahead of the part run_header overwrites. With H = 2 the image is
  // 240 bytes: the digest covers 108 to 223 and goes into 224 to 239. The size test keeps size -
  // 124 from wrapping below zero and the digest inside the file; the 64-bit product cannot
  // overflow.
  if (data.size() < 108) return;
  uint64_t h = static_cast<uint32_t>(en_get_le(data.data() + 8, 4));
  uint64_t size = h * kNode;
  if (size < 124 || size > data.size()) return;
  sf_md5_buffer(data.data() + 108, size - 124, data.data() + size - 16);
}

// Both files are replaced for each input, because exercise changes the tree on disk. Without the
// journal an empty file is written, so none is left over from the previous input.
void write_files(const Bytes& data, bool with_journal) {
  save(base() + ".dat", data);
  save(base() + "_journal.dat", with_journal ? g_journal : Bytes());
}

// What a user does with a tree: every answer may be an error, none may
// stop the process.
void exercise(bv_bplustree* t) {
  uint64_t count = 0;
  drop(bv_bplustree_verify(t, g_log, &count));
  drop(bv_bplustree_count_elements(t, g_log, &count));
  bv_bplus_iterator* it = nullptr;
  error_stack* error =
      bv_bplustree_iterator_create(t, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, g_log, &it);
  // The step limit ends the walk even if damaged links lead round in a circle. The error is tested
  // first, so the iterator is not asked anything after a failed create or step.
  for (int steps = 0; error == nullptr && !bv_bplustree_iterator_at_end(it) && steps < 200; ++steps) {
    error = bv_bplustree_iterator_next(it, g_log);
  }
  drop(error);
  if (it != nullptr) bv_bplustree_iterator_destroy(it);
  // None of these is a key of the sound tree, which holds multiples of 3 from 3 to 120; 150 lies
  // above them all.
  for (uint32_t k : {5u, 40u, 150u}) {
    Bytes key = key_of(k);
    block_t kb = {key.data(), key.size()};
    it = nullptr;
    error = bv_bplustree_iterator_create(t, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &kb, g_log, &it);
    for (int steps = 0; error == nullptr && !bv_bplustree_iterator_at_end(it) && steps < 50; ++steps) {
      error = bv_bplustree_iterator_next(it, g_log);
    }
    drop(error);
    if (it != nullptr) bv_bplustree_iterator_destroy(it);
    it = nullptr;
    error = bv_bplustree_iterator_create(t, BV_BPLUS_STYLE_ALL_KEYS, BV_BPLUS_FORWARD, &kb, g_log, &it);
    if (error == nullptr && !bv_bplustree_iterator_at_end(it)) {
      uint64_t value = 0;
      error = bv_bplustree_iterator_delete(it, true, g_log, &value);
    }
    drop(error);
    if (it != nullptr) bv_bplustree_iterator_destroy(it);
  }
  rope* text = rope_create_from_text(nullptr);
  o_stream* out = os_create();
  os_att_rope(out, text);
  drop(bv_bplustree_dump(t, g_log, out, true));
  os_destroy(out);
  rope_destroy(text);
  block_t* last = nullptr;
  drop(bv_bplustree_get_last_key(t, g_log, &last));
  if (last != nullptr) block_destroy(last);
  // Tries 1, 30, 59, 88 and 117. The sound tree holds only 30, which it has twice, and 117, so the
  // insert meets both new and existing keys. Even keys (30 and 88) ask for a deferred update.
  for (uint32_t k = 1; k < 120; k += 29) {
    Bytes key = key_of(k);
    block_t kb = {key.data(), key.size()};
    Bytes data(kData, 7);
    block_t db = {data.data(), data.size()};
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    drop(bv_bplustree_lookup(t, &kb, g_log, &serial, &value, &db, &found));
    drop(bv_bplustree_insert(t, &kb, &db, k, g_log, &serial));
    drop(bv_bplustree_update_user_data(t, &kb, 0, &db, k % 2 == 0, g_log));
    drop(bv_bplustree_delete(t, &kb, 0, g_log, &value));
    drop(bv_bplustree_delete(t, &kb, 0, g_log, &value));
  }
  drop(bv_bplustree_verify(t, g_log, &count));
}

// Durability is not at stake here: syncs are skipped to keep runs short.
struct NoSync {
  bv::low::ScopedOverride<decltype(bv_os_file.fdatasync)> data{bv_os_file.fdatasync, +[](int) { return 0; }};
  bv::low::ScopedOverride<decltype(bv_os_file.fsync)> all{bv_os_file.fsync, +[](int) { return 0; }};
};

void open_and_exercise() {
  // Declared before the tree is opened, so the overrides are still in place for the close at the
  // end.
  NoSync no_sync;
  bv_bplustree* t = nullptr;
  error_stack* error = bv_bplustree_open(nullptr, nullptr, base().c_str(), 0, 3, 5, "fuzz tree", g_log, &t);
  drop(error);
  if (t == nullptr) return;
  exercise(t);
  drop(bv_bplustree_close(t, g_log, nullptr));
}

void run_header(const uint8_t* data, size_t size) {
  Bytes file = g_data;
  // An input shorter than the header replaces only its start, and the sound header's remaining
  // bytes stay.
  size_t n = size < BV_BPLUSTREE_HEADER_SIZE ? size : BV_BPLUSTREE_HEADER_SIZE;
  if (n != 0) std::memcpy(file.data() + kHeaderAt, data, n);
  reseal_stash_header(file);
  // One byte past the header chooses the journal: an odd value drops it, while an even or absent
  // one keeps it. The size test comes first because that byte may not exist.
  write_files(file, size <= BV_BPLUSTREE_HEADER_SIZE || (data[BV_BPLUSTREE_HEADER_SIZE] & 1) == 0);
  open_and_exercise();
}

void run_node_block(const uint8_t* data, size_t size) {
  NoSync no_sync;
  write_files(g_data, true);
  bv_bplustree* t = nullptr;
  drop(bv_bplustree_open(nullptr, nullptr, base().c_str(), 0, 3, 5, "fuzz tree", g_log, &t));
  if (t == nullptr) return;
  // The first byte gives a level from 1 to 4, so 0 means 1 and 6 means 3. The rest fills the
  // block, zero-padded or cut to 120 bytes, and is then sealed.
  uint32_t level = size != 0 ? 1 + data[0] % 4 : 1;
  Bytes block(kNode, 0);
  if (size > 1) std::memcpy(block.data(), data + 1, size - 1 < kNode ? size - 1 : kNode);
  sf_md5_seal(block.data(), block.size());
  {
    // The enclosing braces end the lock's life before the tree is closed.
    bpt::TreeLock lock(t, g_log);
    bv_bplus_node* n = nullptr;
    // Decodes the same block as the root and as the last leaf. What decodes is encoded again, to
    // run the encoder on odd but accepted nodes.
    for (uint64_t index : {g_nodes.front(), g_nodes.back()}) {
      error_stack* error = bpt::node_decode(t, block.data(), kNode, level, index, &n);
      drop(error);
      if (n != nullptr) {
        Bytes again(kNode, 0);
        bpt::node_encode(t, n, again.data(), kNode);
        bpt::node_destroy(n);
        // Cleared so that a failed second decode cannot leave the destroyed node to be used again.
        n = nullptr;
      }
    }
  }
  drop(bv_bplustree_close(t, g_log, nullptr));
}

void run_tree(const uint8_t* data, size_t size) {
  Bytes file = g_data;
  if (size >= 2) {
    // Byte 0 picks the node to replace, byte 1 says whether to seal it, and the block follows.
    // Inputs under two bytes run the sound tree unchanged.
    uint64_t index = g_nodes[data[0] % g_nodes.size()];
    Bytes block(kNode, 0);
    std::memcpy(block.data(), data + 2, size - 2 < kNode ? size - 2 : kNode);
    if ((data[1] & 1) != 0) sf_md5_seal(block.data(), block.size());
    if (file.size() < (index + 1) * kNode) file.resize((index + 1) * kNode, 0);
    std::memcpy(file.data() + index * kNode, block.data(), kNode);
  }
  write_files(file, true);
  open_and_exercise();
}

}  // namespace

const bplustree_fuzz_target kBplustreeFuzzTargets[] = {
    {"header", run_header},
    {"node_block", run_node_block},
    {"tree", run_tree},
};
const size_t kBplustreeFuzzTargetCount = sizeof kBplustreeFuzzTargets / sizeof kBplustreeFuzzTargets[0];

void bplustree_fuzz_init() {
  static bool done = false;
  if (done) return;
  done = true;
  bv_test_core_init();
  file_package_initialise();
  char pattern[] = "/tmp/bvbptfuzz-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) abort();
  g_dir = made;
  // The scratch tree goes with the process.
  std::atexit([] {
    // The error_code overload reports file system failures without throwing; an exception leaving
    // an exit handler would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  });
  g_log = log_create(nullptr, nullptr, nullptr);
  uint64_t bytes = 0;
  drop(bv_bplustree_create(nullptr, nullptr, base().c_str(), kNode, kKey, kData, nullptr, g_log, &bytes));
  bv_bplustree* t = nullptr;
  drop(bv_bplustree_open(nullptr, nullptr, base().c_str(), 0, 3, 5, "fuzz tree", g_log, &t));
  for (uint32_t k = 1; k <= 40; ++k) {
    Bytes key = key_of(k * 3);
    block_t kb = {key.data(), key.size()};
    Bytes d(kData, static_cast<uint8_t>(k));
    block_t db = {d.data(), d.size()};
    uint32_t serial = 0;
    drop(bv_bplustree_insert(t, &kb, &db, k, g_log, &serial));
    // Every fifth key goes in twice, giving duplicates of 15, 30 and so on up to 120.
    if (k % 5 == 0) drop(bv_bplustree_insert(t, &kb, &db, k, g_log, &serial));
  }
  drop(bv_bplustree_close(t, g_log, nullptr));
  g_data = load(base() + ".dat");
  g_journal = load(base() + "_journal.dat");
  // Node indices, level by level along the right links.
  uint64_t first = en_get_le(g_data.data() + kHeaderAt + 8, 8);
  while (first != 0) {
    uint64_t next = 0;
    // Stops at the end of the level, or before a block that would not lie wholly within the file.
    for (uint64_t index = first; index != 0 && (index + 1) * kNode <= g_data.size();) {
      const uint8_t* b = g_data.data() + index * kNode;
      g_nodes.push_back(index);
      // Only the leftmost node of a level leads down: its first child index is at 24 + 4 + 4 = 32.
      // A leaf leaves next at 0, which ends the outer loop.
      if (index == first && en_get_le(b + 16, 4) > 1) next = en_get_le(b + 24 + kKey + 4, 8);
      index = en_get_le(b + 8, 8);
    }
    first = next;
  }
}

std::vector<std::vector<uint8_t>> bplustree_fuzz_seeds(const char* target) {
  bplustree_fuzz_init();
  std::vector<Bytes> seeds;
  std::string name = target;
  Bytes header(g_data.begin() + kHeaderAt, g_data.begin() + kHeaderAt + BV_BPLUSTREE_HEADER_SIZE);
  if (name == "header") {
    seeds.push_back(header);
    Bytes open_magic = header;
    en_put_le(open_magic.data(), 4, BV_BPLUSTREE_MAGIC_OPEN);
    seeds.push_back(open_magic);
    open_magic.push_back(1);  // and no journal
    seeds.push_back(open_magic);
    return seeds;
  }
  for (size_t i = 0; i < g_nodes.size(); ++i) {
    const uint8_t* b = g_data.data() + g_nodes[i] * kNode;
    Bytes seed;
    if (name == "node_block") {
      // Undoes the mapping in run_node_block: a leaf of level 1 is stored as 0, which is read back
      // as 1.
      seed.push_back(static_cast<uint8_t>(en_get_le(b + 16, 4) - 1));
    } else {
      seed.push_back(static_cast<uint8_t>(i));
      seed.push_back(1);
    }
    seed.insert(seed.end(), b, b + kNode);
    seeds.push_back(seed);
  }
  return seeds;
}
