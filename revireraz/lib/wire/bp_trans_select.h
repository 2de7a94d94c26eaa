// "SelectCompression" and "SelectDifference": the fourth and fifth requests
// of a connection. In both the server offers a comma-separated list of
// names on channel 2, the client names its choice (or "Bye") on channel 1,
// and the server confirms with a status reply on channels 0 and 1. A
// refusal on either side ends the connection (the server then sends EOT
// without a status reply).
//
// Link compression: the coder that streamed BLOB data is compressed with
// (numbers of the compression front end; 11 for an unknown name). The
// client prefers LZJB, FastGZip, GZip, BZip2, RLC, None, Null in that
// order. Differencing protocol: "None" (plain streams) or "BNP4".
#pragma once

#include <cstdint>
#include <string>

struct bv_log;
struct bv_transact;
struct error_stack;

// Whether name is an item of a comma-separated offer (blanks around items
// ignored, letter case exact, as both ends compare offers).
bool bp_trans_offer_contains(const std::string& list, const char* name);
// Shared by both requests. Client: names the choice ("Bye" when refusal is
// given, which is then the result) and reads the confirmation; *offer
// receives the list. Server: offers, reads the choice (*name); then
// accepts (0) or refuses (2, logged, no status reply).
[[nodiscard]] error_stack* bp_trans_select_choose(bv_transact* tr, const std::string& list, const char* name,
                                                  error_stack* refusal, std::string* offer);
[[nodiscard]] error_stack* bp_trans_select_offer(bv_transact* tr, const char* offer, std::string* name);
int bp_trans_select_accept(bv_transact* tr, bv_log* log);
int bp_trans_select_refuse(bv_transact* tr, bv_log* log, const char* why);
// The server's compression offer for a virtual server's Compression entry.
std::string bp_trans_compression_offer(const char* entry);

// Client: *offer receives the server's list, *chosen the number chosen
// (11 when none was acceptable: code 10022, the transaction left open).
[[nodiscard]] error_stack* bp_trans_select_compression(bv_transact* tr, std::string* offer, uint32_t* chosen);
// Server: 0 (*chosen set) or 2.
int bp_trans_select_compression_serve(bv_transact* tr, bv_log* log, const char* compression_entry, uint32_t* chosen);

// Client: requested 0 (None), 4 (BNP4) or 0x7fffffff (BNP4 when offered);
// code 7 when the offer lacks what is needed (the transaction left open).
[[nodiscard]] error_stack* bp_trans_select_difference(bv_transact* tr, std::string* offer, int32_t* chosen,
                                                      int32_t requested);
// Server, with the server's offer (normally "None,BNP4"): 0 or 2.
int bp_trans_select_difference_serve(bv_transact* tr, bv_log* log, const char* offer, int32_t* chosen);
