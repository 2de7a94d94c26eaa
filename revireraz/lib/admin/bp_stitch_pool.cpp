/*
 * Gives a stitch master its hold on BLOBs of one local pool, working through a borrowed
 * transaction and BLOB finder. Taking a reference raises the count in the BLOB tree and then
 * proves that the finder can reach the BLOB; the caller keeps the result as an opaque pointer and
 * hands it back to release, which drops the count. Opening a source wraps a source BLOB made on
 * the same transaction.
 */
#include "revireraz/lib/admin/bp_stitch_pool.h"

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_source_blob.h"

namespace bp {
namespace {

class LocalStitchPool final : public StitchPool {
 public:
  LocalStitchPool(bp_transaction* transaction, BlobFinder* finder)
      : transaction_(transaction), finder_(finder),
        tree_(bp_revireraz_get_blob_tree(bp_transaction_get_revireraz(transaction))) {}

  error_stack* reference(bv_log* log, const bp_blob_tag* tag, void** reference) override {
    *reference = nullptr;
    // The record is taken first, so a delete between the lookup and the
    // reference cannot slip through.
    bp_blob_record* record = nullptr;
    if (error_stack* e = bp_blob_tree_take_tag_reference(tree_, bp_blob_tag_get_bytes(tag), &record)) return e;
    bp_blob* blob = nullptr;
    // The count is already raised here, so a failed lookup must give it back: no Held exists yet
    // that release could use later.
    if (error_stack* e = finder_->find_blob(log, tag, &blob)) {
      bp_blob_tree_drop_tag_reference(tree_, record, bp_blob_tag_get_bytes(tag));
      return e;
    }
    // The lookup served as a check. What protects the BLOB is the tree record, so the found object
    // is not kept.
    bp_blob_destroy(blob);
    *reference = new Held{record, *tag};
    return nullptr;
  }

  void release(bv_log*, void* reference) override {
    auto* held = static_cast<Held*>(reference);
    // Null is what a failed reference leaves in its output, so releasing it does nothing.
    if (held == nullptr) return;
    bp_blob_tree_drop_tag_reference(tree_, held->record, bp_blob_tag_get_bytes(&held->tag));
    delete held;
  }

  error_stack* open_source(bv_log* log, const bp_blob_tag* tag, StitchSource** out) override {
    *out = nullptr;
    bp_source_blob* source = nullptr;
    if (error_stack* e = bp_source_blob_create(transaction_, finder_, tag, log, &source)) return e;
    *out = new SourceBlobStitch(source);
    return nullptr;
  }

 private:
  // Dropping a reference needs both the record and the tag bytes, so the tag is stored by value
  // and does not depend on the caller's copy.
  struct Held {
    bp_blob_record* record;
    bp_blob_tag tag;
  };
  bp_transaction* transaction_;
  BlobFinder* finder_;
  bp_blob_tree* tree_;
};

}  // namespace

std::unique_ptr<StitchPool> bp_stitch_pool_create(bp_transaction* transaction, BlobFinder* finder) {
  return std::make_unique<LocalStitchPool>(transaction, finder);
}

}  // namespace bp
