// The master journal: the journal files (bp_journal.h) of a revireraz in
// <root>journal/, named by four digits ("%04lu.dat", numbers 0 to 9999).
// It finds and checks them at open, hands a free one to each session and
// takes it back, keeps their number in persistent state 23 ("master journal
// count"), and after an interruption lists the BLOB tags and clusters that
// the surviving journals name, until the recovery resets them.
//
// States of a journal: 0 free (empty, ready), 1 in use (handed out), 2
// unreadable (corrupt, quarantined, no journal object), 3 recovered (found
// with content at open), 4 retained (given back with content; more content
// given back is merged into it). Transitions: acquire 0 -> 1; release
// 1 -> 0 or 4; reset 3 -> 0 and 2 -> 0. A number, once used, stays
// allocated; a new file takes the lowest free number.
//
// A corrupt journal file never stops the open: it is quarantined and the
// master journal marked incomplete, so callers know the lists may miss
// something. Missing files mark it incomplete too.
//
// Thread rule: "master journal mutex" guards the entries, the flag and
// every journal operation done here; a journal in use belongs to its
// session journal, which calls it without this mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct bp_journal;
struct bp_master_journal;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct error_stack;

namespace bp {
class QuarantinePort;
}

inline constexpr uint32_t BP_MASTER_JOURNAL_FREE = 0;
inline constexpr uint32_t BP_MASTER_JOURNAL_IN_USE = 1;
inline constexpr uint32_t BP_MASTER_JOURNAL_UNREADABLE = 2;
inline constexpr uint32_t BP_MASTER_JOURNAL_RECOVERED = 3;
inline constexpr uint32_t BP_MASTER_JOURNAL_RETAINED = 4;
inline constexpr uint32_t BP_MASTER_JOURNAL_MAX_FILES = 10000;

// Opens the journals under <root>journal/ (root ends in "/"). The
// quarantine (may be NULL: corrupt files stay where they are) receives
// corrupt files. Everything borrowed must outlive the master
// journal. *out is set only on success.
[[nodiscard]] error_stack* bp_master_journal_open(bv_log* log, const char* root, const bp_settings_t* settings,
                                                  bp_statistics_t* stats, bp_states* states,
                                                  const char* states_path, bp::QuarantinePort* quarantine,
                                                  bp_master_journal** out);
// Writes and closes every journal and frees everything (no journal may be
// in use). The closes' errors, chained.
[[nodiscard]] error_stack* bp_master_journal_close(bp_master_journal* master, bv_log* log);
void bp_master_journal_check(const bp_master_journal* master);

// Hands out a free journal, or a new file of the lowest free number; code
// 10009 when all 10000 numbers are in use.
[[nodiscard]] error_stack* bp_master_journal_acquire(bp_master_journal* master, bv_log* log, bp_journal** out);
// Takes a journal back: free when empty or !keep_content, else retained
// (or merged into the retained one, which frees it).
[[nodiscard]] error_stack* bp_master_journal_release(bp_master_journal* master, bv_log* log, bp_journal* journal,
                                                     bool keep_content);
// Removes from the retained journal the clusters written says are on disk
// (a pool's shared commit has written them since they were given back); an
// emptied retained journal becomes free. Under the mutex, so a journal given
// back meanwhile merges before or after, never between the test and the
// removal.
[[nodiscard]] error_stack* bp_master_journal_drop_written_clusters(bp_master_journal* master, bv_log* log,
                                                                 const std::function<bool(uint32_t)>& written);
// Sorted, distinct keys of the recovered journals' add entries (new
// arrays: bp_blob_tag records, u32 cluster numbers).
bv_array* bp_master_journal_get_tags(bp_master_journal* master);
bv_array* bp_master_journal_get_cluster_numbers(bp_master_journal* master);
bool bp_master_journal_is_incomplete(bp_master_journal* master);
bool bp_master_journal_has_no_recovered(bp_master_journal* master);
uint64_t bp_master_journal_get_count(bp_master_journal* master);
uint64_t bp_master_journal_get_size(bp_master_journal* master);
// The state of journal number n (BP_MASTER_JOURNAL_MAX_FILES: none).
uint32_t bp_master_journal_get_state(bp_master_journal* master, uint64_t number);
// After the recovery that used them: unreadable files are replaced by
// empty journals, recovered ones are emptied; all become free, the count
// is stored and the incomplete flag cleared.
[[nodiscard]] error_stack* bp_master_journal_reset(bp_master_journal* master, bv_log* log);
// Stores n as state 23 and saves the states file.
[[nodiscard]] error_stack* bp_master_journal_set_count(bp_master_journal* master, bv_log* log, uint64_t n);
[[nodiscard]] error_stack* bp_master_journal_create_directory(bp_statistics_t* stats, bv_log* log, const char* root);

std::string bp_master_journal_file_name(const std::string& directory, uint64_t number);
// Whether a directory entry's name is a journal file's: four digits and
// ".dat" at its end.
bool bp_master_journal_is_journal_name(const char* name);
