/*
 * Reads a stored BLOB in two steps: listing its blocklets, then fetching their bytes into the
 * caller's buffer. Create finds the BLOB by its tag and begins a shared read operation unless the
 * caller already has one; destroy gives both up. Listing and reading keep separate positions. A
 * read turns blocklets into retrieve records, hands them to the pool's retrieve queue and waits
 * for the job. Errors on an open retrieve pass through one hook that marks it failed, after which
 * only check, resume and destroy accept it.
 */
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"

#include <memory>
#include <string>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_repair.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_ports.h"
#include "revireraz/lib/bp_quarantine_manager.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_queue.h"
#include "revireraz/lib/pipeline/bp_retrieve_session_i.h"

namespace {

constexpr uint64_t kSettingCompression = 5;  // CompressionFunction
constexpr uint64_t kSettingPoolType = 51;    // PoolType_
constexpr int64_t kAnalysisPool = 1;
constexpr uint32_t kCompressNone = 0, kCompressNull = 6;
constexpr uint64_t kAllPlain = ~0ULL;  // compression set of reads that give every blocklet plain

using bp::TagText;
using bp::TransactionQuarantine;
using bp::TransactionReader;

struct TagDeleter {
  void operator()(bp_blob_tag* t) const { bp_blob_tag_destroy(t); }
};

}  // namespace

// State of one open retrieve. It owns the tag, the BLOB handle, the reader and the quarantine
// objects. The transaction, queue and view are borrowed and must outlive it.
struct bp_retrieve_parsed {
  uint32_t magic1 = BP_RETRIEVE_PARSED_MAGIC1;
  bp_transaction* transaction = nullptr;
  // True when the caller began the operation; then neither a failed create nor destroy ends it.
  bool in_callers_operation = false;
  // Passed to the queue by the plain and the checked read; a started read is given its own value
  // instead.
  uint64_t value = 0;
  bool report_patterns = false;
  uint64_t hash_width = 0;
  uint32_t compression = 0;
  bp_retrieve_queue* queue = nullptr;
  std::unique_ptr<TransactionReader> reader;
  bp_cluster_view* view = nullptr;
  std::unique_ptr<bp_blob_tag, TagDeleter> tag;
  bp_blob* blob = nullptr;
  // Forensics of low reference counts met by the reads (none when the pool
  // keeps no quarantine).
  std::unique_ptr<TransactionQuarantine> quarantine_transaction;
  std::unique_ptr<bp::BlobQuarantineView> quarantine_blob;
  bp_blocklet_quarantine* quarantine = nullptr;
  // Index in the BLOB of the first blocklet that the next read is given. Listing does not move it.
  uint64_t read_position = 0;
  // Index of the next blocklet to list. It moves on by one for each blocklet delivered, so it is
  // right even after a listing that failed halfway.
  uint64_t list_position = 0;
  bool failed = false;
  // Has a meaning only while failed is set; resume clears the flag but leaves the code.
  int32_t failure_code = 0;
  uint32_t magic2 = BP_RETRIEVE_PARSED_MAGIC2;
};

namespace {

void CheckUsable(const bp_retrieve_parsed* r) {
  bp_retrieve_parsed_check(r);
  // Going on after an error is treated as a caller's bug, not as another error to return.
  if (r->failed) BV_FAIL("Attempt to continue on error.");
}

// The error hook: every error an operation returns passes here.
error_stack* NoteError(bp_retrieve_parsed* r, bv_log* log, error_stack* e) {
  if (e == nullptr) BV_FAIL("No error stack.");
  // Corruption is also marked on the BLOB itself. An error from that write is dropped, so the
  // caller gets the one that started it.
  if (errstack_code(e) == BP_ERR_CORRUPT)
    errstack_discard(bp_retrieve_set_blob_flag(r->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true));
  r->failed = true;
  r->failure_code = errstack_code(e);
  errstack_add(e, "Error retrieving BLOB %s.", TagText(r->tag.get()).c_str());
  return e;
}

// Does the work of both create calls. Returns before the operation begins need no cleanup; later
// failures end the operation if it was begun here. The caller's pointer is set only on success.
error_stack* Create(bp_transaction* transaction, bp::BlobFinder* finder, const uint8_t* tag, uint64_t tag_width,
                    uint64_t value, bool report_patterns, bp_retrieve_parsed** out, bv_log* log,
                    bool in_operation) {
  if (transaction == nullptr || finder == nullptr || tag == nullptr || out == nullptr)
    BV_FAIL("NULL argument to parsed retrieve create.");
  if (*out != nullptr) BV_FAIL("NULL pointer expected in create.");
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  const bp_settings_t* settings = bp_revireraz_get_settings(pool);
  if (bp_settings_get_int(settings, kSettingPoolType) == kAnalysisPool) {
    error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #ED88DCE4.");
    errstack_add(e, "%s is unsupported on an analysis Revireraz.", "Retrieve");
    return e;
  }
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  bp_retrieve_queue* queue = bp_revireraz_get_retrieve_queue(pool);
  if (view == nullptr || queue == nullptr)
    return errstack_create(BP_ERR_STATE, "The pool is not open for reading BLOB data.");
  if (!in_operation) {
    if (error_stack* e = bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_READ,
                                                        BP_OPERATION_ORDINARY, false))
      return e;
    // Counted only for an operation begun here, so a retrieve inside a caller's operation does not
    // add to this count.
    bp_statistics_add(bp_revireraz_get_statistics(pool), log, BP_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
  }
  auto r = std::make_unique<bp_retrieve_parsed>();
  r->transaction = transaction;
  r->in_callers_operation = in_operation;
  r->value = value;
  r->report_patterns = report_patterns;
  r->tag.reset(bp_blob_tag_create(tag, tag_width));
  // The unique_ptr frees the half-made object and its tag on failure, but the operation is not
  // part of it and has to be ended by hand.
  if (error_stack* e = finder->find_blob(log, r->tag.get(), &r->blob)) {
    if (!in_operation) bp_transaction_end_operation(transaction);
    return e;
  }
  // A pool without a quarantine leaves the pointer null, and the records then carry null as well.
  if (bp_revireraz_get_quarantine(pool) != nullptr) {
    r->quarantine_transaction = std::make_unique<TransactionQuarantine>(transaction, pool);
    r->quarantine_blob = std::make_unique<bp::BlobQuarantineView>(r->blob);
    if (error_stack* e = bp_blocklet_quarantine_create(r->quarantine_transaction.get(), r->quarantine_blob.get(), log,
                                                       &r->quarantine)) {
      // The BLOB is held by a plain pointer, so this path has to release it itself.
      bp_blob_destroy(r->blob);
      if (!in_operation) bp_transaction_end_operation(transaction);
      return e;
    }
  }
  r->hash_width = bp_revireraz_get_hash_width(pool);
  r->compression = static_cast<uint32_t>(bp_settings_get_int(settings, kSettingCompression));
  r->queue = queue;
  r->view = view;
  r->reader = std::make_unique<TransactionReader>(pool, view);
  *out = r.release();
  return nullptr;
}

// A parsed blocklet of the BLOB's entry at position. hash: the full hash
// (the entry's own when the BLOB has full hashes).
error_stack* FromEntry(bp_retrieve_parsed* r, bv_log* log, uint64_t position, const bp_blob_blocklet* entry,
                       const uint8_t* hash, uint64_t hash_width, bp_parsed_blocklet* out) {
  // The span is asked of the BLOB by position, while the stored size comes from the entry. The two
  // are kept as separate lengths in the parsed blocklet.
  uint32_t span = 0;
  if (error_stack* e = bp_blob_get_blocklet_length(r->blob, position, log, &span)) return e;
  const uint8_t f = bp_blob_blocklet_get_flags(entry);
  const uint64_t size = bp_blob_blocklet_get_size(entry);
  uint32_t flags = 0;
  uint32_t pattern = 0;
  uint64_t input_length = size;
  if ((f & BP_BLOB_BLOCKLET_META_DATA) != 0) {
    flags |= BP_PARSED_BLOCKLET_META_DATA;
    // Meta-data is not counted as input, so a blocklet of 500 stored bytes gets input length 0
    // here; for others the size stands in until the cluster's own figure replaces it.
    input_length = 0;
  }
  if ((f & BP_BLOB_BLOCKLET_HOLE) != 0) flags |= BP_PARSED_BLOCKLET_HOLE;
  // An unreported pattern leaves no trace in the parsed blocklet. AddRecord notices such a
  // blocklet by its cluster 0 and fetches the pattern from the BLOB again.
  if ((f & BP_BLOB_BLOCKLET_PATTERN) != 0 && r->report_patterns) {
    flags |= BP_PARSED_BLOCKLET_PATTERN;
    pattern = bp_blob_blocklet_get_pattern(entry);
  }
  // A hole is a pattern blocklet; when patterns are not reported it is
  // plain zeros like any other unreported pattern.
  if ((flags & BP_PARSED_BLOCKLET_PATTERN) == 0) flags &= ~BP_PARSED_BLOCKLET_HOLE;
  return bp_parsed_blocklet_init(out, nullptr, size, 0, input_length, span, flags, bp_blob_blocklet_get_cluster(entry),
                                 pattern, hash, hash_width);
}

// Takes the cluster's record of a blocklet into the parsed blocklet.
error_stack* ApplyClusterInfo(bp_retrieve_parsed* r, const bp_cluster_blocklet_info& info, bp_parsed_blocklet* b) {
  if ((info.flags & BLOCKLET_COLLIDED) != 0) b->flags |= BP_PARSED_BLOCKLET_COLLIDED;
  // In a pool that compresses, a blocklet stored uncompressed without the skip flag is taken as
  // one that did not compress. In a pool with function 0 or 6 that says nothing, so the flag is
  // left alone.
  if (r->compression != kCompressNone && r->compression != kCompressNull &&
      (info.flags & (BLOCKLET_COMPRESSED | BLOCKLET_SKIP_COMPRESSION)) == 0)
    b->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
  b->compressed_length = 0;
  // The cluster's figure replaces the one FromEntry derived from the entry. The check afterwards
  // tests the changed blocklet as a whole.
  b->input_length = info.input_length;
  return bp_parsed_blocklet_check(b);
}

// One checked-out cluster at a time, kept while the following blocklets lie
// in it.
class HeldCluster {
 public:
  HeldCluster(bp_cluster_view* view, bv_log* log) : view_(view), log_(log) {}
  // Covers the early exits. An error cannot be returned from here, so callers that want to see it
  // call release themselves.
  ~HeldCluster() { errstack_discard(release()); }
  error_stack* get(uint32_t number, bp_cluster** out) {
    // Neighbouring blocklets often share a cluster: for clusters 7, 7, 7, 9 this makes two
    // check-outs instead of four.
    if (cluster_ != nullptr && number_ == number) {
      *out = cluster_;
      return nullptr;
    }
    // The old cluster goes back before the next is taken, so no more than one is held at a time.
    if (error_stack* e = release()) return e;
    if (error_stack* e = bp_cluster_view_check_out(view_, log_, number, 0, &cluster_)) return e;
    number_ = number;
    *out = cluster_;
    return nullptr;
  }
  error_stack* release() {
    if (cluster_ == nullptr) return nullptr;
    bp_cluster* c = cluster_;
    // Cleared before the check-in, so the destructor does not check the same cluster in again if
    // this fails.
    cluster_ = nullptr;
    return bp_cluster_view_check_in(view_, c, false);
  }

 private:
  bp_cluster_view* view_;
  bv_log* log_;
  bp_cluster* cluster_ = nullptr;
  uint32_t number_ = 0;
};

// Appends up to count parsed blocklets from the list position. On an error, those already appended
// stay and the position rests on the blocklet that failed, so a caller that resumes knows where to
// go on.
error_stack* List(bp_retrieve_parsed* r, uint64_t count, std::vector<bp_parsed_blocklet>* blocklets, bv_log* log) {
  const uint64_t total = bp_blob_get_blocklet_count(r->blob);
  // A position past the end leaves 0 instead of wrapping. With 10 blocklets, position 8 and count
  // 5, two are listed.
  const uint64_t left = r->list_position < total ? total - r->list_position : 0;
  if (count > left) count = left;
  if (count == 0) return nullptr;
  const bool full = bp_blob_test_flag(r->blob, BP_BLOB_FLAG_FULL_HASH);
  bp_blob_blocklet_list* list = bp_blob_create_blocklet_list(r->blob);
  bp_blob_blocklet* entry = bp_blob_blocklet_create_for_list(list);
  const uint64_t width = bp_blob_get_hash_width(r->blob);
  error_stack* e = bp_blob_get_blocklets(r->blob, r->list_position, count, log, list);
  HeldCluster held(r->view, log);
  std::vector<uint8_t> hash(width);
  for (uint64_t i = 0; e == nullptr && i < count; ++i) {
    const uint64_t position = r->list_position;
    bp_blob_blocklet_list_get_entry(list, i, entry);
    bp_parsed_blocklet b{};
    // With full hashes the entry alone is enough and no cluster is opened. read_checked fetches
    // the cluster's details for these later.
    if (full) {
      bp_blob_blocklet_copy_hash(entry, hash.data(), width);
      e = FromEntry(r, log, position, entry, hash.data(), width, &b);
    } else {
      // Stored entries are disk content: a damaged one is corruption, not a
      // broken invariant.
      if (bp_blob_blocklet_test_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) {
        e = errstack_create(BP_ERR_CORRUPT, "Pattern blocklets require the full hash.");
        break;
      }
      const uint32_t number = bp_blob_blocklet_get_cluster(entry);
      const uint64_t word = bp_blob_blocklet_get_hash_word(entry);
      bp_cluster* cluster = nullptr;
      e = held.get(number, &cluster);
      if (e != nullptr) break;
      // The entry holds only the first part of the hash, so the cluster is searched by that word
      // and then supplies the full hash, at the pool's width.
      const int64_t n = bp_cluster_find_blocklet_by_prefix(cluster, word);
      if (n < 0) {
        e = errstack_create(BP_ERR_CORRUPT, "Internal reference #07D786E3.");
        errstack_add(e, "Cluster %u does not contain blocklet with partial hash %lx.", number,
                     static_cast<unsigned long>(word));
        errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
        break;
      }
      const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, static_cast<uint32_t>(n));
      e = FromEntry(r, log, position, entry, info.hash, r->hash_width, &b);
      if (e == nullptr) e = ApplyClusterInfo(r, info, &b);
    }
    if (e != nullptr) break;
    blocklets->push_back(b);
    ++r->list_position;
  }
  // Released by hand so that a failed check-in is reported. An earlier error takes precedence, and
  // the later one is destroyed.
  if (error_stack* in = held.release()) {
    if (e == nullptr) e = in;
    else errstack_destroy(in);
  }
  bp_blob_blocklet_destroy(entry);
  bp_blob_blocklet_list_destroy(list);
  return e;
}

// The pattern of the BLOB's entry at position (for pattern blocklets listed
// without their pattern).
error_stack* EntryPattern(bp_retrieve_parsed* r, bv_log* log, uint64_t position, uint32_t* pattern) {
  bp_blob_blocklet* entry = bp_blob_create_blocklet(r->blob);
  error_stack* e = bp_blob_get_blocklet(r->blob, position, log, entry);
  *pattern = e == nullptr ? bp_blob_blocklet_get_pattern(entry) : 0;
  bp_blob_blocklet_destroy(entry);
  return e;
}

// Adds the retrieve record for one blocklet whose bytes go to at. The position must be that of the
// same blocklet in the BLOB, because an unreported pattern is looked up there.
error_stack* AddRecord(bp_retrieve_parsed* r, bv_log* log, uint64_t value, uint64_t position, bp_parsed_blocklet* b,
                       uint8_t* at, uint64_t length, std::vector<bp_retrieve_blocklet>* records) {
  uint32_t pattern = b->pattern;
  // Cluster 0 without the pattern flag is a pattern that was listed with patterns unreported.
  // Meta-data is left out and keeps the pattern value it has.
  if (b->cluster == 0 && (b->flags & BP_PARSED_BLOCKLET_PATTERN) == 0 &&
      (b->flags & BP_PARSED_BLOCKLET_META_DATA) == 0)
    if (error_stack* e = EntryPattern(r, log, position, &pattern)) return e;
  // A plain read (value all ones) has nothing to tell the parsed blocklet;
  // the cluster read is not handed it then, so it stays as listed.
  bp_retrieve_blocklet record{};
  // The pattern is passed as 0 whenever there is a cluster, since the init call fails when both
  // are set.
  bp_retrieve_blocklet_init(&record, value == kAllPlain ? nullptr : b, at, bp_parsed_blocklet_get_hash_word(b), b->cluster,
                            b->cluster == 0 ? pattern : 0, length, r->quarantine);
  records->push_back(record);
  // Set before the data has arrived; the bytes are there only after the job has been waited for.
  b->data = at;
  return nullptr;
}

uint64_t NeededBytes(const bp_parsed_blocklet& b) {
  // The space a blocklet takes in the buffer: the compressed length if it is delivered compressed,
  // else its full length.
  return (b.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? b.compressed_length : b.length;
}

// The records of the leading blocklets that fit in room.
error_stack* MakeRecords(bp_retrieve_parsed* r, bv_log* log, uint64_t value, uint8_t* destination, uint64_t room,
                         std::vector<bp_parsed_blocklet>* blocklets, std::vector<bp_retrieve_blocklet>* records) {
  uint64_t t = 0;
  for (uint64_t i = 0; i < blocklets->size(); ++i) {
    bp_parsed_blocklet& b = (*blocklets)[i];
    const uint64_t e = NeededBytes(b);
    // t never exceeds room, so the subtraction cannot wrap. With room 100 and needs 40, 50, 20 and
    // 5, two records are made: the third does not fit, and the fourth is not tried, which keeps
    // the records a leading run.
    if (e > room - t) break;
    if (error_stack* err = AddRecord(r, log, value, r->read_position + i, &b, destination + t, e, records)) return err;
    t += e;
  }
  return nullptr;
}

}  // namespace

error_stack* bp_retrieve_set_blob_flag(bp_blob* blob, bv_log* log, uint32_t flag, bool value) {
  // A flag that already has the value costs no write lock and no flush.
  if (bp_blob_test_flag(blob, flag) == value) return nullptr;
  error_stack* e = bp_blob_lock(blob, log, BP_BLOB_LOCK_WRITE);
  if (e != nullptr) return e;
  bp_blob_set_flag(blob, log, flag, value);
  // Flushed while the write lock is still held. The unlock follows whether or not the flush
  // worked, and the flush's error is what the caller gets.
  e = bp_blob_flush(blob, log);
  bp_blob_unlock(blob);
  return e;
}

error_stack* bp_retrieve_parsed_create(bp_transaction* transaction, bp::BlobFinder* finder, const uint8_t* tag,
                                       uint64_t tag_width, uint64_t value, bool report_patterns,
                                       bp_retrieve_parsed** out, bv_log* log) {
  return Create(transaction, finder, tag, tag_width, value, report_patterns, out, log, false);
}

error_stack* bp_retrieve_parsed_create_in_operation(bp_transaction* transaction, bp::BlobFinder* finder,
                                                    const uint8_t* tag, uint64_t tag_width, uint64_t value,
                                                    bool report_patterns, bp_retrieve_parsed** out, bv_log* log) {
  return Create(transaction, finder, tag, tag_width, value, report_patterns, out, log, true);
}

void bp_retrieve_parsed_check(const bp_retrieve_parsed* r) {
  if (r == nullptr) BV_FAIL("Retrieve parsed is NULL.");
  if (r->magic1 != BP_RETRIEVE_PARSED_MAGIC1) BV_FAIL("Retrieve parsed mag1.");
  if (r->magic2 != BP_RETRIEVE_PARSED_MAGIC2) BV_FAIL("Retrieve parsed mag2.");
}

// Uses the plain check rather than CheckUsable, so a failed retrieve can still be destroyed.
void bp_retrieve_parsed_destroy(bp_retrieve_parsed* r) {
  bp_retrieve_parsed_check(r);
  r->magic1 = BP_RETRIEVE_PARSED_DEAD1;
  // Taken down in reverse order of creation: the quarantine uses the BLOB view, which in turn
  // refers to the BLOB, and the operation ends only after the BLOB is gone.
  if (r->quarantine != nullptr) bp_blocklet_quarantine_close(r->quarantine);
  r->quarantine_blob.reset();
  bp_blob_destroy(r->blob);
  r->blob = nullptr;
  if (!r->in_callers_operation) bp_transaction_end_operation(r->transaction);
  r->magic2 = BP_RETRIEVE_PARSED_DEAD2;
  delete r;
}

// Clears the failed mark so that work can go on past a damaged blocklet. Any other error stays and
// gives false; a retrieve that has not failed gives true. The positions are not moved, so the
// caller must step over the damage itself.
bool bp_retrieve_parsed_resume_after_corruption(bp_retrieve_parsed* r) {
  bp_retrieve_parsed_check(r);
  if (r->failed && r->failure_code != BP_ERR_CORRUPT) return false;
  r->failed = false;
  return true;
}

uint64_t bp_retrieve_parsed_get_blocklet_count(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return bp_blob_get_blocklet_count(r->blob);
}

uint64_t bp_retrieve_parsed_get_length(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return bp_blob_get_length(r->blob);
}

const bp_blob_tag* bp_retrieve_parsed_get_tag(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return r->tag.get();
}

uint32_t bp_retrieve_parsed_get_flags(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return bp_blob_get_flags(r->blob);
}

bool bp_retrieve_parsed_test_flag(bp_retrieve_parsed* r, uint32_t flag) {
  CheckUsable(r);
  return bp_blob_test_flag(r->blob, flag);
}

uint64_t bp_retrieve_parsed_get_hash_width(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return r->hash_width;
}

bp_blob* bp_retrieve_parsed_get_blob(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return r->blob;
}

error_stack* bp_retrieve_parsed_set_flag(bp_retrieve_parsed* r, bv_log* log, uint32_t flag, bool value) {
  CheckUsable(r);
  if (error_stack* e = bp_retrieve_set_blob_flag(r->blob, log, flag, value)) return NoteError(r, log, e);
  return nullptr;
}

error_stack* bp_retrieve_parsed_get_meta_data_trailer(bp_retrieve_parsed* r, bv_log* log, uint64_t position,
                                                      uint64_t* first, uint64_t* count) {
  CheckUsable(r);
  if (error_stack* e = bp_blob_get_meta_data_trailer(r->blob, position, log, first, count))
    return NoteError(r, log, e);
  return nullptr;
}

void bp_retrieve_parsed_set_position(bp_retrieve_parsed* r, uint64_t position) {
  CheckUsable(r);
  r->read_position = position;
}

uint64_t bp_retrieve_parsed_get_position(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return r->read_position;
}

bool bp_retrieve_parsed_has_more(bp_retrieve_parsed* r) {
  CheckUsable(r);
  // Goes by the read position alone; blocklets that are listed but not yet read still count as
  // more.
  return r->read_position < bp_blob_get_blocklet_count(r->blob);
}

void bp_retrieve_parsed_set_list_position(bp_retrieve_parsed* r, uint64_t position) {
  CheckUsable(r);
  r->list_position = position;
}

uint64_t bp_retrieve_parsed_get_list_position(bp_retrieve_parsed* r) {
  CheckUsable(r);
  return r->list_position;
}

error_stack* bp_retrieve_parsed_list(bp_retrieve_parsed* r, uint64_t count, std::vector<bp_parsed_blocklet>* blocklets,
                                     bv_log* log) {
  CheckUsable(r);
  if (blocklets == nullptr) BV_FAIL("Array is wrong type.");
  // Old contents are dropped first. After an error the vector holds the blocklets listed before
  // it, not an empty list.
  blocklets->clear();
  if (error_stack* e = List(r, count, blocklets, log)) return NoteError(r, log, e);
  return nullptr;
}

// Queues a read and returns without waiting. Destination and blocklets must stay in place until
// the job is finished, because the records can point into both. The read position is used but not
// moved, so a caller that starts several jobs has to set it between them.
error_stack* bp_retrieve_parsed_start_read(bp_retrieve_parsed* r, uint8_t* destination, uint64_t room,
                                           std::vector<bp_parsed_blocklet>* blocklets, uint64_t value,
                                           bp_retrieve_parsed_job* job) {
  CheckUsable(r);
  if (blocklets == nullptr || job == nullptr) BV_FAIL("NULL argument to parsed read.");
  if (job->job != 0 || job->records != nullptr) BV_FAIL("Job handle is in use.");
  const uint64_t total = bp_blob_get_blocklet_count(r->blob);
  // The position is tested first and the rest written as a subtraction, so a very large position
  // or size cannot overflow a sum.
  if (r->read_position > total || blocklets->size() > total - r->read_position)
    BV_FAIL("Not enough blocklets in BLOB.");
  auto records = std::make_unique<std::vector<bp_retrieve_blocklet>>();
  if (error_stack* e = MakeRecords(r, nullptr, value, destination, room, blocklets, records.get()))
    return NoteError(r, nullptr, e);
  // Nothing to read, or no room for the first blocklet: the job stays 0, and there is nothing to
  // finish.
  if (records->empty()) return nullptr;
  job->job = bp_retrieve_queue_add(r->queue, r->reader.get(), value, records->data(), records->size());
  // The queue was given the array's address, so the vector passes to the job and lives until
  // finish_read deletes it.
  job->records = records.release();
  return nullptr;
}

error_stack* bp_retrieve_parsed_finish_read(bp_retrieve_parsed* r, bp_retrieve_parsed_job* job, bv_log* log,
                                            uint64_t* count) {
  CheckUsable(r);
  if (job == nullptr || job->job == 0) BV_FAIL("Invalid job number.");
  // The wait comes before the delete, since the queue may use the records until the job is done.
  // The handle is then emptied on success and failure alike, ready for another start.
  error_stack* e = bp_retrieve_queue_wait(r->queue, job->job);
  const uint64_t n = job->records->size();
  delete job->records;
  job->records = nullptr;
  job->job = 0;
  *count = e == nullptr ? n : 0;
  if (e != nullptr) return NoteError(r, log, e);
  return nullptr;
}

// Starts one read with the retrieve's own value and waits for it. The count may be less than the
// blocklets given when room runs out, and the caller passes the rest in again.
error_stack* bp_retrieve_parsed_read(bp_retrieve_parsed* r, uint8_t* destination, uint64_t room,
                                     std::vector<bp_parsed_blocklet>* blocklets, uint64_t* count, bv_log* log) {
  *count = 0;
  bp_retrieve_parsed_job job;
  if (error_stack* e = bp_retrieve_parsed_start_read(r, destination, room, blocklets, r->value, &job)) return e;
  // No job was queued, so this returns success with a count of 0; a caller that loops has to take
  // that as too little room.
  if (job.job == 0) return nullptr;
  uint64_t n = 0;
  if (error_stack* e = bp_retrieve_parsed_finish_read(r, &job, log, &n)) return e;
  // Moved only after success, so a failed read leaves the position at the first blocklet of the
  // attempt.
  r->read_position += n;
  *count = n;
  return nullptr;
}

// Reads chosen blocklets after comparing them with the BLOB's own entries. A null mask chooses all
// of the first count; otherwise blocklets with a false bit are skipped and take no space, so the
// chosen ones lie side by side in the destination.
error_stack* bp_retrieve_parsed_read_checked(bp_retrieve_parsed* r, uint8_t* destination, uint64_t room,
                                             std::vector<bp_parsed_blocklet>* blocklets, uint64_t count,
                                             const std::vector<bool>* mask, bv_log* log) {
  CheckUsable(r);
  if (blocklets == nullptr || count > blocklets->size()) BV_FAIL("Bad array size.");
  if (mask != nullptr && mask->size() != count) BV_FAIL("Bitmap mask is wrong length.");
  const uint64_t total = bp_blob_get_blocklet_count(r->blob);
  if (r->read_position > total || count > total - r->read_position) BV_FAIL("Not enough blocklets in BLOB.");
  const bool full = bp_blob_test_flag(r->blob, BP_BLOB_FLAG_FULL_HASH);
  std::vector<bp_retrieve_blocklet> records;
  bp_blob_blocklet* entry = bp_blob_create_blocklet(r->blob);
  error_stack* e = nullptr;
  uint64_t t = 0;
  {
    HeldCluster held(r->view, log);
    for (uint64_t i = 0; e == nullptr && i < count; ++i) {
      if (mask != nullptr && !(*mask)[i]) continue;
      bp_parsed_blocklet& b = (*blocklets)[i];
      e = bp_blob_get_blocklet(r->blob, r->read_position + i, log, entry);
      if (e != nullptr) break;
      const uint32_t number = bp_blob_blocklet_get_cluster(entry);
      // List took the hash of a full-hash entry without opening its cluster, so the cluster's
      // details are filled in here. Other BLOBs got them when listed, and patterns have no
      // cluster.
      if (full && number != 0) {
        bp_cluster* cluster = nullptr;
        e = held.get(number, &cluster);
        if (e != nullptr) break;
        const int64_t n = bp_cluster_find_blocklet(cluster, b.hash.bytes);
        if (n < 0) {
          // One more character than the digits leaves room for the ending zero, which the resize
          // then takes off: a 16-byte hash uses 33, then 32.
          std::string hex(2 * b.hash.width + 1, '\0');
          bp_tag_bytes_to_hex(b.hash.bytes, b.hash.width, hex.data());
          hex.resize(hex.size() - 1);
          e = errstack_create(BP_ERR_CORRUPT, "Internal reference #F69DB7BE.");
          errstack_add(e, "Cluster %u does not contain blocklet: '%s'.", number, hex.c_str());
          errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
          break;
        }
        e = ApplyClusterInfo(r, bp_cluster_get_blocklet_info(cluster, static_cast<uint32_t>(n)), &b);
        if (e != nullptr) break;
      }
      // Catches a list that belongs to another position or BLOB, before any bytes are fetched for
      // it.
      if (bp_parsed_blocklet_get_hash_word(&b) != bp_blob_blocklet_get_hash_word(entry))
        BV_FAIL("Passed parsed blocklet list does not match BLOB list.");
      const uint64_t need = NeededBytes(b);
      // The plain read stops short when room runs out; here the caller must bring room for all
      // chosen blocklets.
      if (need > room - t) BV_FAIL("Destination too small for the checked read.");
      e = AddRecord(r, log, r->value, r->read_position + i, &b, destination + t, need, &records);
      t += need;
    }
    // The last cluster goes back before the queue starts reading, and a failed check-in keeps the
    // job from being queued.
    if (error_stack* in = held.release()) {
      if (e == nullptr) e = in;
      else errstack_destroy(in);
    }
  }
  bp_blob_blocklet_destroy(entry);
  if (e == nullptr) {
    const uint64_t job = bp_retrieve_queue_add(r->queue, r->reader.get(), r->value, records.data(), records.size());
    e = bp_retrieve_queue_wait(r->queue, job);
  }
  if (e != nullptr) return NoteError(r, log, e);
  // Skipped blocklets count as well: with a count of 8 and 3 chosen, the position moves by 8.
  r->read_position += count;
  return nullptr;
}
