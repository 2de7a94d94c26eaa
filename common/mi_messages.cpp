// The table of MI messages: each id with its request and reply records and
// their XDR filters. Kept apart from the sending code so that test programs
// may replace the exchange (tests/fake_mi.cpp) and still use this table.
#include "common/mi_comm.h"
#include "common/mi_xdr_i.h"

using mi_xdr::generic;
using mi_xdr::xdr_generic;

namespace {

// One half of a table row: the filter of a request or reply body and the size of the record it
// works on. A null filter means the message has no such body.
struct Side {
  mi_xdr_filter fn;
  size_t size;
};

// Gives a typed filter the void* signature that the table stores. F is a template argument, so
// each pair becomes a real function of that type; calling the typed filter through a cast pointer
// would be undefined behaviour. The compiler no longer checks the record type from here on, so a
// caller must pass exactly the type its row names.
template <typename R, bool_t (*F)(XDR*, R*)>
bool_t thunk(XDR* x, void* p) {
  return F(x, static_cast<R*>(p));
}

// The filter is spelled out and not derived from the record, because one record may have several:
// mi_set_extent_req appears with three.
template <typename R, bool_t (*F)(XDR*, R*)>
constexpr Side rec() {
  return {thunk<R, F>, sizeof(R)};
}

// For bodies without a named record. The type list alone selects record and filter, so a caller
// must use generic with the same types in the same order; gen<u64, i32> and gen<i32, u64> are
// different records.
template <typename... T>
constexpr Side gen() {
  return {xdr_generic<T...>, sizeof(generic<T...>)};
}

// As a request it makes check_records demand a null record; as a reply it also makes miSendRequest
// return without decoding.
constexpr Side kNone{nullptr, 0};

using u32 = uint32_t;
using u64 = uint64_t;
using i32 = int32_t;  // int and enum alike: 4 signed bytes
using str = char*;

// The braces fill mi_message_desc by position, so a change in its field order must be followed
// here. Both sides have one type, so swapping them would still compile.
constexpr mi_message_desc row(uint32_t id, uint64_t flag, Side rq, Side rp) {
  return {id, 9, 0, flag, rq.fn, rq.size, rp.fn, rp.size};
}

// Bodies named once for the rows below. Changing one changes every message that uses it: kPath
// serves rmdir, unlink, open-dir, readlink and statfs.
constexpr Side kStatus = rec<mi_status_reply, xdr_mi_status_reply>();
constexpr Side kStatusU64 = gen<i32, u64>();
constexpr Side kPath = rec<mi_path_req, xdr_mi_path_req>();
constexpr Side kHandle = rec<mi_handle_req, xdr_mi_handle_req>();
constexpr Side kStrRecAInt = gen<str, mi_rec_a, i32>();
constexpr Side kStrRecAIntInt = gen<str, mi_rec_a, i32, i32>();

}  // namespace

// The extern declaration in mi_comm.h gives this const array external linkage; without it the
// table would be local to this file. Each id should have one row, as the lookup stops at the first
// match.
const mi_message_desc mi_messages[] = {
    row(0x20000001, 0, gen<i32>(), gen<i32>()),
    row(0x20000002, 0, gen<str, i32>(), gen<mi_auth_attr, i32>()),
    row(0x20000003, 1, kNone, kStatus),
    row(MI_AUTHENTICATE_CLIENT, 1, rec<mi_auth_credential, xdr_mi_auth_credential>(), kStatus),
    row(0x2000000b, 1, gen<u64, u64, u64, str, str, str, str, u64, i32, u32>(), kStatusU64),
    row(0x2000000d, 1, kStrRecAInt, kStatusU64),
    row(0x2000000e, 1, kStrRecAInt, kStatus),
    row(0x2000000f, 1, kStrRecAInt, kStatusU64),
    row(0x20000010, 1, gen<u64, i32>(), kStatus),
    row(MI_RESERVE_LSUSPACE, 1, rec<mi_handle_size_req, xdr_mi_handle_size_req>(), kStatus),
    row(0x20000012, 1, gen<u64, u64>(), kStatus),
    row(0x20000013, 1, gen<u64>(), gen<i32, mi_rec_a_ext>()),
    row(0x20000014, 1, gen<str, mi_rec_a>(), gen<i32, mi_rec_a_ext>()),
    row(0x20000015, 1, gen<str, i32>(), kStatusU64),
    row(0x20000016, 1, gen<u64>(), kStatus),
    row(0x20000017, 1, gen<u64>(), gen<i32, mi_rec_a>()),
    row(MI_GET_VERSION, 1, rec<mi_get_version_req, xdr_mi_get_version_req>(),
        rec<mi_get_version_reply, xdr_mi_get_version_reply>()),
    row(0x20000019, 1, kStrRecAInt, gen<i32, u64, i32>()),
    row(0x2000001a, 1, kStrRecAInt, gen<i32, u64, i32>()),
    row(MI_CONFIG_GET_AUTH_ATTR, 0, rec<mi_get_auth_attr_req, xdr_mi_get_auth_attr_req>(),
        rec<mi_get_auth_attr_reply, xdr_mi_get_auth_attr_reply>()),
    row(MI_BFST_SET_EXTENT, 1, rec<mi_set_extent_req, xdr_mi_set_extent_v1_req>(), kStatus),
    row(MI_BFST_GET_EXTENT, 1, rec<mi_get_extent_req, xdr_mi_get_extent_req>(),
        rec<mi_get_extent_reply, xdr_mi_get_extent_reply>()),
    row(MI_BFST_HOLD_TAG, 1, rec<mi_tag_req, xdr_mi_tag_req>(), kStatus),
    row(MI_BFST_DROP_TAG, 1, rec<mi_tag_req, xdr_mi_tag_req>(), kStatus),
    row(0x20000020, 1, kStrRecAIntInt, gen<i32, u64, i32, i32>()),
    row(0x20000021, 1, kStrRecAIntInt, gen<i32, u64, i32, i32>()),
    row(0x20000022, 1, gen<str>(), gen<i32, u64, u32>()),
    row(0x20000023, 1, gen<u64, u64, u64, u64, u64>(), kStatusU64),
    row(0x20000024, 1, gen<i32>(), gen<i32, str>()),
    row(0x20000028, 1, gen<str, i32, mi_rec_b, str, mi_rec_b, str, i32>(), gen<i32, str>()),
    row(0x20000029, 1, gen<str>(), kStatus),
    row(0x2000002a, 1, gen<str, i32>(), gen<i32, u64, u32>()),
    row(0x20000032, 1, gen<str>(), gen<i32, str>()),
    row(MI_BFST_SET_EXTENT_V2, 1, rec<mi_set_extent_req, xdr_mi_set_extent_v2_req>(), kStatus),
    row(MI_ADMIN_ALERT, 1, rec<mi_admin_alert_req, xdr_mi_admin_alert_req>(), kStatus),
    row(MI_BFST_SET_EXTENT_V3, 1, rec<mi_set_extent_req, xdr_mi_set_extent_v3_req>(), kStatus),
    row(0x20000036, 1, gen<u32, str>(), gen<i32, u32, u64>()),
    row(MI_CLOSE_FILE, 1, rec<mi_close_file_req, xdr_mi_close_file_req>(),
        rec<mi_status_u32_reply, xdr_mi_status_u32_reply>()),
    row(0x20000038, 1, gen<u32>(), gen<i32, i32>()),
    row(MI_CHECK_SPACE, 1, rec<mi_close_file_req, xdr_mi_close_file_req>(),
        rec<mi_status_u32_reply, xdr_mi_status_u32_reply>()),
    row(MI_MKDIR, 1, rec<mi_mkdir_req, xdr_mi_mkdir_req>(), kStatus),
    row(MI_RMDIR, 1, kPath, kStatus),
    row(MI_UNLINK, 1, kPath, kStatus),
    row(MI_RENAME, 1, rec<mi_rename_req, xdr_mi_rename_req>(), kStatus),
    row(MI_STAT, 1, rec<mi_object, xdr_mi_object>(), rec<mi_stat_reply, xdr_mi_stat_reply>()),
    row(MI_SET_ATTR, 1, rec<mi_set_attr_req, xdr_mi_set_attr_req>(), kStatus),
    row(MI_OPEN_DIR, 1, kPath, rec<mi_open_dir_reply, xdr_mi_open_dir_reply>()),
    row(MI_CLOSE_DIR, 1, kHandle, kStatus),
    row(MI_READ_DIR, 1, rec<mi_read_dir_req, xdr_mi_read_dir_req>(), rec<mi_read_dir_reply, xdr_mi_read_dir_reply>()),
    row(MI_TRUNCATE, 1, rec<mi_truncate_req, xdr_mi_truncate_req>(), kStatus),
    row(MI_FSYNC, 1, rec<mi_fsync_req, xdr_mi_fsync_req>(), kStatus),
    row(MI_OPEN_FILE_V2, 1, rec<mi_open_file_req, xdr_mi_open_file_req>(),
        rec<mi_open_file_reply, xdr_mi_open_file_reply>()),
    row(MI_SYMLINK, 1, rec<mi_symlink_req, xdr_mi_symlink_req>(), kStatus),
    row(MI_READLINK, 1, kPath, rec<mi_readlink_reply, xdr_mi_readlink_reply>()),
    row(MI_STATFS, 1, kPath, rec<mi_statfs_reply, xdr_mi_statfs_reply>()),
    row(MI_CLIENT_INFO, 1, rec<mi_client_info_req, xdr_mi_client_info_req>(), kNone),
    row(MI_GET_IP_ADDRESSES, 0, kNone, rec<mi_get_ip_addresses_reply, xdr_mi_get_ip_addresses_reply>()),
    row(MI_IDENTITY, 0, kNone, rec<mi_identity_reply, xdr_mi_identity_reply>()),
};

// The header declares the array without a bound, so sizeof works only here and other files need
// this count.
const size_t mi_message_count = sizeof mi_messages / sizeof mi_messages[0];

// A linear scan, so the result does not depend on the rows being sorted. The pointer leads into
// the static table and must not be freed.
const mi_message_desc* mi_find_message(uint32_t id) {
  for (size_t i = 0; i < mi_message_count; ++i) {
    if (mi_messages[i].id == id) return &mi_messages[i];
  }
  return nullptr;
}
