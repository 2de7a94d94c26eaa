// The address-filter field of the parse package (checked by the network
// address package's filter parser).
#include <cstring>

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/parse.h"
#include "lib_brisvane_c/rope.h"

namespace {

error_stack* add_line(error_stack* es, i_stream* is, bool line_flag) {
  if (es && line_flag) errstack_add(es, "Parsing error on line %lu.", static_cast<unsigned long>(is_line_number(is)));
  return es;
}

}  // namespace

error_stack* pa_set_address_field(i_stream* is, bool line_flag, rope** field, const rope* value) {
  if (error_stack* es = pa_set_string_field(is, line_flag, field, value)) return es;
  const char* v = rope_data_const(value);
  // Only a parse error of the filter list counts; the dummy addresses just
  // give the parser something of each family to match against.
  const struct {
    char mark;
    const char* address;
    int family;
  } kChecks[] = {{'.', "127.0.0.1", 2}, {':', "::1", 10}};
  for (const auto& c : kChecks) {
    if (!std::strchr(v, c.mark)) continue;
    bv_net_addr_t* addr = nullptr;
    error_stack* es = bv_net_addr_resolve(c.address, c.family, false, &addr);
    if (!es) {
      bool matched = false;
      es = bv_net_addr_match_filters(addr, v, &matched);
      bv_net_addr_destroy(addr);
    }
    if (es) return add_line(es, is, line_flag);
  }
  return nullptr;
}
