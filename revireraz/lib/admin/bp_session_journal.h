// The session journal of one local transaction: which BLOBs (by tag) and
// clusters (by number) the transaction has work open on. Everything opened
// is first recorded in the transaction's entry of the pool's master
// journal, so that after a crash the recovery knows what to check; what is
// finished is reported closed there once it is safely on disk, and the
// entry is committed in batches.
//
// Entry states: absent -> open (open_blob / open_clusters) -> closed
// (close_blob / close_cluster) -> removed (reported closed to the master
// journal entry). A cluster is removed once the cluster cache holds no
// unwritten change of it (close_blob, forget_clusters, commit); a BLOB once
// no cluster entry older than its close is left (the trim), since the
// BLOB's data may sit in those clusters. Sequence numbers order the two;
// they restart at 0 whenever both tables are empty.
//
// Broken bookkeeping (opening what is open, closing what is not) stops the
// process. Thread rule: one journal belongs to its transaction's thread;
// the master journal locks itself.
#pragma once

#include <cstdint>

#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_blob_tag;
struct bp_cluster_cache;
struct bp_session_journal;
struct bp_settings_t;
struct bv_array;
struct bv_log;
struct error_stack;

namespace bp {

// One transaction's entry in the master journal: add records reach its
// file at once, close records with its next commit (which need not sync:
// a lost close record only makes the recovery check more).
class JournalEntry {
 public:
  virtual ~JournalEntry() = default;
  [[nodiscard]] virtual error_stack* open_blob(bv_log* log, const bp_blob_tag* tag) = 0;
  // numbers: 4-byte cluster numbers.
  [[nodiscard]] virtual error_stack* open_clusters(bv_log* log, const bv_array* numbers) = 0;
  virtual void close_blob(const bp_blob_tag* tag) = 0;
  virtual void close_cluster(uint32_t number) = 0;
  [[nodiscard]] virtual error_stack* commit(bv_log* log) = 0;
  // Whether the entry holds as many records as it should before a commit.
  virtual bool wants_commit() = 0;
};

// The pool's master journal as session journals use it.
class MasterJournal {
 public:
  virtual ~MasterJournal() = default;
  // *out is set only on success.
  [[nodiscard]] virtual error_stack* add_entry(bv_log* log, JournalEntry** out) = 0;
  // Takes the entry back (it is gone in every case); keep: it still names
  // work that the recovery must see.
  [[nodiscard]] virtual error_stack* remove_entry(bv_log* log, JournalEntry* entry, bool keep) = 0;
};

}  // namespace bp

// A journal for one transaction. Its entry in the master journal is taken
// at the first BLOB or cluster recorded (that record returns the entry's
// error), so a transaction that only reads writes nothing to disk and
// works on a full one. settings give the tag width;
// cache (may be NULL: every cluster counts as written) and master must
// outlive the journal.
[[nodiscard]] error_stack* bp_session_journal_create(const bp_settings_t* settings, bv_log* log,
                                                     bp_cluster_cache* cache, bp::MasterJournal* master,
                                                     bp_session_journal** out);
// Requires that nothing is open ("Open entries in journal."); gives the
// entry back to the master journal (its error is returned) and frees the
// journal in every case.
[[nodiscard]] error_stack* bp_session_journal_destroy(bp_session_journal* journal, bv_log* log);
void bp_session_journal_check(const bp_session_journal* journal);

[[nodiscard]] error_stack* bp_session_journal_open_blob(bp_session_journal* journal, bv_log* log,
                                                        const bp_blob_tag* tag);
[[nodiscard]] error_stack* bp_session_journal_close_blob(bp_session_journal* journal, bv_log* log,
                                                         const bp_blob_tag* tag);
// numbers: arrays of 4-byte cluster numbers.
[[nodiscard]] error_stack* bp_session_journal_open_clusters(bp_session_journal* journal, bv_log* log,
                                                            const bv_array* numbers);
[[nodiscard]] error_stack* bp_session_journal_close_cluster(bp_session_journal* journal, bv_log* log,
                                                            uint32_t number);
[[nodiscard]] error_stack* bp_session_journal_close_clusters(bp_session_journal* journal, bv_log* log,
                                                             const bv_array* numbers);
// The closed clusters among numbers are written: they are removed.
void bp_session_journal_forget_clusters(bp_session_journal* journal, const bv_array* numbers);
// Writes the closed clusters back, removes them and the BLOBs they no
// longer hold back, and commits the master journal entry.
[[nodiscard]] error_stack* bp_session_journal_commit_now(bp_session_journal* journal, bv_log* log);

// The commit of a transaction of a pool with shared commits, once its
// clusters' bodies are written and synced (bp_cluster_view_flush_deferring):
// removes the closed clusters that are written whole and every closed BLOB,
// keeps the other closed clusters (the journal is then kept when it is
// destroyed, so that they stay named until the pool's commit has written
// their headers), and commits the master journal entry.
[[nodiscard]] error_stack* bp_session_journal_commit_deferred(bp_session_journal* journal, bv_log* log);

// Open BLOBs plus open clusters.
uint64_t bp_session_journal_open_count(const bp_session_journal* journal);
// Whether the cluster is open (opened and not closed since).
bool bp_session_journal_cluster_is_open(const bp_session_journal* journal, uint32_t number);
// The journal as a cluster view records its clusters in it.
bp::SessionJournal* bp_session_journal_port(bp_session_journal* journal);
