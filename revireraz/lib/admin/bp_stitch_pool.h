// The stitch master's view of a local pool (bp::StitchPool): a source BLOB
// is protected from deletion by a reference on its tag in the pool's BLOB
// tree, and opened as a source BLOB of the store's transaction. Kept in a
// translation unit of its own: the source BLOB's header names a store
// interface that only the pipeline uses.
#pragma once

#include <memory>

#include "revireraz/lib/pipeline/bp_stitch_master.h"

struct bp_transaction;

namespace bp {
class BlobFinder;

// transaction and finder are borrowed and must outlive the port; the pool
// must be open. A tag the pool lacks is code 5 for both reference and
// open_source.
std::unique_ptr<StitchPool> bp_stitch_pool_create(bp_transaction* transaction, BlobFinder* finder);

}  // namespace bp
