/*
 * Reads the blocklets of one cluster and heals those that lost their data. A retrieve first checks
 * that its records belong to the cluster, then resolves their hash prefixes to positions and reads
 * them. An error with the corrupt code leads to verification, which flags the damaged blocklets;
 * repair collects their hashes, fetches each one's bytes from another cluster, writes them back,
 * and the read runs once more. Stages hand over through the flags in the cluster header and
 * through copied hashes and buffers, because every stage checks its cluster in before the next one
 * starts.
 */
#include "revireraz/lib/admin/bp_repair.h"

#include <cstdarg>
#include <memory>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_revireraz_i.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"

namespace {

constexpr uint32_t kCompactSuspectReferences = 171;  // CompactBlockletsWithSuspectReferences
// The number of a setting, not a compression function: the value stored under it is what gets
// compared with 0, 6 and 11 below.
constexpr uint32_t kCompressionFunction = 5;

using Hash = std::vector<uint8_t>;

const char* Text(error_stack* e) { return errstack_to_text(e, kErrstackSingleLine); }

// Declared apart from its definition because GCC does not accept the attribute after the parameter
// list of a definition. With it the compiler checks the arguments against the format, which is
// parameter 2 with its values from parameter 3 on.
error_stack* Corrupt(const char* site, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Builds a three-line stack: the site, the formatted detail, then the general sentence. The code
// BP_ERR_CORRUPT matters more than the text, since bp_retrieve_blocklets starts a repair on that
// code alone. The caller owns the result.
error_stack* Corrupt(const char* site, const char* format, ...) {
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "Internal reference #%s.", site);
  va_list args;
  va_start(args, format);
  errstack_add_va(e, format, args);
  va_end(args);
  errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// The hashes of the cluster's referenced blocklets that have lost their
// data; with clear_not_indexed their "skipped by the index" flag goes too.
std::vector<Hash> NeedingRepair(bp_cluster* cluster, uint64_t width, bool compact_suspects, bool clear_not_indexed) {
  // Hashes are copied out, width bytes each, because callers use them after the cluster was
  // checked in. Positions would not do either: a compaction between two repairs can move
  // blocklets.
  std::vector<Hash> hashes;
  bp_cluster_blocklets* b = bp_cluster_get_blocklets(cluster);
  const uint32_t count = bp_cluster_get_blocklet_count(cluster);
  for (uint32_t i = 0; i < count; ++i) {
    if (!bp_cluster_blocklets_has_flags(b, i, BLOCKLET_CORRUPT)) continue;
    // A corrupt blocklet that nobody uses is passed over, so it counts neither as repaired nor as
    // left over. compact_suspects takes part in deciding what is in use.
    if (!bp_cluster_blocklets_is_in_use(b, i, compact_suspects)) continue;
    const uint8_t* hash = bp_cluster_blocklets_get_hash(b, i);
    hashes.emplace_back(hash, hash + width);
    // Runs only for blocklets that passed both tests above; the flags of healthy or unused
    // blocklets stay as they are.
    if (clear_not_indexed) bp_cluster_change_blocklet_flags(cluster, i, BLOCKLET_NOT_INDEXED, false);
  }
  return hashes;
}

// Holds the cluster just long enough to list the hashes, then checks it in, so that the caller is
// free to ask the index. When the check-out fails, hashes is left untouched; when the check-in
// fails, it is already filled although an error comes back.
error_stack* CollectNeedingRepair(bp_revireraz* pool, bp_cluster_view* view, uint32_t number, bool clear_not_indexed,
                                  std::vector<Hash>* hashes, bv_log* log) {
  bp_cluster* cluster = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(view, log, number, 0, &cluster)) return e;
  const bool compact_suspects = bp_revireraz_get_setting(pool, kCompactSuspectReferences) == 1;
  *hashes = NeedingRepair(cluster, bp_revireraz_get_hash_width(pool), compact_suspects, clear_not_indexed);
  return bp_cluster_view_check_in(view, cluster, false);
}

void NoRoom(bv_log* log, uint32_t number) {
  BP_LOG(log, LOG_WARNING,
         "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. Internal reference #%s.",
         number, "16CFAF7A");
}

}  // namespace

// Copies the two pointers, not the objects behind them; the pool does not take ownership. A later
// call replaces both ports, so a caller changing one must pass the other along again.
void bp_revireraz_set_repair_ports(bp_revireraz* pool, const bp_repair_ports& ports) {
  bp_revireraz_check(pool);
  pool->repair_ports = ports;
}

// Returns a copy: changing it has no effect on the pool until it is handed to
// bp_revireraz_set_repair_ports.
bp_repair_ports bp_revireraz_get_repair_ports(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->repair_ports;
}

// Works in two passes over the cluster. The first lists the damaged blocklets and tries each
// against a copy; the second lists again, since only the cluster's flags tell what is really still
// missing, and points the index at the cluster for those.
error_stack* bp_repair_cluster(bp_revireraz* pool, bp_cluster_view* view, uint32_t number, uint32_t* status,
                               bv_log* log) {
  *status = BP_REPAIR_NONE;
  std::vector<Hash> hashes;
  if (error_stack* e = CollectNeedingRepair(pool, view, number, false, &hashes, log)) return e;

  size_t repaired = 0;
  for (const Hash& hash : hashes) {
    // Stays false when there is no copy, no room or a copy of another length. These cases return
    // no error, so done is the one sign that data was written.
    bool done = false;
    error_stack* e = bp_repair_cluster_blocklet_from_copy(pool, view, number, hash.data(), &done, log);
    if (e != nullptr) {
      // Only the corrupt code is tolerated. Any other error, such as a failed engine call, returns
      // at once and skips the second pass, with *status still BP_REPAIR_NONE.
      if (errstack_code(e) != BP_ERR_CORRUPT) return e;
      // A damaged copy is no reason to give the rest up.
      BP_LOG(log, LOG_WARNING, "%s", Text(e));
      errstack_destroy(e);
    }
    if (done) ++repaired;
  }
  // With three damaged blocklets, three repairs give BP_REPAIR_ALL and one or two give
  // BP_REPAIR_SOME. An empty list leaves repaired at 0, so BP_REPAIR_NONE stands and nothing is
  // logged.
  if (repaired != 0) {
    *status = repaired == hashes.size() ? BP_REPAIR_ALL : BP_REPAIR_SOME;
    if (*status == BP_REPAIR_ALL)
      BP_LOG(log, LOG_WARNING, "Repaired all referenced blocklets in cluster %u.", number);
    else
      BP_LOG(log, LOG_WARNING, "Repaired some blocklets in cluster %u.", number);
  }

  // What is still without data is found through the index here, so that a
  // later store of the same blocklet lands in this cluster and heals it.
  std::vector<Hash> left;
  // An error here does not stop the loop below: whatever was listed is still pointed at the
  // cluster, and the error is returned at the end or chained with a later one.
  error_stack* errors = CollectNeedingRepair(pool, view, number, true, &left, log);
  bp::BlockletCopies* copies = pool->repair_ports.copies;
  if (copies == nullptr) return errors;
  for (const Hash& hash : left) {
    if (error_stack* e = copies->point_at(log, hash.data(), number)) return errstack_chain(errors, e);
  }
  return errors;
}

// Goes from index to source cluster to target cluster, holding one thing at a time. The bytes
// travel in a local buffer, so the source is checked in before bp_repair_cluster_blocklet checks
// out the target.
error_stack* bp_repair_cluster_blocklet_from_copy(bp_revireraz* pool, bp_cluster_view* view, uint32_t number,
                                                  const uint8_t* hash, bool* repaired, bv_log* log) {
  *repaired = false;
  bp::BlockletCopies* copies = pool->repair_ports.copies;
  if (copies == nullptr) return nullptr;
  uint32_t source = 0;
  if (error_stack* e = copies->find_copy(log, hash, number, &source)) return e;
  // 0 can mean "no copy" because cluster 0 never holds data.
  if (source == 0) return nullptr;
  if (source == number) BV_FAIL("It can't be in same cluster!");

  std::vector<uint8_t> data;
  bp_cluster* cluster = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(view, log, source, BP_CHECK_OUT_COMPLETE, &cluster)) return e;
  // The first eight hash bytes as a little-endian number: a hash starting 01 02 followed by six
  // zero bytes gives 0x0201. A prefix can match a different blocklet, which is why the length is
  // compared again before anything is written.
  const uint64_t prefix = en_get_le(hash, 8);
  error_stack* e = nullptr;
  const int64_t n = bp_cluster_find_blocklet_by_prefix(cluster, prefix);
  if (n >= 0) {
    data.resize(bp_cluster_blocklets_get_length(bp_cluster_get_blocklets(cluster), static_cast<uint32_t>(n)));
    e = bp_cluster_read_blocklet(cluster, log, nullptr, static_cast<uint32_t>(n), data.data(), data.size());
    if (e != nullptr) data.clear();
  }
  // Runs whether the search or the read failed or not, as the source must be checked in on every
  // path. Chaining keeps a read error together with one from the check-in.
  e = errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));
  if (e != nullptr) return e;
  if (n < 0) return nullptr;  // the copy went away since the index named it
  return bp_repair_cluster_blocklet(view, number, hash, data.data(), static_cast<uint32_t>(data.size()), repaired,
                                    log);
}

// The target is looked up by its full hash, unlike the source. Returning no error does not mean
// that the data was written; callers must look at *repaired.
error_stack* bp_repair_cluster_blocklet(bp_cluster_view* view, uint32_t number, const uint8_t* hash,
                                        const uint8_t* data, uint32_t length, bool* repaired, bv_log* log) {
  *repaired = false;
  bp_cluster* cluster = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(view, log, number, BP_CHECK_OUT_COMPLETE, &cluster)) {
    NoRoom(log, number);
    return e;
  }
  const int64_t found = bp_cluster_find_blocklet(cluster, hash);
  if (found < 0) {
    NoRoom(log, number);
    return bp_cluster_view_check_in(view, cluster, false);
  }
  error_stack* e = nullptr;
  const bp_cluster_blocklets* b = bp_cluster_get_blocklets(cluster);
  if (bp_cluster_blocklets_get_length(b, static_cast<uint32_t>(found)) != length) {
    // The copy is not this blocklet after all (a hash collision or a
    // damaged header): writing it would corrupt the cluster.
    BP_LOG(log, LOG_WARNING, "Failed to repair blocklet in cluster %u. The copy has a different length.", number);
    return bp_cluster_view_check_in(view, cluster, false);
  }
  bool repair = false;
  // 1 means that the data fits as the cluster stands, 2 that it fits once the cluster is
  // compacted, and anything else that it does not fit at all. The last case is logged and is no
  // error.
  switch (bp_cluster_check_repair_space(cluster, static_cast<uint32_t>(found), length)) {
    case 1:
      repair = true;
      break;
    case 2: {
      uint64_t released = 0;
      bool compacted = false;
      e = bp_cluster_view_compact_cluster(view, log, cluster, &released, &compacted);
      // After a failed compaction nothing is written; the error is kept in e and the cluster is
      // still checked in below.
      repair = e == nullptr;
      break;
    }
    default:
      NoRoom(log, number);
      break;
  }
  if (repair) {
    int64_t n = found;
    bp_cluster_repair_blocklet_by_hash(cluster, log, &n, hash, data, length, repaired);
  }
  return errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));
}

// ---- Cluster read ----

namespace {

// release: the cluster may be checked in before its blocklets are decoded
// and checked (see bp_cluster_view_read_blocklets_released), so that other
// readers of the cluster do not wait for them.
error_stack* ReadFromCluster(bp_revireraz* pool, uint32_t number, uint64_t compression_set,
                             bp_cluster_context* context, bp_cluster_view* view, bp_retrieve_blocklet* records,
                             size_t count, bv_log* log, bool release = true) {
  // Asked before the check-out, so a cancelled query leaves with no cluster held. The second read
  // after a repair passes here too.
  if (error_stack* e = bp_check_cancelled()) return e;
  bp_cluster* cluster = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(view, log, number, 0, &cluster)) return e;
  bp_cluster_blocklets* b = bp_cluster_get_blocklets(cluster);
  const bool rcvol = bp_cluster_view_rcvol_running(view);
  bp::BlockletForensics* forensics = pool->repair_ports.forensics;
  bool low = false;
  error_stack* e = nullptr;
  // First pass: resolve each record to its position and look at its reference count, without
  // reading data. It ends at the first hash the cluster lacks.
  for (size_t k = 0; k < count && e == nullptr; ++k) {
    bp_retrieve_blocklet* r = &records[k];
    const int64_t found = bp_cluster_find_blocklet_by_prefix(cluster, r->hash_word);
    if (found < 0) {
      // Carries the corrupt code, so a missing blocklet also sends bp_retrieve_blocklets through
      // verification, repair and a second read before the caller sees it.
      e = Corrupt("0xA8F23415", "Cluster %u does not contain blocklet with partial hash %lx.", number,
                  static_cast<unsigned long>(r->hash_word));
      break;
    }
    const auto n = static_cast<uint32_t>(found);
    r->index = static_cast<int32_t>(n);
    if (r->parsed != nullptr) {
      if (bp_cluster_blocklets_has_flags(b, n, BLOCKLET_META_DATA)) r->parsed->flags |= BP_PARSED_BLOCKLET_META_DATA;
      // The stored size: 40 for a blocklet of 100 bytes kept compressed in 40, and 100 for one
      // kept plain. A later update from the read slot overwrites it when the data comes back
      // compressed.
      r->parsed->compressed_length = bp_cluster_blocklets_has_flags(b, n, BLOCKLET_COMPRESSED)
                                         ? bp_cluster_blocklets_get_compressed_size(b, n)
                                         : bp_cluster_blocklets_get_length(b, n);
    }
    // Reported only while the blocklet is not yet suspect and no rcvol runs on the view. The
    // cluster is marked after the loop, so several zero counts met in one read are each logged.
    if (bp_cluster_blocklets_get_reference_count(b, n) == 0 && !bp_cluster_blocklets_has_flags(b, n, BLOCKLET_SUSPECT) &&
        !rcvol) {
      rope* text = bp_cluster_blocklets_get_hash_text(b, n);
      BP_LOG(log, LOG_WARNING,
             "Cluster %u contains a blocklet with hash %s, whose reference count was too low. Reference count was 0. "
             "Flagged as suspect.",
             number, rope_data_const(text));
      rope_destroy(text);
      if (r->quarantine != nullptr && forensics != nullptr)
        forensics->collect(r->quarantine, view, cluster, n, "Blocklet reference counts were found to be low",
                           "attempt to retrieve a blocklet with zero reference count.");
      low = true;
    }
  }
  // A zero count on a blocklet somebody still reads means the counts of
  // this cluster cannot be trusted: none of its blocklets may be reclaimed.
  if (low) bp_cluster_header_mark_suspect(bp_cluster_get_header(cluster), log);
  if (e != nullptr) return errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));

  // Must precede the slots: slots[k] is built from records[k], and take_results matches the two by
  // position again.
  bp_retrieve_blocklet_sort(records, count);
  std::vector<bp_cluster_data_request> slots(count);
  for (size_t k = 0; k < count; ++k) bp_retrieve_blocklet_to_copy(&slots[k], &records[k]);
  auto take_results = [&](error_stack* read) {
    // Set even after a failed read, whereas the parsed blocklets are updated only after a good
    // one. A read repeated after repair therefore finds them without a compressed flag left by the
    // failed attempt.
    for (size_t k = 0; k < count; ++k) records[k].incompressible = (slots[k].flags & BLOCKLET_INCOMPRESSIBLE) != 0;
    if (read == nullptr && compression_set != ~0ULL) {
      const bp_settings_t* settings = bp_revireraz_get_settings(pool);
      for (size_t k = 0; k < count; ++k) bp_retrieve_blocklets_update_parsed(records[k].parsed, &slots[k], settings);
    }
  };
  // A cluster whose counts were just found wanting is read as before, under
  // its check-out from start to end.
  if (release && !low) {
    bp_cluster_released_read outcome = bp_cluster_released_read::still_checked_out;
    e = bp_cluster_view_read_blocklets_released(view, log, cluster, compression_set, context, slots.data(),
                                                static_cast<uint32_t>(count), &outcome);
    // For again and done the cluster is not checked in here; only still_checked_out goes on to the
    // read and check-in below. The repeated call passes release as false, so it cannot come back
    // here a second time.
    if (outcome == bp_cluster_released_read::again)
      return ReadFromCluster(pool, number, compression_set, context, view, records, count, log, false);
    if (outcome == bp_cluster_released_read::done) {
      take_results(e);
      return e;
    }
  }
  e = bp_cluster_view_read_blocklets_with(view, log, cluster, compression_set, context, slots.data(),
                                          static_cast<uint32_t>(count));
  take_results(e);
  return errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));
}

// Checks the cluster (decompressing) so that its header tells which
// blocklets lost their data; the corruption it finds is what repair is for.
error_stack* Verify(bp_cluster_view* view, bp_cluster_context* context, uint32_t number, bv_log* log) {
  bp_cluster* cluster = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(view, log, number, BP_CHECK_OUT_COMPLETE, &cluster)) return e;
  bool corrupt = false;
  // What was found corrupt is not returned: it reaches NeedingRepair through the BLOCKLET_CORRUPT
  // flags. Only a verification that could not be carried out ends the retrieve.
  error_stack* e = bp_cluster_view_verify_cluster(view, log, context, cluster, true, &corrupt);
  return errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));
}

}  // namespace

// The refusals up to the pattern fill return directly and start no repair, although they carry the
// corrupt code. Only an error of the cluster read itself does.
error_stack* bp_retrieve_blocklets(bp_revireraz* pool, uint32_t number, uint64_t compression_set,
                                   bp_cluster_context* context, bp_cluster_view* view, bp_retrieve_blocklet* records,
                                   size_t count, bv_log* log) {
  if (number > bp_cluster_view_get_highest_cluster_number(view)) {
    return Corrupt("0x9F3AD471", "Request for non-existent cluster %u. Ignored.", number);
  }
  // Records come from stored blocklet lists: one naming another cluster
  // than the run it was sorted into is damage, not a caller's slip.
  for (size_t k = 0; k < count; ++k) {
    if (records[k].cluster == number) continue;
    if (number == 0) return Corrupt("0x5B1E07C2", "Blocklet is not a pattern blocklet.");
    return Corrupt("0x5B1E07C3", "Blocklet of cluster %u read from cluster %u.", records[k].cluster, number);
  }
  if (number == 0) {
    for (size_t k = 0; k < count; ++k)
      bp_retrieve_blocklet_fill_pattern(records[k].destination, records[k].length, records[k].pattern);
    return nullptr;
  }
  error_stack* e = ReadFromCluster(pool, number, compression_set, context, view, records, count, log);
  if (e == nullptr || errstack_code(e) != BP_ERR_CORRUPT) return e;
  errstack_destroy(e);
  if ((e = Verify(view, context, number, log)) != nullptr) return e;
  // The status is not looked at. Even if nothing was repaired, the second read decides: it
  // succeeds if the requested blocklets are readable and otherwise returns the error for the
  // caller.
  uint32_t status = BP_REPAIR_NONE;
  if ((e = bp_repair_cluster(pool, view, number, &status, log)) != nullptr) return e;
  return ReadFromCluster(pool, number, compression_set, context, view, records, count, log);
}

// Only adds flags and never clears one. The parsed blocklet must therefore not carry the
// compressed flag from earlier use when its data now comes back plain; that combination ends in
// the failure at the bottom.
void bp_retrieve_blocklets_update_parsed(bp_parsed_blocklet* parsed, const bp_cluster_data_request* slot,
                                         const bp_settings_t* settings) {
  if (parsed == nullptr) BV_FAIL("Expecting parsed blocklet.");
  // Pools before 115.2 that compress with a coder of their own stored a
  // blocklet plain only when it did not compress.
  const int64_t function = bp_settings_get_int(settings, kCompressionFunction);
  // True when a plain blocklet proves nothing about its data. A 115.1 pool with function 7 and no
  // slot flags gives false, so the blocklet counts as incompressible; the same slot on 115.2, or
  // with function 6, gives true and it does not.
  const bool plain_means_nothing = bp_settings_version_at_least(settings, 115, 2) || function == 0 ||
                                   function == 6 || function == 11 ||
                                   (slot->flags & (BLOCKLET_COMPRESSED | BLOCKLET_SKIP_COMPRESSION)) != 0;
  if ((slot->flags & BLOCKLET_INCOMPRESSIBLE) != 0 || !plain_means_nothing)
    parsed->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
  if (slot->compressed) {
    parsed->flags |= BP_PARSED_BLOCKLET_COMPRESSED;
    parsed->compressed_length = slot->length;
  } else if ((parsed->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0) {
    BV_FAIL("Parsed blocklet is erroneously flagged as compressed.");
  }
}
