// A BLOB object as the pipeline modules that do not know BLOB objects see
// it: the blocklet filter reads its blocklet list, and the blocklet
// quarantine names it and attaches its dump and files to an event.
//
// The views borrow the BLOB, which must outlive them; each call takes the
// BLOB's own mutex as bp_blob.h says, so a view may be used by one thread
// at a time, like the BLOB.
#pragma once

#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blocklet_filter.h"
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"

struct bp_blob;

namespace bp {

class BlobFilterView final : public FilterBlob {
 public:
  explicit BlobFilterView(bp_blob* blob) : blob_(blob) {}
  // Calls read with every blocklet of the BLOB in position order.
  [[nodiscard]] error_stack* read_blocklets(bv_log* log, Reader read, void* context) override;

 private:
  bp_blob* blob_;
};

class BlobQuarantineView final : public QuarantineBlob {
 public:
  // The tag is taken when the view is made.
  explicit BlobQuarantineView(bp_blob* blob);
  const bp_blob_tag* tag() override { return &tag_; }
  uint32_t serial() override;
  uint64_t sequence() override;
  uint32_t sub_tree() override;
  // The BLOB counts references of other BLOBs.
  bool has_blob_references() override;
  // The printed header, then one line per blocklet in position order:
  // position, offset, size, length, flags, cluster (or "pattern N"), hash.
  [[nodiscard]] error_stack* dump(bv_log* log, rope** out) override;
  [[nodiscard]] error_stack* attach_files(QuarantinePort* quarantine, bv_quarantine_event* event,
                                          bv_log* log) override;

 private:
  bp_blob* blob_;
  bp_blob_tag tag_;
};

}  // namespace bp
