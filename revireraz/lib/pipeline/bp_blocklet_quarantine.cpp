/*
 * Gathers evidence about blocklets with low reference counts into one quarantine event per object.
 * The first collect opens the event and attaches the general state, and later calls add clusters
 * not yet seen and remember their findings in memory. Close turns those findings into the summary
 * text, ends the event and frees the object. One mutex covers the event, the failed flag and the
 * findings, and is held across the port calls. The event and the cluster map come into being
 * together, which both collect and close rely on.
 */
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"

#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

constexpr uint32_t kMagic1 = 0x97b32eee, kMagic2 = 0x89c22eff;
constexpr uint32_t kDead1 = 0x684cd111, kDead2 = 0x763dd100;

// One reported finding. The same blocklet reported twice gives two entries, as nothing removes
// duplicates.
struct LowBlocklet {
  uint32_t number;
  std::string hash;  // upper-case hexadecimal
  std::string low_count;
};

}  // namespace

struct bp_blocklet_quarantine {
  uint32_t magic1 = kMagic1;
  bv_mutex* mutex = nullptr;  // "blocklet-quarantine": everything below
  bp::QuarantineBlob* blob = nullptr;
  // Once set it stays set: collect returns early, but close still finishes an event that was
  // opened.
  bool failed = false;
  bv_quarantine_event* event = nullptr;
  // Clusters in the order first seen (the summary keeps that order).
  std::map<uint32_t, std::vector<LowBlocklet>>* clusters = nullptr;
  // Needed beside the map, which sorts by cluster number. Findings in clusters 6, 5, 6 leave 6, 5
  // here.
  std::vector<uint32_t> order;
  // Borrowed, like blob and log; close does not free them.
  bp::QuarantineTransaction* transaction = nullptr;
  bv_log* log = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

// Logs and drops a forensics error; collecting stops.
void Failed(bp_blocklet_quarantine* q, error_stack* e, const char* line) {
  errstack_add(e, "%s", line);
  BP_LOG_ERRSTACK(q->log, LOG_WARNING, e, "Blocklet quarantine forensics failed.");
  errstack_destroy(e);
  q->failed = true;
}

// The event with the pool's state, the BLOB's dump and files.
error_stack* Open(bp_blocklet_quarantine* q, const char* message, uint32_t cluster) {
  bp::QuarantinePort* port = q->transaction->quarantine();
  // Two hexadecimal digits per tag byte and the terminating zero.
  char tag[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
  bp_blob_tag_to_hex(q->blob->tag(), tag);
  rope* name = rope_printf("%s in cluster %u while processing BLOB %s with serial %u and sequence number %lu, from "
                           "BLOB tree %u.",
                           message, cluster, tag, q->blob->serial(), static_cast<unsigned long>(q->blob->sequence()),
                           q->blob->sub_tree());
  error_stack* e = port->create_event(q->log, rope_data_const(name), &q->event);
  rope_destroy(name);
  // Nothing has been opened yet, so clusters stays null and close takes its branch without an
  // event.
  if (e != nullptr) return e;
  // Made right after the event and before any step that can fail. If a later attachment fails,
  // close still finds both pointers set and can end the event.
  q->clusters = new std::map<uint32_t, std::vector<LowBlocklet>>();
  e = bp_quarantine_attach_pool_state(port, q->event, q->log, q->transaction->settings(), q->transaction->states(),
                                      q->transaction->statistics());
  // A BLOB made of other BLOBs' references has no dump of its own blocklets.
  if (e == nullptr && !q->blob->has_blob_references()) {
    rope* dump = nullptr;
    e = q->blob->dump(q->log, &dump);
    if (e == nullptr) {
      e = port->attach(q->event, q->log, "BLOB dump", rope_data_const(dump), rope_length(dump));
      // The rope belongs to this function once dump succeeds, so it is freed whether or not the
      // attach worked.
      rope_destroy(dump);
    }
  }
  // Runs for BLOBs of references too, but is skipped after an earlier error so that the first
  // error is the one returned.
  if (e == nullptr) e = q->blob->attach_files(port, q->event, q->log);
  return e;
}

}  // namespace

void bp_blocklet_quarantine_check(const bp_blocklet_quarantine* q) {
  if (q == nullptr) BV_FAIL("Blocklet quarantine is NULL.");
  if (q->magic1 != kMagic1) BV_FAIL("Blocklet quarantine magic 1");
  if (q->magic2 != kMagic2) BV_FAIL("Blocklet quarantine magic 2");
}

error_stack* bp_blocklet_quarantine_create(bp::QuarantineTransaction* transaction, bp::QuarantineBlob* blob,
                                           bv_log* log, bp_blocklet_quarantine** out) {
  if (transaction == nullptr || !transaction->operation_open()) BV_FAIL("Must supply started transaction object.");
  auto* q = new bp_blocklet_quarantine();
  error_stack* e = bp_wrapper_create_mutex(&q->mutex, "blocklet-quarantine");
  if (e != nullptr) {
    // The object is not yet visible to the caller, and out is left unwritten on this path.
    delete q;
    return e;
  }
  q->blob = blob;
  q->transaction = transaction;
  q->log = log;
  *out = q;
  return nullptr;
}

void bp_blocklet_quarantine_collect(bp_blocklet_quarantine* q, bp::QuarantineClusters* clusters, bp_cluster* cluster,
                                    uint32_t n, const char* message, const char* low_count) {
  bp_blocklet_quarantine_check(q);
  // Held to the end, so two threads reporting at once cannot both open an event or attach the same
  // cluster twice.
  bv_mutex_lock(q->mutex);
  if (q->failed) {
    bv_mutex_unlock(q->mutex);
    return;
  }
  uint32_t number = bp_cluster_get_number(cluster);
  // Only the first finding's message and cluster number reach the event's name; later messages are
  // not used.
  if (q->event == nullptr) {
    error_stack* e = Open(q, message, number);
    if (e != nullptr) {
      Failed(q, e, "Error collecting initial corruption forensics.");
      bv_mutex_unlock(q->mutex);
      return;
    }
  }
  if (q->clusters == nullptr) BV_FAIL("Expected quarantine event.");
  auto it = q->clusters->find(number);
  if (it == q->clusters->end()) {
    it = q->clusters->emplace(number, std::vector<LowBlocklet>()).first;
    // Entered in map and order together, before the attach, so the cluster appears in the summary
    // even if its data could not be stored.
    q->order.push_back(number);
    error_stack* e = clusters->attach_cluster(q->transaction->quarantine(), q->event, q->log, number);
    // The record is kept even when the cluster could not be attached.
    if (e != nullptr) Failed(q, e, "Error collecting subsequent corruption forensics.");
  }
  // The hash carries no length of its own here, so the pool's setting supplies it. It must not
  // exceed BP_CLUSTER_HASH_MAX, which sizes the buffer below.
  uint32_t width = bp_settings_get_hash_length(q->transaction->settings());
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, n);
  char hex[2 * BP_CLUSTER_HASH_MAX + 1];
  bp_tag_bytes_to_hex(info.hash, width, hex);
  // Both texts are copied into strings, so the caller's low_count need not outlive the call.
  it->second.push_back({n, hex, low_count != nullptr ? low_count : ""});
  bv_mutex_unlock(q->mutex);
}

bool bp_blocklet_quarantine_has_event(bp_blocklet_quarantine* q) {
  bp_blocklet_quarantine_check(q);
  bv_mutex_lock(q->mutex);
  // failed counts as well, so a caller learns of a finding even when no event could be created.
  bool has = q->event != nullptr || q->failed;
  bv_mutex_unlock(q->mutex);
  return has;
}

// No other thread may still be using q, since the mutex and the object are both gone on return.
void bp_blocklet_quarantine_close(bp_blocklet_quarantine* q) {
  bp_blocklet_quarantine_check(q);
  if (!q->transaction->operation_open())
    BV_FAIL("Transaction object must remain open for lifetime of blocklet quarantine object.");
  bv_mutex_lock(q->mutex);
  // Either nothing was reported or the event could not be created; there is nothing to attach or
  // end.
  if (q->event == nullptr) {
    if (q->clusters != nullptr) BV_FAIL("Expecting no hash table.");
  } else {
    if (q->clusters == nullptr) BV_FAIL("Expecting hash table.");
    bp::QuarantinePort* port = q->transaction->quarantine();
    std::string summary;
    for (uint32_t number : q->order) {
      rope* head = rope_printf("Cluster %u had the following blocklets with low reference counts:\n", number);
      summary += rope_data_const(head);
      rope_destroy(head);
      // Every number in order has a map entry, so the lookup inserts nothing. Findings keep their
      // reporting order: 5, 6, 5 prints both lines of cluster 5 and then cluster 6.
      for (const LowBlocklet& b : (*q->clusters)[number]) {
        rope* line = rope_printf("  Blocklet number %u, hash %s, is low: %s.\n", b.number, b.hash.c_str(),
                                 b.low_count.c_str());
        summary += rope_data_const(line);
        rope_destroy(line);
      }
    }
    error_stack* e = port->attach(q->event, q->log, "Summary", summary.data(), summary.size());
    // A lost summary is logged, and the event is still ended below.
    if (e != nullptr) {
      errstack_add(e, "Error collecting final corruption forensics.");
      BP_LOG_ERRSTACK(q->log, LOG_WARNING, e, "Blocklet quarantine forensics failed.");
      errstack_destroy(e);
    }
    // Starts at zero so that an end_event that fails without reporting a size adds nothing to the
    // statistics.
    uint64_t bytes = 0;
    e = port->end_event(q->event, q->log, &bytes);
    q->event = nullptr;
    if (e != nullptr) {
      BP_LOG_ERRSTACK(q->log, LOG_WARNING, e, "Blocklet quarantine forensics failed.");
      errstack_destroy(e);
    }
    // Statistics are optional. The same bytes go to the quarantine's own counter and to the total
    // disk counter, in one call.
    if (q->transaction->statistics() != nullptr)
      bp_statistics_add_pair(q->transaction->statistics(), q->log, BP_STAT_QUARANTINE_DISK,
                             static_cast<int64_t>(bytes), BP_STAT_DISK, static_cast<int64_t>(bytes));
  }
  // Null when no event was opened, which delete accepts.
  delete q->clusters;
  // Unlocked before it is destroyed, as the mutex must not be held at that point.
  bv_mutex_unlock(q->mutex);
  bv_mutex_destroy_free(q->mutex);
  q->magic1 = kDead1;
  q->magic2 = kDead2;
  delete q;
}
