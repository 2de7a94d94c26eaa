// Network addresses: one resolved IP address without a port (a copy of one
// system socket address), name and reverse lookups, the local machine's
// address and name, and the Server IP / Client IP filter language.
//
// Filter text: "*" matches every address. Otherwise a comma-separated list
// of patterns; an address is tested only against the patterns of its own
// family. IPv4: four '.'-separated fields, each a decimal number <= 255 or
// "*", with an optional "/width" (<= 32, default 32). IPv6: eight
// ':'-separated groups, each hexadecimal <= 0xFFFF or "*", "::" shorthand
// allowed, optional "/width" (<= 128, default 128).
//
// Ownership: resolve and local hand the caller a new address (out-parameter
// cleared first, left empty on failure), freed by bv_net_addr_destroy.
// Addresses are not locked; the resolver calls are thread-safe.
#pragma once

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"

struct bv_net_addr_t;

// Resolves host in family (0 any, 2 IPv4, 10 IPv6); with names_allowed false
// only a numeric address is accepted. Keeps the first result.
[[nodiscard]] error_stack* bv_net_addr_resolve(const char* host, int family, bool names_allowed,
                                               bv_net_addr_t** out);
int bv_net_addr_family(const bv_net_addr_t* addr);
// kind 0: numeric text; kind 1: host name (numeric when it has none).
[[nodiscard]] error_stack* bv_net_addr_to_text(const bv_net_addr_t* addr, int kind, rope* text);
// Canonical numeric text of a numeric address text; false when it is none.
bool bv_net_addr_lookup_text(const char* text, rope* out, int* family);
// The address of this machine's host name.
[[nodiscard]] error_stack* bv_net_addr_local(int family, bv_net_addr_t** out);
// This machine's name as found by reverse lookup; on failure the plain host
// name is stored and the error returned.
[[nodiscard]] error_stack* bv_net_addr_local_name(rope* name);
// Whether addr matches the filter text. On error *matched must not be used.
[[nodiscard]] error_stack* bv_net_addr_match_filters(const bv_net_addr_t* addr,
                                                     const char* filters, bool* matched);
// Same family and same address bytes; false for other families.
bool bv_net_addr_equal(const bv_net_addr_t* a, const bv_net_addr_t* b);
void bv_net_addr_check(const bv_net_addr_t* addr);
void bv_net_addr_destroy(bv_net_addr_t* addr);
