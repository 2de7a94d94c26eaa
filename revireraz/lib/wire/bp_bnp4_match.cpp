/*
 * Works out for each offered blocklet whether its data is needed, by asking a matcher obtained
 * from the session. One object can serve many menus: last_cluster carries over from call to call
 * and is passed to the next lookup, while the cluster itself is released before a call returns.
 * The caller supplies dispositions at least as long as blocklets.
 */
#include "revireraz/lib/wire/bp_bnp4_match.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

struct bp_bnp4_match {
  uint32_t magic1;
  bp::BlockletMatcher* matcher;
  uint32_t last_cluster;  // remembered across menus
  bool held;              // last_cluster is checked out
  uint32_t magic2;
};

error_stack* bp_bnp4_match_create(bp::Bnp4Session* session, bp_bnp4_match** out) {
  *out = nullptr;
  bp::BlockletMatcher* matcher = nullptr;
  if (error_stack* es = session->create_matcher(&matcher)) return es;
  auto* m = static_cast<bp_bnp4_match*>(mem_alloc(sizeof(bp_bnp4_match)));
  *m = {BP_BNP4_MATCH_MAGIC1, matcher, 0, false, BP_BNP4_MATCH_MAGIC2};
  *out = m;
  return nullptr;
}

void bp_bnp4_match_check(const bp_bnp4_match* m) {
  if (m == nullptr) BV_FAIL("Match object is NULL.");
  if (m->magic1 != BP_BNP4_MATCH_MAGIC1) BV_FAIL("Match object MAG1.");
  if (m->magic2 != BP_BNP4_MATCH_MAGIC2) BV_FAIL("Match object MAG2.");
}

error_stack* bp_bnp4_match_blocklets(bp_bnp4_match* m, bv_log* log, const std::vector<bp_parsed_blocklet>& blocklets,
                                     uint64_t first, std::vector<bp_bnp4_menu_entry>* dispositions) {
  bp_bnp4_match_check(m);
  error_stack* result = nullptr;
  for (uint64_t i = first; i < blocklets.size(); ++i) {
    bp_bnp4_menu_entry& entry = (*dispositions)[i];
    if (entry.disposition == BP_BNP4_MATCHED) continue;
    const bp_parsed_blocklet& b = blocklets[i];
    if ((b.flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
      entry = {BP_BNP4_MATCHED, 0};
      continue;
    }
    bp::Bnp4Lookup found;
    // Just a number: at the start of a later menu it names the previous cluster although that one
    // is no longer checked out (m->held is false).
    const uint32_t held = m->last_cluster;
    if (error_stack* es = m->matcher->lookup(log, &b, held, &found)) {
      errstack_add(es, "Error storing BLOB.");
      result = es;
      // Breaks out instead of returning so that the release below still runs.
      break;
    }
    // A hit in cluster 7 gives BP_BNP4_MATCHED with 7, but unindexed or no_share turns it into a
    // needed entry with cluster 0; last_cluster becomes 7 in all three cases.
    if (found.found) {
      if (found.unindexed)
        entry = {BP_BNP4_NEEDED_UNINDEXED, 0};
      else if (found.no_share)
        entry = {BP_BNP4_NEEDED_STORE, 0};
      else
        entry = {BP_BNP4_MATCHED, found.cluster};
      m->last_cluster = found.cluster;
      m->held = true;
    } else {
      // A miss may report 0 or the cluster passed in: with held at 7, a 9 here is a failure.
      if (found.cluster != 0 && found.cluster != held)
        BV_FAIL("Shall not return a not cached cluster when no match.");
      entry = {found.unindexed ? BP_BNP4_NEEDED_UNINDEXED : BP_BNP4_NEEDED, 0};
    }
  }
  if (m->held) {
    m->matcher->release();
    m->held = false;
  }
  return result;
}

void bp_bnp4_match_destroy(bp_bnp4_match* m) {
  bp_bnp4_match_check(m);
  if (m->held) m->matcher->release();
  delete m->matcher;
  m->magic1 = ~BP_BNP4_MATCH_MAGIC1;
  m->magic2 = ~BP_BNP4_MATCH_MAGIC2;
  mem_free(m);
}
