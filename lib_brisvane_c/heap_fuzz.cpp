/*
 * Feeds damaged files to the disk heap, disk bitmap and repair code, one target per part of the
 * formats. A target builds a file from its input, often by laying it over a sound image, may
 * recompute MD5 digests so that the input gets past the digest checks, and then opens and uses the
 * result. Returned errors are dropped, as bad input is expected to cause them; a crash or abort is
 * the failure. heap_fuzz_init must run before a target, because it makes the directory and images
 * they share. Targets reuse the same paths, so they cannot run side by side.
 */
#include "lib_brisvane_c/heap_fuzz.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_disk_bitmap.h"
#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_disk_heap_repair.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBs = 512;
constexpr uint32_t kGrowth = 16;
constexpr uint32_t kListBlocks = 4;
constexpr uint64_t kBitmapBits = 64;
constexpr size_t kRepairLimit = 64 * 1024;

std::string g_dir;
Bytes g_sound_heap;      // small heap with a few data lists
uint64_t g_chain = 0;    // a chain of data lists in it, in several spans
Bytes g_sound_bitmap;    // data file of a 3-run bitmap

// The error_code overload reports failure without throwing, which matters in an atexit handler,
// where an escaping exception ends in std::terminate.
void remove_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

std::string heap_path() { return g_dir + "/heap.dat"; }
std::string bitmap_name() { return g_dir + "/bits"; }

void save(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
void save(const std::string& path, const Bytes& b) { save(path, b.data(), b.size()); }

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bv_disk_heap* make_heap() { return bv_disk_heap_new(heap_path().c_str(), "fuzz", nullptr, kBs, kGrowth, kListBlocks); }

void drop(error_stack* e) { errstack_discard(e); }

// The buffer is tested rather than the error, and belongs to the caller, who frees it with
// mem_free.
void read_and_free(bv_disk_heap* heap, uint64_t address) {
  uint8_t* bytes = nullptr;
  uint64_t length = 0, linked = 0;
  drop(bv_disk_heap_read_linked(heap, nullptr, address, &bytes, &length, &linked, nullptr));
  if (bytes != nullptr) mem_free(bytes);
}

// The heap is destroyed even when closing fails, so the pointer is dead afterwards.
void finish(bv_disk_heap* heap) {
  drop(bv_disk_heap_close(heap, nullptr));
  bv_disk_heap_destroy(heap, nullptr);
}

// Seals the digest of every data list the file's spans describe, so that a
// reader gets past the spans to the digest check and beyond.
void reseal_data_lists() {
  bv_disk_heap* heap = make_heap();
  drop(bv_disk_heap_open(heap, nullptr));
  // Collected here and written after finish, so the heap is not open while its file is replaced.
  std::vector<std::pair<uint64_t, Bytes>> seals;
  if (bv_disk_heap_is_readable(heap) || bv_disk_heap_is_writable(heap)) {
    const uint64_t blocks = dh::whole_blocks(heap);
    Bytes head(kBs);
    // Tries each block as the start of a list; one that does not read as a span with a header is
    // skipped.
    for (uint64_t i = 0; i < blocks; ++i) {
      uint64_t at = dh::kHeaderSize + i * kBs;
      dh::bv_disk_heap_span span;
      error_stack* e = dh::bv_disk_heap_read_span(heap, &span, nullptr, at, false, dh::kDataSpan, nullptr);
      if (e != nullptr || !span.has_header) {
        drop(e);
        continue;
      }
      Bytes payload;
      uint64_t next = at;
      dh::bv_disk_heap_span s;
      // The links come from the input and may form a ring, so the walk ends after blocks + 1
      // spans, or once it holds more bytes than the header declares.
      for (uint64_t steps = 0; next != 0 && steps <= blocks && payload.size() <= span.header.data_length; ++steps) {
        e = dh::bv_disk_heap_read_span(heap, &s, nullptr, next, false, dh::kDataSpan, nullptr);
        if (e != nullptr) {
          drop(e);
          break;
        }
        size_t old = payload.size();
        payload.resize(old + s.data_bytes);
        dh::span_payload(heap, s, payload.data() + old);
        next = s.next;
      }
      Bytes digest(16);
      // A walk cut short is sealed too, with the digest of the bytes gathered so far.
      sf_md5_buffer(payload.data(), payload.size(), digest.data());
      seals.push_back({at + dh::kSpanHeader + 24, digest});
    }
  }
  finish(heap);
  if (seals.empty()) return;
  Bytes file = load(heap_path());
  for (auto& [at, digest] : seals) std::memcpy(file.data() + at, digest.data(), 16);
  save(heap_path(), file);
}

// ---- Targets ----

void run_header(const uint8_t* data, size_t size) {
  Bytes file = g_sound_heap;
  if (size > 0) std::memcpy(file.data(), data, std::min<size_t>(size, dh::kHeaderSize));
  // The digest sits straight after the bytes it covers, so it is computed once the input is in
  // place.
  sf_md5_buffer(file.data(), dh::kHeaderDigested, file.data() + dh::kHeaderDigested);
  save(heap_path(), file);
  bv_disk_heap* heap = make_heap();
  drop(bv_disk_heap_open(heap, nullptr));
  uint8_t* bytes = nullptr;
  uint64_t length = 0;
  if (bv_disk_heap_is_readable(heap) || bv_disk_heap_is_writable(heap)) {
    drop(bv_disk_heap_read_first(heap, nullptr, &bytes, &length));
    if (bytes != nullptr) mem_free(bytes);
  }
  if (bv_disk_heap_is_writable(heap)) {
    uint64_t at = 0;
    drop(bv_disk_heap_store(heap, nullptr, "fuzz", 4, 0, &at));
    drop(bv_disk_heap_verify_free_lists(heap, false, nullptr));
    // This address is read from the header, so it can be whatever the input put there.
    if (heap->first_data_list != 0) drop(bv_disk_heap_delete(heap, nullptr, heap->first_data_list));
    drop(bv_disk_heap_store(heap, nullptr, file.data(), 3000, 0, &at));
  }
  finish(heap);
}

void run_data_list(const uint8_t* data, size_t size) {
  Bytes file = g_sound_heap;
  if (size > 0) std::memcpy(file.data() + g_chain, data, std::min<size_t>(size, file.size() - g_chain));
  save(heap_path(), file);
  // Works on the saved file, so the save comes first and the heap below is opened only afterwards.
  reseal_data_lists();
  bv_disk_heap* heap = make_heap();
  drop(bv_disk_heap_open(heap, nullptr));
  read_and_free(heap, g_chain);
  if (bv_disk_heap_is_readable(heap) || bv_disk_heap_is_writable(heap)) {
    drop(bv_disk_heap_verify_start(heap, nullptr, g_chain));
  }
  if (bv_disk_heap_is_writable(heap)) {
    uint64_t tail = g_chain;
    drop(bv_disk_heap_append(heap, nullptr, &tail, "tail", 4));
    // The input size picks the new length, 0 to 4999, and its lowest bit the last argument: 5201
    // bytes give length 201 and true.
    Bytes now(size % 5000, 0x42);
    drop(bv_disk_heap_overwrite(heap, nullptr, g_chain, now.data(), now.size(), (size & 1) != 0));
    read_and_free(heap, g_chain);
    bool initial = false;
    drop(bv_disk_heap_delete_chain(heap, nullptr, g_chain, &initial));
    // Aims at a list the chain deletion may already have freed; the store below then allocates
    // from the free lists that result.
    drop(bv_disk_heap_delete(heap, nullptr, g_chain));
    uint64_t at = 0;
    drop(bv_disk_heap_store(heap, nullptr, file.data(), 2000, 0, &at));
  }
  finish(heap);
}

void run_free_list(const uint8_t* data, size_t size) {
  Bytes file = g_sound_heap;
  // The current free list is the 4-block span at 124; its payload comes
  // from the input.
  const uint64_t capacity = uint64_t(kListBlocks) * (kBs - 8) - 28;
  // The capacity is 4 * (512 - 8) - 28 = 1988 bytes; zeros fill up a shorter input.
  Bytes payload(capacity, 0);
  if (size > 0) std::memcpy(payload.data(), data, std::min<size_t>(size, capacity));
  // Big-endian count of 12-byte items after a 16-byte start. With n = 3 the digest covers 52 bytes
  // and takes bytes 52 to 67. Up to n = 163 it fits; a larger n leaves the payload as it came.
  uint64_t n = en_get_be4(payload.data());
  if (16 + 12 * n + 16 <= capacity) sf_md5_buffer(payload.data(), 16 + 12 * n, payload.data() + 16 + 12 * n);
  // Records: magic, payload, end magic in every block after the span header.
  uint8_t* span = file.data() + dh::kHeaderSize;
  size_t used = 0;
  for (uint32_t k = 0; k < kListBlocks; ++k) {
    // Block 0 also gives up room to the span header, and each block loses 8 bytes to its two
    // marks. For k = 1 the payload takes bytes 516 to 1019 of the span and the end mark starts at
    // 1020.
    size_t offset = k == 0 ? dh::kSpanHeader : size_t(k) * kBs;
    size_t room = k == 0 ? kBs - dh::kSpanHeader - 8 : kBs - 8;
    en_put_be4(span + offset, dh::kRecordMagic);
    std::memcpy(span + offset + 4, payload.data() + used, room);
    en_put_be4(span + offset + 4 + room, dh::kRecordEndMagic);
    used += room;
  }
  save(heap_path(), file);
  bv_disk_heap* heap = make_heap();
  drop(bv_disk_heap_open(heap, nullptr));
  if (bv_disk_heap_is_writable(heap)) {
    std::vector<uint64_t> at;
    // Sizes 0 to 3300 in steps of 300 cover the empty list as well as lists larger than a block.
    for (int i = 0; i < 12; ++i) {
      uint64_t a = 0;
      drop(bv_disk_heap_store(heap, nullptr, file.data(), size_t(i) * 300, 0, &a));
      if (a != 0) at.push_back(a);
    }
    for (size_t i = 0; i < at.size(); i += 2) drop(bv_disk_heap_delete(heap, nullptr, at[i]));
    drop(bv_disk_heap_verify_free_lists(heap, false, nullptr));
    drop(bv_disk_heap_flush(heap, nullptr, true));
  }
  finish(heap);
}

void open_bitmap_and_use() {
  bv_disk_bitmap* b = nullptr;
  bool created = false, repaired = false;
  uint64_t added = 0;
  drop(bv_disk_bitmap_open(bitmap_name().c_str(), kBitmapBits, true, false, nullptr, nullptr, &b, &created, &repaired,
                           &added));
  if (b == nullptr) return;
  bv_bitmap* bits = bv_bitmap_create(kBitmapBits);
  uint64_t runs = bv_disk_bitmap_get_run_total(b, nullptr);
  // The run total comes from the files under test, so the cap of 64 bounds the work.
  for (uint64_t r = 0; r < runs && r < 64; ++r) {
    drop(bv_disk_bitmap_read_run(b, bits, r, nullptr, nullptr, &added));
    (void)bv_disk_bitmap_run_count(b, r);
  }
  bv_bitmap_set(bits, 3);
  // Runs are numbered from 0, so index runs + 1 skips one run after the last.
  drop(bv_disk_bitmap_write_run(b, bits, runs + 1, nullptr, &added));
  drop(bv_disk_bitmap_truncate_reserve(b, runs, nullptr));
  bv_bitmap_destroy(bits);
  drop(bv_disk_bitmap_close(b, nullptr, nullptr));
}

void run_bitmap(const uint8_t* data, size_t size) {
  drop(bv_disk_bitmap_delete(bitmap_name().c_str()));
  // A record is 8 bytes of bits and a 16-byte digest, 24 in all; the input is cut after 64 of
  // them.
  Bytes file(data, data + std::min<size_t>(size, 24 * 64));
  // The lowest bit of the first byte chooses resealing, and that byte is file content as well. For
  // 50 input bytes the records at 0 and 24 are sealed and the last 2 bytes stay as they are.
  if (size > 0 && (data[0] & 1) != 0) {
    for (size_t at = 0; at + 24 <= file.size(); at += 24) sf_md5_buffer(file.data() + at, 8, file.data() + at + 8);
  }
  save(bitmap_name() + ".dat", file);
  open_bitmap_and_use();
}

void run_counts(const uint8_t* data, size_t size) {
  drop(bv_disk_bitmap_delete(bitmap_name().c_str()));
  save(bitmap_name() + ".dat", g_sound_bitmap);
  Bytes counts(data, data + std::min<size_t>(size, 4096));
  // The last 16 bytes become the digest of those before them; a shorter input is saved as it is.
  if (counts.size() >= 16) sf_md5_buffer(counts.data(), counts.size() - 16, counts.data() + counts.size() - 16);
  save(bitmap_name() + "_counts.dat", counts);
  open_bitmap_and_use();
}

error_stack* keep_most(void*, bool* keep, const uint8_t* bytes, uint64_t length, uint64_t, uint64_t, bv_disk_heap*,
                       bv_log*) {
  // For other lists keep stays as the caller set it. The length is tested first, since an empty
  // list has no first byte.
  if (length > 0 && bytes[0] == 0xDD) *keep = false;
  return nullptr;
}

void run_repair(const uint8_t* data, size_t size) {
  // The header is all zeros and the input forms the blocks after it, so nothing in the header
  // describes them.
  Bytes file(dh::kHeaderSize, 0);
  file.insert(file.end(), data, data + std::min(size, kRepairLimit));
  save(heap_path(), file);
  reseal_data_lists();
  bv_disk_heap* heap = make_heap();
  drop(bv_disk_heap_open(heap, nullptr));
  bv_disk_heap_repair* r = bv_disk_heap_repair_create(heap, keep_most, nullptr, nullptr, nullptr);
  error_stack* e = bv_disk_heap_repair_start(r, size > 0 && (data[0] & 1) != 0, nullptr);
  if (e == nullptr) {
    bool too_many = false;
    for (int steps = 0; !bv_disk_heap_repair_scan(r, 7, nullptr, &too_many); ++steps) {
      // Aborting turns an endless loop into a crash that a fuzzer can report.
      if (steps > 100000) abort();  // a scan that never ends
    }
    e = bv_disk_heap_repair_finish(r, nullptr);
  }
  drop(e);
  // Goes before the heap it was created on, which is used once more and finished last.
  bv_disk_heap_repair_destroy(r);
  if (bv_disk_heap_is_writable(heap)) {
    uint64_t at = 0;
    drop(bv_disk_heap_store(heap, nullptr, "after", 5, 0, &at));
    read_and_free(heap, at);
    drop(bv_disk_heap_verify_free_lists(heap, false, nullptr));
  }
  finish(heap);
}

}  // namespace

// The names must match the branches in heap_fuzz_seeds; a name without a branch gets no seeds.
const heap_fuzz_target kHeapFuzzTargets[] = {
    {"header", run_header},       {"data_list", run_data_list}, {"free_list", run_free_list},
    {"bitmap_run", run_bitmap},   {"counts", run_counts},       {"repair", run_repair},
};
const size_t kHeapFuzzTargetCount = sizeof kHeapFuzzTargets / sizeof kHeapFuzzTargets[0];

void heap_fuzz_init() {
  // The initialiser of a static local runs once, even with concurrent first calls, so later calls
  // keep the same directory and images. A failing setup step aborts, as no target could work
  // without it.
  static const bool done = [] {
    bv_test_core_init();
    file_package_initialise();
    // mkdtemp writes the final name over the X characters, so it needs a writable string, and
    // g_dir is set only afterwards.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/bvheapfuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    g_dir = pattern;
    atexit(remove_dir);
    // A heap of 512-byte blocks: lists in one-block holes, so that one of
    // them takes several spans and links to another.
    uint64_t size = 0;
    if (bv_disk_heap_create_file(heap_path().c_str(), nullptr, kBs, kGrowth, kListBlocks, nullptr, &size)) abort();
    bv_disk_heap* heap = make_heap();
    if (bv_disk_heap_open(heap, nullptr) != nullptr) abort();
    Bytes text(3000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i * 7);
    std::vector<uint64_t> at;
    for (int i = 0; i < 6; ++i) {
      uint64_t a = 0;
      if (bv_disk_heap_store(heap, nullptr, text.data(), 100, 0, &a) != nullptr) abort();
      at.push_back(a);
    }
    for (int i : {1, 3}) {
      if (bv_disk_heap_delete(heap, nullptr, at[i]) != nullptr) abort();
    }
    if (bv_disk_heap_store(heap, nullptr, text.data(), 1500, 0, &g_chain) != nullptr) abort();
    // The append gets a copy through a pointer, so g_chain itself keeps naming the head of the
    // chain.
    uint64_t tail = g_chain;
    if (bv_disk_heap_append(heap, nullptr, &tail, text.data(), 700) != nullptr) abort();
    if (bv_disk_heap_close(heap, nullptr) != nullptr) abort();
    bv_disk_heap_destroy(heap, nullptr);
    g_sound_heap = load(heap_path());
    // A bitmap of three runs.
    bv_disk_bitmap* b = nullptr;
    bool created = false, repaired = false;
    uint64_t added = 0;
    if (bv_disk_bitmap_open(bitmap_name().c_str(), kBitmapBits, false, false, nullptr, nullptr, &b, &created,
                            &repaired, &added) != nullptr) {
      abort();
    }
    bv_bitmap* bits = bv_bitmap_create(kBitmapBits);
    for (uint64_t r = 0; r < 3; ++r) {
      // The bitmap is not cleared between runs: run 0 holds bit 0, run 1 bits 0 and 5, run 2 bits
      // 0, 5 and 10.
      bv_bitmap_set(bits, r * 5);
      if (bv_disk_bitmap_write_run(b, bits, r, nullptr, &added) != nullptr) abort();
    }
    bv_bitmap_destroy(bits);
    if (bv_disk_bitmap_close(b, nullptr, nullptr) != nullptr) abort();
    g_sound_bitmap = load(bitmap_name() + ".dat");
    return true;
  }();
  (void)done;
}

// Gives each target well-formed input in the shape it expects, cut from the sound images or built
// to match. An unknown name yields an empty list.
std::vector<std::vector<uint8_t>> heap_fuzz_seeds(const std::string& target) {
  heap_fuzz_init();
  std::vector<Bytes> seeds;
  if (target == "header") {
    seeds.push_back(Bytes(g_sound_heap.begin(), g_sound_heap.begin() + dh::kHeaderSize));
  } else if (target == "data_list") {
    // run_data_list writes its input back at g_chain, so this seed reproduces the sound file
    // before resealing.
    seeds.push_back(Bytes(g_sound_heap.begin() + long(g_chain), g_sound_heap.end()));
  } else if (target == "free_list") {
    // The sound list's payload, gathered from its records.
    const uint8_t* span = g_sound_heap.data() + dh::kHeaderSize;
    Bytes payload;
    for (uint32_t k = 0; k < kListBlocks; ++k) {
      // Undoes the split made by run_free_list, leaving out the span header and the marks.
      size_t offset = k == 0 ? dh::kSpanHeader : size_t(k) * kBs;
      size_t room = k == 0 ? kBs - dh::kSpanHeader - 8 : kBs - 8;
      payload.insert(payload.end(), span + offset + 4, span + offset + 4 + room);
    }
    uint64_t n = en_get_be4(payload.data());
    payload.resize(16 + 12 * n + 16);
    seeds.push_back(payload);
  } else if (target == "bitmap_run") {
    Bytes sealed = g_sound_bitmap;
    seeds.push_back(sealed);
    sealed[0] |= 1;  // odd: re-sealed
    seeds.push_back(sealed);
  } else if (target == "counts") {
    // Three 8-byte counts, then 16 bytes that run_counts fills with the digest.
    Bytes counts(3 * 8 + 16, 0);
    for (int r = 0; r < 3; ++r) counts[size_t(r) * 8] = 1;
    seeds.push_back(counts);
  } else if (target == "repair") {
    Bytes body(g_sound_heap.begin() + dh::kHeaderSize, g_sound_heap.end());
    if (body.size() > kRepairLimit) body.resize(kRepairLimit);
    seeds.push_back(body);
    // An odd first byte makes run_repair pass true to bv_disk_heap_repair_start.
    body[0] |= 1;
    seeds.push_back(body);
  }
  return seeds;
}
