/*
 * Runs both ends of the link compression choice and holds the offer, choice and confirmation steps
 * that the differencing request shares. The client sends its command, reads the list and hands
 * bp_trans_select_choose either a name or a refusal. The server sends the list with
 * bp_trans_select_offer, reads one name back and finishes in bp_trans_select_accept or
 * bp_trans_select_refuse. Both ends must keep the same order of channel writes and EOTs, because
 * each waits for what the other sends next.
 */
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_select.h"

namespace {

// Channel 1 has two names because it is used in both directions: the client's choice goes up on it
// and the server's error fields come back on it.
enum : uint32_t { kStatus = 0, kChoice = 1, kError = 1, kOffer = 2 };
// Must equal the number bv_compress_algorithm_from_name gives for an unknown name, since the
// server compares the two.
constexpr uint32_t kUnknown = 11;

}  // namespace

bool bp_trans_offer_contains(const std::string& list, const char* name) {
  rope* r = rope_create_from_text(list.c_str());
  bool found = bv_string_list_contains(r, name, BV_STRING_EXACT_CASE);
  rope_destroy(r);
  return found;
}

// Takes over refusal: it is returned once "Bye" is written, or destroyed when that write fails and
// the network error takes its place.
error_stack* bp_trans_select_choose(bv_transact* tr, const std::string& list, const char* name, error_stack* refusal,
                                    std::string* offer) {
  if (refusal) {
    if (error_stack* es = tr_write_string_eoc_e(tr, kChoice, "Bye")) {
      errstack_destroy(refusal);
      return bp_trans_network_error(tr, es);
    }
    return refusal;
  }
  error_stack* es = tr_write_string_eoc_e(tr, kChoice, name);
  if (!es) es = tr_send_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // The list is stored before the reply is examined, so the caller has it even when the server
  // turns the choice down.
  error_stack* reply = bp_trans_receive_error(tr, kStatus, kError);
  *offer = list;
  if (reply) return bp_trans_end_after_refusal(tr, reply);
  es = tr_wait_for_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  return es ? bp_trans_network_error(tr, es) : nullptr;
}

// Sends no EOT; that is left to the accept or refuse step that must follow. Errors come back
// unlogged for the caller to log and destroy.
error_stack* bp_trans_select_offer(bv_transact* tr, const char* offer, std::string* name) {
  error_stack* es = tr_write_string_eoc_e(tr, kOffer, offer);
  if (!es) es = bp_trans_read_text(tr, kChoice, BP_TRANS_TEXT_LIMIT, name);
  return es;
}

// The null error stack is what makes the status reply a success. A failure at any step skips the
// rest and gives 2, the same result as a refusal, so callers need only test for 0.
int bp_trans_select_accept(bv_transact* tr, bv_log* log) {
  error_stack* es = bp_trans_put_error_fields(tr, nullptr, kStatus, kError);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  if (es) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return 2;
  }
  return 0;
}

int bp_trans_select_refuse(bv_transact* tr, bv_log* log, const char* why) {
  BP_WIRE_LOG(log, LOG_SEVERE, "%s", why);
  // The result is already 2, so a failed EOT changes nothing and its error is just freed.
  if (error_stack* e = tr_send_eot_e(tr)) errstack_destroy(e);
  return 2;
}

// Any entry other than "*" is sent word for word, so "None,GZip" offers exactly those two.
std::string bp_trans_compression_offer(const char* entry) {
  return std::strcmp(entry, "*") == 0 ? "None,RLC,BZip2,FastGZip,GZip,LZJB" : entry;
}

error_stack* bp_trans_select_compression(bv_transact* tr, std::string* offer, uint32_t* chosen) {
  offer->clear();
  *chosen = kUnknown;
  std::string list;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "SelectCompression");
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_read_text(tr, kOffer, UINT64_MAX, &list))) return es;
  const char* name = nullptr;
  // The order of this table decides, not the order of the offer: "None,GZip,BZip2" lacks LZJB and
  // FastGZip, so GZip is taken.
  for (const char* preferred : {"LZJB", "FastGZip", "GZip", "BZip2", "RLC", "None", "Null"}) {
    if (bp_trans_offer_contains(list, preferred)) {
      name = preferred;
      break;
    }
  }
  if (name == nullptr)
    return bp_trans_select_choose(
        tr, list, nullptr,
        errstack_create(BP_ERR_PROTOCOL,
                        "The server provided the following list of compression methods.\n\"%s\".\nUnfortunately "
                        "this client software does not know any of these methods.",
                        list.c_str()),
        offer);
  *chosen = bv_compress_algorithm_from_name(name);
  return bp_trans_select_choose(tr, list, bv_compress_algorithm_name(*chosen), nullptr, offer);
}

int bp_trans_select_compression_serve(bv_transact* tr, bv_log* log, const char* entry, uint32_t* chosen) {
  *chosen = kUnknown;
  std::string offer = bp_trans_compression_offer(entry), name;
  if (error_stack* es = bp_trans_select_offer(tr, offer.c_str(), &name)) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return 2;
  }
  // Tested before the lookup so that a client's refusal gets its own log message instead of
  // counting as an unknown method.
  if (name == "Bye") return bp_trans_select_refuse(tr, log, "The client rejected all available compression methods.");
  *chosen = bv_compress_algorithm_from_name(name.c_str());
  if (*chosen == kUnknown) return bp_trans_select_refuse(tr, log, "The client selected an unknown compression method.");
  // Only what was offered: the coder of an unoffered name may be one this
  // server does not run on links.
  if (!bp_trans_offer_contains(offer, name.c_str()))
    return bp_trans_select_refuse(tr, log, "The client selected a compression method not offered to it.");
  BP_WIRE_LOG(log, LOG_DEBUG, "The client selected the \"%s\" network link compression method.", name.c_str());
  return bp_trans_select_accept(tr, log);
}
