/*
 * Keeps the header of one stored BLOB in memory and converts it to and from its binary records. A
 * header starts from create, copy or deserialise, is filled by add_blocklet and the setters, and
 * leaves through serialise or serialise_tagged. Records coming in pass through detect_version
 * first, because the version decides which offsets and sizes apply. Bad record content comes back
 * as an error stack, while bad calls end in BV_FAIL. The two modified marks are shared state:
 * changes set them, and they stay set until clear_modified is called, since writing a record does
 * not reset them.
 */
#include "revireraz/lib/pipeline/bp_blob_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

constexpr uint32_t kMagic1 = 0xD462DB23, kMagic2 = 0x8C3FE926;
// The bitwise complements of kMagic1 and kMagic2, so a destroyed header's marks differ from live
// ones in every bit.
constexpr uint32_t kDead1 = 0x2B9D24DC, kDead2 = 0x73C016D9;
constexpr uint64_t kDigest = 16;
// Eleven bits, one for each name in kFlagNames; a new flag has to extend both.
constexpr uint32_t kAllFlags = 0x7FF;

// Indexed by bit number: entry 4 names flag 0x10. The order must therefore follow the flag bits.
const char* const kFlagNames[] = {"Possibly Corrupt", "Cancelled", "Partial",    "Filtered",
                                  "Full hash",        "Skipped filter", "Budget limited", "Support non-linear",
                                  "Non-linear",       "New stats",  "References required"};

}  // namespace

// The default values are those of a new header, apart from the tag width, which create fills in.
// The struct holds no pointers, so plain assignment copies it completely, including
// expected_offset, the modified marks and the magic words.
struct bp_blob_header {
  uint32_t magic1 = kMagic1;
  uint32_t version = BP_BLOB_HEADER_VERSION;
  uint32_t blob_references = 1;
  uint32_t blocklet_references = 1;
  uint64_t blocklet_count = 0;
  uint64_t meta_data_count = 0;
  uint64_t length = 0;
  // Sum of length minus size over the data blocklets added; blocklets flagged as meta-data add
  // nothing to it.
  uint64_t metadata_length = 0;
  uint32_t flags = 0;
  uint8_t tag[BP_BLOB_TAG_MAX_WIDTH] = {};
  uint64_t tag_width = 0;
  uint32_t serial = 0;
  // In these three cluster figures zero counts as "not known": same_blob skips such a figure and
  // print falls back on the caller's values.
  uint32_t unique_clusters = 0;
  uint32_t lowest_cluster = 0;
  uint32_t highest_cluster = 0;
  uint64_t sequence = 0;
  // The offset at which the next blocklet has to start to count as linear.
  uint64_t expected_offset = 0;  // in memory only
  uint64_t non_linear_segments = 0;
  // Kept apart from modified so that an owner can tell when nothing but the BLOB reference count
  // has changed.
  bool references_modified = false;
  bool modified = false;
  uint32_t magic2 = kMagic2;
};

namespace {

// Run at the start of the public functions that take a header. The null test has to come first,
// since the other two read through the pointer. The magics are the first and last fields, so an
// overwrite at either end of the struct is noticed.
void check(const bp_blob_header* h) {
  if (h == nullptr) BV_FAIL("BLOB header is NULL.");
  if (h->magic1 != kMagic1) BV_FAIL("BLOB header MAG1.");
  if (h->magic2 != kMagic2) BV_FAIL("BLOB header MAG2.");
}

void check_flag(uint32_t flag) {
  // flag & (flag - 1) clears the lowest set bit, so anything left means several bits: 0x6 & 0x5 is
  // 0x4 and is refused. 0x800 is a single bit but lies outside kAllFlags, so it is refused too.
  if (flag == 0 || (flag & (flag - 1)) != 0 || (flag & ~kAllFlags) != 0) BV_FAIL("Unknown BLOB flag.");
}

std::string hex_tag(const bp_blob_header* h) {
  // Two digits per tag byte plus one spare character, which the resize below drops again. A
  // 16-byte tag gives a string of exactly 32 characters.
  std::string text(2 * h->tag_width + 1, '\0');
  bp_tag_bytes_to_hex(h->tag, h->tag_width, text.data());
  text.resize(2 * h->tag_width);
  return text;
}

// Corrupt disk content: the finding, the site, an optional detail and the
// engine's closing line.
error_stack* corrupt(const char* site, const char* finding, const char* detail = nullptr) {
  // The finding goes through "%s" so that a percent sign in it is not taken as a format.
  error_stack* e = errstack_create(6, "%s", finding);
  errstack_add(e, "Internal reference #%s.", site);
  if (detail != nullptr) errstack_add(e, "%s", detail);
  errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

bool has_magic(const uint8_t* bytes, uint64_t length) {
  // Asks for 8 bytes although the magic fills only 4, because callers go on to read the version at
  // bytes 4 to 7.
  return length >= 8 && en_get_be4(bytes) == BP_BLOB_HEADER_MAGIC;
}

// Recognises the older start of versions 1 and 2. It cannot tell the two apart; that is left to
// detect_version.
bool zero_prefixed(const uint8_t* bytes, uint64_t length) {
  if (length < 8) return false;
  for (int i = 0; i < 8; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Whether a tagged record of `version` is complete and its MD5 matches.
bool digest_matches(const uint8_t* bytes, uint64_t length, uint32_t version, uint64_t tag_width) {
  // The digest covers the short header and the tag and is stored directly behind them. For version
  // 3 with a 16-byte tag that is 120 bytes covered and 136 needed. The version must already be
  // known to be 1 to 3, as the size lookup stops the process for others.
  const uint64_t covered = bp_blob_header_size_for_version(version) + tag_width;
  // The length test comes first so that the MD5 never runs past the end of the record.
  return length >= covered + kDigest && bp_wrapper_md5_check(bytes, covered, bytes + covered);
}

}  // namespace

bp_blob_header* bp_blob_header_create(const bp_settings_t* settings) {
  const uint64_t width = bp_settings_get_blob_tag_length(settings);
  // The tag array in the struct has a fixed size, and later copies and clears trust tag_width.
  // This test is what keeps them inside the array.
  if (width > BP_BLOB_TAG_MAX_WIDTH) BV_FAIL("BLOB tag width is too long.");
  auto* h = new bp_blob_header();
  h->tag_width = width;
  return h;
}

bp_blob_header* bp_blob_header_copy(const bp_blob_header* header) {
  check(header);
  // The copy takes over the modified marks as well, so a copy of an unsaved header also counts as
  // unsaved.
  return new bp_blob_header(*header);
}

void bp_blob_header_assign(bp_blob_header* header, const bp_blob_header* other) {
  check(header);
  check(other);
  // Compared before anything is copied, because the assignment also overwrites tag_width.
  if (header->tag_width != other->tag_width) BV_FAIL("Incompatible tag widths. ");
  *header = *other;
}

void bp_blob_header_destroy(bp_blob_header* header) {
  check(header);
  // The marks are changed before the delete so that the released object no longer carries the
  // values check accepts.
  header->magic1 = kDead1;
  header->magic2 = kDead2;
  delete header;
}

void bp_blob_header_add_blocklet(bp_blob_header* h, uint64_t offset, uint8_t blocklet_flags, uint32_t size,
                                 uint32_t length) {
  check(h);
  ++h->blocklet_count;
  h->modified = true;
  // Example: data at 0 with length 4096 makes 4096 the expected offset. Data at 12288 then sets
  // the flag, counts one segment and moves the expected offset on to 12288 plus its own length. A
  // blocklet that starts too early counts in the same way as one that leaves a gap.
  if (offset != h->expected_offset) {
    h->flags |= BP_BLOB_FLAG_NON_LINEAR;
    ++h->non_linear_segments;
  }
  if ((blocklet_flags & BP_BLOB_BLOCKLET_META_DATA) != 0) {
    // A meta-data blocklet takes up no room in the BLOB, so data following at the same offset is
    // still linear, and the BLOB length stays as it is.
    h->expected_offset = offset;
    ++h->meta_data_count;
  } else {
    // With length 4096 and size 4000 this adds 96. The cast makes the subtraction 64 bits wide.
    h->metadata_length += static_cast<uint64_t>(length) - size;
    h->expected_offset = offset + length;
    // The maximum is needed because blocklets can arrive out of order: one that fills an earlier
    // gap must not shorten the BLOB.
    h->length = std::max(h->length, offset + length);
  }
}

// In this and the following getters the comma operator runs check before the field is read.
uint32_t bp_blob_header_get_version(const bp_blob_header* h) { return check(h), h->version; }
uint32_t bp_blob_header_get_blob_references(const bp_blob_header* h) { return check(h), h->blob_references; }
uint32_t bp_blob_header_get_blocklet_references(const bp_blob_header* h) { return check(h), h->blocklet_references; }
uint64_t bp_blob_header_get_blocklet_count(const bp_blob_header* h) { return check(h), h->blocklet_count; }
uint64_t bp_blob_header_get_meta_data_count(const bp_blob_header* h) { return check(h), h->meta_data_count; }
uint64_t bp_blob_header_get_length(const bp_blob_header* h) { return check(h), h->length; }
uint64_t bp_blob_header_get_metadata_length(const bp_blob_header* h) { return check(h), h->metadata_length; }
uint32_t bp_blob_header_get_flags(const bp_blob_header* h) { return check(h), h->flags; }
const uint8_t* bp_blob_header_get_tag(const bp_blob_header* h) { return check(h), h->tag; }
uint64_t bp_blob_header_get_tag_width(const bp_blob_header* h) { return check(h), h->tag_width; }
uint32_t bp_blob_header_get_serial(const bp_blob_header* h) { return check(h), h->serial; }
uint32_t bp_blob_header_get_unique_cluster_count(const bp_blob_header* h) { return check(h), h->unique_clusters; }
uint32_t bp_blob_header_get_lowest_cluster(const bp_blob_header* h) { return check(h), h->lowest_cluster; }
uint32_t bp_blob_header_get_highest_cluster(const bp_blob_header* h) { return check(h), h->highest_cluster; }
uint64_t bp_blob_header_get_sequence(const bp_blob_header* h) { return check(h), h->sequence; }
uint64_t bp_blob_header_get_hole_count(const bp_blob_header* h) { return check(h), h->non_linear_segments; }

void bp_blob_header_set_reference_counts(bp_blob_header* h, uint32_t blob_references, uint32_t blocklet_references) {
  check(h);
  // Tested before any field changes. The same rule is applied to version 3 records in deserialise,
  // so a header that broke it could be written but not read back.
  if (blob_references > 0 && blocklet_references == 0)
    BV_FAIL("Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
  // Both comparisons need the old values and so come before the assignments. Going from 1/1 to 2/1
  // sets only references_modified, while 1/1 to 2/2 sets both marks. Setting equal values sets
  // neither.
  if (blob_references != h->blob_references) h->references_modified = true;
  if (blocklet_references != h->blocklet_references) h->modified = true;
  h->blob_references = blob_references;
  h->blocklet_references = blocklet_references;
}

void bp_blob_header_set_serial(bp_blob_header* h, uint32_t serial) {
  check(h);
  h->serial = serial;
  h->modified = true;
}

void bp_blob_header_set_length(bp_blob_header* h, uint64_t length) {
  check(h);
  h->length = length;
  h->modified = true;
}

void bp_blob_header_set_sequence(bp_blob_header* h, uint64_t sequence) {
  check(h);
  h->sequence = sequence;
  h->modified = true;
}

void bp_blob_header_set_tag(bp_blob_header* h, const uint8_t* tag) {
  check(h);
  // Reads exactly tag_width bytes from the caller, who must supply at least that many.
  std::memcpy(h->tag, tag, h->tag_width);
  h->modified = true;
}

void bp_blob_header_set_cluster_counts(bp_blob_header* h, uint32_t unique, uint32_t lowest, uint32_t highest) {
  check(h);
  // Only the unique count has a limit; lowest and highest are stored without being compared with
  // each other.
  if (unique > BP_BLOB_HEADER_MAX_UNIQUE_CLUSTERS) BV_FAIL("Unique cluster count is too large.");
  h->unique_clusters = unique;
  h->lowest_cluster = lowest;
  h->highest_cluster = highest;
  h->modified = true;
}

bool bp_blob_header_test_flag(const bp_blob_header* h, uint32_t flag) {
  check(h);
  check_flag(flag);
  return (h->flags & flag) != 0;
}

void bp_blob_header_set_flag(bp_blob_header* h, bv_log* log, uint32_t flag, bool on) {
  check(h);
  check_flag(flag);
  // The message appears only when the flag really was set, so clearing it twice logs one repair.
  if (flag == BP_BLOB_FLAG_POSSIBLY_CORRUPT && !on) {
    if ((h->flags & flag) != 0)
      BP_LOG(log, LOG_INFORMATION, "BLOB %s has been repaired.", hex_tag(h).c_str());
  } else if (on && (flag == BP_BLOB_FLAG_CANCELLED || flag == BP_BLOB_FLAG_PARTIAL)) {
    // An unfinished BLOB answers to no tag.
    std::memset(h->tag, 0, h->tag_width);
  }
  // Switching "Cancelled" or "Partial" off again does not bring the tag back; the caller has to
  // set it anew.
  h->flags = on ? h->flags | flag : h->flags & ~flag;
  // Marks the header modified even when the flag already had the requested value.
  h->modified = true;
}

uint64_t bp_blob_header_get_hash_width(const bp_blob_header* h, const bp_settings_t* settings) {
  check(h);
  return (h->flags & BP_BLOB_FLAG_FULL_HASH) != 0 ? bp_settings_get_hash_length(settings) : 8;
}

bool bp_blob_header_same_blob(const bp_blob_header* a, const bp_blob_header* b) {
  check(a);
  check(b);
  if (a->tag_width != b->tag_width || std::memcmp(a->tag, b->tag, a->tag_width) != 0) return false;
  if (a->blocklet_count != b->blocklet_count) return false;
  // A figure counts against a match only when both sides are non-zero: 0 against 5 passes, 3
  // against 5 does not.
  const uint32_t pairs[][2] = {{a->lowest_cluster, b->lowest_cluster},
                               {a->highest_cluster, b->highest_cluster},
                               {a->unique_clusters, b->unique_clusters}};
  for (const auto& p : pairs)
    if (p[0] != 0 && p[1] != 0 && p[0] != p[1]) return false;
  return true;
}

bool bp_blob_header_is_modified(const bp_blob_header* h) {
  check(h);
  return h->modified || h->references_modified;
}

bool bp_blob_header_only_references_modified(const bp_blob_header* h) {
  check(h);
  // False as soon as anything else has changed, since saving just the reference count would then
  // lose that change.
  return h->references_modified && !h->modified;
}

void bp_blob_header_clear_modified(bp_blob_header* h) {
  check(h);
  h->modified = false;
  h->references_modified = false;
}

uint32_t bp_blob_header_current_version() { return BP_BLOB_HEADER_VERSION; }

uint64_t bp_blob_header_size_for_version(uint32_t version) {
  // These sizes must agree with the offsets written by serialise and read by deserialise.
  switch (version) {
    case 1: return 41;
    case 2: return 81;
    case 3: return 104;
  }
  BV_FAIL("Invalid BLOB header version.");
  return 0;
}

uint64_t bp_blob_header_get_serialised_size() { return BP_BLOB_HEADER_SIZE; }

uint64_t bp_blob_header_get_tagged_size(const bp_blob_header* h) {
  check(h);
  return bp_blob_header_size_for_version(h->version) + h->tag_width + kDigest;
}

// With checksum false the result is only a reading of the first bytes and the length: a record
// with the magic returns whatever version it holds, even 0 or 9, so callers must check the range
// themselves.
uint32_t bp_blob_header_detect_version(const uint8_t* bytes, uint64_t length, bool checksum, uint64_t tag_width) {
  if (has_magic(bytes, length)) {
    const uint32_t version = en_get_be4(bytes + 4);
    if (!checksum) return version;
    // The range test has to come before digest_matches, which would stop the process on a version
    // read from a damaged record.
    return version >= 1 && version <= 3 && digest_matches(bytes, length, version, tag_width) ? version : 0;
  }
  if (!zero_prefixed(bytes, length)) return 0;
  // Any zero-prefixed length other than 41 gives 2, however short, so the caller still has to
  // compare the length with the version's size.
  if (!checksum) return length == 41 ? 1 : 2;
  // Nothing in the bytes names the version here, so each layout is tried and the one whose digest
  // fits is taken.
  if (digest_matches(bytes, length, 2, tag_width)) return 2;
  if (digest_matches(bytes, length, 1, tag_width)) return 1;
  return 0;
}

uint64_t bp_blob_header_serialise(const bp_blob_header* h, uint8_t* block, uint64_t length) {
  check(h);
  // Uses the header's own version, so a header read as version 1 is written as version 1 until
  // serialise_tagged raises it.
  const uint64_t size = bp_blob_header_size_for_version(h->version);
  if (length < size) BV_FAIL("Insufficient buffer space to store short BLOB header.");
  // Clears the bytes that no field fills: 49 to 80 in version 2 and 80 to 103 in version 3.
  std::memset(block, 0, size);
  en_put_be4(block, BP_BLOB_HEADER_MAGIC);
  en_put_be4(block + 4, h->version);
  en_put_be8(block + 8, h->length);
  en_put_be8(block + 16, h->blocklet_count);
  en_put_be4(block + 24, h->blob_references);
  // The older layouts have room for one reference count and 8 flag bits. The separate blocklet
  // reference count, the meta-data figures, the segment count and flags from 0x100 up are left
  // out, and version 1 also lacks the sequence number.
  if (h->version < 3) {
    block[28] = static_cast<uint8_t>(h->flags);
    en_put_be4(block + 29, h->unique_clusters);
    en_put_be4(block + 33, h->lowest_cluster);
    en_put_be4(block + 37, h->highest_cluster);
    if (h->version == 2) en_put_be8(block + 41, h->sequence);
    return size;
  }
  en_put_be4(block + 28, h->unique_clusters);
  en_put_be4(block + 32, h->lowest_cluster);
  en_put_be4(block + 36, h->highest_cluster);
  en_put_be8(block + 40, h->sequence);
  en_put_be4(block + 48, h->blocklet_references);
  en_put_be8(block + 52, h->meta_data_count);
  en_put_be8(block + 60, h->metadata_length);
  en_put_be4(block + 68, h->flags);
  en_put_be8(block + 72, h->non_linear_segments);
  return size;
}

void bp_blob_header_serialise_tagged(bp_blob_header* h, bool keep_version, std::vector<uint8_t>* tagged,
                                     std::vector<uint8_t>* short_form) {
  check(h);
  // Changes the header itself, not just the output: later calls to get_version and get_tagged_size
  // see version 3. The modified marks are left alone.
  if (!keep_version) h->version = BP_BLOB_HEADER_VERSION;
  const uint64_t size = bp_blob_header_size_for_version(h->version);
  short_form->assign(size, 0);
  if (bp_blob_header_serialise(h, short_form->data(), size) != size) BV_FAIL("Serialised BLOB header size wrong.");
  tagged->assign(size + h->tag_width + kDigest, 0);
  // The short form is reused as the start of the tagged one, so the two outputs agree byte for
  // byte.
  std::memcpy(tagged->data(), short_form->data(), size);
  std::memcpy(tagged->data() + size, h->tag, h->tag_width);
  // Has to come last, as it hashes the header and tag just copied in. With version 3 and a 16-byte
  // tag it reads 120 bytes and writes the digest at offset 120.
  sf_md5_buffer(tagged->data(), size + h->tag_width, tagged->data() + size + h->tag_width);
}

error_stack* bp_blob_header_deserialise(const bp_settings_t* settings, const uint8_t* block, uint64_t length,
                                        const uint8_t* tag, uint64_t tag_length, uint32_t serial,
                                        bp_blob_header** out) {
  const uint64_t width = bp_settings_get_blob_tag_length(settings);
  // A short tag is the caller's mistake rather than bad disk content, so it stops the process
  // instead of returning an error.
  if (tag_length < width) BV_FAIL("Header length mismatch.");
  const uint32_t detected = bp_blob_header_detect_version(block, length, false, width);
  char detail[64];
  // A record with the magic can report any version, including 0. Catching that here gives it its
  // own message and leaves the next test for records with a wrong start.
  if (has_magic(block, length) && (detected < 1 || detected > 3)) {
    snprintf(detail, sizeof detail, "BLOB header version %u.", detected);
    return corrupt("3B8D61F4", "Unsupported BLOB header version.", detail);
  }
  if (detected == 0) return corrupt("5C1F0E2A", "BLOB header magic number mismatch.");
  // Must pass before any field is read; detection guarantees only 8 bytes.
  if (length < bp_blob_header_size_for_version(detected)) {
    snprintf(detail, sizeof detail, "Version %u record of %lu bytes.", detected, static_cast<unsigned long>(length));
    return corrupt("A2467C19", "BLOB header record is too short.", detail);
  }
  // Nothing is allocated until the record has passed the tests above, so those returns have
  // nothing to free. The fields are then written directly rather than through setters, which
  // leaves the modified marks clear.
  bp_blob_header* h = bp_blob_header_create(settings);
  h->length = en_get_be8(block + 8);
  h->blocklet_count = en_get_be8(block + 16);
  if (detected < 3) {
    h->version = has_magic(block, length) ? detected : detected == 2 ? 2 : 1;
    // The single stored count serves for both, so these versions cannot break the rule tested for
    // version 3 below.
    h->blob_references = h->blocklet_references = en_get_be4(block + 24);
    h->flags = block[28];
    h->unique_clusters = en_get_be4(block + 29);
    h->lowest_cluster = en_get_be4(block + 33);
    h->highest_cluster = en_get_be4(block + 37);
    // A version 1 record ends at byte 41, exactly where version 2 keeps the sequence number, so
    // reading it there would pass the end.
    h->sequence = detected == 2 ? en_get_be8(block + 41) : 0;
  } else {
    h->version = 3;
    h->blob_references = en_get_be4(block + 24);
    h->unique_clusters = en_get_be4(block + 28);
    h->lowest_cluster = en_get_be4(block + 32);
    h->highest_cluster = en_get_be4(block + 36);
    h->sequence = en_get_be8(block + 40);
    h->blocklet_references = en_get_be4(block + 48);
    h->meta_data_count = en_get_be8(block + 52);
    h->metadata_length = en_get_be8(block + 60);
    h->flags = en_get_be4(block + 68);
    h->non_linear_segments = en_get_be8(block + 72);
    if (h->blob_references > 0 && h->blocklet_references == 0) {
      // The only failure after the allocation, so the header has to be released here; *out has not
      // been touched.
      bp_blob_header_destroy(h);
      error_stack* e = corrupt("E7302B58", "BLOB header has BLOB references but no blocklet references.");
      return e;
    }
  }
  // Copies the settings' width, not tag_length; surplus tag bytes are ignored.
  std::memcpy(h->tag, tag, width);
  h->serial = serial;
  // A BLOB read back goes on where it ends.
  h->expected_offset = h->length;
  *out = h;
  return nullptr;
}

error_stack* bp_blob_header_read_tagged(const bp_settings_t* settings, const uint8_t** cursor, uint64_t available,
                                        uint32_t serial, bp_blob_header** out) {
  const uint64_t width = bp_settings_get_blob_tag_length(settings);
  // Checksum mode also proves that the header, tag and digest all lie within the available bytes,
  // so the pointer arithmetic below stays in range.
  const uint32_t version = bp_blob_header_detect_version(*cursor, available, true, width);
  if (version == 0) {
    error_stack* e = errstack_create(-1, "BLOB header checksum failed.");
    errstack_add(e, "Internal reference #90D4C3B7.");
    return e;
  }
  const uint64_t size = bp_blob_header_size_for_version(version);
  bp_blob_header* h = nullptr;
  // Passes the size of the detected version, not the available length. A zero-prefixed version 1
  // record is recognised there by a length of exactly 41 and would otherwise be taken for version
  // 2.
  error_stack* e = bp_blob_header_deserialise(settings, *cursor, size, *cursor + size, width, serial, &h);
  if (e != nullptr) return e;
  if (h->version != version) BV_FAIL("Detected version mismatch.");
  *cursor += size + width + kDigest;
  *out = h;
  return nullptr;
}

error_stack* bp_blob_header_reserialise(const uint8_t* source, uint64_t source_length, uint8_t* destination,
                                        uint64_t destination_length) {
  // No digest is checked in this mode, so the tag width of 0 has no effect.
  const uint32_t version = bp_blob_header_detect_version(source, source_length, false, 0);
  if (version == 0) return corrupt("2F5A9E60", "Block version invalid.");
  if (version > 3) return corrupt("C84E1D37", "Block version too high.");
  if (source_length < bp_blob_header_size_for_version(version)) return corrupt("7D21B5C8", "Block too short.");
  // Together with the size test above this also ensures room for the 8 bytes written at the end.
  if (destination_length < source_length) BV_FAIL("Cannot reserialise into smaller block.");
  // memmove allows the two blocks to overlap, and the version was read beforehand, so a slot can
  // be upgraded in place.
  std::memmove(destination, source, source_length);
  std::memset(destination + source_length, 0, destination_length - source_length);
  // Example: a 41-byte zero-prefixed record moved into a 104-byte slot could no longer be
  // recognised by its length. Once the magic and version 1 are written, detection reads the
  // version from the bytes.
  en_put_be4(destination, BP_BLOB_HEADER_MAGIC);
  en_put_be4(destination + 4, version);
  return nullptr;
}

void bp_blob_header_flags_to_text(uint32_t flags, rope* text) {
  bool any = false;
  // 0x110 gives "Full hash|Non-linear". Bits beyond the table are passed over, so 0x800 alone
  // gives "Normal".
  for (uint32_t bit = 0; bit < std::size(kFlagNames); ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    if (any) rope_append_char(text, '|');
    rope_append_text(text, kFlagNames[bit]);
    any = true;
  }
  if (!any) rope_append_text(text, "Normal");
}

void bp_blob_header_print(const bp_blob_header* h, o_stream* stream, uint64_t newly_added, uint32_t lowest,
                          uint32_t highest, uint32_t unique, uint32_t sub_tree, bool details) {
  check(h);
  // All or nothing: one unknown figure makes all three come from the caller, so the output never
  // mixes the two sources.
  if (h->unique_clusters != 0 && h->lowest_cluster != 0 && h->highest_cluster != 0) {
    unique = h->unique_clusters;
    lowest = h->lowest_cluster;
    highest = h->highest_cluster;
  }
  rope* flags = rope_create_from_text(nullptr);
  bp_blob_header_flags_to_text(h->flags, flags);
  os_printf(stream,
            "BLOB Tag                 = %s\nSerial Number            = %u\nSequence Number          = %lu\n"
            "BLOB Reference Count     = %u\nBlocklet Reference Count = %u\nBLOB Flags               = %s\n"
            "Length                   = %lu\nUnique Clusters          = %u\nLowest Cluster           = %u\n"
            "Highest Cluster          = %u\nBlocklets                = %lu\nNewly Added Blocklets    = %lu\n"
            "On-disk Header Version   = %li\nSub-tree ID              = %u\n",
            hex_tag(h).c_str(), h->serial, static_cast<unsigned long>(h->sequence), h->blob_references,
            h->blocklet_references, rope_data_const(flags), static_cast<unsigned long>(h->length), unique, lowest,
            highest, static_cast<unsigned long>(h->blocklet_count), static_cast<unsigned long>(newly_added),
            static_cast<long>(h->version), sub_tree);
  // Only released after the printf, which reads the text straight from the rope.
  rope_destroy(flags);
  if ((h->flags & BP_BLOB_FLAG_NEW_STATS) != 0)
    os_printf(stream, "Non-Linear Segment Count = %lu\n", static_cast<unsigned long>(h->non_linear_segments));
  os_printf(stream,
            "\nNote: The newly added blocklet count and the BLOB blocklet flags may not be\nvalid for revirerazs "
            "upgraded from an older BFST version.\n\n");
  if (details)
    os_printf(stream,
              "Metadata blocklets:                      %lu\nMetadata length:                         %lu\n"
              "In-memory modified:                      %s\nIn-memory BLOB reference count modified: %s\n",
              static_cast<unsigned long>(h->meta_data_count), static_cast<unsigned long>(h->metadata_length),
              h->modified ? "Yes" : "No", h->references_modified ? "Yes" : "No");
}

error_stack* bp_blob_header_quarantine(bp::QuarantinePort* quarantine, bv_quarantine_event* event, bv_log* log,
                                       const bp_blob_header* header, const char* source) {
  check(header);
  rope* text = rope_create_from_text(nullptr);
  o_stream* os = os_create();
  os_att_rope(os, text);
  // The zeros for the cluster figures are printed only when the header lacks one of its own.
  bp_blob_header_print(header, os, 0, 0, 0, 0, 0, true);
  os_printf(os,
            "\nThe newly-added blocklet count is not available directly in the\nBLOB header on-disk; it must be "
            "calculated from the Blocklet\ndata. The field has been set to zero to reflect this.\n");
  // The stream is flushed and closed before the rope is read, so that the attached text is
  // complete.
  os_flush(os);
  os_destroy(os);
  rope* title = rope_printf("BLOB header from %s.", source);
  error_stack* e = quarantine->attach(event, log, rope_data_const(title), rope_data_const(text), rope_length(text));
  // Both ropes are released whether or not attach failed, and its error is handed on to the
  // caller, who then owns it.
  rope_destroy(title);
  rope_destroy(text);
  return e;
}
