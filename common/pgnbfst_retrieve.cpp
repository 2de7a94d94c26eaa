// Reads of an image: the server maps image offsets to extents (a range of a
// BLOB, or a sparse range that reads as zeros); the last extent it named is
// cached, and the retrieve of a BLOB stays open while reads stay in it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgnbfst_i.h"
#include "common/pgnconfig.h"

namespace {

constexpr size_t kMaxTagText = 510;  // a tag's width is one byte

// A failed tag conversion on its way back to get_extent_from_server.
class tag_error : public std::runtime_error {
 public:
  tag_error(bfst2_error_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  bfst2_error_t code() const { return code_; }

 private:
  bfst2_error_t code_;
};

[[noreturn]] void throw_on_tag_error(bfst2_error_t code, const std::string& text, const std::string& message) {
  std::string full = com_format_string("%s: 0x%X [%s]: %s", message.c_str(), code, bfst2_get_error_string(code),
                                       text.c_str());
  PGN_LOG(LOG_ERROR, "%s\n", full.c_str());
  throw tag_error(code, full);
}

void ascii_to_tag_holder(pgnbfst_image* ih, bfst_tag_holder& holder, const char* text) {
  const size_t len = std::strlen(text);
  bfst_tag_holder fresh(static_cast<uint32_t>(len / 2));
  bfst_call_result r;
  char* err = nullptr;
  bfst_api_profile_metric& m = ih->bfst_state->metrics[METRIC_ASCII_TO_TAG];
  run_timed_bfst_call(ih, "bfst2_ascii_to_tag", PGNBFST_AT("get_extent_from_server"), m.total_seconds, m.count,
                      [&] { r.code = bfst2_ascii_to_tag(text, static_cast<uint32_t>(len), fresh.tag(), &err); });
  if (err != nullptr) {
    r.text = err;
    bfst2_free(err);
  }
  if (r.code != 0) throw_on_tag_error(r.code, r.text, com_format_string("Error converting \"%s\" to BLOB tag", text));
  holder.assign(fresh);
}

}  // namespace

void finish_bfst_retrieve(pgnbfst_image* ih) {
  static const char kFn[] = "finish_bfst_retrieve";
  pgnbfst_info_t* s = ih->bfst_state;
  PGNBFST_ASSERT(s->retrieve != nullptr, kFn);
  bfst_call_result r = TIMED_BFST(ih, kFn, METRIC_RETRIEVE_FINISH, bfst2_retrieve_finish, s->retrieve, bfst2_flags_t{0});
  if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST retrieve finish failed.");
  r = TIMED_BFST(ih, kFn, METRIC_RETRIEVE_DESTROY, bfst2_retrieve_destroy, s->retrieve, bfst2_flags_t{0});
  if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST retrieve destroy failed.");
  s->retrieve = nullptr;
  s->retrieve_tag.resize(0);
}

pgn_error_t get_extent_from_server(pgnbfst_image* ih, uint64_t offset, const bfst_tag_holder** tag,
                                   uint64_t* blob_offset, uint64_t* available) {
  pgnbfst_info_t* s = ih->bfst_state;
  *tag = nullptr;
  *available = 0;
  *blob_offset = 0;
  const pgnbfst_extent* found_extent = s->extent_cache.find(offset);
  const bool hit = found_extent != nullptr;
  if (!hit) {
    mi_get_extent_req req{ih->file_id, offset};
    mi_get_extent_reply rep{};
    int rc = miSendRequest(ih->mi_client, MI_BFST_GET_EXTENT, &req, &rep);
    if (rc != 0) {
      PGN_LOG(LOG_ERROR, "Message(MI_BFST_GET_EXTENT) send failed: %d\n", rc);
      miFreeReply(MI_BFST_GET_EXTENT, &rep);
      return rc;
    }
    if (rep.status != 0) {
      int status = rep.status;
      PGN_LOG(LOG_ERROR, "Received error(%d) from server.\n", status);
      miFreeReply(MI_BFST_GET_EXTENT, &rep);
      return status;
    }
    if (rep.length == 0) {
      miFreeReply(MI_BFST_GET_EXTENT, &rep);
      return 0;
    }
    const char* text = rep.tag != nullptr ? rep.tag : "";
    bfst_tag_holder found;
    if (*text != '\0') {
      PGN_LOG(LOG_TRACE, "Get extent for offset %#lx returned tag %s. Offset %#lx, length %#lx.\n",
              static_cast<unsigned long>(offset), text, static_cast<unsigned long>(rep.tag_offset),
              static_cast<unsigned long>(rep.length));
      if (std::strlen(text) > kMaxTagText) {
        PGN_LOG(LOG_ERROR, "Error converting a tag text of %zu characters to BLOB tag: too long\n", std::strlen(text));
        miFreeReply(MI_BFST_GET_EXTENT, &rep);
        return MI_STS_EPROTO;
      }
      try {
        ascii_to_tag_holder(ih, found, text);
      } catch (const tag_error& e) {
        miFreeReply(MI_BFST_GET_EXTENT, &rep);
        return map_bfst_error(e.code());
      }
    } else {
      PGN_LOG(LOG_TRACE, "Get extent for offset %#lx returned a sparse region with length %#lx.\n",
              static_cast<unsigned long>(offset), static_cast<unsigned long>(rep.length));
    }
    pgnbfst_extent e;
    e.tag.assign(found);
    e.image_offset = offset;
    e.blob_offset = rep.tag_offset;
    // Offsets past the 64-bit range cannot be asked for: neither may an
    // extent reach them.
    e.length = std::min(rep.length, UINT64_MAX - offset);
    e.length = std::min(e.length, UINT64_MAX - rep.tag_offset);
    miFreeReply(MI_BFST_GET_EXTENT, &rep);
    found_extent = &s->extent_cache.put(std::move(e));
  }
  const pgnbfst_extent& c = *found_extent;
  *tag = &c.tag;
  *blob_offset = c.blob_offset + (offset - c.image_offset);
  *available = c.image_offset + c.length - offset;
  if (c.tag.width() != 0) {
    PGN_LOG(LOG_DEBUG, "Tag cache %s. Requested image offset %#lx, BLOB start offset %#lx. Available length %#lx.\n",
            hit ? "hit" : "miss", static_cast<unsigned long>(offset), static_cast<unsigned long>(*blob_offset),
            static_cast<unsigned long>(*available));
  } else {
    PGN_LOG(LOG_DEBUG, "Tag cache %s. Requested image offset %#lx, sparse extent. Available length %#lx.\n",
            hit ? "hit" : "miss", static_cast<unsigned long>(offset), static_cast<unsigned long>(*available));
  }
  return 0;
}

std::pair<uint64_t, pgn_error_t> retrieve_extent_from_blob(pgnbfst_image* ih, const bfst_tag_holder& tag,
                                                           uint64_t blob_offset, void* dest, uint64_t length,
                                                           bool unbuffered, uint64_t first_chunk) {
  static const char kFn[] = "retrieve_extent_from_blob";
  static const char kStart[] = "start_bfst_retrieve";
  pgnbfst_info_t* s = ih->bfst_state;
  if (!s->session_started) {
    bfst2_error_t rc = start_bfst_session(ih);
    if (rc != 0) return {0, map_bfst_error(rc)};
  }
  if (s->retrieve == nullptr || !s->retrieve_tag.same(tag) || s->retrieve_unbuffered != unbuffered) {
    if (s->retrieve != nullptr) finish_bfst_retrieve(ih);
    bfst_call_result r = TIMED_BFST(ih, kStart, METRIC_RETRIEVE_CREATE, bfst2_retrieve_create, s->session,
                                    bfst2_flags_t{0}, &s->retrieve);
    if (r.code != 0) {
      s->retrieve = nullptr;
      LOG_BFST_ERROR(kStart, r.code, r.text, "BFST retrieve create failed.");
    } else {
      const pgn_config_t& cfg = pgn_config();
      bfst2_flags_t flags =
          !unbuffered && (cfg.server_read_buffered > 0 || cfg.read_cache_size == 0) ? BFST2_FLAG_BUFFERED : 0;
      r = TIMED_BFST(ih, kStart, METRIC_RETRIEVE_START, bfst2_retrieve_start, s->retrieve, tag.tag(), flags);
      if (r.code != 0) {
        LOG_BFST_ERROR(kStart, r.code, r.text, "BFST retrieve start failed.");
      } else {
        s->retrieve_tag.assign(tag);
        s->retrieve_unbuffered = unbuffered;
      }
    }
    if (r.code != 0) {
      if (s->retrieve != nullptr) {
        bfst_call_result d =
            TIMED_BFST(ih, kStart, METRIC_RETRIEVE_DESTROY, bfst2_retrieve_destroy, s->retrieve, bfst2_flags_t{0});
        if (d.code != 0) LOG_BFST_ERROR(kStart, d.code, d.text, "BFST retrieve destroy failed.");
        s->retrieve = nullptr;
      }
      return {0, map_bfst_error(r.code)};
    }
  }

  bfst2_error_t fail = 0;
  pgn_error_t short_read = 0;
  uint64_t remaining = 0, got = 0;
  bfst_call_result r =
      TIMED_BFST(ih, kFn, METRIC_RETRIEVE_SEEK, bfst2_retrieve_seek, s->retrieve, blob_offset, bfst2_flags_t{0}, &remaining);
  if (r.code != 0) {
    fail = r.code;
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST retrieve seek failed.");
  }
  _bfst2_buffer_t* buffer = nullptr;
  if (fail == 0) {
    r = TIMED_BFST(ih, kFn, METRIC_BUFFER_CREATE, bfst2_buffer_create, bfst2_flags_t{0}, &buffer);
    if (r.code != 0) {
      buffer = nullptr;
      fail = r.code;
      LOG_BFST_ERROR(kFn, r.code, r.text, "BFST buffer create failed.");
    }
  }
  if (fail == 0) {
    r = TIMED_BFST(ih, kFn, METRIC_BUFFER_ATTACH_MEMORY, bfst2_buffer_attach_memory, buffer, dest, length,
                   bfst2_flags_t{0});
    if (r.code != 0) {
      fail = r.code;
      LOG_BFST_ERROR(kFn, r.code, r.text, "BFST buffer attach failed.");
    }
  }
  // Length 0 would mean "as much as the buffer takes": a BLOB with nothing
  // left at the offset is read as nothing instead.
  const uint64_t m = std::min(remaining, length);
  // One retrieve, or a first chunk and then the rest (each goes on at the
  // buffer's position).
  for (uint64_t done = 0; fail == 0 && short_read == 0 && done < m;) {
    const uint64_t n = first_chunk > 0 && done == 0 ? std::min(first_chunk, m) : m - done;
    uint64_t left = 0, chunk = 0;
    r = TIMED_BFST(ih, kFn, METRIC_RETRIEVE_BUFFER, bfst2_retrieve_buffer, s->retrieve, buffer, n, bfst2_flags_t{0},
                   &chunk, &left);
    ih->bfst_ms += r.whole_ms();
    if (r.code != 0) {
      fail = r.code;
      LOG_BFST_ERROR(kFn, r.code, r.text, "BFST buffer retrieve failed.");
    } else if (chunk != n) {
      // The BLOB holds fewer bytes than it said it had: the read fails
      // rather than hand back bytes that were never filled.
      PGN_LOG(LOG_ERROR, "BFST retrieve gave %llu bytes of %llu asked at BLOB offset %#lx.\n",
              static_cast<unsigned long long>(done + chunk), static_cast<unsigned long long>(m),
              static_cast<unsigned long>(blob_offset));
      short_read = EIO;
    } else {
      done += n;
      got = done;
      PGN_LOG(LOG_DEBUG, "bytes retrieved %lld \n", static_cast<long long>(n));
      if (done < m) read_ahead_cache_ready_gp(static_cast<uint8_t*>(dest) + done);
    }
  }
  if (fail != 0 || short_read != 0) got = 0;
  if (buffer != nullptr) {
    bfst_call_result d = TIMED_BFST(ih, kFn, METRIC_BUFFER_DESTROY, bfst2_buffer_destroy, buffer, bfst2_flags_t{0});
    if (d.code != 0) {
      LOG_BFST_ERROR(kFn, d.code, d.text, "BFST buffer destroy failed.");
      if (fail == 0 && short_read == 0) fail = d.code;
    }
  }
  if (fail != 0) return {0, map_bfst_error(fail)};
  return {got, short_read};
}

namespace {

class RetrieveLock {
 public:
  explicit RetrieveLock(pgnbfst_info_t* s) : s_(s) {
    if (pthread_mutex_lock(&s_->bfst_retrieve_lock) != 0)
      com_assert_failed(__FILE__, "pgnbfst_read_gp", __LINE__, "%s",
                        "pthread_mutex_lock(&(ih->bfst_info->bfst_retrieve_lock)) == 0");
  }
  ~RetrieveLock() {
    if (pthread_mutex_unlock(&s_->bfst_retrieve_lock) != 0)
      com_assert_failed(__FILE__, "pgnbfst_read_gp", __LINE__, "%s",
                        "pthread_mutex_unlock(&(ih->bfst_info->bfst_retrieve_lock)) == 0");
  }
  RetrieveLock(const RetrieveLock&) = delete;
  RetrieveLock& operator=(const RetrieveLock&) = delete;

 private:
  pgnbfst_info_t* s_;
};

}  // namespace

bool pgnbfst_read_in_parts_gp(pgnbfst_image* ih, uint64_t offset, size_t length) {
  pgnbfst_info_t* s = ih->bfst_state;
  if (s == nullptr || s->store != nullptr || !read_blob_range_in_parts(length)) return false;
  RetrieveLock lock(s);
  const bfst_tag_holder* tag = nullptr;
  uint64_t blob_offset = 0, available = 0;
  if (get_extent_from_server(ih, offset, &tag, &blob_offset, &available) != 0 || tag == nullptr) return false;
  return tag->width() != 0 && read_blob_range_in_parts(std::min<uint64_t>(available, length));
}

namespace {

// One extent of a read: `length` bytes at `at` from the read's start, from
// `tag` at `blob_offset` (a tag of width 0: a sparse range).
struct read_piece {
  uint64_t at = 0;
  uint64_t length = 0;
  bfst_tag_holder tag;
  uint64_t blob_offset = 0;
  size_t blob = 0;  // rank of the tag's first piece in the batch
  uint64_t got = 0;
};

// Extents looked up ahead and read as one batch at most.
constexpr size_t kBatchPieces = 4096;

// Reads one piece into dest + piece.at; sets piece.got.
pgn_error_t read_piece_bytes(pgnbfst_image* ih, read_piece& piece, uint8_t* dest) {
  if (piece.tag.width() == 0) {
    std::memset(dest + piece.at, 0, piece.length);
    piece.got = piece.length;
    return 0;
  }
  auto [got, rc] = read_blob_range(ih, piece.tag, piece.blob_offset, dest + piece.at, piece.length);
  piece.got = rc == 0 ? got : 0;
  return rc;
}

// Whether a lookup at pos, made after the first of a read that ends at
// read_end, would only find the end of the file as last seen. A read
// reaching past that size's last page is looked up in full (the file may
// have grown).
bool past_known_end(const pgnbfst_image* ih, uint64_t pos, uint64_t read_end) {
  const int64_t known = ih->known_size.load();
  return known >= 0 && pgnbfst_past_end_in_last_page(static_cast<uint64_t>(known), pos, read_end);
}

}  // namespace

// A file written all over has many small extents whose BLOBs take turns:
// reading them in file order would open a retrieve (on the server: load and
// check the BLOB's list) at every turn. The extents of a stretch are looked
// up first and read BLOB by BLOB, each BLOB's in its own order, so a BLOB's
// retrieve is opened once a stretch. An extent long enough to go in parts is
// read on its own, reporting its bytes as they come; a stretch of several
// reports its bytes once they are all there.
pgn_error_t pgnbfst_read_gp(pgnbfst_image* ih, void* buf, size_t length, uint64_t offset, size_t* count) {
  static const char kFn[] = "pgnbfst_read_gp";
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr && ih->bfst_state->store == nullptr, kFn);
  pgnbfst_info_t* s = ih->bfst_state;
  *count = 0;
  if (length == 0) return 0;
  // Bytes written before the read are looked up with the server: their
  // extents recorded first.
  pgnbfst_wait_completions(s);
  RetrieveLock lock(s);
  auto* dest = static_cast<uint8_t*>(buf);
  const uint64_t read_end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  pgn_error_t result = 0;
  std::vector<read_piece> batch;
  bool ended = false;  // the data ended or a lookup failed
  bool clean_end = true;  // no piece came short of its extent
  while (*count < length && !ended) {
    // The stretch: extents up to the first that goes in parts (alone, when
    // it comes first).
    batch.clear();
    uint64_t at = 0;
    const uint64_t want = length - *count;
    while (at < want && batch.size() < kBatchPieces) {
      if ((*count > 0 || at > 0) && past_known_end(ih, offset + at, read_end)) {
        ended = true;
        break;
      }
      const bfst_tag_holder* tag = nullptr;
      uint64_t blob_offset = 0, available = 0;
      result = get_extent_from_server(ih, offset + at, &tag, &blob_offset, &available);
      if (available == 0) {
        PGN_LOG(LOG_DEBUG, "Got zero length extent, bailing out.\n");
        ended = true;
        break;
      }
      const uint64_t n = std::min<uint64_t>(available, want - at);
      const bool in_parts = tag->width() != 0 && read_blob_range_in_parts(n);
      if (in_parts && !batch.empty()) break;  // the next stretch's; its lookup stays cached
      read_piece& piece = batch.emplace_back();
      piece.at = at;
      piece.length = n;
      piece.tag.assign(*tag);
      piece.blob_offset = blob_offset;
      at += n;
      if (in_parts) break;
    }
    if (batch.empty()) break;

    bool failed = false;
    if (batch.size() == 1) {
      const pgn_error_t rc = read_piece_bytes(ih, batch[0], dest);
      if (rc != 0) {
        result = rc;
        failed = true;
      }
    } else {
      read_ahead_cache_reports_held held;
      // Keyed by the pieces' own tag bytes (the batch no longer moves).
      std::unordered_map<std::string_view, size_t> blobs;
      for (read_piece& p : batch) {
        const std::string_view key(reinterpret_cast<const char*>(p.tag.data()), p.tag.width() + 1u);
        p.blob = blobs.emplace(key, blobs.size()).first->second;
      }
      std::vector<read_piece*> order;
      order.reserve(batch.size());
      for (read_piece& p : batch) order.push_back(&p);
      std::stable_sort(order.begin(), order.end(), [](const read_piece* a, const read_piece* b) {
        return a->blob != b->blob ? a->blob < b->blob : a->blob_offset < b->blob_offset;
      });
      for (read_piece* p : order) {
        const pgn_error_t rc = read_piece_bytes(ih, *p, dest);
        if (rc != 0) {
          result = rc;
          failed = true;
          break;
        }
        if (p->got < p->length) break;  // the BLOB ended early: nothing after this piece counts
      }
    }
    // The bytes in file order up to the first piece that failed or came short.
    uint64_t done = 0;
    bool whole = true;
    for (const read_piece& p : batch) {
      done += p.got;
      if (p.got < p.length) {
        whole = false;
        if (p.got == 0 && !failed) {
          PGN_LOG(LOG_WARNING, "Unexpected zero length read, bailing out.\n");
          result = 0;
        }
        break;
      }
    }
    dest += done;
    offset += done;
    *count += done;
    read_ahead_cache_ready_gp(dest);
    if (failed || !whole) {
      clean_end = false;
      break;
    }
  }
  if (*count == length) return 0;
  // The end of the data ends the further connections' runs (they go back
  // to the idle pool for other files) but leaves the image's own retrieve
  // and session open: finishing them costs exchanges with the server that
  // the read's caller would wait for, and the close (or a write, or a read
  // of another BLOB) ends them anyway. A failure or a BLOB shorter than its
  // extent ends them here, so the next read starts afresh.
  if (ended && result == 0 && clean_end) {
    finish_stripe_reads(s);
    return 0;
  }
  if (s->retrieve != nullptr) finish_bfst_retrieve(ih);
  if (s->session_started) finish_bfst_session(ih);
  finish_stripe_reads(s);
  return result;
}
