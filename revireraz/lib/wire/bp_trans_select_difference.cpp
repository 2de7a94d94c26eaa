/*
 * Runs both ends of the differencing protocol choice on top of the shared steps declared in
 * bp_trans_select.h. The client turns the requested version and the server's list into either a
 * version to name or a refusal, and bp_trans_select_choose sends whichever it is. The server
 * offers its list, parses the name that comes back and then accepts or refuses.
 */
#include <string>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_select.h"

namespace {

enum : uint32_t { kStatus = 0, kChoice = 1, kError = 1, kOffer = 2 };

}  // namespace

error_stack* bp_trans_select_difference(bv_transact* tr, std::string* offer, int32_t* chosen, int32_t requested) {
  offer->clear();
  *chosen = BP_BNP_VERSION_UNKNOWN;
  BV_ASSERT(bp_bnp_version_is_valid(requested), "Invalid BNP version requested.");
  std::string list;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "SelectDifference");
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_read_text(tr, kOffer, UINT64_MAX, &list))) return es;
  error_stack* refusal = nullptr;
  if (requested != BP_BNP_VERSION_NONE) {
    // A version whose own name is not in the list falls back to BNP4, so *chosen can differ from
    // requested and the caller must go on with *chosen.
    if (bp_trans_offer_contains(list, bp_bnp_version_name(requested)))
      *chosen = requested;
    else if (bp_trans_offer_contains(list, "BNP4"))
      *chosen = BP_BNP_VERSION_4;
    else
      refusal = errstack_create(BP_ERR_NOT_SUPPORTED,
                                "The server provided the following list of differencing protocols.\n\"%s\".\nThe BNP "
                                "version 4 is not in this list and is required\nin order to perform differencing.",
                                list.c_str());
  } else if (bp_trans_offer_contains(list, "None")) {
    *chosen = BP_BNP_VERSION_NONE;
  } else {
    // Asking for no differencing never falls back: requested 0 against an offer of just "BNP4" is
    // refused, not raised to 4.
    refusal = errstack_create(BP_ERR_NOT_SUPPORTED,
                              "The server provided the following list of differencing protocols.\n\"%s\".\nThe server "
                              "did not provide the %s differencing protocol which\nallows this transaction not to use "
                              "differencing.",
                              list.c_str(), "None");
  }
  // On a refusal *chosen is still unknown and has no name to send; null is passed because "Bye"
  // goes out instead.
  return bp_trans_select_choose(tr, list, refusal ? nullptr : bp_bnp_version_name(*chosen), refusal, offer);
}

int bp_trans_select_difference_serve(bv_transact* tr, bv_log* log, const char* offer, int32_t* chosen) {
  std::string name;
  if (error_stack* es = bp_trans_select_offer(tr, offer, &name)) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return 2;
  }
  if (name == "Bye") return bp_trans_select_refuse(tr, log, "The client rejected all available differencing protocols.");
  // Parsed into a local first, so *chosen keeps the caller's value unless the name is a known
  // version.
  int32_t version = BP_BNP_VERSION_UNKNOWN;
  if (!bp_bnp_version_parse(name.c_str(), &version))
    return bp_trans_select_refuse(tr, log, "The client selected an unknown differencing protocol.");
  *chosen = version;
  BP_WIRE_LOG(log, LOG_DEBUG, "The client selected the \"%s\" differencing protocol.", name.c_str());
  return bp_trans_select_accept(tr, log);
}
