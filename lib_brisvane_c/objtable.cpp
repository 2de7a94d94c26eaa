/*
 * Holds the known record kinds in one fixed array and uses it to describe heap blocks. ot_add
 * fills the array from the front, find scans the used part, and ot_dmp_block turns a block's
 * leading words into a kind name followed by that kind's own dump. ot_register_foundation_kinds
 * loads the built-in list through ot_add, so it must run before the dump calls can name those
 * kinds, and again after ot_reset.
 */
#include "lib_brisvane_c/objtable.h"

#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

namespace {

// name is kept as a pointer, so the string must outlive the entry. With a null dump, ot_dmp_block
// prints just the name.
struct Entry {
  uint32_t key;
  const char* name;
  ot_dump_fn dump;
};

Entry g_entries[OT_CAPACITY];
size_t g_count = 0;
size_t g_duplicates = 0;

// Trips as soon as every slot is used, at 1024 of 1024. ot_count and ot_is_empty call it; ot_add
// and find do not, so they keep working on a full table.
void ot_chk() { BV_ASSERT(g_count < OT_CAPACITY, "ot_chk: Overfull."); }

// Scans just the first g_count entries, so the zeroed slots behind them can't match a key of 0.
// ot_add keeps keys unique, so there is at most one match.
const Entry* find(uint32_t key) {
  for (size_t i = 0; i < g_count; ++i)
    if (g_entries[i].key == key) return &g_entries[i];
  return nullptr;
}

// Adds nothing to the text itself: the block is just passed to the error stack package's kind
// check.
void dump_error_stack(const void* block, char*) { errstack_check_kind(block); }
void dump_mutex(const void* block, char* text) { bv_mutex_describe(static_cast<const bv_mutex*>(block), text); }
void dump_rope(const void* block, char* text) { rope_dump(static_cast<const rope*>(block), text); }

// Keys are the first magic words that the owning packages give their
// records; kinds whose packages are not part of this library are absent.
const Entry kFoundationKinds[] = {
    {0xB3B8435F, "array", nullptr},
    {0x807AA17B, "array2", nullptr},
    {0xE636A664, "bv_bitmap", nullptr},
    {0xF8FC55B0, "bitmap", nullptr},
    {0xA5CFB5EF, "bitmap2", nullptr},
    {0xB2471FC2, "blocklet_parser", nullptr},
    {0xB6F106D0, "blocklets object", nullptr},
    {0xD0A05B33, "blocklets_array", nullptr},
    {0xAEBB9453, "blocklets_counter", nullptr},
    {0xD1F30905, "blocklets_hash_thread", nullptr},
    {0xAB1AB2A1, "bplustree", nullptr},
    {0xC5436283, "bplus element", nullptr},
    {0xBB084953, "bplus iterator", nullptr},
    {0xA5321FF1, "bplus node", nullptr},
    {0xABFBFE87, "cache", nullptr},
    {0xA5DFE3FA, "cache iterator", nullptr},
    {0xFCD550E5, "cache_lib", nullptr},
    {0xF911C0E2, "cache_lib entry", nullptr},
    {0x9A73F871, "cache_lib iterator", nullptr},
    {0xEDA52566, "cache_reference", nullptr},
    {0x1923573B, "comline", nullptr},
    {0xAD76E7A6, "compress header", nullptr},
    {0xD532E5B3, "condition", nullptr},
    {0x1F5F28CD, "client/server", nullptr},
    {0x09AB81FE, "diskheap data list", nullptr},
    {0xEA77C90B, "diskheap data sublist", nullptr},
    {0x6C5009A2, "disk heap block", nullptr},
    {0xD699C778, "disk bitmap", nullptr},
    {0xA6C7526F, "disk heap", nullptr},
    {0x7FB4DEE3, "disk heap repair", nullptr},
    {0x4F226DAC, "disk heap stats", nullptr},
    {0xEF43E963, "dll", nullptr},
    {0x7ED61D3B, "dirpath", nullptr},
    {0x00002691, "dirread", nullptr},
    {0xB6D10BDC, "encryption", nullptr},
    {0xBBF97D80, "error stack", dump_error_stack},
    {0xFB8A5D30, "exception", nullptr},
    {0xBCE321AC, "exception state", nullptr},
    {0xD809AF12, "file", nullptr},
    {0xC6A15084, "file parallel", nullptr},
    {0x575E9E52, "file path", nullptr},
    {0x904571A3, "hash table", nullptr},
    {0xC6F6C184, "hash thread", nullptr},
    {0xFBFF585B, "huge pool", nullptr},
    {0xEED9C232, "io stat", nullptr},
    {0xE9B6B060, "i stream", nullptr},
    {0xC8F5DA28, "key/value store", nullptr},
    {0x5FF9816C, "bv_latch", nullptr},
    {0x84690F35, "linemac", nullptr},
    {0xFFD0C5F3, "log", nullptr},
    {0x5CE33457, "mem cache", nullptr},
    {0xBC1DA946, "mem cache_slab", nullptr},
    {0x669691F3, "mem slab", nullptr},
    {0x01A92E21, "mem thin", nullptr},
    {0x07F101DC, "metrics", nullptr},
    {0xBBF47218, "mutex", dump_mutex},
    {0xE29881BF, "mutex pool", nullptr},
    {0xF5DD92C7, "mutex shared", nullptr},
    {0xC04122AF, "mutex space", nullptr},
    {0xAC35CFB1, "mutex variable", nullptr},
    {0x54A9C21F, "object pool", nullptr},
    {0x9ACC1095, "observe", nullptr},
    {0x704DD72D, "o stream", nullptr},
    {0xD74D28C0, "param", nullptr},
    {0xE2C5AD1F, "parse_name_value", nullptr},
    {0x956F1A43, "brisvane progress", nullptr},
    {0xC4C9546A, "queue", nullptr},
    {0x6BE9A46D, "quarantine", nullptr},
    {0xE9DE13D7, "quarantine event", nullptr},
    {0xBAB4386B, "range list", nullptr},
    {0xB89AA35B, "regexp", nullptr},
    {0xD4F0CF84, "read thread", nullptr},
    {0x187404AA, "random", nullptr},
    {0xA2B59D1F, "rope", dump_rope},
    {0xBA331DC5, "seer", nullptr},
    {0xDDA63DE9, "scanner", nullptr},
    {0xE58EE820, "secure socket", nullptr},
    {0x414D7C40, "security credentials", nullptr},
    {0x8F485B72, "server thread", nullptr},
    {0x4D7FD19A, "server thread arg", nullptr},
    {0x00000B7F, "signature", nullptr},
    {0xD7E0F751, "simple_file", nullptr},
    {0x859D88C4, "socket", nullptr},
    {0xD68690F4, "shared memory", nullptr},
    {0xE669AC75, "stack", nullptr},
    {0xD4BFAD78, "thread key", nullptr},
    {0x45DFE1B3, "thread", nullptr},
    {0x881C6A04, "transact", nullptr},
    {0xD4AD15F9, "transact receive", nullptr},
    {0xD401D24F, "transact send", nullptr},
    {0x882F6A19, "user", nullptr},
};

}  // namespace

void ot_add(uint32_t key, const char* name, ot_dump_fn dump) {
  // The search comes before the capacity test, so a repeated key is still counted when the table
  // is full. The first registration keeps its name and dump.
  if (find(key)) {
    ++g_duplicates;
    return;
  }
  if (g_count >= OT_CAPACITY) {
    BV_FAIL("ot_add: Object table is full.");
    return;
  }
  g_entries[g_count++] = Entry{key, name, dump};
}

size_t ot_count() {
  ot_chk();
  return g_count;
}

bool ot_is_empty() {
  ot_chk();
  return g_count == 0;
}

size_t ot_duplicates() { return g_duplicates; }

const char* ot_name(uint32_t key) {
  const Entry* e = find(key);
  return e ? e->name : nullptr;
}

void ot_dmp_block(const void* block, size_t size, char* text) {
  // Copying into zeroed words avoids unaligned reads and stays within a short block: with size 5,
  // words[0] is complete, words[1] holds one byte and words[2] stays 0.
  uint32_t words[3] = {0, 0, 0};
  std::memcpy(words, block, size < sizeof words ? size : sizeof words);
  const Entry* e = find(words[0]);
  // The third word lies at offset 8, just after an 8-byte pointer. It is tried only when the block
  // has all 12 bytes and the first word matched nothing.
  if (!e && size >= sizeof words) e = find(words[2]);
  if (!e) {
    bv_assert_text_printf(text, "ot_dmp: Unknown object: Block[0..3]=%u\n", words[0]);
    return;
  }
  bv_assert_text_printf(text, "%s\n", e->name);
  if (e->dump) e->dump(block, text);
}

void ot_dmp_blocks(const void* const* blocks, size_t count, char* text) {
  // 12 is passed whatever the real length of a block, so each one must have at least 12 readable
  // bytes.
  for (size_t i = 0; i < count; ++i) ot_dmp_block(blocks[i], 12, text);
}

void ot_reset() {
  std::memset(g_entries, 0, sizeof g_entries);
  g_count = 0;
  g_duplicates = 0;
}

// Calling this twice without ot_reset adds no second entries; the repeated keys just raise
// g_duplicates.
void ot_register_foundation_kinds() {
  for (const Entry& e : kFoundationKinds) ot_add(e.key, e.name, e.dump);
}
