/*
 * Puts the engine's matching, tag calculation, stitching, storing and retrieving behind the port
 * interfaces of a BNP4 session and a stream session, both bound to one transaction. In the BNP4
 * session the created objects find each other through the session: a store registers its stitch
 * target and BLOB there, and calculators and stitch masters are listed by address. Control meets
 * in the tag calculator's finish, which first has the session flush the stitches deferred into the
 * store and then computes the tag. Objects handed out belong to the caller but point back at their
 * session or transaction, so they have to be deleted before it.
 */
#include "revireraz/lib/admin/bp_local_session.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_stitch_pool.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob_stitch.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blocklet_hash.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_store_parsed.h"
#include "revireraz/lib/pipeline/bp_store_stream.h"
#include "revireraz/lib/wire/bp_local_parsed_store.h"
#include "revireraz/lib/wire/bp_local_retrieve_stream.h"

namespace bp {
namespace {

constexpr uint64_t kAllPlain = ~0ULL;  // compression set: every blocklet comes back plain
// Stored blocklet flag: the copy may not be shared with other BLOBs.
constexpr uint32_t kNoShareFlag = 0x2;
constexpr uint32_t kStoreSources =
    BP_MATCH_CURRENT_CLUSTER | BP_MATCH_CLUSTER_CACHE | BP_MATCH_INDEX_MEMORY | BP_MATCH_INDEX_DISK;

// The answer both when the pool has no cluster view, index or BLOB finder for the request, and
// when a store or calculator passed in is not one this session knows.
error_stack* NotSupported() { return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported."); }

class Session;
// Declared ahead because Matcher's inline code needs the session's open store while Session is
// still an incomplete type; the body follows the Session class.
bp_parsed_store* ActiveStore(Session* session);

// One store's matches: the cluster of the last match stays checked out for
// the next lookup, which tries it first. While the session has a parsed
// store open, lookups go through it: it holds a cluster of the same view
// between calls, which a second check-out here would wait for forever.
class Matcher final : public BlockletMatcher {
 public:
  // The index, statistics, settings and hash width are fetched once here and used for every
  // lookup. The candidates array holds 32-bit entries and is one working buffer shared by all
  // lookups, so a Matcher cannot serve two lookups at once.
  Matcher(Session* session, bp_revireraz* pool, bp_cluster_view* view)
      : session_(session),
        view_(view),
        match_view_(view),
        env_{bp_revireraz_get_index(pool), bp_revireraz_get_statistics(pool), bp_revireraz_get_settings(pool),
             static_cast<uint32_t>(bp_revireraz_get_hash_width(pool))},
        candidates_(bv_array_create(sizeof(uint32_t))) {}
  ~Matcher() override {
    // The held cluster goes back through view_, so the view has to be alive when the matcher is
    // deleted.
    release();
    bv_array_destroy(candidates_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Looks one blocklet up by hash and length and reports the cluster holding a copy. held is the
  // cluster number the caller wants tried first; a miss is a success with found left unset, and an
  // error is returned separately.
  error_stack* lookup(bv_log* log, const bp_parsed_blocklet* b, uint32_t held, Bnp4Lookup* out) override {
    *out = Bnp4Lookup{};
    if (bp_parsed_store* store = ActiveStore(session_)) {
      // The cluster kept from an earlier lookup has to go back before the store is queried,
      // because the store may need to check out that same cluster.
      release();
      bool found = false;
      uint32_t cluster = 0;
      error_stack* e = bp_store_parsed_query(store, log, &b->hash, b->length, &found, &cluster);
      if (e == nullptr && found) {
        out->found = true;
        out->cluster = cluster;
      }
      return e;
    }
    // A kept cluster is useful just when it is the one the caller named. With cluster 12 kept,
    // held = 12 offers it to the search again, while held = 15 checks it in and the search starts
    // with no cluster.
    if (held_ != nullptr && bp_cluster_get_number(held_) != held) release();
    bp_cluster* cluster = held_;
    // During the search the check-out belongs to the local variable, which the engine may replace
    // or clear; held_ is emptied so that the matcher does not claim a cluster that has been given
    // up.
    held_ = nullptr;
    int32_t n = -1;
    bool matched = false;
    error_stack* e =
        bp_blocklet_matcher_find_match(&env_, &match_view_, log, nullptr, candidates_, bp_blocklet_hash_bytes(&b->hash),
                                       b->length, kStoreSources, false, &cluster, &n, &matched, nullptr, nullptr);
    // Taken back before the error test: a cluster still checked out after a failed search must be
    // remembered, or release() could not return it.
    held_ = cluster;
    if (e != nullptr) return e;
    // A match is reported only with both a blocklet position and a cluster, since the flags below
    // are read at position n of that cluster.
    if (matched && n >= 0 && cluster != nullptr) {
      out->found = true;
      out->cluster = bp_cluster_get_number(cluster);
      out->no_share =
          (bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(cluster), static_cast<uint32_t>(n)) & kNoShareFlag) != 0;
    }
    return nullptr;
  }

  // May be called repeatedly; with nothing held it does nothing.
  void release() override {
    if (held_ == nullptr) return;
    // Checking a cluster in only fails when its write does; the view's
    // flush at the commit reports that again.
    errstack_discard(bp_cluster_view_check_in(view_, held_, false));
    held_ = nullptr;
  }

 private:
  Session* session_;
  bp_cluster_view* view_;
  ClusterViewMatchView match_view_;
  bp_blocklet_matcher_env env_;
  bv_array* candidates_;
  bp_cluster* held_ = nullptr;
};

class TagCalc;
class Stitcher;

// The session: the stores' parts, and the calculators and stitch masters
// it made, so that a tag is taken only after the store's stitches are done.
class Session final : public LocalBnp4Session {
 public:
  explicit Session(bp_transaction* transaction)
      : transaction_(transaction), pool_(bp_transaction_get_revireraz(transaction)) {}

  const bp_settings_t* settings() const override { return bp_revireraz_get_settings(pool_); }
  bp_statistics_t* statistics() override { return bp_revireraz_get_statistics(pool_); }
  bool logs_blob_operations() const override { return bp_revireraz_get_blob_logging(pool_); }
  bp_transaction* transaction() const override { return transaction_; }

  error_stack* create_parsed_store(const bp_store_flags& flags, bv_log* log, ParsedStore** out) override;
  error_stack* create_matcher(BlockletMatcher** out) override {
    *out = nullptr;
    bp_cluster_view* view = bp_transaction_get_cluster_view(transaction_);
    // Tested here so that a Matcher is built with a view and an index present, which lookup then
    // uses without further checks.
    if (view == nullptr || bp_revireraz_get_index(pool_) == nullptr) return NotSupported();
    *out = new Matcher(this, pool_, view);
    return nullptr;
  }
  error_stack* create_tag_calculator(bv_log* log, TagCalculator** out) override;
  error_stack* create_stitch_master(StitchMaster** out) override;
  error_stack* store_parsed_tag(bv_log* log, const uint8_t* tag, uint64_t width, uint32_t reference_increment,
                                bool defer_flush, bp_statistics_operation_t* statistics) override {
    // Differs from add_references in two arguments: trust is fixed to false here while defer_flush
    // is the caller's choice; there, trust is the caller's and the flush is not deferred.
    return bp_store_parsed_increment_reference_count(transaction_, log, tag, width, reference_increment, false,
                                                     logs_blob_operations(), defer_flush, statistics);
  }
  error_stack* add_references(bv_log* log, const uint8_t* tag, uint64_t width, uint32_t count, bool trust,
                              bp_statistics_operation_t* statistics) override {
    return bp_store_parsed_increment_reference_count(transaction_, log, tag, width, count, trust,
                                                     logs_blob_operations(), false, statistics);
  }
  error_stack* create_parsed_retrieve(const uint8_t* tag, uint64_t width, uint64_t compression_set, bv_log* log,
                                      ParsedRetrieve** out) override;

  // Keeps a copy of the two pointers under the store's address, replacing an earlier entry for the
  // same address. What they point to must stay alive until unregister_store.
  void register_store(const ParsedStore* store, const LocalStoreParts& parts) override { stores_[store] = parts; }
  void unregister_store(const ParsedStore* store) override { stores_.erase(store); }

  // Returns NULL for a store that is not registered. The pointer stays valid while other stores
  // come and go, because unordered_map does not move its elements, but ends with this store's own
  // entry.
  const LocalStoreParts* parts(const ParsedStore* store) const {
    auto it = stores_.find(store);
    return it == stores_.end() ? nullptr : &it->second;
  }
  TagCalc* own_calculator(TagCalculator* calculator) const;
  // The parsed store being written (NULL: none, or it has ended).
  bp_parsed_store* active_store() const {
    return active_store_ != nullptr && !bp_store_parsed_is_done(active_store_) ? active_store_ : nullptr;
  }
  void set_active_store(bp_parsed_store* store) { active_store_ = store; }
  // Compares first because a newer store may have taken the place: if A was opened and then B,
  // deleting A leaves B active.
  void forget_store(bp_parsed_store* store) {
    if (active_store_ == store) active_store_ = nullptr;
  }
  // Called from the destructors of calculators and stitch masters, which keeps the two lists free
  // of dangling pointers. It is also why the session must outlive them.
  void forget(TagCalc* calculator) { std::erase(calculators_, calculator); }
  void forget(Stitcher* stitcher) { std::erase(stitchers_, stitcher); }
  // Performs the stitches deferred into target (before its tag is taken).
  [[nodiscard]] error_stack* flush_stitches(StitchTarget* target, TagCalc* calculator, bv_log* log);

 private:
  bp_transaction* transaction_;
  bp_revireraz* pool_;
  std::unordered_map<const ParsedStore*, LocalStoreParts> stores_;
  std::vector<TagCalc*> calculators_;
  std::vector<Stitcher*> stitchers_;
  bp_parsed_store* active_store_ = nullptr;
};

bp_parsed_store* ActiveStore(Session* session) { return session->active_store(); }

// The engine's calculator for one BLOB at a time: a new one is made after
// each tag, so a session's next store starts afresh.
class TagCalc final : public TagCalculator {
 public:
  // Takes over the engine calculator, which is destroyed with this object or replaced at the end
  // of a successful finish.
  TagCalc(Session* session, bp_tag_calculator* calculator) : session_(session), calculator_(calculator) {}
  ~TagCalc() override {
    session_->forget(this);
    bp_tag_calculator_destroy(calculator_);
  }
  TagCalc(const TagCalc&) = delete;
  TagCalc& operator=(const TagCalc&) = delete;

  uint32_t algorithm() const override { return bp_tag_calculator_get_algorithm(calculator_); }
  void add(const bp_blocklet_hash* hash, uint64_t unfiltered_length, uint64_t offset) override {
    bp_tag_calculator_add_blocklet(calculator_, bp_blocklet_hash_bytes(hash), unfiltered_length, offset);
  }
  // Writes the tag of the store's BLOB and then swaps in a new calculator. The tag buffer must
  // have room for the engine's tag length; width stays 0 if anything fails before the tag is
  // computed.
  error_stack* finish(ParsedStore* store, bv_log* log, uint8_t* tag, uint64_t* width) override {
    *width = 0;
    const LocalStoreParts* parts = session_->parts(store);
    if (parts == nullptr || parts->blob == nullptr) return NotSupported();
    // Must come before the tag is computed: deferred stitches write into the target and are given
    // this very calculator, so a tag taken earlier would miss their blocklets.
    if (error_stack* e = session_->flush_stitches(parts->target, this, log)) return e;
    bp_blob_tag t;
    if (error_stack* e = bp_tag_calculator_finish(calculator_, parts->blob, log, &t)) return e;
    *width = bp_blob_tag_get_length(&t);
    std::memcpy(tag, bp_blob_tag_get_bytes(&t), *width);
    bp_tag_calculator* next = nullptr;
    // The replacement is made before the old calculator is destroyed, so calculator_ still points
    // to a live object when creation fails and the destructor can free it.
    if (error_stack* e = bp_tag_calculator_create(session_->settings(), log, &next)) return e;
    bp_tag_calculator_destroy(calculator_);
    calculator_ = next;
    return nullptr;
  }
  // Ask again for each use: the pointer is replaced by every successful finish, and a kept one
  // would refer to a destroyed calculator.
  bp_tag_calculator* engine() { return calculator_; }

 private:
  Session* session_;
  bp_tag_calculator* calculator_;
};

// The engine's stitch master over the pool's source BLOBs; after its
// stitches were performed for a tag, the next stitch makes a new one.
class Stitcher final : public StitchMaster {
 public:
  // No engine master is made yet; that waits for the first stitch, so a stitch master that goes
  // unused costs no stitch pool.
  Stitcher(Session* session, bp_transaction* transaction, BlobFinder* finder)
      : session_(session), transaction_(transaction), finder_(finder) {}
  // Deleting a stitch master with stitches not yet performed cancels them.
  ~Stitcher() override {
    session_->forget(this);
    End(nullptr);
  }
  Stitcher(const Stitcher&) = delete;
  Stitcher& operator=(const Stitcher&) = delete;

  // Hands a range of a stored source BLOB to the engine for appending to the store's target. Part
  // of the work may be deferred until the tag is taken, so success here does not mean that all of
  // it has been written.
  error_stack* stitch(ParsedStore* store, TagCalculator* calculator, bv_log* log, const uint8_t* source_tag,
                      uint64_t source_width, bool allow_corrupt, uint64_t offset, uint64_t length, uint64_t* appended,
                      bool* source_corrupt) override {
    *appended = 0;
    *source_corrupt = false;
    const LocalStoreParts* parts = session_->parts(store);
    TagCalc* calc = session_->own_calculator(calculator);
    // Both lookups go through this session, so a store or calculator made by another session is
    // turned away before its type is relied upon.
    if (parts == nullptr || parts->target == nullptr || calc == nullptr) return NotSupported();
    const uint32_t width = bp_revireraz_get_tag_width(bp_transaction_get_revireraz(transaction_));
    if (source_width != width)
      return errstack_create(BP_ERR_TAG_LENGTH, "Source tag of %lu bytes; this pool's tags have %u.",
                             static_cast<unsigned long>(source_width), width);
    if (master_ == nullptr)
      if (error_stack* e = Make(log)) return e;
    // Remembered so that flush can tell whether the store whose tag is being taken is the one
    // these stitches went to.
    target_ = parts->target;
    bp_blob_tag tag;
    bp_blob_tag_init(&tag, source_tag, source_width);
    error_stack* e = bp_stitch_master_write(master_, parts->target, calc->engine(), log, &tag, allow_corrupt, offset,
                                            length, appended, source_corrupt);
    // Kept until the next master is made; it stops flush from performing the remaining stitches,
    // and thereby the tag from being computed over an incomplete BLOB.
    if (e != nullptr) failed_ = true;
    return e;
  }
  void cancel() override { End(nullptr); }
  // Adds the running master's counts to those of the ended ones. With 10 reads in done_ and 4 in
  // the current master it returns 14, and still 14 once End has moved the 4 into done_.
  bp_stitch_counts counts() const override {
    bp_stitch_counts c = done_;
    if (master_ != nullptr) {
      uint64_t reads = 0, sources = 0;
      bp_stitch_master_get_source_counts(master_, &reads, &sources);
      c.reads += reads;
      c.sources += sources;
    }
    return c;
  }

  // Performs what was deferred into target; the master is done afterwards.
  error_stack* flush(StitchTarget* target, TagCalc* calculator, bv_log* log) {
    // Success with nothing done: the session asks all its stitch masters at every tag, including
    // those that are idle or served another target.
    if (master_ == nullptr || target != target_) return nullptr;
    if (failed_) return errstack_create(BP_ERR_STATE, "Cannot continue after error.");
    bool corrupt = false;
    error_stack* e = bp_stitch_master_flush(master_, target, calculator->engine(), log, &corrupt);
    if (e != nullptr) {
      failed_ = true;
      return e;
    }
    // Has to be set before End, which would otherwise cancel the stitches just performed.
    flushed_ = true;
    End(log);
    return nullptr;
  }

 private:
  // Builds the master with its deferred stitches and stitch pool. These stay in local owners until
  // the master exists, so a failure frees them and leaves the members untouched.
  error_stack* Make(bv_log* log) {
    bp_revireraz* pool = bp_transaction_get_revireraz(transaction_);
    const bp_settings_t* settings = bp_revireraz_get_settings(pool);
    auto deferred = std::make_unique<BlobDeferredStitches>(settings, bp_revireraz_get_tag_width(pool));
    std::unique_ptr<StitchPool> stitch_pool = bp_stitch_pool_create(transaction_, finder_);
    bp_stitch_master* master = nullptr;
    if (error_stack* e = bp_stitch_master_create(settings, bp_revireraz_get_statistics(pool), stitch_pool.get(),
                                                 deferred.get(), &master)) {
      (void)log;
      return e;
    }
    // Moving the owners does not move the objects, so the raw pointers given to the master remain
    // valid.
    deferred_ = std::move(deferred);
    stitch_pool_ = std::move(stitch_pool);
    master_ = master;
    // A new master starts without the failure or flush of the one before it.
    failed_ = flushed_ = false;
    return nullptr;
  }
  // Ends the master: cancelled unless its stitches were performed.
  void End(bv_log* log) {
    if (master_ == nullptr) return;
    // The counts live in the master and have to be collected before it is destroyed.
    uint64_t reads = 0, sources = 0;
    bp_stitch_master_get_source_counts(master_, &reads, &sources);
    done_.reads += reads;
    done_.sources += sources;
    if (!flushed_) bp_stitch_master_cancel(master_, log);
    // The master goes before the stitch pool and the deferred stitches, because it was given bare
    // pointers to both.
    bp_stitch_master_destroy(master_, log);
    master_ = nullptr;
    target_ = nullptr;
    stitch_pool_.reset();
    deferred_.reset();
  }

  Session* session_;
  bp_transaction* transaction_;
  BlobFinder* finder_;
  std::unique_ptr<BlobDeferredStitches> deferred_;
  std::unique_ptr<StitchPool> stitch_pool_;
  bp_stitch_master* master_ = nullptr;
  StitchTarget* target_ = nullptr;
  bool failed_ = false;
  bool flushed_ = false;
  bp_stitch_counts done_{};
};

// Reads requested blocklets of one stored BLOB, one engine read job per
// port job. A failed read fails every later job (the engine's parsed
// retrieve stops a caller that goes on).
class Retrieve final : public ParsedRetrieve {
 public:
  // Takes over the engine's retrieve and destroys it at the end. The compression set is kept
  // because it is passed again with each read that accepts compressed blocklets.
  Retrieve(bp_retrieve_parsed* retrieve, uint64_t compression_set)
      : retrieve_(retrieve), compression_set_(compression_set) {}
  ~Retrieve() override { bp_retrieve_parsed_destroy(retrieve_); }
  Retrieve(const Retrieve&) = delete;
  Retrieve& operator=(const Retrieve&) = delete;

  class ReadJob final : public Job {
   public:
    explicit ReadJob(Retrieve* owner) : owner(owner) {}
    ~ReadJob() override {
      // A job deleted without being waited for is finished here, its count and error dropped, so
      // that the engine does not go on with a job that is gone. This uses the owner, so jobs must
      // be deleted before their Retrieve.
      if (job.records != nullptr) {
        uint64_t count = 0;
        errstack_discard(bp_retrieve_parsed_finish_read(owner->retrieve_, &job, nullptr, &count));
      }
    }
    ReadJob(const ReadJob&) = delete;
    ReadJob& operator=(const ReadJob&) = delete;
    Retrieve* owner;
    bp_retrieve_parsed_job job;
  };

  error_stack* start_job(uint8_t* buffer, uint64_t length, std::vector<bp_parsed_blocklet>* blocklets,
                         int32_t compression, Job** out) override {
    *out = nullptr;
    if (failed_) return errstack_create(BP_ERR_STATE, "Attempt to continue on error.");
    // The set has 64 bits, so numbers from 64 up have no place in it.
    if (compression >= 64) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown compression %d.", compression);
    // A negative compression asks for plain data in every case. Otherwise the number itself is not
    // passed on: both 0 and 5 give the set chosen when the retrieve was made.
    const uint64_t value = compression < 0 ? kAllPlain : compression_set_;
    // Held by a unique_ptr so that a failed start deletes the job; on success the caller becomes
    // its owner.
    auto job = std::make_unique<ReadJob>(this);
    if (error_stack* e = bp_retrieve_parsed_start_read(retrieve_, buffer, length, blocklets, value, &job->job)) {
      failed_ = true;
      return e;
    }
    *out = job.release();
    return nullptr;
  }
  // The job must come from this object's start_job, as the cast is unchecked. failed_ is not
  // tested, so jobs already running when another one failed can still be waited for.
  error_stack* wait_job(Job* job, bv_log* log, uint64_t* count) override {
    *count = 0;
    auto* read = static_cast<ReadJob*>(job);
    if (read->job.records == nullptr) return nullptr;  // nothing fitted
    error_stack* e = bp_retrieve_parsed_finish_read(retrieve_, &read->job, log, count);
    if (e != nullptr) failed_ = true;
    return e;
  }
  error_stack* list(uint64_t count, std::vector<bp_parsed_blocklet>* out, bv_log* log) override {
    out->clear();
    if (failed_) return errstack_create(BP_ERR_STATE, "Attempt to continue on error.");
    error_stack* e = bp_retrieve_parsed_list(retrieve_, count, out, log);
    if (e != nullptr) failed_ = true;
    return e;
  }
  // After a failure the count reads 0, because this call has no way to return an error.
  uint64_t blocklet_count() override { return failed_ ? 0 : bp_retrieve_parsed_get_blocklet_count(retrieve_); }

 private:
  bp_retrieve_parsed* retrieve_;
  uint64_t compression_set_;
  bool failed_ = false;
};

// The pool's parsed store of one new BLOB as the BNP4 target drives it,
// known to the session while it lives: its stitch target and stored
// blocklets for the tag calculator and the stitch master, and its held
// cluster for the matcher.
class WireStore final : public ParsedStore {
 public:
  // One handle serves as both stitch target and tagged BLOB, so stitches land in the same BLOB the
  // tag is computed over. The store just made becomes the session's active one, replacing any
  // earlier one for the matcher.
  WireStore(Session* session, bp_parsed_store* store) : session_(session), store_(store), local_(store) {
    session_->register_store(this, LocalStoreParts{local_.handle(), local_.handle()});
    session_->set_active_store(store);
  }
  ~WireStore() override {
    // This body runs before local_ is destroyed, so the session has dropped its pointers by the
    // time the store is cancelled or freed.
    session_->forget_store(store_);
    session_->unregister_store(this);
  }
  WireStore(const WireStore&) = delete;
  WireStore& operator=(const WireStore&) = delete;

  error_stack* data_ex(bv_log* log, const bp_parsed_blocklet* b, uint32_t mode) override {
    return local_.data_ex(log, b, mode);
  }
  error_stack* data(bv_log* log, const bp_parsed_blocklet* b) override { return local_.data(log, b); }
  error_stack* match(bv_log* log, const bp_parsed_blocklet* b, uint32_t cluster, bool* matched) override {
    return local_.match(log, b, cluster, matched);
  }
  error_stack* flush(bv_log* log) override { return local_.flush(log); }
  uint64_t length() const override { return local_.length(); }
  uint64_t blocklet_count() const override { return local_.blocklet_count(); }
  uint32_t blob_flags() const override { return local_.blob_flags(); }
  void set_blob_flag(uint32_t flag, bool value) override { local_.set_blob_flag(flag, value); }
  error_stack* finish(bv_log* log, const uint8_t* tag, uint64_t width) override {
    return local_.finish(log, tag, width);
  }
  error_stack* cancel(bv_log* log) override { return local_.cancel(log); }
  bool is_done() const override { return local_.is_done(); }
  void operation_statistics(bp_statistics_operation_t* out) const override { local_.operation_statistics(out); }
  void summary(bp_store_summary* out) const override { local_.summary(out); }

 private:
  Session* session_;
  // Not an owner: kept to tell the session which store to forget.
  bp_parsed_store* const store_;
  LocalParsedStore local_;  // owns the store; an unfinished one is cancelled
};

error_stack* Session::create_parsed_store(const bp_store_flags& flags, bv_log* log, ParsedStore** out) {
  *out = nullptr;
  bp_parsed_store* store = nullptr;
  if (error_stack* e = bp_store_parsed_create(transaction_, flags, log, &store)) return e;
  *out = new WireStore(this, store);
  return nullptr;
}

// Finds the calculator by address alone, which turns a port pointer into the concrete type without
// a cast and yields NULL for one this session did not make.
TagCalc* Session::own_calculator(TagCalculator* calculator) const {
  for (TagCalc* c : calculators_)
    if (c == calculator) return c;
  return nullptr;
}

error_stack* Session::flush_stitches(StitchTarget* target, TagCalc* calculator, bv_log* log) {
  // A store registered without a target cannot have received stitches.
  if (target == nullptr) return nullptr;
  // Ending a master leaves its Stitcher in the list, so the list does not change during this loop.
  // The first error stops it, and the caller then takes no tag.
  for (Stitcher* s : stitchers_)
    if (error_stack* e = s->flush(target, calculator, log)) return e;
  return nullptr;
}

error_stack* Session::create_tag_calculator(bv_log* log, TagCalculator** out) {
  *out = nullptr;
  bp_tag_calculator* calculator = nullptr;
  if (error_stack* e = bp_tag_calculator_create(settings(), log, &calculator)) return e;
  auto* c = new TagCalc(this, calculator);
  // The list does not own the calculator; the caller deletes it, and its destructor takes it off
  // the list.
  calculators_.push_back(c);
  *out = c;
  return nullptr;
}

error_stack* Session::create_stitch_master(StitchMaster** out) {
  *out = nullptr;
  BlobFinder* finder = bp_revireraz_blob_finder(pool_);
  // Refused at creation, so that a Stitcher has a finder for the sources when it later makes its
  // stitch pool.
  if (finder == nullptr) return NotSupported();
  auto* s = new Stitcher(this, transaction_, finder);
  stitchers_.push_back(s);
  *out = s;
  return nullptr;
}

error_stack* Session::create_parsed_retrieve(const uint8_t* tag, uint64_t width, uint64_t compression_set,
                                             bv_log* log, ParsedRetrieve** out) {
  *out = nullptr;
  BlobFinder* finder = bp_revireraz_blob_finder(pool_);
  if (finder == nullptr) return NotSupported();
  bp_retrieve_parsed* r = nullptr;
  // The tag is looked up through the finder within this transaction; on an error no Retrieve is
  // made and out stays NULL.
  if (error_stack* e = bp_retrieve_parsed_create(transaction_, finder, tag, width, compression_set, false, &r, log))
    return e;
  *out = new Retrieve(r, compression_set);
  return nullptr;
}

// Keeps no register of its streams, since a stream store is given its stitch pool at creation and
// needs no other object of the session.
class StreamSession final : public StreamBlobSession {
 public:
  explicit StreamSession(bp_transaction* transaction) : transaction_(transaction) {}
  error_stack* open_retrieve(bv_log* log, const uint8_t* tag, uint32_t width, uint32_t buffer_mode,
                             bv_observe_t* observe, std::unique_ptr<RetrieveStream>* out) override {
    return LocalRetrieveStream::open(transaction_, log, tag, width, buffer_mode, observe, out);
  }
  error_stack* create_store(bv_log* log, const bp_store_options& options, const bp_store_flags& flags,
                            bv_observe_t* observe, std::unique_ptr<StoreStream>* out) override {
    out->reset();
    bp_revireraz* pool = bp_transaction_get_revireraz(transaction_);
    BlobFinder* finder = bp_revireraz_blob_finder(pool);
    // Stores borrow their stitch pool; it lives as long as the session.
    std::unique_ptr<StitchPool> stitch_pool;
    // Without a BLOB finder the store is still created, with a NULL stitch pool; the BNP4 session
    // instead refuses to make a stitch master in that case.
    if (finder != nullptr) stitch_pool = bp_stitch_pool_create(transaction_, finder);
    bp_stream_store* store = nullptr;
    if (error_stack* e =
            bp_store_stream_create(transaction_, log, options, flags, stitch_pool.get(), observe, &store))
      return e;
    // Kept only once the store exists; after a failed creation the pool is freed on return. Growth
    // of the vector moves the owners and not the pools, so the pointers borrowed by earlier stores
    // hold.
    if (stitch_pool != nullptr) stitch_pools_.push_back(std::move(stitch_pool));
    *out = std::make_unique<LocalStoreStream>(store, log);
    return nullptr;
  }

 private:
  bp_transaction* transaction_;
  // Gains one entry for each store created with a finder and is emptied only when the session
  // ends, so stores must be gone by then.
  std::vector<std::unique_ptr<StitchPool>> stitch_pools_;
};

}  // namespace

// Cheap to call: the session just notes the transaction and its pool, and a missing index, view or
// finder shows up when an object that needs it is requested.
std::unique_ptr<LocalBnp4Session> bp_local_bnp4_session_create(bp_transaction* transaction) {
  return std::make_unique<Session>(transaction);
}

std::unique_ptr<StreamBlobSession> bp_local_stream_session_create(bp_transaction* transaction) {
  return std::make_unique<StreamSession>(transaction);
}

}  // namespace bp
