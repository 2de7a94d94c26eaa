// Giving pool space back: ombrind deletes from the pool the BLOBs that no
// file names any more, and compacts the pool in the background.
//
// What names a BLOB: an extent of the map of a file that still exists (a
// name under ROOT/shares, the hidden name of a file still open on a client
// among them, or a descriptor ombrind holds), and a hold of a completion in
// flight (MI_BFST_HOLD_TAG comes before the store is finished and its
// extent set; the extent ends it, and so does a drop or, for a completion
// that never ends, kHoldLife). Files with the same content share a tag,
// and blocklets are shared in the pool: deleting one BLOB frees only what
// nothing else references.
//
// A sweep (on one thread, after the namespace, the maps or the holds
// changed, and now and then) works out the named tags with the data path's
// lock held, walking ROOT/shares; a walk during which a rename moved names
// counts for nothing. A BLOB of the pool named by none of them becomes a
// candidate; one still a candidate a grace later (so never one a store has
// only just finished) is released:
//
//   1. the namespace is synced (syncfs of ROOT/shares): the unlink or
//      rename that dropped the last name is on disk, and the data path
//      commits its extent journal and holds (commit_data_path);
//   2. an intent line "TAG" is appended to ROOT/release-intents and synced;
//   3. the BLOB's references counted at step 2 are deleted (a store that
//      added one since keeps it: the BLOB stays); the blocklets it alone
//      referenced become garbage in their clusters, for compaction.
//
// At start the intents are taken as candidates that need no grace, so a
// crash between 2 and 3 delays a delete and never repeats one on a BLOB
// named again meanwhile; a delete of a BLOB already gone is nothing.
//
// Background compaction: when the pool's bytes awaiting compaction reach
// the threshold, the same thread compacts in small batches and, while
// clients are connected, pauses after each batch as long as the batch
// took, so client traffic keeps at least half of the disk.
#pragma once

#include <cstdint>
#include <string>

struct bp_server_context;

namespace ombrind {

struct SpaceOptions {
  // Bytes awaiting compaction that start a background compaction; 0 off.
  uint64_t compact_above = uint64_t{64} << 20;
  // How long a BLOB must stay unnamed before it is deleted.
  uint32_t grace_ms = 2000;
  // The longest pause between two sweeps.
  uint32_t interval_ms = 1000;
};
SpaceOptions& space_options();

// "off" or a whole number of MiB; false for anything else.
bool parse_compact_above(const char* text, uint64_t* bytes);

// Starts the release thread for the pool at root/pool/ of the server
// (the server's serving hook); stops it before the pools close.
void space_release_start(bp_server_context* context, const std::string& root);
void space_release_stop();

// Told by the data path, with its lock held: a hold of tag was taken or
// dropped, an extent naming tag was laid, or a map lost extents.
void space_hold_taken(const std::string& tag);
void space_hold_dropped(const std::string& tag, bool last);
void space_extent_laid(const std::string& tag);
void space_names_changed();
// Told by the namespace: a rename moved a name (a walk in progress is not
// to be trusted); any unlink or rename also calls space_names_changed.
void space_names_moved();

}  // namespace ombrind
