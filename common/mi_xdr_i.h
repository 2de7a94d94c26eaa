// Field-level XDR helpers shared by the record filters and the message
// table. Private to the MI modules.
#pragma once

#include <tuple>

#include "common/mi_xdr.h"

namespace mi_xdr {

inline bool_t xf(XDR* x, int32_t* v) { return xdr_int(x, v); }
inline bool_t xf(XDR* x, uint32_t* v) { return xdr_u_int(x, v); }
inline bool_t xf(XDR* x, int64_t* v) { return xdr_int64_t(x, v); }
inline bool_t xf(XDR* x, uint64_t* v) { return xdr_uint64_t(x, v); }
// xdr_string with at most max characters, which decodes without libtirpc's
// xdr_opaque: that reads every item's padding into one static buffer, a
// data race between threads that decode at once (ombrind's MI workers).
bool_t bounded_string(XDR* x, char** s, u_int max);

// Decoded strings are bounded by the payload; encoding is bounded by the
// stream itself, so an oversized request is recognised as such.
inline bool_t xf(XDR* x, char** s) { return bounded_string(x, s, x->x_op == XDR_DECODE ? MI_XDR_MAX_STRING : ~0u); }
inline bool_t xf(XDR* x, mi_time* r) { return xdr_mi_time(x, r); }
inline bool_t xf(XDR* x, mi_object* r) { return xdr_mi_object(x, r); }
inline bool_t xf(XDR* x, mi_file_attr* r) { return xdr_mi_file_attr(x, r); }
inline bool_t xf(XDR* x, mi_auth_attr* r) { return xdr_mi_auth_attr(x, r); }
inline bool_t xf(XDR* x, mi_rec_a* r) { return xdr_mi_rec_a(x, r); }
inline bool_t xf(XDR* x, mi_rec_a_ext* r) { return xdr_mi_rec_a_ext(x, r); }
inline bool_t xf(XDR* x, mi_rec_b* r) { return xdr_mi_rec_b(x, r); }
template <unsigned N>
bool_t xf(XDR* x, mi_bstring<N>* b) {
  return bounded_string(x, &b->s, N);
}
inline bool_t xf(XDR* x, mi_rec_c* r) { return xdr_mi_rec_c(x, r); }
inline bool_t xf(XDR* x, mi_rec_c_ext* r) { return xdr_mi_rec_c_ext(x, r); }
inline bool_t xf(XDR* x, mi_rec_c_totals* r) { return xdr_mi_rec_c_totals(x, r); }
inline bool_t xf(XDR* x, mi_rec_c_ext_totals* r) { return xdr_mi_rec_c_ext_totals(x, r); }
inline bool_t xf(XDR* x, mi_rec_e* r) { return xdr_mi_rec_e(x, r); }
inline bool_t xf(XDR* x, mi_rec_d* r) { return xdr_mi_rec_d(x, r); }
inline bool_t xf(XDR* x, mi_union5* r) { return xdr_mi_union5(x, r); }
inline bool_t xf(XDR* x, mi_union2a* r) { return xdr_mi_union2a(x, r); }
inline bool_t xf(XDR* x, mi_union2b* r) { return xdr_mi_union2b(x, r); }

// All fields in order, stopping at the first failure.
template <typename... F>
bool_t xall(XDR* x, F*... f) {
  return (xf(x, f) && ...);
}

// A record of the given field types, for messages whose fields carry no
// meaning for the client.
template <typename... T>
struct generic {
  std::tuple<T...> f{};
};

template <typename... T>
bool_t xdr_generic(XDR* x, void* p) {
  auto& t = static_cast<generic<T...>*>(p)->f;
  return std::apply([x](auto&... e) { return (xf(x, &e) && ...); }, t);
}

// Element bound of a decoded array: as many of the smallest element as fit
// in one payload.
constexpr u_int max_elems(u_int min_wire_size) { return MI_XDR_PAYLOAD / min_wire_size; }

}  // namespace mi_xdr
