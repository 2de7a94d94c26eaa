// The sessions of a local pool's transaction, as the server halves of
// "BNP4Server" and "StreamBLOB" see them: the engine's matcher, tag
// calculator, stitch master and parsed retrieve behind the wire's ports.
//
// A session belongs to its transaction (bp_transaction.cpp makes it on the
// first ask and destroys it with the transaction); everything it hands out
// must be deleted before the transaction ends. Thread rule: one session
// serves one connection's thread.
//
// The parsed store of a new BLOB is the local store's; the tag calculator
// and the stitch master reach its stitch target and its stored blocklets
// through the parts it registers with the session (register_store), so
// that neither needs to know the store's type.
#pragma once

#include <memory>

#include "revireraz/lib/pipeline/bp_stitch_master.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"
#include "revireraz/lib/wire/bp_bnp4_ports.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

struct bp_transaction;

namespace bp {

// What the local parsed store of a new BLOB offers beside the wire's
// calls: the target of stitches and the stored BLOB a tag is computed over.
struct LocalStoreParts {
  StitchTarget* target = nullptr;
  TaggedBlob* blob = nullptr;
};

class LocalBnp4Session : public Bnp4Session {
 public:
  // The store's parts, registered while the store lives (unregister before
  // deleting it); the tag calculator and the stitch master refuse a store
  // with none (code 7).
  virtual void register_store(const ParsedStore* store, const LocalStoreParts& parts) = 0;
  virtual void unregister_store(const ParsedStore* store) = 0;
  virtual bp_transaction* transaction() const = 0;
};

// transaction must outlive the session; the pool must be open. The matcher
// needs the transaction's cluster view and the index, the stitch master and
// the parsed retrieve the pool's BLOB tree; without them they answer code 7
// "Revireraz feature is not supported.".
std::unique_ptr<LocalBnp4Session> bp_local_bnp4_session_create(bp_transaction* transaction);
// The StreamBLOB session of a transaction: stream stores of new BLOBs and
// retrieve streams of stored ones (an unknown tag is code 5).
std::unique_ptr<StreamBlobSession> bp_local_stream_session_create(bp_transaction* transaction);

}  // namespace bp
