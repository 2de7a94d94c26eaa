// The blocklet quarantine: corruption forensics for one operation on one
// BLOB that finds blocklets whose reference counts are too low. The first
// finding opens a quarantine event and attaches the pool's settings,
// states and statistics, the BLOB's text dump and its header and files;
// each cluster first seen attaches its data; every finding is a line of the
// summary attached when the quarantine is closed.
//
// Forensics never fail the operation that reports a finding: their own
// errors are logged at level 6 and dropped, and collecting stops for that
// quarantine (failed). Safe for the threads reporting findings for one
// BLOB (one mutex, "blocklet-quarantine").
#pragma once

#include <cstdint>

struct bp_blob_tag;
struct bp_blocklet_quarantine;
struct bp_cluster;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;
struct rope;

namespace bp {

class QuarantinePort;

// The transaction of the operation: the pool whose quarantine, settings,
// states and statistics the forensics use.
class QuarantineTransaction {
 public:
  virtual ~QuarantineTransaction() = default;
  virtual bool operation_open() = 0;
  virtual QuarantinePort* quarantine() = 0;
  virtual const bp_settings_t* settings() = 0;
  virtual bp_states* states() = 0;
  virtual bp_statistics_t* statistics() = 0;
};

// The BLOB being processed.
class QuarantineBlob {
 public:
  virtual ~QuarantineBlob() = default;
  virtual const bp_blob_tag* tag() = 0;
  virtual uint32_t serial() = 0;
  virtual uint64_t sequence() = 0;
  virtual uint32_t sub_tree() = 0;
  virtual bool has_blob_references() = 0;
  // The BLOB's text dump (a new rope, the caller's).
  [[nodiscard]] virtual error_stack* dump(bv_log* log, rope** out) = 0;
  // Attaches the BLOB's header and files to the event.
  [[nodiscard]] virtual error_stack* attach_files(QuarantinePort* quarantine, bv_quarantine_event* event,
                                                  bv_log* log) = 0;
};

// The cluster store: attaches a cluster's data to an event.
class QuarantineClusters {
 public:
  virtual ~QuarantineClusters() = default;
  [[nodiscard]] virtual error_stack* attach_cluster(QuarantinePort* quarantine, bv_quarantine_event* event,
                                                    bv_log* log, uint32_t cluster) = 0;
};

}  // namespace bp

// The transaction must have an operation open ("Must supply started
// transaction object.") and stay open until close; transaction, blob and
// log must outlive the quarantine. A mutex failure: code 10009.
[[nodiscard]] error_stack* bp_blocklet_quarantine_create(bp::QuarantineTransaction* transaction,
                                                         bp::QuarantineBlob* blob, bv_log* log,
                                                         bp_blocklet_quarantine** out);
// Records a finding on blocklet n of cluster (checked out by the caller):
// message names it (for the event's description), low_count says what was
// wrong; the hash comes from the cluster.
void bp_blocklet_quarantine_collect(bp_blocklet_quarantine* q, bp::QuarantineClusters* clusters, bp_cluster* cluster,
                                    uint32_t n, const char* message, const char* low_count);
// True when an event exists or collecting failed.
bool bp_blocklet_quarantine_has_event(bp_blocklet_quarantine* q);
void bp_blocklet_quarantine_check(const bp_blocklet_quarantine* q);
// Attaches the summary, ends the event (its disk space is added to the
// statistics) and frees the quarantine.
void bp_blocklet_quarantine_close(bp_blocklet_quarantine* q);
