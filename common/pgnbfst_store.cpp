// Written bytes become BLOBs: each BLOB covers one contiguous range of the
// image (or several, written one after another, when jumps are gathered)
// and is completed (finish_blob_in_image_gp) when it reaches the BLOB
// length limit, when the writer jumps elsewhere (without gathering, or with
// every range taken), or when the file is flushed, read or closed. The
// space the server granted is counted down per write and asked for again
// one grant at a time.
#include <algorithm>
#include <cerrno>
#include <functional>

#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgnbfst_i.h"

namespace {

// Both flags go with every store this code starts; start_bfst_store adds BFST2_FLAG_BNP when the
// image's io_path equals kIoPathBlockletNegotiation.
constexpr bfst2_flags_t kStoreFlags = BFST2_FLAG_FILTER_METADATA | BFST2_FLAG_SKIP_COMPACTION;
constexpr uint32_t kIoPathBlockletNegotiation = 16;

// Gives up the BLOB being stored after it lost bytes: it is destroyed
// without a tag, so nothing refers to it, and the image answers EIO from
// now on.
void abandon_store(pgnbfst_image* ih, const char* where) {
  pgnbfst_info_t* s = ih->bfst_state;
  if (s->store != nullptr) {
    bfst_call_result r = TIMED_BFST(ih, where, METRIC_STORE_DESTROY, bfst2_store_destroy, s->store, bfst2_flags_t{0});
    if (r.code != 0) LOG_BFST_ERROR(where, r.code, r.text, "BFST store destroy failed.");
    s->store = nullptr;
  }
  // The counters and gathered ranges describe places inside the destroyed BLOB, so none may remain
  // to be matched with another one. store_offset is left as it is.
  s->blob_bytes = 0;
  s->gathered.clear();
  s->range_tag_offset = 0;
  if (s->session_started) finish_bfst_session(ih);
  // pgnbfst_write_gp and pgnbfst_include_in_image_gp test this before anything else and return it,
  // so neither opens a new store after the loss.
  s->write_error = EIO;
  PGN_LOG(LOG_ERROR,
          "Data written to '%s' was lost by a failed store; its writes, reads, flushes and syncs fail with EIO until "
          "it is closed.\n",
          ih->path.c_str());
}

// Stores n bytes into the image's open store through a fresh interface
// buffer that `attach` sets up (detached again when `detach`). Gives the
// first failure's code, 0 on success; *lost says the store itself failed,
// so bytes may be missing from the BLOB; *seconds is the store's duration.
bfst2_error_t store_through_buffer(pgnbfst_image* ih, const char* fn, uint64_t n,
                                   const std::function<bfst2_error_t(_bfst2_buffer_t*)>& attach, bool detach,
                                   double* seconds, bool* lost) {
  pgnbfst_info_t* s = ih->bfst_state;
  *seconds = 0;
  *lost = false;
  _bfst2_buffer_t* buffer = nullptr;
  bfst_call_result r = TIMED_BFST(ih, fn, METRIC_BUFFER_CREATE, bfst2_buffer_create, bfst2_flags_t{0}, &buffer);
  if (r.code != 0) {
    LOG_BFST_ERROR(fn, r.code, r.text, "BFST buffer create failed.");
    return r.code;
  }
  // A failed attach skips the store call and leaves *lost false: the BLOB has taken none of these
  // bytes, so the caller reports the error without giving the BLOB up.
  bfst2_error_t fail = attach(buffer);
  if (fail == 0) {
    r = TIMED_BFST(ih, fn, METRIC_STORE_BUFFER, bfst2_store_buffer, s->store, buffer, n, bfst2_flags_t{0});
    ih->bfst_ms += r.whole_ms();
    ih->bfst_seconds += r.seconds;
    *seconds = r.seconds;
    if (r.code != 0) {
      fail = r.code;
      *lost = true;
      LOG_BFST_ERROR(fn, r.code, r.text, "BFST buffer store failed.");
    }
  }
  if (detach) {
    r = TIMED_BFST(ih, fn, METRIC_BUFFER_DETACH, bfst2_buffer_detach, buffer, bfst2_flags_t{0});
    if (r.code != 0) LOG_BFST_ERROR(fn, r.code, r.text, "BFST buffer detach failed.");
    if (r.code != 0 && fail == 0) fail = r.code;
  }
  r = TIMED_BFST(ih, fn, METRIC_BUFFER_DESTROY, bfst2_buffer_destroy, buffer, bfst2_flags_t{0});
  if (r.code != 0) LOG_BFST_ERROR(fn, r.code, r.text, "BFST buffer destroy failed.");
  if (r.code != 0 && fail == 0) fail = r.code;
  return fail;
}

}  // namespace

// Extents are keyed by their start and do not overlap, so only the last one starting at or before
// offset can hold it. With an extent at 100 of length 50, offset 120 gives 20 < 50, a hit, while
// 150 gives 50 < 50, a miss. The subtraction cannot wrap, because that start is never beyond
// offset. The pointer is good only until the extent is erased or replaced.
const pgnbfst_extent* pgnbfst_extent_cache::find(uint64_t offset) const {
  auto it = extents_.upper_bound(offset);
  if (it == extents_.begin()) return nullptr;
  --it;
  const pgnbfst_extent& e = it->second;
  return offset - e.image_offset < e.length ? &e : nullptr;
}

const pgnbfst_extent& pgnbfst_extent_cache::put(pgnbfst_extent e) {
  // What the server answers now wins over what it answered before.
  invalidate(e.image_offset, e.length);
  // Far jumps into a large file fill it; the extents furthest on go first.
  while (extents_.size() >= kMaxExtents) extents_.erase(std::prev(extents_.end()));
  // For an extent of length zero, invalidate returns at once and may leave an entry with the same
  // start; insert_or_assign replaces it where a plain insert would keep the old one.
  return extents_.insert_or_assign(e.image_offset, std::move(e)).first->second;
}

// Drops every extent that touches the range, whole rather than trimmed, so bytes outside the range
// may have to be looked up again. With extents [0,100) and [100,150), invalidating 20 bytes at 90
// removes both.
void pgnbfst_extent_cache::invalidate(uint64_t offset, uint64_t length) {
  // A range running past the largest offset is cut at UINT64_MAX; without that the sum would wrap
  // to a small end and nothing would be dropped.
  const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  if (end <= offset) return;
  auto it = extents_.lower_bound(offset);
  if (it != extents_.begin()) {
    auto before = std::prev(it);
    // lower_bound skips an extent that starts before the range but reaches into it. Checking one
    // predecessor is enough, as extents do not overlap.
    if (before->second.image_offset + before->second.length > offset) it = before;
  }
  while (it != extents_.end() && it->first < end) it = extents_.erase(it);
}

void invalidate_tag_cache(pgnbfst_extent_cache& c, uint64_t offset, uint64_t length) { c.invalidate(offset, length); }

void pgnbfst_notify_truncate(pgnbfst_image* ih, uint64_t length) {
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, "pgnbfst_notify_truncate");
  // An extent recorded after the truncate would bring cut bytes back.
  pgnbfst_wait_completions(ih->bfst_state);
  // The length is chosen so that the range ends exactly at UINT64_MAX without wrapping. An extent
  // that straddles the new end of the file goes too, since extents are dropped whole.
  invalidate_tag_cache(ih->bfst_state->extent_cache, length, UINT64_MAX - length);
}

// Spends local credit first and sends a message only when it falls short. With a limit of 1000 and
// checks of 300, the first asks and leaves 700, the next two leave 400 and 100, and the fourth
// asks again and leaves 100 + 1000 - 300 = 800. Any failure leaves the credit as it was.
pgn_error_t pgnbfst_check_space(pgnbfst_image* ih, size_t size) {
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, "pgnbfst_check_space");
  if (ih->reserved_space >= size) {
    ih->reserved_space -= size;
    return 0;
  }
  mi_close_file_req req{};
  req.flags = 0;
  req.handle = ih->file_id;
  mi_status_u32_reply rep{};
  int rc = miSendRequest(ih->mi_client, MI_CHECK_SPACE, &req, &rep);
  // The status is copied out before the reply is freed. It counts only once rc is known to be 0:
  // the reply starts zeroed, so after a failed send the status could look like success.
  int status = rep.status;
  miFreeReply(MI_CHECK_SPACE, &rep);
  if (rc != 0) {
    PGN_LOG(LOG_ERROR, "Message (MI_CHECK_SPACE) Send Failed:%d\n", rc);
    return rc;
  }
  if (status == MI_STS_ENOSPC) {
    PGN_LOG(LOG_ERROR, "MI_CHECK_SPACE failed: no space\n");
    return status;
  }
  if (status != 0) {
    PGN_LOG(LOG_ERROR, "MI_CHECK_SPACE failed: error %d\n", status);
    return status;
  }
  // One grant covers one BLOB length limit; a check larger than the credit
  // plus a grant (kernel writes never are) uses the credit up.
  uint64_t credit = ih->reserved_space + ih->bfst_state->blob_length_limit;
  ih->reserved_space = credit >= size ? credit - size : 0;
  return 0;
}

// Like pgnbfst_check_space, but the request names an amount. With a limit of 1000 and no credit,
// 300 with grant_ahead asks for 1000 and leaves 700; 900 without it then asks for the missing 200
// and leaves 0. On failure the credit is unchanged.
pgn_error_t pgnbfst_reserve_lsu_gp(pgnbfst_image* ih, uint64_t size, bool grant_ahead) {
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, "pgnbfst_reserve_lsu_gp");
  if (ih->reserved_space >= size) {
    ih->reserved_space -= size;
    return 0;
  }
  const uint64_t limit = ih->bfst_state->blob_length_limit;
  // Cannot wrap, because the early return above has dealt with every size the credit covers.
  uint64_t need = size - ih->reserved_space;
  // Asking ahead only rounds a small need up to the limit; a need at or above the limit is asked
  // for exactly.
  uint64_t amount = grant_ahead && need < limit ? limit : need;
  mi_handle_size_req req{ih->file_id, amount};
  mi_status_reply rep{};
  int rc = miSendRequest(ih->mi_client, MI_RESERVE_LSUSPACE, &req, &rep);
  int status = rep.status;
  miFreeReply(MI_RESERVE_LSUSPACE, &rep);
  if (rc != 0) {
    PGN_LOG(LOG_ERROR, "Message(MI_RESERVE_LSUSPACE) Send Failed:%d\n", rc);
    return rc;
  }
  if (status != 0) {
    PGN_LOG(grant_ahead ? LOG_INFO : LOG_ERROR,
            "Received error(%d) from server, MI_RESERVE_LSUSPACE for %lld bytes failed\n", status,
            static_cast<long long>(amount));
    return status;
  }
  // amount is at least need, so credit plus amount covers size and the result cannot go below
  // zero.
  ih->reserved_space = ih->reserved_space + amount - size;
  return 0;
}

// Needs a started session and no open store. On return s->store is set only if both create and
// start succeeded. The session is not touched on failure: both callers here finish it themselves.
bfst2_error_t start_bfst_store(pgnbfst_image* ih) {
  static const char kFn[] = "start_bfst_store";
  pgnbfst_info_t* s = ih->bfst_state;
  PGNBFST_ASSERT(s->store == nullptr && s->session_started, kFn);
  bfst_call_result r = TIMED_BFST(ih, kFn, METRIC_STORE_CREATE, bfst2_store_create, s->session, bfst2_flags_t{0},
                                  &s->store);
  if (r.code != 0) {
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST store create failed.");
  } else {
    bfst2_flags_t flags = kStoreFlags | (ih->io_path == kIoPathBlockletNegotiation ? BFST2_FLAG_BNP : 0);
    r = TIMED_BFST(ih, kFn, METRIC_STORE_START, bfst2_store_start, s->store, flags);
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST store start failed.");
  }
  // Reached with a handle when create worked but start failed. A failing destroy is only logged,
  // so the caller still gets the error that came first.
  if (r.code != 0 && s->store != nullptr) {
    bfst_call_result d = TIMED_BFST(ih, kFn, METRIC_STORE_DESTROY, bfst2_store_destroy, s->store, bfst2_flags_t{0});
    if (d.code != 0) LOG_BFST_ERROR(kFn, d.code, d.text, "BFST store destroy failed.");
  }
  // Cleared even if the destroy failed, since the assertion at the top demands a null store on the
  // next attempt.
  if (r.code != 0) s->store = nullptr;
  // store_through_buffer adds each store's duration to this, so it restarts with each BLOB;
  // bfst_ms is not reset here.
  ih->bfst_seconds = 0;
  return r.code;
}

// Settles any jump first, then stores the data in chunks that each fit the room left in the open
// BLOB. With a limit of 100, a write of 250 at offset 0 becomes chunks of 100, 100 and 50: the
// first two BLOBs are completed, and the third stays open for the next contiguous write. *written
// counts each stored chunk, even if a later chunk or a completion then fails.
pgn_error_t pgnbfst_write_gp(pgnbfst_image* ih, const void* data, size_t length, uint64_t offset, size_t* written) {
  static const char kFn[] = "pgnbfst_write_gp";
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, kFn);
  pgnbfst_info_t* s = ih->bfst_state;
  *written = 0;
  if (s->write_error != 0) return s->write_error;
  if (s->retrieve != nullptr) finish_bfst_retrieve(ih);
  finish_blob_readers(s);
  // Cached extents still point at the BLOBs holding the old bytes; kept, they would let a later
  // read return what this write replaces.
  invalidate_tag_cache(s->extent_cache, offset, length);

  if (offset != s->store_offset) {
    if (offset < s->store_offset && !s->backward_writes_allowed) {
      PGN_LOG(LOG_ERROR, "BFST seek back from offset %lu not allowed.\n", static_cast<unsigned long>(s->store_offset));
      return MI_STS_EINTERNAL;
    }
    const pgnbfst_range range = current_range(s);
    // Counts the ranges already closed plus the one just ending, and goes on only if a further one
    // fits. With a gather_limit of 3, two jumps stay in the BLOB and the third completes it. A
    // range without bytes takes no place.
    if (s->blob_bytes > 0 && s->gathered.size() + (range.length > 0 ? 1 : 0) < s->gather_limit) {
      if (range.length > 0) s->gathered.push_back(range);
      // The next range begins in the BLOB where the bytes stored so far end, whatever its image
      // offset.
      s->range_tag_offset = s->blob_bytes;
    } else if (s->blob_bytes > 0) {
      PGN_LOG(LOG_INFO, "BFST seek from offset %lu to %lu, finish processing BLOB.\n",
              static_cast<unsigned long>(s->store_offset), static_cast<unsigned long>(offset));
      // Runs before store_offset moves to the target of the jump, because the bytes being
      // completed belong to the old position.
      pgn_error_t rc = finish_blob_and_go_on(ih);
      if (rc != 0) return rc;
    }
    s->store_offset = offset;
  }
  // Tested only after the jump is settled, so an empty write elsewhere still moves store_offset
  // and may complete the BLOB.
  if (length == 0) return 0;

  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t remaining = length;
  for (;;) {
    // Never zero at this point, because a BLOB that reaches the limit is completed below before
    // the loop comes round or the call returns.
    const uint64_t chunk = std::min<uint64_t>(remaining, s->blob_length_limit - s->blob_bytes);
    PGNBFST_ASSERT(chunk != 0, kFn);
    bfst2_error_t fail = 0;
    // Session and store are opened only when there are bytes to put in them, so a jump or an empty
    // write alone opens neither.
    if (!s->session_started) fail = start_bfst_session(ih);
    if (fail == 0 && s->store == nullptr) {
      fail = start_bfst_store(ih);
      // Without a store the session has no use; ending it lets the next attempt start both afresh.
      if (fail != 0 && s->session_started) finish_bfst_session(ih);
    }
    bool lost = false;
    if (fail == 0) {
      double seconds = 0;
      fail = store_through_buffer(
          ih, kFn, chunk,
          [&](_bfst2_buffer_t* buffer) {
            bfst_call_result r = TIMED_BFST(ih, kFn, METRIC_BUFFER_ATTACH_MEMORY, bfst2_buffer_attach_memory, buffer,
                                            const_cast<void*>(static_cast<const void*>(p)), chunk, bfst2_flags_t{0});
            if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST buffer attach failed.");
            return r.code;
          },
          false, &seconds, &lost);
      ih->write_seconds += seconds;
    }
    // A failed store of bytes leaves the BLOB with a hole of unknown size:
    // nothing after it may be stored in it, and it must never be recorded.
    if (lost) abandon_store(ih, kFn);
    // Neither offsets nor counters have moved for this chunk. Chunks from earlier passes of this
    // call were in BLOBs already handed to finish_blob_and_go_on, so they stay counted in
    // *written.
    if (fail != 0) return map_bfst_error(fail);

    p += chunk;
    s->store_offset += chunk;
    s->blob_bytes += chunk;
    *written += chunk;
    ih->data_bytes += chunk;
    ih->data_extents += 1;
    ih->bytes_written += chunk;
    remaining -= chunk;
    PGNBFST_ASSERT(s->blob_bytes <= s->blob_length_limit, kFn);
    if (s->blob_bytes == s->blob_length_limit) {
      pgn_error_t rc = finish_blob_and_go_on(ih);
      // A completion failure is returned although *written already includes the chunk, so callers
      // must look at the result and not at the count alone.
      if (rc != 0 || remaining == 0) return rc;
    } else if (remaining == 0) {
      return 0;
    }
  }
}

// Makes a range of src part of tgt by storing references to the source's BLOBs instead of passing
// its bytes through memory. Unlike pgnbfst_write_gp it refuses every backward target and gathers
// no jumps: a forward gap completes the open BLOB. On failure *stitched keeps what earlier passes
// stored, and on success a partly filled BLOB stays open.
pgn_error_t pgnbfst_include_in_image_gp(pgnbfst_image* src, uint64_t src_offset, uint64_t length,
                                        pgnbfst_image* tgt, uint64_t tgt_offset, uint64_t* stitched) {
  static const char kFn[] = "pgnbfst_include_in_image_gp";
  PGNBFST_ASSERT(src != nullptr && src->bfst_state != nullptr && tgt != nullptr && tgt->bfst_state != nullptr &&
                     tgt->bfst_state->retrieve == nullptr,
                 kFn);
  pgnbfst_info_t* t = tgt->bfst_state;
  *stitched = 0;
  if (t->write_error != 0) return t->write_error;
  // The source's extents are looked up: all of them recorded first.
  pgnbfst_wait_completions(src->bfst_state);
  if (tgt_offset > t->store_offset) {
    if (t->blob_bytes > 0) {
      PGN_LOG(LOG_INFO, "BFST gap from offset %#lx to %#lx found. Finish processing\n",
              static_cast<unsigned long>(t->store_offset), static_cast<unsigned long>(tgt_offset));
      pgn_error_t rc = finish_blob_in_image_gp(tgt);
      if (rc != 0) return rc;
    }
    t->store_offset = tgt_offset;
  } else if (tgt_offset < t->store_offset) {
    PGN_LOG(LOG_ERROR, "BFST seek back from offset %#lx not allowed\n", static_cast<unsigned long>(t->store_offset));
    return MI_STS_EINVAL;
  }
  if (length == 0) return 0;
  invalidate_tag_cache(t->extent_cache, tgt_offset, length);

  while (length > 0) {
    const bfst_tag_holder* tag = nullptr;
    uint64_t blob_offset = 0, available = 0;
    // Looked up again on each pass, since the range may run over several source extents, each with
    // its own tag and its own offset in the BLOB.
    pgn_error_t rc = get_extent_from_server(src, src_offset, &tag, &blob_offset, &available);
    if (rc != 0) {
      PGN_LOG(LOG_ERROR, "Couldn't get the BFST source tag for image %s and offset %#lx \n", src->path.c_str(),
              static_cast<unsigned long>(src_offset));
      return rc;
    }
    // A place with no stored bytes has no tag to refer to, so it ends the call with an error and
    // is not filled with zeros.
    if (available == 0 || tag == nullptr || tag->width() == 0) {
      PGN_LOG(LOG_ERROR, "No data available in source image %s at offset %#lx \n", src->path.c_str(),
              static_cast<unsigned long>(src_offset));
      return MI_STS_EINVAL;
    }
    // The source's cache may be replaced by the next lookup: keep a copy.
    bfst_tag_holder source_tag(*tag);
    // Capped by what is asked for, what this source extent still holds and the room in the target
    // BLOB. With 250 asked, a limit of 100 and source extents of 80 and 200, the passes store 80,
    // 20, 100 and 50.
    const uint64_t n = std::min({length, available, t->blob_length_limit - t->blob_bytes});
    PGNBFST_ASSERT(n != 0, kFn);
    bfst2_error_t fail = 0;
    if (!t->session_started) fail = start_bfst_session(tgt);
    if (fail == 0 && t->store == nullptr) {
      fail = start_bfst_store(tgt);
      if (fail != 0 && t->session_started) finish_bfst_session(tgt);
    }
    bool lost = false;
    if (fail == 0) {
      double seconds = 0;
      fail = store_through_buffer(
          tgt, kFn, n,
          [&](_bfst2_buffer_t* buffer) {
            bfst_call_result r = TIMED_BFST(tgt, kFn, METRIC_BUFFER_ATTACH_TAG, bfst2_buffer_attach_tag, buffer,
                                            static_cast<const _bfst2_tag_t*>(source_tag.tag()), bfst2_flags_t{0});
            if (r.code != 0) {
              LOG_BFST_ERROR(kFn, r.code, r.text, "BFST buffer attach failed.");
              return r.code;
            }
            // The tag stands for the whole source BLOB, so the buffer must be moved to the wanted
            // byte before the store takes n bytes from there.
            r = TIMED_BFST(tgt, kFn, METRIC_BUFFER_SEEK, bfst2_buffer_seek, buffer, blob_offset, bfst2_flags_t{0});
            if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST buffer seek on tag failed.");
            return r.code;
          },
          true, &seconds, &lost);
      tgt->include_seconds += seconds;
    }
    if (lost) abandon_store(tgt, kFn);
    if (fail != 0) return map_bfst_error(fail);
    src_offset += n;
    t->store_offset += n;
    t->blob_bytes += n;
    *stitched += n;
    // Counted apart from data_bytes and data_extents, which pgnbfst_write_gp raises, so referenced
    // bytes can be told from written ones.
    tgt->stitched_bytes += n;
    tgt->stitched_extents += 1;
    tgt->bytes_included += n;
    length -= n;
    PGN_LOG(LOG_DEBUG, "Bytes stitched in this iteration %lu. Total bytes stitched in this call so far %llu\n",
            static_cast<unsigned long>(n), static_cast<unsigned long long>(*stitched));
    if (t->blob_bytes == t->blob_length_limit) {
      pgn_error_t f = finish_blob_in_image_gp(tgt);
      if (f != 0 || length == 0) return f;
    }
  }
  return 0;
}
