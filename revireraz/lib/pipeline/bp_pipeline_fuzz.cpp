/*
 * Turns raw bytes into calls on the pipeline's parsers and stops the process when a result breaks
 * a rule. Targets that parse from memory first copy their input into a heap block, then create,
 * read, use and destroy one kind of object. A parser's error is an accepted outcome and is
 * dropped; what stops the run is a scan location outside its buffer or a record that does not
 * survive writing and reading back. The table at the end names the targets, and the init function
 * must have started the filter module before they run.
 */
#include "revireraz/lib/pipeline/bp_pipeline_fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blocklet_hash.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_meta_data_array.h"

namespace {

std::unique_ptr<uint8_t[]> copy_of(const uint8_t* data, size_t size) {
  // An empty input still gets a one-byte block, and the copy is skipped for it because its source
  // pointer may be null.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return copy;
}

void drop(error_stack* es) {
  if (es != nullptr) errstack_destroy(es);
}

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// First byte: piece size selector; the rest is the stream, scanned in
// pieces (each in its own heap block) by one driver.
void run_driver(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // A first byte of 0 gives pieces of 1 byte, 27 gives 1000 (999 + 1) and 200 gives 3305 (7400 mod
  // 4096 is 3304). Without the added 1 the loop below could stand still.
  const size_t piece = 1 + (size_t(data[0]) * 37) % 4096;
  bp_filter* f = bp_filter_create(nullptr, 0, BP_FILTER_TYPE_AUTO, 1 << 20, 1 << 20, nullptr);
  bv_array* locations = bv_array_create(sizeof(bp_filter_location));
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    // This block is freed before the next piece is scanned, so a filter that kept a pointer into
    // it would show up as a use after free.
    auto block = copy_of(data + at, n);
    bp_filter_scan(f, block.get(), n, locations);
    for (uint64_t i = 0; i < array_get_length(locations); ++i) {
      // A negative offset points into bytes of earlier pieces, so its length is not tested.
      // Testing the offset against n first keeps n - offset from wrapping.
      auto* l = static_cast<bp_filter_location*>(bv_array_element(locations, i));
      // Locations stay within this buffer (or the partial bytes before it).
      if (l->offset > int64_t(n) || (l->kind != BP_FILTER_LOCATION_PARTIAL && l->offset >= 0 &&
                                     l->length > n - uint64_t(l->offset)))
        __builtin_trap();
    }
    bv_array_clear(locations);
  }
  bv_array_destroy(locations);
  bp_filter_destroy(f);
}

// First 12 bytes: range offset (8) and length (4, up to 64 KiB); the rest
// is the blocklet.
void run_meta_data(const uint8_t* data, size_t size) {
  if (size < 12) return;
  const uint64_t o = le(data, 8);
  const uint64_t n = le(data + 8, 4) % 65536;
  auto blocklet = copy_of(data + 12, size - 12);
  bp_meta_data_array* a = bp_meta_data_array_create();
  if (size > 12) drop(bp_meta_data_array_deserialise(a, blocklet.get(), size - 12));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[n ? n : 1]);
  std::memset(buffer.get(), 0, n);
  drop(bp_meta_data_array_insert(a, 0, buffer.get(), o, n));
  uint64_t first, count, bytes;
  bp_meta_data_array_find_overlap(a, 0, o, n, &first, &count, &bytes);
  bp_meta_data_array_trim(a, o);
  bp_meta_data_array_destroy(a);
}

// First byte: hash width (8..40) and lengths flag; next 4: entry count.
void run_blocklet_list(const uint8_t* data, size_t size) {
  if (size < 5) return;
  // The lengths bit still counts in the remainder: 0x80 is 128, 128 mod 33 is 29, so the width is
  // 37 with lengths, while 0x08 gives 16 without.
  const uint64_t width = 8 + data[0] % 33;
  const bool lengths = (data[0] & 0x80) != 0;
  // The count is not reduced, so it can claim up to 4294967295 entries; the checked read gets the
  // end of the buffer to hold it against.
  const uint64_t count = le(data + 1, 4);
  auto packed = copy_of(data + 5, size - 5);
  bp_blob_blocklet_list* l = bp_blob_blocklet_list_create(width, lengths);
  const uint8_t* cursor = packed.get();
  error_stack* es = bp_blob_blocklet_list_read_checked(l, count, &cursor, packed.get() + (size - 5));
  if (es == nullptr) {
    bp_blob_blocklet* b = bp_blob_blocklet_create_for_list(l);
    for (uint64_t i = 0; i < bp_blob_blocklet_list_get_count(l); ++i) {
      bp_blob_blocklet_list_get_entry(l, i, b);
      (void)bp_blob_blocklet_get_cluster(b);
    }
    bp_blob_blocklet_destroy(b);
    std::vector<uint8_t> again(bp_blob_blocklet_list_serialised_size(l));
    uint8_t* out = again.data();
    bp_blob_blocklet_list_write(l, &out);
  }
  drop(es);  // the error is the answer: nothing was read
  bp_blob_blocklet_list_destroy(l);
}

void run_tag(const uint8_t* data, size_t size) {
  // Both parsers start at the first byte, and the hash is tried whatever became of the tag. A
  // result is released only after a successful read.
  auto copy = copy_of(data, size);
  bp_blob_tag tag;
  uint64_t consumed = 0;
  error_stack* es = bp_blob_tag_deserialise(&tag, copy.get(), size, &consumed);
  if (es == nullptr) {
    char text[65];
    bp_blob_tag_to_hex(&tag, text);
    bp_blob_tag_deinit(&tag);
  }
  drop(es);
  bp_blocklet_hash hash;
  es = bp_blocklet_hash_deserialise(&hash, copy.get(), size, &consumed);
  if (es == nullptr) bp_blocklet_hash_deinit(&hash);
  drop(es);
}

// Settings of a pool with 20-byte tags (SHA-1), made once.
const bp_settings_t* header_settings() {
  static bp_settings_t* settings = [] {
    bp_settings_t* s = bp_settings_create();
    bp_settings_set_int(s, 6, 1);
    return s;
  }();
  return settings;
}

// A header that was read must write and read back to the same record.
void round_trip(bp_blob_header* h) {
  const bp_settings_t* settings = header_settings();
  std::vector<uint8_t> tagged, short_form;
  bp_blob_header_serialise_tagged(h, true, &tagged, &short_form);
  const uint8_t* cursor = tagged.data();
  bp_blob_header* back = nullptr;
  error_stack* es = bp_blob_header_read_tagged(settings, &cursor, tagged.size(), 0, &back);
  // The error is tested first, because back is unusable after a failed read. The cursor must also
  // stand at the exact end, so bytes left over count as a failure.
  if (es != nullptr || cursor != tagged.data() + tagged.size() || !bp_blob_header_same_blob(h, back))
    __builtin_trap();
  bp_blob_header_destroy(back);
  rope* text = rope_create_from_text(nullptr);
  o_stream* os = os_create();
  os_att_rope(os, text);
  bp_blob_header_print(h, os, 1, 2, 3, 4, 5, true);
  os_destroy(os);
  rope_destroy(text);
}

// First byte: 0 a short record (the rest, as its slot), 1 tagged headers
// one after another, 2 an upgrade of the rest into a 104-byte slot.
void run_blob_header(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const bp_settings_t* settings = header_settings();
  const uint8_t mode = data[0] % 3;
  auto record = copy_of(data + 1, size - 1);
  const uint64_t length = size - 1;
  static const uint8_t tag[20] = {7, 7, 7};
  bp_blob_header* h = nullptr;
  if (mode == 0) {
    error_stack* es = bp_blob_header_deserialise(settings, record.get(), length, tag, sizeof tag, 1, &h);
    if (es == nullptr) round_trip(h);
    drop(es);
  } else if (mode == 1) {
    const uint8_t* cursor = record.get();
    const uint8_t* end = record.get() + length;
    // Each header leaves the cursor at the next one, until the bytes run out or a header fails to
    // read. h is emptied after each destroy, or the cleanup at the end would free it twice.
    while (cursor < end) {
      error_stack* es = bp_blob_header_read_tagged(settings, &cursor, static_cast<uint64_t>(end - cursor), 1, &h);
      if (es != nullptr) {
        drop(es);
        break;
      }
      if (cursor > end) __builtin_trap();
      round_trip(h);
      bp_blob_header_destroy(h);
      h = nullptr;
    }
  } else if (length <= 104) {
    // Longer records cannot fit the slot and are left out. An upgraded slot that reads goes
    // through the same round trip as the other modes.
    std::unique_ptr<uint8_t[]> slot(new uint8_t[104]);
    error_stack* es = bp_blob_header_reserialise(record.get(), length, slot.get(), 104);
    if (es == nullptr) {
      es = bp_blob_header_deserialise(settings, slot.get(), 104, tag, sizeof tag, 1, &h);
      if (es == nullptr) round_trip(h);
    }
    drop(es);
  }
  if (h != nullptr) bp_blob_header_destroy(h);
}

// A list record: the first byte picks the hash width and whether entries
// carry lengths; a record that reads must write back to the same bytes.
void run_blob_list_record(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // Here the lengths bit is masked off before the remainder: 0x88 gives 8 + 8, width 16 with
  // lengths. Widths run from 8 to 64.
  const uint64_t width = 8 + (data[0] & 0x7F) % 57;
  const bool lengths = (data[0] & 0x80) != 0;
  auto record = copy_of(data + 1, size - 1);
  bp_blob_blocklet_list* l = bp_blob_blocklet_list_create(width, lengths);
  error_stack* es = bp_blob_list_record_parse(record.get(), size - 1, l);
  if (es == nullptr) {
    std::vector<uint8_t> again;
    bp_blob_list_record_serialise(l, &again);
    BV_ASSERT(again.size() == size - 1 && memcmp(again.data(), record.get(), size - 1) == 0,
              "List record does not write back as read.");
  }
  drop(es);
  bp_blob_blocklet_list_destroy(l);
}

// A states file: loaded read-only from a scratch file of this process.
void run_states(const uint8_t* data, size_t size) {
  char path[64];
  // The process id in the name keeps fuzzers running side by side from overwriting each other's
  // file.
  snprintf(path, sizeof path, "/tmp/bp_states_fuzz_%d.dat", static_cast<int>(getpid()));
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return;
  // An empty input counts as written (0 of 0 bytes), so an empty file is loaded too.
  const bool written = fwrite(data, 1, size, f) == size;
  fclose(f);
  if (written) {
    bp_states* states = bp_states_create();
    // The states are serialised even when the load failed, so the object has to stay usable after
    // an error.
    drop(bp_states_load(states, nullptr, nullptr, path, true));
    (void)bp_states_serialise(states);
    bp_states_destroy(states);
  }
  unlink(path);
}

}  // namespace

// The libFuzzer driver picks an entry by its first byte modulo the count, now 7: byte 9 runs index
// 2, blocklet_list. Moving entries therefore changes what saved inputs run, while the seed test
// finds them by name.
const bp_pipeline_fuzz_target kPipelineFuzzTargets[] = {
    {"driver", run_driver},
    {"meta_data", run_meta_data},
    {"blocklet_list", run_blocklet_list},
    {"tag", run_tag},
    {"blob_header", run_blob_header},
    {"blob_list_record", run_blob_list_record},
    {"states", run_states},
};
const size_t kPipelineFuzzTargetCount = sizeof kPipelineFuzzTargets / sizeof kPipelineFuzzTargets[0];

void bp_pipeline_fuzz_init() {
  // The initialiser of the static runs once, however often this is called.
  static const bool done = [] {
    error_stack* es = bp_filter_module_initialise();
    drop(es);
    return true;
  }();
  (void)done;
}
