// A stored BLOB's header: its reference counts, blocklet counts, length,
// flags, the clusters it touches, its sequence number and its tag, in
// memory and in its binary forms.
//
// Short header (big-endian; the record slot of the BLOB tree files is 104
// bytes, the largest form). Bytes 0-3 are the magic EA EB E8 4E and 4-7 the
// version; versions 1 and 2 may instead have zeros in all of bytes 0-7.
//   v1 (41 bytes), v2 (81 bytes):
//     0 magic | 4 version | 8 length (8) | 16 blocklet count (8)
//     24 reference count (4, both counts) | 28 flags, low 8 bits (1)
//     29 unique clusters (4) | 33 lowest cluster (4) | 37 highest cluster (4)
//     v2 only: 41 sequence number (8) | 49 zero (32)
//   v3 (104 bytes):
//     0 magic | 4 version 3 | 8 length (8) | 16 blocklet count (8)
//     24 BLOB references (4) | 28 unique clusters (4) | 32 lowest (4)
//     36 highest (4) | 40 sequence number (8) | 48 blocklet references (4)
//     52 meta-data blocklets (8) | 60 metadata length (8) | 68 flags (4)
//     72 non-linear segments (8) | 80 zero (24)
// Tagged header: the short header of its version, the tag (tag width
// bytes), then the MD5 of both (16 bytes).
//
// Version detection: a record starting with the magic has the version at
// 4; a zero-prefixed one is version 1 or 2 -- by the MD5 that matches when
// it is tagged (checksum mode), by its length otherwise (exactly 41 bytes:
// 1). Records are read from disk: a wrong start, a version outside 1 to 3,
// a record shorter than its version or a v3 record with BLOB references but
// no blocklet references is code 6 ("BLOB or blocklet data is missing or
// corrupt."), a tagged record whose MD5 matches no version code -1 ("BLOB
// header checksum failed."); none of them stops the process. Misuse by a
// caller (a flag outside the table, a short output block, counts that break
// the header's rules) does.
//
// Marks: setters and counting set the modified mark, a changed BLOB
// reference count its own mark; the owner saves the record (or only the
// reference count, bp_blob_header_only_references_modified) and clears
// them. A tagged write makes the header version 3.
//
// No lock: the BLOB object that owns a header serialises access to it.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob_header;
struct bp_settings_t;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;
struct o_stream;
struct rope;

namespace bp {
class QuarantinePort;
}

// BLOB flags (single bits; any other value given to a flag operation stops
// the process).
inline constexpr uint32_t BP_BLOB_FLAG_POSSIBLY_CORRUPT = 0x1;
inline constexpr uint32_t BP_BLOB_FLAG_CANCELLED = 0x2;
inline constexpr uint32_t BP_BLOB_FLAG_PARTIAL = 0x4;
inline constexpr uint32_t BP_BLOB_FLAG_FILTERED = 0x8;
inline constexpr uint32_t BP_BLOB_FLAG_FULL_HASH = 0x10;
inline constexpr uint32_t BP_BLOB_FLAG_SKIPPED_FILTER = 0x20;
inline constexpr uint32_t BP_BLOB_FLAG_BUDGET_LIMITED = 0x40;
inline constexpr uint32_t BP_BLOB_FLAG_SUPPORT_NON_LINEAR = 0x80;
inline constexpr uint32_t BP_BLOB_FLAG_NON_LINEAR = 0x100;
inline constexpr uint32_t BP_BLOB_FLAG_NEW_STATS = 0x200;
inline constexpr uint32_t BP_BLOB_FLAG_REFERENCES_REQUIRED = 0x400;

inline constexpr uint32_t BP_BLOB_HEADER_MAGIC = 0xEAEBE84Eu;
inline constexpr uint32_t BP_BLOB_HEADER_VERSION = 3;
inline constexpr uint64_t BP_BLOB_HEADER_SIZE = 104;
inline constexpr uint32_t BP_BLOB_HEADER_MAX_UNIQUE_CLUSTERS = 0x40000;

// ---- Life cycle ----

// Version 3, both reference counts 1, everything else 0, a zero tag of the
// settings' tag width, marks clear. Destroy with bp_blob_header_destroy.
[[nodiscard]] bp_blob_header* bp_blob_header_create(const bp_settings_t* settings);
[[nodiscard]] bp_blob_header* bp_blob_header_copy(const bp_blob_header* header);
// Copies other's content into header; the tag widths must match.
void bp_blob_header_assign(bp_blob_header* header, const bp_blob_header* other);
void bp_blob_header_destroy(bp_blob_header* header);

// Counts one blocklet in (entry flag 0x1: meta-data): a blocklet that does
// not start where the previous one ended makes the BLOB non-linear.
void bp_blob_header_add_blocklet(bp_blob_header* header, uint64_t offset, uint8_t blocklet_flags, uint32_t size,
                                 uint32_t length);

// ---- Fields ----

uint32_t bp_blob_header_get_version(const bp_blob_header* header);
uint32_t bp_blob_header_get_blob_references(const bp_blob_header* header);
uint32_t bp_blob_header_get_blocklet_references(const bp_blob_header* header);
uint64_t bp_blob_header_get_blocklet_count(const bp_blob_header* header);
uint64_t bp_blob_header_get_meta_data_count(const bp_blob_header* header);
uint64_t bp_blob_header_get_length(const bp_blob_header* header);
uint64_t bp_blob_header_get_metadata_length(const bp_blob_header* header);
uint32_t bp_blob_header_get_flags(const bp_blob_header* header);
// tag width bytes, owned by the header.
const uint8_t* bp_blob_header_get_tag(const bp_blob_header* header);
uint64_t bp_blob_header_get_tag_width(const bp_blob_header* header);
uint32_t bp_blob_header_get_serial(const bp_blob_header* header);
uint32_t bp_blob_header_get_unique_cluster_count(const bp_blob_header* header);
uint32_t bp_blob_header_get_lowest_cluster(const bp_blob_header* header);
uint32_t bp_blob_header_get_highest_cluster(const bp_blob_header* header);
uint64_t bp_blob_header_get_sequence(const bp_blob_header* header);
// Blocklets that did not start where they were expected.
uint64_t bp_blob_header_get_hole_count(const bp_blob_header* header);

// A BLOB with references must hold blocklet references (else the process
// stops).
void bp_blob_header_set_reference_counts(bp_blob_header* header, uint32_t blob_references,
                                         uint32_t blocklet_references);
void bp_blob_header_set_serial(bp_blob_header* header, uint32_t serial);
void bp_blob_header_set_length(bp_blob_header* header, uint64_t length);
void bp_blob_header_set_sequence(bp_blob_header* header, uint64_t sequence);
// tag width bytes.
void bp_blob_header_set_tag(bp_blob_header* header, const uint8_t* tag);
// unique at most 262144.
void bp_blob_header_set_cluster_counts(bp_blob_header* header, uint32_t unique, uint32_t lowest, uint32_t highest);

bool bp_blob_header_test_flag(const bp_blob_header* header, uint32_t flag);
// Setting "Cancelled" or "Partial" zeroes the tag; clearing a set "Possibly
// Corrupt" logs "BLOB <tag> has been repaired." (log may be NULL).
void bp_blob_header_set_flag(bp_blob_header* header, bv_log* log, uint32_t flag, bool on);
// Hash width of the BLOB's blocklet entries: the pool's hash length with
// "Full hash", else 8.
uint64_t bp_blob_header_get_hash_width(const bp_blob_header* header, const bp_settings_t* settings);
// Equal tags and blocklet counts, and no cluster figure (lowest, highest,
// unique) that both know and that differs.
bool bp_blob_header_same_blob(const bp_blob_header* a, const bp_blob_header* b);

bool bp_blob_header_is_modified(const bp_blob_header* header);
bool bp_blob_header_only_references_modified(const bp_blob_header* header);
void bp_blob_header_clear_modified(bp_blob_header* header);

// ---- Binary forms ----

uint32_t bp_blob_header_current_version();
// 41, 81 or 104 for versions 1, 2, 3; another version stops the process.
uint64_t bp_blob_header_size_for_version(uint32_t version);
// 104: the record slot size.
uint64_t bp_blob_header_get_serialised_size();
// Short header size of the header's version + tag width + 16.
uint64_t bp_blob_header_get_tagged_size(const bp_blob_header* header);

// The version of the record at bytes (length bytes long), or 0 when it is
// none. checksum: the record is a tagged header of tag_width-byte tags and
// its MD5 must match; else the length tells versions 1 and 2 apart.
uint32_t bp_blob_header_detect_version(const uint8_t* bytes, uint64_t length, bool checksum, uint64_t tag_width);

// Writes the short header of the header's own version at block (which must
// hold it); returns the bytes written.
uint64_t bp_blob_header_serialise(const bp_blob_header* header, uint8_t* block, uint64_t length);
// Makes the header version 3 (unless keep_version), then fills *tagged with
// the tagged header and *short_form with the short header.
void bp_blob_header_serialise_tagged(bp_blob_header* header, bool keep_version, std::vector<uint8_t>* tagged,
                                     std::vector<uint8_t>* short_form);
// A header from a short record of short_length bytes (the record slot) and
// the tag bytes (tag_length, at least the settings' tag width), with the
// given serial number; marks clear. *out is set only on success.
[[nodiscard]] error_stack* bp_blob_header_deserialise(const bp_settings_t* settings, const uint8_t* short_block,
                                                      uint64_t short_length, const uint8_t* tag, uint64_t tag_length,
                                                      uint32_t serial, bp_blob_header** out);
// Reads one tagged header from *cursor (available bytes there) and moves
// the cursor past it. *out and *cursor change only on success.
[[nodiscard]] error_stack* bp_blob_header_read_tagged(const bp_settings_t* settings, const uint8_t** cursor,
                                                      uint64_t available, uint32_t serial, bp_blob_header** out);
// Upgrade of a record slot: copies the source record (source_length bytes,
// its version found by its length) to the start of the destination, zeroes
// the rest and writes the magic and the version into bytes 0-7, so that a
// zero-prefixed record keeps its version in a larger slot. The destination
// must be at least as long (else the process stops); a source that is no
// header is code 6 and leaves the destination alone.
[[nodiscard]] error_stack* bp_blob_header_reserialise(const uint8_t* source, uint64_t source_length,
                                                      uint8_t* destination, uint64_t destination_length);

// ---- Text ----

// Appends the names of the set flags in bit order joined by "|", or
// "Normal" when none is set.
void bp_blob_header_flags_to_text(uint32_t flags, rope* text);
// The printed form. The cluster figures are the header's own when all three
// are non-zero, else the three given. details adds the in-memory counts and
// marks.
void bp_blob_header_print(const bp_blob_header* header, o_stream* stream, uint64_t newly_added, uint32_t lowest,
                          uint32_t highest, uint32_t unique, uint32_t sub_tree, bool details);
// Attaches the printed form (with a note on the newly-added count) to the
// quarantine event as "BLOB header from <source>.".
[[nodiscard]] error_stack* bp_blob_header_quarantine(bp::QuarantinePort* quarantine, bv_quarantine_event* event,
                                                     bv_log* log, const bp_blob_header* header,
                                                     const char* source);
