// The BNP4 target's parsed store over a local pool: the port the menu,
// match, tag and stitch servers write a new BLOB through, passed on to the
// pool's store of parsed blocklets (revireraz/lib/pipeline/bp_store_parsed.h).
// The same store is also the stitch master's target and the tag
// calculator's stored BLOB (handle()).
//
// Deleting an object whose store was neither finished nor cancelled
// cancels the store. One thread at a time, as the session it belongs to.
#pragma once

#include <cstdint>
#include <memory>

#include "revireraz/lib/pipeline/bp_store_parsed.h"
#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_transaction;

namespace bp {

class LocalParsedStore final : public ParsedStore {
 public:
  // Takes the store over.
  explicit LocalParsedStore(bp_parsed_store* store) : handle_(store) {}
  // data_ex: both modes store the blocklet as new without a lookup (the
  // peer has learnt it is missing); mode 1 is budget-limited the same way.
  [[nodiscard]] error_stack* data_ex(bv_log* log, const bp_parsed_blocklet* b, uint32_t mode) override;
  [[nodiscard]] error_stack* data(bv_log* log, const bp_parsed_blocklet* b) override;
  [[nodiscard]] error_stack* match(bv_log* log, const bp_parsed_blocklet* b, uint32_t cluster,
                                   bool* matched) override;
  [[nodiscard]] error_stack* flush(bv_log* log) override;
  uint64_t length() const override;
  uint64_t blocklet_count() const override;
  uint32_t blob_flags() const override;
  void set_blob_flag(uint32_t flag, bool value) override;
  [[nodiscard]] error_stack* finish(bv_log* log, const uint8_t* tag, uint64_t width) override;
  [[nodiscard]] error_stack* cancel(bv_log* log) override;
  bool is_done() const override;
  void operation_statistics(bp_statistics_operation_t* out) const override;
  void summary(bp_store_summary* out) const override;

  // The same store as the stitch master and the tag calculator see it.
  StoreParsedHandle* handle() { return &handle_; }

 private:
  bp_parsed_store* store() const { return const_cast<StoreParsedHandle&>(handle_).store(); }
  StoreParsedHandle handle_;
};

}  // namespace bp

// A new store of one BLOB in the transaction's pool (see
// bp_store_parsed_create); *out is the caller's (delete).
[[nodiscard]] error_stack* bp_local_parsed_store_create(bp_transaction* transaction, const bp_store_flags& flags,
                                                        bv_log* log, bp::LocalParsedStore** out);
