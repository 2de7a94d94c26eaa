// Completion of a stored BLOB: its tag is obtained and held with the server
// (so that the server keeps the BLOB), the store is finished, and the BLOB
// is recorded as an extent of the image. A hold that is not followed by a
// recorded extent is dropped again, and only a hold that this completion
// made is ever dropped: a tag held by another file must keep its hold.
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgnbfst_i.h"

namespace {

// The tag's text form: two upper-case hex digits per byte and a NUL.
bfst_call_result tag_text(pgnbfst_image* ih, const char* where, const _bfst2_tag_t* tag, uint32_t width,
                          std::vector<char>* out) {
  out->assign(2 * static_cast<size_t>(width) + 1, '\0');
  bfst_call_result r = TIMED_BFST(ih, where, METRIC_TAG_TO_ASCII, bfst2_tag_to_ascii, tag, out->data(),
                                  static_cast<uint32_t>(out->size()));
  out->back() = '\0';
  return r;
}

// Extents recorded together: enough to cover a round trip's wait, few
// enough that their messages stay small.
constexpr size_t kExtentsInFlight = 64;

// The ranges of a BLOB as the file ends up with them, in the order of
// their image offsets: each laid over those written before it (a later
// write wins), touching pieces that go on in the BLOB joined. Disjoint, so
// the order of their recording does not matter.
std::vector<pgnbfst_range> disjoint_ranges(const std::vector<pgnbfst_range>& written) {
  std::map<uint64_t, pgnbfst_range> laid;  // by image offset
  for (const pgnbfst_range& r : written) {
    if (r.length == 0) continue;
    const uint64_t end = r.image_offset + r.length;
    auto it = laid.lower_bound(r.image_offset);
    if (it != laid.begin()) {
      auto before = std::prev(it);
      pgnbfst_range& b = before->second;
      const uint64_t b_end = b.image_offset + b.length;
      if (b_end > r.image_offset) {
        b.length = r.image_offset - b.image_offset;
        if (b_end > end) {
          laid[end] = pgnbfst_range{end, b.tag_offset + (end - b.image_offset), b_end - end};
        }
      }
    }
    it = laid.lower_bound(r.image_offset);
    while (it != laid.end() && it->first < end) {
      const pgnbfst_range c = it->second;
      it = laid.erase(it);
      const uint64_t c_end = c.image_offset + c.length;
      if (c_end > end) laid[end] = pgnbfst_range{end, c.tag_offset + (end - c.image_offset), c_end - end};
    }
    laid[r.image_offset] = r;
  }
  std::vector<pgnbfst_range> out;
  for (const auto& [offset, r] : laid) {
    if (!out.empty()) {
      pgnbfst_range& last = out.back();
      if (last.image_offset + last.length == offset && last.tag_offset + last.length == r.tag_offset) {
        last.length += r.length;
        continue;
      }
    }
    out.push_back(r);
  }
  return out.empty() ? written : out;
}

}  // namespace

pgn_error_t manage_tag(pgnbfst_image* ih, const _bfst2_tag_t* tag, uint32_t message_id) {
  static const char kFn[] = "manage_tag";
  PGNBFST_ASSERT(ih != nullptr, kFn);
  PGNBFST_ASSERT(tag != nullptr, kFn);
  const uint32_t width = reinterpret_cast<const uint8_t*>(tag)[0];
  std::vector<char> ascii;
  bfst_call_result r = tag_text(ih, kFn, tag, width, &ascii);
  if (r.code != 0) {
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST tag_to_ascii failed.");
    return map_bfst_error(r.code);
  }
  const bool hold = message_id == MI_BFST_HOLD_TAG;
  mi_tag_req req{ih->file_id, ascii.data()};
  mi_status_reply rep{};
  int rc = miSendRequest(ih->mi_client, message_id, &req, &rep);
  int status = rep.status;
  miFreeReply(message_id, &rep);
  if (rc != 0) {
    PGN_LOG(LOG_ERROR, "Message(%s) send failed: %d\n", hold ? "MI_BFST_HOLD_TAG" : "MI_BFST_DROP_TAG", rc);
    return rc;
  }
  if (status != 0) PGN_LOG(LOG_ERROR, "Received error(%d) from server\n", status);
  PGN_LOG(LOG_DEBUG, "%s tag for %s\n", hold ? "Hold" : "Drop", ascii.data());
  return status;
}

namespace {

// What recording a completed BLOB's extents needs, taken from the image so
// that a thread of its own can record them while the image goes on.
struct extent_batch {
  ost_mi_client_t* client = nullptr;
  uint64_t file_id = 0;
  uint32_t message = MI_BFST_SET_EXTENT;
  std::string tag;   // text form
  std::string path;  // names the image in messages
  std::vector<mi_set_extent_req> reqs;
};

// Gives up the hold on a BLOB no extent of the image refers to.
void drop_tag(const extent_batch& b) {
  mi_tag_req req{b.file_id, const_cast<char*>(b.tag.c_str())};
  mi_status_reply rep{};
  int rc = miSendRequest(b.client, MI_BFST_DROP_TAG, &req, &rep);
  int status = rep.status;
  miFreeReply(MI_BFST_DROP_TAG, &rep);
  if (rc != 0) {
    PGN_LOG(LOG_ERROR, "Message(%s) send failed: %d\n", "MI_BFST_DROP_TAG", rc);
  } else if (status != 0) {
    PGN_LOG(LOG_ERROR, "Received error(%d) from server\n", status);
  } else {
    PGN_LOG(LOG_DEBUG, "Drop tag for %s\n", b.tag.c_str());
  }
}

// Records the batch's extents with the server.
pgn_error_t record_extents(extent_batch& b) {
  for (mi_set_extent_req& req : b.reqs) req.tag = b.tag.data();
  // Disjoint extents of one BLOB do not depend on each other: they travel
  // together, a batch at a time, rather than a round trip each (a BLOB
  // gathered from thousands of random writes held its file for seconds).
  pgn_error_t result = 0;
  size_t recorded = 0;
  for (size_t from = 0; from < b.reqs.size() && result == 0; from += kExtentsInFlight) {
    const size_t n = std::min(kExtentsInFlight, b.reqs.size() - from);
    std::vector<mi_status_reply> reps(n);
    std::vector<void*> req_ptrs(n), rep_ptrs(n);
    std::vector<int> rcs(n, 0);
    for (size_t k = 0; k < n; ++k) {
      req_ptrs[k] = &b.reqs[from + k];
      rep_ptrs[k] = &reps[k];
    }
    if (n == 1) {
      rcs[0] = miSendRequest(b.client, b.message, req_ptrs[0], rep_ptrs[0]);
    } else {
      miSendRequests(b.client, b.message, n, req_ptrs.data(), rep_ptrs.data(), rcs.data());
    }
    for (size_t k = 0; k < n; ++k) {
      const int status = reps[k].status;
      miFreeReply(b.message, &reps[k]);
      const mi_set_extent_req& range = b.reqs[from + k];
      if (rcs[k] != 0) {
        PGN_LOG(LOG_ERROR, "Message(%d) send failed: %d\n", static_cast<int>(b.message), rcs[k]);
        if (result == 0) result = rcs[k];
      } else if (status != 0) {
        PGN_LOG(LOG_ERROR, "Received error(%d) from server\n", status);
        if (result == 0) result = status;
      } else {
        ++recorded;
        PGN_LOG(LOG_DEBUG, "Set extent for BLOB tag %s img offset %#lx tag offset %#lx length %#lx\n", b.tag.c_str(),
                static_cast<unsigned long>(range.offset), static_cast<unsigned long>(range.tag_offset),
                static_cast<unsigned long>(range.length));
      }
    }
  }
  // A BLOB the image does not refer to must not stay held; once one of its
  // ranges is recorded the image refers to it.
  if (result != 0 && recorded == 0) drop_tag(b);
  return result;
}

// Marks the image as having lost a completion; logged once.
void completion_failed(pgnbfst_info_t* s, const std::string& path) {
  if (s->completion_error.exchange(EIO) != 0) return;
  // The caller hears of it once; whoever wrote the bytes may sync or read
  // later through another descriptor, and must not be told all is well.
  PGN_LOG(LOG_ERROR,
          "Data written to '%s' was lost by a failed completion of its BLOB; its writes, reads, flushes and syncs "
          "fail with EIO until it is closed.\n",
          path.c_str());
}

// Records the batch, in the background when asked (and a thread can be
// had), after the recording of the BLOB completed before it: the later
// BLOB's ranges must lie over the earlier one's on the server too.
pgn_error_t record(pgnbfst_info_t* s, extent_batch&& b, bool background) {
  const pgn_error_t before = pgnbfst_wait_completions(s);
  auto batch = std::make_shared<extent_batch>(std::move(b));
  if (background) {
    std::lock_guard<std::mutex> g(s->recording_mutex);
    try {
      s->recording = std::thread([s, batch] {
        const pgn_error_t r = record_extents(*batch);
        if (r != 0) completion_failed(s, batch->path);
        // Read once the thread is joined.
        s->recording_result = r;
      });
      return before;
    } catch (const std::system_error&) {
      PGN_LOG(LOG_DEBUG, "No thread to record the extents of '%s'; recording them now.\n", batch->path.c_str());
    }
  }
  const pgn_error_t r = record_extents(*batch);
  return r != 0 ? r : before;
}

pgn_error_t complete(pgnbfst_image* ih, bool background) {
  static const char kFn[] = "finish_blob_in_image_gp";
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, kFn);
  pgnbfst_info_t* s = ih->bfst_state;
  PGNBFST_ASSERT(s->store != nullptr && s->retrieve == nullptr, kFn);
  // The BLOB's ranges in the order written (one unless jumps were gathered).
  std::vector<pgnbfst_range> ranges;
  ranges.swap(s->gathered);
  if (s->blob_bytes > s->range_tag_offset || ranges.empty()) ranges.push_back(current_range(s));
  s->range_tag_offset = 0;

  bfst_tag_holder tag(s->tag_length);
  bfst_call_result r = TIMED_BFST(ih, kFn, METRIC_STORE_TAG, bfst2_store_tag, s->store, bfst2_flags_t{0}, tag.tag());
  ih->bfst_ms += r.whole_ms();
  pgn_error_t tag_result = 0;  // obtaining and holding the tag
  bool held = false;
  if (r.code != 0) {
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST store tag failed.");
    tag_result = map_bfst_error(r.code);
  } else {
    tag_result = manage_tag(ih, tag.tag(), MI_BFST_HOLD_TAG);
    held = tag_result == 0;
    pgnbfst_failure_point("pgnbfst_hold_tag_post", "hold_tag");
  }

  // Link statistics.
  PGNBFST_ASSERT(s->store != nullptr, "get_link_statistics");
  _bfst2_link_stat_t link{};
  r = TIMED_BFST(ih, "get_link_statistics", METRIC_STORE_GET_LINK_STATISTICS, bfst2_store_get_link_statistics,
                 s->store, bfst2_flags_t{0}, &link);
  if (r.code != 0) LOG_BFST_ERROR("get_link_statistics", r.code, r.text, "BFST get link statistics failed.");
  auto rate = [](uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1024.0 : 0.0; };
  PGN_LOG(LOG_DEBUG,
          "Image Name: %s, Bytes written=%llu, KB/sec=%.1f, Bytes included =%llu, KB/sec %.1f, Bytes "
          "virtual_tx=%llu, Bytes actual_tx=%llu, Bytes virtual_rx=%llu, Bytes actual_rx=%llu, BFST time "
          "(ms)=%.1f\n",
          ih->path.c_str(), static_cast<unsigned long long>(ih->bytes_written), rate(ih->bytes_written, ih->write_seconds),
          static_cast<unsigned long long>(ih->bytes_included), rate(ih->bytes_included, ih->include_seconds),
          static_cast<unsigned long long>(link.virtual_tx), static_cast<unsigned long long>(link.actual_tx),
          static_cast<unsigned long long>(link.virtual_rx), static_cast<unsigned long long>(link.actual_rx),
          1000.0 * ih->bfst_seconds);
  ih->link_stats[0] = link.virtual_tx;
  ih->link_stats[1] = link.virtual_rx;
  ih->link_stats[2] = link.actual_tx;
  ih->link_stats[3] = link.actual_rx;

  // Finish.
  PGNBFST_ASSERT(s->store != nullptr, "finish_bfst_store");
  r = TIMED_BFST(ih, "finish_bfst_store", METRIC_STORE_FINISH, bfst2_store_finish, s->store, bfst2_flags_t{0});
  bfst2_error_t finish = r.code;
  if (finish != 0) LOG_BFST_ERROR("finish_bfst_store", r.code, r.text, "BFST store finish failed.");

  if (ih->flags & PGNBFST_FLAG_OP_STATS) {
    PGNBFST_ASSERT(s->store != nullptr, "get_chargeback_statistics");
    _bfst2_operation_statistics_t op{};
    r = TIMED_BFST(ih, "get_chargeback_statistics", METRIC_STORE_GET_OPERATION_STATISTICS,
                   bfst2_store_get_operation_statistics, s->store, bfst2_flags_t{0}, &op);
    if (r.code != 0)
      LOG_BFST_ERROR("get_chargeback_statistics", r.code, r.text, "BFST get operation statistics failed.");
    PGN_LOG(LOG_DEBUG, "Image Name: %s, Bytes input=%llu, Bytes unique_precompressed=%llu, Bytes unique_compressed=%llu\n",
            ih->path.c_str(), static_cast<unsigned long long>(op.input),
            static_cast<unsigned long long>(op.unique_precompressed),
            static_cast<unsigned long long>(op.unique_compressed));
    ih->op_stats[0] = op.input;
    ih->op_stats[1] = op.unique_precompressed;
    ih->op_stats[2] = op.unique_compressed;
  }

  r = TIMED_BFST(ih, "finish_bfst_store", METRIC_STORE_DESTROY, bfst2_store_destroy, s->store, bfst2_flags_t{0});
  if (r.code != 0) {
    LOG_BFST_ERROR("finish_bfst_store", r.code, r.text, "BFST store destroy failed.");
    if (finish == 0) finish = r.code;
  }
  s->store = nullptr;
  s->blob_bytes = 0;

  bfst2_error_t session = finish_bfst_session(ih);
  if (finish != 0 || session != 0) {
    if (held) manage_tag(ih, tag.tag(), MI_BFST_DROP_TAG);
    return map_bfst_error(finish != 0 ? finish : session);
  }
  if (tag_result != 0) return tag_result;

  // Record the extent.
  std::vector<char> ascii;
  r = tag_text(ih, "set_extent", tag.tag(), s->tag_length, &ascii);
  if (r.code != 0) {
    // An empty text would record the range as sparse: the file would read
    // back as zeros.
    LOG_BFST_ERROR("set_extent", r.code, r.text, "BFST tag_to_ascii failed.");
    manage_tag(ih, tag.tag(), MI_BFST_DROP_TAG);
    return map_bfst_error(r.code);
  }
  uint32_t message = MI_BFST_SET_EXTENT;
  if (ih->flags & PGNBFST_FLAG_ACCEL_STATS) {
    message = MI_BFST_SET_EXTENT_V3;
  } else if (ih->flags & PGNBFST_FLAG_OP_STATS) {
    message = MI_BFST_SET_EXTENT_V2;
  }
  ranges = disjoint_ranges(ranges);
  extent_batch b;
  b.client = ih->mi_client;
  b.file_id = ih->file_id;
  b.message = message;
  b.tag = ascii.data();
  b.path = ih->path;
  b.reqs.resize(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    mi_set_extent_req& req = b.reqs[i];
    req.handle = ih->file_id;
    req.offset = ranges[i].image_offset;
    req.tag_offset = ranges[i].tag_offset;
    req.length = ranges[i].length;
  }
  // The BLOB's statistics travel once, with its first extent.
  mi_set_extent_req& first = b.reqs.front();
  for (int i = 0; i < 4; ++i) first.link[i] = ih->link_stats[i];
  first.store_ms = static_cast<uint64_t>(1000.0 * ih->bfst_seconds);
  if (ih->flags & PGNBFST_FLAG_OP_STATS) {
    first.bytes_input = ih->op_stats[0];
    first.unique_before = ih->op_stats[1];
    first.unique_after = ih->op_stats[2];
  }
  if (message == MI_BFST_SET_EXTENT_V3) {
    first.ingest_unique = ih->op_stats[1];
    first.ingest_data = ih->data_bytes;
    first.ingest_synth = ih->stitched_bytes;
    first.data_extents = ih->data_extents;
    first.synth_extents = ih->stitched_extents;
    first.close_ms = ih->bfst_ms;
    PGN_LOG(LOG_DEBUG,
            "Accelerator stats - IngestDataBytes:%lu, IngestUniqueBytes:%lu, IngestSynthBytes:%lu, DataExtents:%lu, "
            "SynthExtents:%lu, CloseLatencyMS:%lu.\n",
            static_cast<unsigned long>(first.ingest_data), static_cast<unsigned long>(first.ingest_unique),
            static_cast<unsigned long>(first.ingest_synth), static_cast<unsigned long>(first.data_extents),
            static_cast<unsigned long>(first.synth_extents), static_cast<unsigned long>(first.close_ms));
    ih->data_bytes = 0;
    ih->stitched_bytes = 0;
    ih->data_extents = 0;
    ih->stitched_extents = 0;
    ih->bfst_ms = 0;
  }
  return record(s, std::move(b), background);
}

}  // namespace

pgn_error_t finish_blob_in_image_gp(pgnbfst_image* ih) {
  pgn_error_t result = complete(ih, false);
  if (result != 0) completion_failed(ih->bfst_state, ih->path);
  return result;
}

pgn_error_t finish_blob_and_go_on(pgnbfst_image* ih) {
  pgn_error_t result = complete(ih, ih->bfst_state->complete_in_background);
  if (result != 0) completion_failed(ih->bfst_state, ih->path);
  return result;
}

pgn_error_t pgnbfst_wait_completions(pgnbfst_info_t* s) {
  std::lock_guard<std::mutex> g(s->recording_mutex);
  if (s->recording.joinable()) s->recording.join();
  return std::exchange(s->recording_result, 0);
}
