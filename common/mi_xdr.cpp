/*
 * Translates MI headers and bodies between C records and the XDR wire form. One filter serves
 * three modes chosen by x_op: encoding the record, decoding into it, and freeing what decoding
 * allocated. Fields travel in the order the filter names them, so that order is part of the
 * protocol. Decoding allocates strings and arrays where the record's pointers are null, so records
 * must start zeroed. Unions carry their kind first, and it selects the arm in every mode.
 */
#include "common/mi_xdr.h"

#include "common/mi_xdr_i.h"

#include <cstdlib>

using mi_xdr::xall;
using mi_xdr::xf;

namespace {

// Wire size of the smallest directory entry: an empty name and the
// attributes (84 bytes).
constexpr u_int kMinDirEntry = 4 + 84;
// An empty address takes 4 bytes for its length and the two numbers 8 each, 20 in all. A figure
// above the true minimum would refuse valid lists of short entries.
constexpr u_int kMinIpAddress = 4 + 8 + 8;

// Each byte travels as a 4-byte unit, because xdr_array runs xdr_u_char per element: two bytes
// take 4 for the count and 8 for the values. Hence the limit uses 4, not the one byte an element
// takes in memory.
bool_t xdr_byte_array(XDR* x, mi_byte_array* a) {
  char** p = reinterpret_cast<char**>(&a->val);
  return xdr_array(x, p, &a->len, mi_xdr::max_elems(4), sizeof(uint8_t),
                   reinterpret_cast<xdrproc_t>(xdr_u_char));
}

bool_t xdr_mi_ip_address(XDR* x, mi_ip_address* r) { return xall(x, &r->address, &r->a, &r->b); }

}  // namespace

// Encoding and freeing go to xdr_string; decoding is done here so that a string cut short leaves
// nothing allocated. If *s is not null on decode, the text is written into that buffer, which must
// hold size + 1 bytes.
bool_t mi_xdr::bounded_string(XDR* x, char** s, u_int max) {
  if (x->x_op != XDR_DECODE) return xdr_string(x, s, max);
  u_int size = 0;
  // Without the last test, a length of ~0u under an equally large max would pass, and size + 1
  // would wrap to 0.
  if (!xdr_u_int(x, &size) || size > max || size == ~0u) return FALSE;
  // Allocated as xdr_string does, so that its XDR_FREE pass frees it.
  const bool allocated = *s == nullptr;
  if (allocated && (*s = static_cast<char*>(std::calloc(size + 1, 1))) == nullptr) return FALSE;
  char padding[BYTES_PER_XDR_UNIT];
  // XDR pads text to four bytes. For size 5, rest is 1 and 3 padding bytes are read and dropped;
  // for size 8 there are none. Leaving them unread would put the next field out of step.
  const u_int rest = size % BYTES_PER_XDR_UNIT;
  if (XDR_GETBYTES(x, *s, size) && (rest == 0 || XDR_GETBYTES(x, padding, BYTES_PER_XDR_UNIT - rest))) {
    (*s)[size] = '\0';
    return TRUE;
  }
  // Only a buffer allocated here is released, and the pointer returns to null so that a later
  // XDR_FREE pass does not free it again.
  if (allocated) {
    std::free(*s);
    *s = nullptr;
  }
  return FALSE;
}

bool_t xdr_mi_header(XDR* x, mi_header* r) {
  return xall(x, &r->hdr_reserved1, &r->hdr_timestamp, &r->hdr_direction, &r->hdr_msg_id, &r->hdr_reserved2,
              &r->hdr_reserved3);
}

bool_t xdr_mi_time(XDR* x, mi_time* r) { return xall(x, &r->tv_sec, &r->tv_nsec); }

// xdr_bool writes any nonzero flag as 1, but the switch tests the record's own value, so by_handle
// must be exactly 0 or 1: with 2, encoding fails after the flag is written.
bool_t xdr_mi_object(XDR* x, mi_object* r) {
  if (!xdr_bool(x, &r->by_handle)) return FALSE;
  switch (r->by_handle) {
    case 0:
      return xf(x, &r->path);
    case 1:
      return xf(x, &r->handle);
    default:
      return FALSE;
  }
}

bool_t xdr_mi_file_attr(XDR* x, mi_file_attr* r) {
  return xall(x, &r->dev, &r->ino, &r->mode, &r->nlink, &r->uid, &r->gid, &r->rdev, &r->size, &r->atime,
              &r->mtime, &r->ctime, &r->blksize, &r->blocks);
}

bool_t xdr_mi_dir_entry(XDR* x, mi_dir_entry* r) { return xall(x, &r->name, &r->attr); }

bool_t xdr_mi_auth_credential(XDR* x, mi_auth_credential* r) {
  if (!xf(x, &r->kind)) return FALSE;
  switch (r->kind) {
    case MI_AUTH_KIND_PLAIN:
      return xall(x, &r->user, &r->password);
    case MI_AUTH_KIND_DIGEST:
      // Fixed-length opaque data has no count on the wire, so both ends must agree on the digest's
      // size.
      return xf(x, &r->user) && xdr_opaque(x, reinterpret_cast<char*>(r->digest), sizeof r->digest);
    default:
      return FALSE;
  }
}

bool_t xdr_mi_auth_attr(XDR* x, mi_auth_attr* r) {
  if (!xf(x, &r->kind)) return FALSE;
  switch (r->kind) {
    case 0:
      return TRUE;
    case 1:
      return xdr_opaque(x, reinterpret_cast<char*>(r->challenge), sizeof r->challenge);
    default:
      return FALSE;
  }
}

bool_t xdr_mi_rec_a(XDR* x, mi_rec_a* r) { return xall(x, &r->s1, &r->s2, &r->s3, &r->s4, &r->u1, &r->u2, &r->s5); }

bool_t xdr_mi_rec_a_ext(XDR* x, mi_rec_a_ext* r) {
  return xall(x, &r->a, &r->s6, &r->s7, &r->x1, &r->x2, &r->y1, &r->y2);
}

bool_t xdr_mi_rec_b(XDR* x, mi_rec_b* r) {
  return xall(x, &r->s1, &r->s2, &r->s3, &r->s4, &r->u1, &r->u2, &r->s5, &r->n1, &r->n2, &r->inner.s,
              &r->inner.a, &r->inner.b, &r->v1, &r->e, &r->v2, &r->v3, &r->t1, &r->t2);
}

bool_t xdr_mi_status_reply(XDR* x, mi_status_reply* r) { return xf(x, &r->status); }

bool_t xdr_mi_get_auth_attr_req(XDR* x, mi_get_auth_attr_req* r) { return xf(x, &r->kind); }

bool_t xdr_mi_get_auth_attr_reply(XDR* x, mi_get_auth_attr_reply* r) { return xall(x, &r->status, &r->attr); }

bool_t xdr_mi_get_version_req(XDR* x, mi_get_version_req* r) {
  return xall(x, &r->client, &r->min_version, &r->max_version, &r->operating_version);
}

bool_t xdr_mi_get_version_reply(XDR* x, mi_get_version_reply* r) { return xall(x, &r->status, &r->version); }

bool_t xdr_mi_client_info_req(XDR* x, mi_client_info_req* r) { return xf(x, &r->description); }

bool_t xdr_mi_open_file_req(XDR* x, mi_open_file_req* r) {
  return xall(x, &r->flags, &r->path, &r->mode, &r->uid, &r->gid);
}

bool_t xdr_mi_open_file_reply(XDR* x, mi_open_file_reply* r) {
  return xall(x, &r->status, &r->image_flags, &r->handle);
}

bool_t xdr_mi_close_file_req(XDR* x, mi_close_file_req* r) { return xall(x, &r->flags, &r->handle); }

bool_t xdr_mi_status_u32_reply(XDR* x, mi_status_u32_reply* r) { return xall(x, &r->status, &r->value); }

bool_t xdr_mi_stat_reply(XDR* x, mi_stat_reply* r) { return xall(x, &r->status, &r->attr); }

// bool_t is a plain int, so the flags name xdr_bool explicitly. All five values follow whatever
// the flags say; a cleared flag does not shorten the request.
bool_t xdr_mi_set_attr_req(XDR* x, mi_set_attr_req* r) {
  return xdr_mi_object(x, &r->obj) && xdr_bool(x, &r->set_mode) && xdr_bool(x, &r->set_uid) &&
         xdr_bool(x, &r->set_gid) && xdr_bool(x, &r->set_atime) && xdr_bool(x, &r->set_mtime) &&
         xall(x, &r->mode, &r->uid, &r->gid, &r->atime, &r->mtime);
}

bool_t xdr_mi_truncate_req(XDR* x, mi_truncate_req* r) { return xall(x, &r->obj, &r->size); }

bool_t xdr_mi_fsync_req(XDR* x, mi_fsync_req* r) { return xf(x, &r->handle) && xdr_bool(x, &r->datasync); }

bool_t xdr_mi_mkdir_req(XDR* x, mi_mkdir_req* r) { return xall(x, &r->path, &r->mode, &r->uid, &r->gid); }

bool_t xdr_mi_path_req(XDR* x, mi_path_req* r) { return xf(x, &r->path); }

bool_t xdr_mi_rename_req(XDR* x, mi_rename_req* r) { return xall(x, &r->old_path, &r->new_path); }

bool_t xdr_mi_symlink_req(XDR* x, mi_symlink_req* r) { return xall(x, &r->target, &r->path, &r->uid, &r->gid); }

bool_t xdr_mi_readlink_reply(XDR* x, mi_readlink_reply* r) { return xall(x, &r->status, &r->target); }

bool_t xdr_mi_statfs_reply(XDR* x, mi_statfs_reply* r) {
  return xall(x, &r->status, &r->bsize, &r->frsize, &r->blocks, &r->bfree, &r->bavail, &r->files, &r->ffree,
              &r->favail, &r->fsid, &r->flag, &r->namemax);
}

bool_t xdr_mi_open_dir_reply(XDR* x, mi_open_dir_reply* r) { return xall(x, &r->status, &r->handle); }

bool_t xdr_mi_handle_req(XDR* x, mi_handle_req* r) { return xf(x, &r->handle); }

bool_t xdr_mi_read_dir_req(XDR* x, mi_read_dir_req* r) { return xall(x, &r->handle, &r->offset, &r->count); }

// xdr_array refuses a count over the limit before allocating, then allocates zeroed entries, so
// each name starts null. On XDR_FREE it visits entries_len entries before releasing the array, so
// the length must stay as decoded.
bool_t xdr_mi_read_dir_reply(XDR* x, mi_read_dir_reply* r) {
  return xall(x, &r->status, &r->next_offset) &&
         xdr_array(x, reinterpret_cast<char**>(&r->entries.entries_val), &r->entries.entries_len,
                   mi_xdr::max_elems(kMinDirEntry), sizeof(mi_dir_entry),
                   reinterpret_cast<xdrproc_t>(xdr_mi_dir_entry));
}

bool_t xdr_mi_handle_size_req(XDR* x, mi_handle_size_req* r) { return xall(x, &r->handle, &r->size); }

bool_t xdr_mi_get_extent_req(XDR* x, mi_get_extent_req* r) { return xall(x, &r->handle, &r->offset); }

bool_t xdr_mi_get_extent_reply(XDR* x, mi_get_extent_reply* r) {
  return xall(x, &r->status, &r->tag, &r->tag_offset, &r->length);
}

bool_t xdr_mi_tag_req(XDR* x, mi_tag_req* r) { return xall(x, &r->handle, &r->tag); }

// The three versions share one record, each later layout adding fields at the end of the one
// before. Fields a version does not name are dropped without an error, as bytes_input is in v1.
bool_t xdr_mi_set_extent_v1_req(XDR* x, mi_set_extent_req* r) {
  return xall(x, &r->handle, &r->offset, &r->tag, &r->tag_offset, &r->length, &r->link[0], &r->link[1],
              &r->link[2], &r->link[3], &r->store_ms);
}

bool_t xdr_mi_set_extent_v2_req(XDR* x, mi_set_extent_req* r) {
  return xdr_mi_set_extent_v1_req(x, r) && xall(x, &r->bytes_input, &r->unique_before, &r->unique_after);
}

bool_t xdr_mi_set_extent_v3_req(XDR* x, mi_set_extent_req* r) {
  return xdr_mi_set_extent_v2_req(x, r) && xall(x, &r->ingest_data, &r->ingest_unique, &r->ingest_synth,
                                                &r->data_extents, &r->synth_extents, &r->close_ms);
}

bool_t xdr_mi_admin_alert_req(XDR* x, mi_admin_alert_req* r) {
  return xall(x, &r->handle, &r->pid, &r->duration, &r->text, &r->flags);
}

bool_t xdr_mi_get_ip_addresses_reply(XDR* x, mi_get_ip_addresses_reply* r) {
  return xf(x, &r->status) &&
         xdr_array(x, reinterpret_cast<char**>(&r->addresses.addresses_val), &r->addresses.addresses_len,
                   mi_xdr::max_elems(kMinIpAddress), sizeof(mi_ip_address),
                   reinterpret_cast<xdrproc_t>(xdr_mi_ip_address)) &&
         xdr_byte_array(x, &r->server_id);
}

bool_t xdr_mi_identity_reply(XDR* x, mi_identity_reply* r) {
  return xf(x, &r->status) && xdr_byte_array(x, &r->server_id);
}

// Records nothing sends.

namespace {

// N comes from the array's type and no count is sent, so resizing the array in the record changes
// the wire layout.
template <size_t N>
bool_t u64_vector(XDR* x, uint64_t (&v)[N]) {
  for (uint64_t& e : v) {
    if (!xf(x, &e)) return FALSE;
  }
  return TRUE;
}

// Smallest wire size of mi_rec_d, 112 bytes, summed in its filter's field order; 18 * 4 stands for
// the eighteen fields of mi_rec_b at 4 bytes or more each.
constexpr u_int kMinRecD = 8 + 18 * 4 + 4 + 4 + 8 + 8 + 4 + 4;

}  // namespace

bool_t xdr_mi_rec_c(XDR* x, mi_rec_c* r) {
  return xall(x, &r->s1, &r->u1, &r->u2, &r->s2, &r->s3, &r->u3, &r->u4, &r->x1, &r->x2, &r->x3, &r->s4);
}

bool_t xdr_mi_rec_c_ext(XDR* x, mi_rec_c_ext* r) { return xall(x, &r->c, &r->u5, &r->u6); }

bool_t xdr_mi_rec_c_totals(XDR* x, mi_rec_c_totals* r) { return xall(x, &r->name, &r->c) && u64_vector(x, r->totals); }

bool_t xdr_mi_rec_c_ext_totals(XDR* x, mi_rec_c_ext_totals* r) {
  return xall(x, &r->name, &r->c) && u64_vector(x, r->totals);
}

// Both vectors have fixed lengths and no count: 65 * 4 = 260 bytes, then 8 * 4 = 32. The casts
// hide the array types, so the literals must be kept equal to the record's array sizes by hand.
bool_t xdr_mi_rec_e(XDR* x, mi_rec_e* r) {
  return xall(x, &r->s1, &r->u1, &r->u2, &r->u3) &&
         xdr_vector(x, reinterpret_cast<char*>(r->v), 65, sizeof(uint32_t), reinterpret_cast<xdrproc_t>(xdr_u_int)) &&
         xdr_vector(x, reinterpret_cast<char*>(r->e), 8, sizeof(int32_t), reinterpret_cast<xdrproc_t>(xdr_int)) &&
         xf(x, &r->s2);
}

bool_t xdr_mi_rec_d(XDR* x, mi_rec_d* r) {
  return xall(x, &r->x1, &r->b, &r->s1, &r->s2, &r->x2, &r->x3, &r->u1, &r->u2);
}

// Kinds 3 and 4 share an arm, so only the kind tells them apart after decoding. An unknown kind
// fails before any arm is touched.
bool_t xdr_mi_union5(XDR* x, mi_union5* r) {
  if (!xf(x, &r->kind)) return FALSE;
  switch (r->kind) {
    case 1:
      return xall(x, &r->k1.s, &r->k1.x, &r->k1.i, &r->k1.text);
    case 2:
      return xall(x, &r->k2.x, &r->k2.c, &r->k2.text);
    case 3:
    case 4:
      return xall(x, &r->k34.i, &r->k34.s, &r->k34.text);
    case 5:
      return xall(x, &r->k5.x, &r->k5.d, &r->k5.text);
    default:
      return FALSE;
  }
}

bool_t xdr_mi_union2a(XDR* x, mi_union2a* r) {
  if (!xf(x, &r->kind)) return FALSE;
  switch (r->kind) {
    case 0:
      return xall(x, &r->k0.x, &r->k0.e);
    case 1:
      return xall(x, &r->k1.s, &r->k1.x) &&
             xdr_array(x, reinterpret_cast<char**>(&r->k1.d.val), &r->k1.d.len, mi_xdr::max_elems(kMinRecD),
                       sizeof(mi_rec_d), reinterpret_cast<xdrproc_t>(xdr_mi_rec_d));
    default:
      return FALSE;
  }
}

// Arm 1 holds a union of its own, so two kinds stand in a row on the wire: the outer 1, then one
// from 1 to 5 for xdr_mi_union5, whose failure fails this filter too.
bool_t xdr_mi_union2b(XDR* x, mi_union2b* r) {
  if (!xf(x, &r->kind)) return FALSE;
  switch (r->kind) {
    case 0:
      return xall(x, &r->k0.x, &r->k0.e, &r->k0.i);
    case 1:
      return xdr_mi_union5(x, &r->k1);
    default:
      return FALSE;
  }
}
