// The stream store of a local pool: its handle is the pool's store of
// parsed blocklets.
#include <memory>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_store_parsed.h"
#include "revireraz/lib/pipeline/bp_store_stream.h"

namespace {

// Ties the stream store to a real pool. The adapter class passes each call of the stream store's
// target interface on to one store of parsed blocklets, partly through the handle it wraps and
// partly through free functions on inner_.store(); both routes act on the same store and its write
// offset. The create function makes that parsed store first, wraps it, adds what the pool supplies
// and hands the whole to bp_store_stream_create_on, which does the rest.
class PoolStoreTarget final : public bp::StreamStoreTarget {
 public:
  explicit PoolStoreTarget(bp_parsed_store* store) : inner_(store) {}

  error_stack* flush(bv_log* log) override { return inner_.flush(log); }
  uint64_t offset() override { return inner_.offset(); }
  void set_offset(uint64_t offset) override { inner_.set_offset(offset); }
  error_stack* store_by_cluster(bv_log* log, const bp_parsed_blocklet* b, bool* damaged) override {
    return inner_.store_by_cluster(log, b, damaged);
  }
  error_stack* store_data(bv_log* log, const bp_parsed_blocklet* b) override { return inner_.store_data(log, b); }
  void set_flag(uint32_t flag) override { inner_.set_flag(flag); }
  uint64_t length() override { return inner_.length(); }
  uint64_t blocklet_count() override { return inner_.blocklet_count(); }
  error_stack* blocklet_at(bv_log* log, uint64_t offset, uint64_t index, bool* found, uint8_t* hash,
                           uint64_t* length, uint64_t* start, bool* more) override {
    return inner_.blocklet_at(log, offset, index, found, hash, length, start, more);
  }
  error_stack* sequence_tag(bv_log* log, bp_blob_tag* out) override { return inner_.sequence_tag(log, out); }

  error_stack* match(bv_log* log, const bp_parsed_blocklet* b, uint32_t cluster_hint, bool* matched) override {
    return bp_store_parsed_match(inner_.store(), log, b, cluster_hint, matched);
  }
  error_stack* find_hole(bv_log* log, bool* found, uint64_t* offset, uint64_t* length) override {
    return bp_store_parsed_find_hole(inner_.store(), log, found, offset, length);
  }
  uint32_t blob_flags() override { return bp_store_parsed_get_blob_flags(inner_.store()); }
  void summary(bp_store_summary* out) override { bp_store_parsed_get_summary(inner_.store(), out); }
  void operation_statistics(bp_statistics_operation_t* out) override {
    bp_store_parsed_get_operation_statistics(inner_.store(), out);
  }
  error_stack* finish(bv_log* log, const bp_blob_tag* tag) override {
    return bp_store_parsed_finish(inner_.store(), log, bp_blob_tag_get_bytes(tag), bp_blob_tag_get_length(tag));
  }
  error_stack* cancel(bv_log* log) override { return bp_store_parsed_cancel(inner_.store(), log); }
  bool is_done() override { return bp_store_parsed_is_done(inner_.store()); }

 private:
  bp::StoreParsedHandle inner_;
};

}  // namespace

// Only making the parsed store can fail here, and at that point nothing else exists that would
// have to be undone. Afterwards the store belongs to parts, which bp_store_stream_create_on takes
// even when it fails, so no path below cleans up.
error_stack* bp_store_stream_create(bp_transaction* session, bv_log* log, const bp_store_options& options,
                                    bp_store_flags parsed_options, bp::StitchPool* stitch_pool, bv_observe_t* observe,
                                    bp_stream_store** out) {
  // Has to come before bp_store_parsed_create, which is given the flags as they stand.
  // parsed_options is a copy, so the caller's flags do not change.
  if (options.filter_kind == 1) parsed_options.unfiltered = 1;
  bp_revireraz* pool = bp_transaction_get_revireraz(session);
  bp_parsed_store* parsed = nullptr;
  if (error_stack* e = bp_store_parsed_create(session, parsed_options, log, &parsed)) return e;
  bp_store_stream_parts parts;
  parts.handle = std::make_unique<PoolStoreTarget>(parsed);
  // A shared pointer, so the settings live as long as the stream store holds it. The matcher and
  // the statistics below are bare pointers borrowed from the pool, which must therefore outlive
  // the stream store.
  parts.settings = bp_revireraz_acquire_settings(pool);
  parts.matcher = bp_revireraz_get_pattern_matcher(pool);
  parts.stitch_pool = stitch_pool;
  parts.statistics = bp_revireraz_get_statistics(pool);
  parts.log_blobs = bp_revireraz_get_blob_logging(pool);
  return bp_store_stream_create_on(std::move(parts), log, options, observe, out);
}
