// A journal file: which BLOBs (by tag) and clusters (by number) one user of
// the revireraz has operations in progress on. Add entries reach the file
// at once; remove entries cancel them and reach the file with the next
// write. After an interruption the add entries a file still holds name what
// needs checking.
//
// File (a disk array of one file, 512-byte blocks, little-endian):
//   block 0   0 u32 magic 0x4B3CEDAB; 4 u16 version (2); 6 MD5 over the
//             concatenated digests of the data blocks (MD5 of nothing for
//             none); 22..495 0xF1; 496 MD5 of bytes 0-495
//   block n   0 u8 entry count; entries packed; 0xF1 up to 495; 496 MD5 of
//             bytes 0-495
//   entry     0 u8 kind (0 add, 1 remove); 1 u8 type (0 BLOB tag, 1
//             cluster); 2 u64 sequence; 10 the tag's bytes (tag length of
//             the settings) or a u32 cluster number
// Entries are stored in entry order (type, key, sequence); a block takes
// entries while they fit in its 495 bytes. Also read: a version-1 header
// (first u32 is 1, chained digest not checked) and versions 0 and 1 with
// the magic.
//
// Every write produces the whole file under "<path>.tmp", syncs it, renames
// it over the journal and syncs the directory, so the file at the path is
// always the old or the new complete journal. Writes that only cancel
// entries may skip both syncs (bp_journal_flush_removals); one whose file
// is at most a page long and long enough overwrites it in place instead,
// padded with data blocks of no entries (a system crash may then leave a
// damaged file, refused as below, as an unsynced rename could). Anything a file holds that a
// journal cannot (bad digests, a cut block, an unknown entry type or kind,
// an entry past its block) is code 6 "The journal file is corrupt."; a
// newer version is 10004.
//
// Thread rule: none; one user at a time (the master journal serialises
// its own calls).
#pragma once

#include <cstdint>

struct bp_blob_tag;
struct bp_journal;
struct bp_settings_t;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_JOURNAL_MAGIC = 0x4B3CEDAB;
inline constexpr uint32_t BP_JOURNAL_BLOCK = 512;

// Reads the journal at path (compacted), creating an empty one when there
// is none. *out is set only on success.
[[nodiscard]] error_stack* bp_journal_open(const char* path, bv_log* log, const bp_settings_t* settings,
                                           bp_statistics_t* stats, bp_journal** out);
// Replaces the file at path by an empty journal.
[[nodiscard]] error_stack* bp_journal_recreate(const char* path, bv_log* log, const bp_settings_t* settings,
                                               bp_statistics_t* stats);
// The read behind open: with skip_entries the entries of an existing file
// are not read. *out is set only on success.
[[nodiscard]] error_stack* bp_journal_read(const char* path, bv_log* log, const bp_settings_t* settings,
                                           bp_statistics_t* stats, bool skip_entries, bp_journal** out);
// Writes the journal unless discard, then frees it (the write's error).
[[nodiscard]] error_stack* bp_journal_close(bp_journal* journal, bv_log* log, bool discard);
void bp_journal_check(const bp_journal* journal);

// Appends an add entry and writes the journal.
[[nodiscard]] error_stack* bp_journal_add_tag(bp_journal* journal, bv_log* log, const bp_blob_tag* tag);
// One add entry per cluster number (4-byte elements), then one write.
[[nodiscard]] error_stack* bp_journal_add_clusters(bp_journal* journal, bv_log* log, const bv_array* clusters);
// Remove entries, written with the next write.
void bp_journal_remove_tag(bp_journal* journal, const bp_blob_tag* tag);
void bp_journal_remove_cluster(bp_journal* journal, uint32_t cluster);
void bp_journal_remove_clusters(bp_journal* journal, const bv_array* clusters);
// Drops every entry and writes the empty journal.
[[nodiscard]] error_stack* bp_journal_clear(bp_journal* journal, bv_log* log);
// Writes when entries are unwritten.
[[nodiscard]] error_stack* bp_journal_flush(bp_journal* journal, bv_log* log);
// The same, but when every unwritten entry is a remove the file is replaced
// without syncing it or its directory: losing a remove in a system crash
// only makes the recovery check what it cancelled, so a transaction's end
// costs no sync. Unwritten adds are written durably as by flush.
[[nodiscard]] error_stack* bp_journal_flush_removals(bp_journal* journal, bv_log* log);
// Drops every entry and writes the empty journal without syncs (as
// flush_removals; a file never written is written durably).
[[nodiscard]] error_stack* bp_journal_clear_lazily(bp_journal* journal, bv_log* log);
[[nodiscard]] error_stack* bp_journal_write(bp_journal* journal, bv_log* log);

bool bp_journal_has_tag(bp_journal* journal, const bp_blob_tag* tag);
bool bp_journal_has_cluster(bp_journal* journal, uint32_t cluster);
// New arrays (bv_array_destroy) of the distinct keys of the remaining add
// entries, ascending: bp_blob_tag records, or u32 cluster numbers.
bv_array* bp_journal_get_tags(bp_journal* journal);
bv_array* bp_journal_get_clusters(bp_journal* journal);
bool bp_journal_is_empty(bp_journal* journal);
bool bp_journal_is_full(bp_journal* journal);
uint64_t bp_journal_get_size(bp_journal* journal);
uint64_t bp_journal_next_sequence(bp_journal* journal);
