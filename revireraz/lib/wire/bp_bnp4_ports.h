// What the target side of BNP4 (menu server, match object, tag server,
// blocklet server) and the store-parsed handle need of a session on a
// local pool, each as a small interface that the local engine implements:
// the pool's settings and statistics, the parsed store of one new BLOB,
// the blocklet matcher over the session's cluster view, the BLOB tag
// calculator, the stitch master, the store of a new reference by tag and
// the parsed retrieve of a stored BLOB.
//
// Objects made through a Bnp4Session belong to the caller, who deletes
// them (with the session still alive). Every function returning
// error_stack* returns NULL on success; the caller owns a returned stack.
// Thread rule: one session and everything made from it serve one
// connection's thread; implementations lock what they share with other
// sessions themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/wire/bp_store_flags.h"

struct bp_settings_t;
struct bv_log;
struct error_stack;

namespace bp {

// The local parsed store of one new BLOB: blocklets already cut and hashed
// are appended one by one, by their data or by their hash.
class ParsedStore {
 public:
  virtual ~ParsedStore() = default;
  // Appends a blocklet with its data (compressed or plain). mode 0: a new
  // blocklet, indexed; mode 1: a new blocklet the index does not learn
  // (the write budget allowed no more index work).
  [[nodiscard]] virtual error_stack* data_ex(bv_log* log, const bp_parsed_blocklet* b, uint32_t mode) = 0;
  // Appends a blocklet with its data, stored plainly beside any copy the
  // pool has that may not be shared.
  [[nodiscard]] virtual error_stack* data(bv_log* log, const bp_parsed_blocklet* b) = 0;
  // Appends a blocklet by its hash from the given cluster (0: wherever it
  // is; a pattern blocklet needs none). *matched is false when no stored
  // copy could be used (nothing is appended then).
  [[nodiscard]] virtual error_stack* match(bv_log* log, const bp_parsed_blocklet* b, uint32_t cluster,
                                           bool* matched) = 0;
  // Writes out queued blocklets.
  [[nodiscard]] virtual error_stack* flush(bv_log* log) = 0;
  virtual uint64_t length() const = 0;
  virtual uint64_t blocklet_count() const = 0;
  virtual uint32_t blob_flags() const = 0;
  virtual void set_blob_flag(uint32_t flag, bool value) = 0;
  // Completes the BLOB under the tag; cancel abandons it.
  [[nodiscard]] virtual error_stack* finish(bv_log* log, const uint8_t* tag, uint64_t width) = 0;
  [[nodiscard]] virtual error_stack* cancel(bv_log* log) = 0;
  // Whether it failed, was finished or was cancelled.
  virtual bool is_done() const = 0;
  virtual void operation_statistics(bp_statistics_operation_t* out) const = 0;
  virtual void summary(bp_store_summary* out) const = 0;
};

// One lookup of a blocklet by its hash.
struct Bnp4Lookup {
  bool found = false;      // a stored copy
  uint32_t cluster = 0;    // where (the held cluster, or 0, on a miss)
  bool no_share = false;   // the copy may not be shared (stored flag bit 1)
  bool unindexed = false;  // the write budget skipped the index lookup
};

// The blocklet matcher over the session's cluster view, with the BLOB's
// write budget when the pool asks for one. A cluster found stays checked
// out until release or the next lookup elsewhere.
class BlockletMatcher {
 public:
  virtual ~BlockletMatcher() = default;
  // held: the cluster the caller still holds (0 for none).
  [[nodiscard]] virtual error_stack* lookup(bv_log* log, const bp_parsed_blocklet* b, uint32_t held,
                                            Bnp4Lookup* out) = 0;
  // Checks the held cluster back in.
  virtual void release() = 0;
};

// Computes the BLOB tag from the blocklets in stream order (algorithms 1
// and 2), or says that the tag is the hash of the data (algorithm 0: the
// source's own).
class TagCalculator {
 public:
  virtual ~TagCalculator() = default;
  virtual uint32_t algorithm() const = 0;
  virtual void add(const bp_blocklet_hash* hash, uint64_t unfiltered_length, uint64_t offset) = 0;
  // The tag of what store holds so far, into tag (32 bytes).
  [[nodiscard]] virtual error_stack* finish(ParsedStore* store, bv_log* log, uint8_t* tag, uint64_t* width) = 0;
};

// Range appends of stored BLOBs into a parsed store.
class StitchMaster {
 public:
  virtual ~StitchMaster() = default;
  [[nodiscard]] virtual error_stack* stitch(ParsedStore* store, TagCalculator* calculator, bv_log* log,
                                            const uint8_t* source_tag, uint64_t source_width, bool allow_corrupt,
                                            uint64_t offset, uint64_t length, uint64_t* appended,
                                            bool* source_corrupt) = 0;
  virtual void cancel() = 0;
  virtual bp_stitch_counts counts() const = 0;
};

// The blocklets of a stored BLOB, read in batches for a replication
// source's blocklet server.
class ParsedRetrieve {
 public:
  virtual ~ParsedRetrieve() = default;
  class Job {
   public:
    virtual ~Job() = default;
  };
  // Starts reading the requested blocklets' data into buffer (length
  // bytes), compressed with `compression` or plain for -1. The blocklets
  // are filled in place (flags, lengths, data pointers into buffer).
  [[nodiscard]] virtual error_stack* start_job(uint8_t* buffer, uint64_t length,
                                               std::vector<bp_parsed_blocklet>* blocklets, int32_t compression,
                                               Job** out) = 0;
  // Waits for a job: how many blocklets it filled, or its error.
  [[nodiscard]] virtual error_stack* wait_job(Job* job, bv_log* log, uint64_t* count) = 0;
  // The BLOB's blocklets in order, for the menus of a replication source:
  // up to count from the list position on into *out (replaced; hashes,
  // lengths, flags and locations, no data), and the position moves past
  // them. A retrieve that cannot list answers code 7.
  [[nodiscard]] virtual error_stack* list(uint64_t count, std::vector<bp_parsed_blocklet>* out, bv_log* log) {
    (void)count;
    (void)log;
    out->clear();
    return errstack_create(BP_ERR_NOT_SUPPORTED, "This retrieve cannot list blocklets.");
  }
  // How many blocklets the BLOB has (0 when unknown).
  virtual uint64_t blocklet_count() { return 0; }
};

// A session on a local pool, as the BNP4 target and the tag server see it.
class Bnp4Session {
 public:
  virtual ~Bnp4Session() = default;
  virtual const bp_settings_t* settings() const = 0;
  virtual bp_statistics_t* statistics() = 0;
  // Whether the pool logs BLOB operations (stored and replicated lines).
  virtual bool logs_blob_operations() const = 0;
  [[nodiscard]] virtual error_stack* create_parsed_store(const bp_store_flags& flags, bv_log* log,
                                                         ParsedStore** out) = 0;
  [[nodiscard]] virtual error_stack* create_matcher(BlockletMatcher** out) = 0;
  [[nodiscard]] virtual error_stack* create_tag_calculator(bv_log* log, TagCalculator** out) = 0;
  [[nodiscard]] virtual error_stack* create_stitch_master(StitchMaster** out) = 0;
  // A new reference to a stored BLOB by its tag: code 5 when there is none,
  // 6 when only a corrupt copy exists, 7 when this pool cannot.
  [[nodiscard]] virtual error_stack* store_parsed_tag(bv_log* log, const uint8_t* tag, uint64_t width,
                                                      uint32_t reference_increment, bool defer_flush,
                                                      bp_statistics_operation_t* statistics) = 0;
  // The reference-count request's form of store_parsed_tag: with trust a
  // BLOB marked corrupt is referenced too. A pool that cannot trust answers
  // code 7 for it.
  [[nodiscard]] virtual error_stack* add_references(bv_log* log, const uint8_t* tag, uint64_t width, uint32_t count,
                                                    bool trust, bp_statistics_operation_t* statistics) {
    if (trust) return errstack_create(BP_ERR_NOT_SUPPORTED, "This pool cannot reference a BLOB marked corrupt.");
    return store_parsed_tag(log, tag, width, count, false, statistics);
  }
  [[nodiscard]] virtual error_stack* create_parsed_retrieve(const uint8_t* tag, uint64_t width,
                                                            uint64_t compression_set, bv_log* log,
                                                            ParsedRetrieve** out) = 0;
};

}  // namespace bp
