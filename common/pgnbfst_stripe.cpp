// Large reads over several data connections. A connection's link cipher is
// one CBC chain per direction, so a connection carries no more than one
// core of the server encrypts. A read of a large range of one BLOB is cut
// into parts that are read at once: the first over the image's own
// connection, the others by helper threads, each over a connection of its
// own (a kept idle one, or a new one; a busy server is not waited for).
// Every part is read unbuffered, so the server reads each byte once
// although every connection skips the parts the others read. A helper
// without a connection hands its part back and is not asked again.
//
// Reads that go back and forth between the BLOBs of one file (random reads
// of a file of several BLOBs) keep each BLOB open on a connection of its
// own: opening a retrieve costs several exchanges and, on the server, a new
// walk of the BLOB's blocklet list, so a read of another BLOB than the one
// the image's own retrieve holds goes to a BLOB reader that has that BLOB
// open, else to a new one (up to kBlobReaders), else to the one used least
// recently. Readers run in the reading thread, under the image's retrieve
// lock like the image's own retrieve.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/log.h"
#include "common/pgnbfst_i.h"
#include "common/pgnconfig.h"

namespace {

// Parts smaller than this are not worth a connection; parts start on
// multiples of kAlign.
constexpr uint64_t kMinPart = uint64_t{2} << 20;
constexpr uint64_t kAlign = uint64_t{64} << 10;
// A reader waiting for a window being filled gets the first part's start
// after this much, not after the whole part.
constexpr uint64_t kFirstChunk = uint64_t{1} << 20;
// BLOBs held open besides the image's own retrieve.
constexpr size_t kBlobReaders = 3;

// The data path's view of the file over a further connection.
void init_shadow(pgnbfst_image* shadow, const pgnbfst_image* ih) {
  shadow->file_id = ih->file_id.load();
  shadow->mi_client = ih->mi_client;
  shadow->flags = ih->flags;
  shadow->io_path = ih->io_path;
  shadow->path = ih->path;
}

// Ends a further connection's retrieve and session (the end of a run of
// reads, or a failure).
void finish_shadow_reads(pgnbfst_image* shadow, bool connected) {
  pgnbfst_info_t* s = shadow->bfst_state;
  if (!connected || s == nullptr) return;
  if (s->retrieve != nullptr) finish_bfst_retrieve(shadow);
  if (s->session_started) finish_bfst_session(shadow);
}

// Gives a further connection back (kept idle when healthy).
void end_shadow(pgnbfst_image* shadow, bool connected) {
  if (shadow->bfst_state == nullptr) return;
  if (connected) pgnbfst_disconnect_gp(shadow);
  pgnbfst_finalize_gp(shadow);
}

struct BlobReader {
  pgnbfst_image shadow;
  uint64_t used = 0;  // the set's clock at its last read
};

struct Helper {
  enum class Job { none, read, finish };

  pgnbfst_image shadow;  // the data path's view of the file over this helper's connection
  uint64_t blob_length_limit = 0;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. The job's fields are the caller's while no job is
  // queued; the results are the helper's while one is.
  Job job = Job::none;
  bool stop = false;
  bfst_tag_holder tag;
  uint64_t blob_offset = 0;
  uint8_t* dest = nullptr;
  uint64_t length = 0;
  bool ran = false;  // false: no connection, the part is the caller's
  uint64_t got = 0;
  pgn_error_t rc = 0;
  // The helper thread's while a job runs, the caller's otherwise.
  bool connected = false;
  bool unusable = false;  // no connection could be had: not asked again
};

// The helper's connection, made at its first job.
bool connect(Helper* h) {
  if (h->connected) return true;
  if (h->unusable) return false;
  pgnbfst_initialize_gp(&h->shadow, h->blob_length_limit);
  if (h->shadow.bfst_state != nullptr && pgnbfst_connect_new_session_gp(&h->shadow, false) == 0) {
    h->connected = true;
    return true;
  }
  PGN_LOG(LOG_DEBUG, "No further BFST connection for reads of '%s'; reading over fewer.\n", h->shadow.path.c_str());
  h->unusable = true;
  return false;
}

void finish_reads(Helper* h) { finish_shadow_reads(&h->shadow, h->connected); }

void helper_main(Helper* h) {
  pthread_setname_np(pthread_self(), "vv_readpart");
  std::unique_lock<std::mutex> g(h->m);
  for (;;) {
    h->cv.wait(g, [h] { return h->stop || h->job != Helper::Job::none; });
    if (h->stop) break;
    const Helper::Job job = h->job;
    g.unlock();
    bool ran = false;
    uint64_t got = 0;
    pgn_error_t rc = 0;
    if (job == Helper::Job::read && connect(h)) {
      std::tie(got, rc) =
          retrieve_extent_from_blob(&h->shadow, h->tag, h->blob_offset, h->dest, h->length, true);
      ran = true;
      if (rc != 0) finish_reads(h);
    } else if (job == Helper::Job::finish) {
      finish_reads(h);
    }
    g.lock();
    h->ran = ran;
    h->got = got;
    h->rc = rc;
    h->job = Helper::Job::none;
    h->cv.notify_all();
  }
  g.unlock();
  end_shadow(&h->shadow, h->connected);
}

void post(Helper* h, Helper::Job job) {
  std::lock_guard<std::mutex> g(h->m);
  h->job = job;
  h->cv.notify_all();
}

void wait_done(Helper* h) {
  std::unique_lock<std::mutex> g(h->m);
  h->cv.wait(g, [h] { return h->job == Helper::Job::none; });
}

// The helper's thread, started at its first job. False when none could be
// made (the helper is then not asked again).
bool running(Helper* h) {
  if (h->thread.joinable()) return true;
  if (h->unusable) return false;
  h->thread = pgnbfst_start_worker([h] { helper_main(h); });
  if (!h->thread.joinable()) h->unusable = true;
  return h->thread.joinable();
}

}  // namespace

struct pgnbfst_stripe_set {
  bool helpers_made = false;
  std::vector<std::unique_ptr<Helper>> helpers;
  std::vector<std::unique_ptr<BlobReader>> readers;  // each connected
  bool no_more_readers = false;                      // a connection was refused
  uint64_t clock = 0;
};

namespace {

pgnbfst_stripe_set* set_of(pgnbfst_image* ih) {
  pgnbfst_info_t* s = ih->bfst_state;
  if (s->stripes == nullptr) s->stripes = new (std::nothrow) pgnbfst_stripe_set;
  return s->stripes;
}

pgnbfst_stripe_set* stripes_of(pgnbfst_image* ih, size_t helpers) {
  pgnbfst_stripe_set* set = set_of(ih);
  if (set == nullptr || set->helpers_made) return set;
  set->helpers_made = true;
  for (size_t i = 0; i < helpers; ++i) {
    auto h = std::unique_ptr<Helper>(new (std::nothrow) Helper);
    if (h == nullptr) break;
    init_shadow(&h->shadow, ih);
    h->blob_length_limit = ih->bfst_state->blob_length_limit;
    set->helpers.push_back(std::move(h));
  }
  return set;
}

// The reader for a read of tag: the one with it open, a new one, or the one
// used least recently; null when there is none (the image reads itself).
BlobReader* reader_for(pgnbfst_image* ih, const bfst_tag_holder& tag) {
  pgnbfst_stripe_set* set = set_of(ih);
  if (set == nullptr) return nullptr;
  BlobReader* oldest = nullptr;
  for (auto& r : set->readers) {
    const pgnbfst_info_t* rs = r->shadow.bfst_state;
    if (rs->retrieve != nullptr && !rs->retrieve_unbuffered && rs->retrieve_tag.same(tag)) return r.get();
    if (oldest == nullptr || r->used < oldest->used) oldest = r.get();
  }
  if (set->readers.size() >= kBlobReaders || set->no_more_readers) return oldest;
  auto r = std::unique_ptr<BlobReader>(new (std::nothrow) BlobReader);
  if (r != nullptr) {
    init_shadow(&r->shadow, ih);
    pgnbfst_initialize_gp(&r->shadow, ih->bfst_state->blob_length_limit);
    // A busy server is not waited for: the image switches BLOBs instead.
    if (r->shadow.bfst_state != nullptr && pgnbfst_connect_new_session_gp(&r->shadow, false) == 0) {
      set->readers.push_back(std::move(r));
      return set->readers.back().get();
    }
    end_shadow(&r->shadow, false);
  }
  PGN_LOG(LOG_DEBUG, "No further BFST connection to keep a BLOB of '%s' open; switching BLOBs.\n",
          ih->path.c_str());
  set->no_more_readers = true;
  return oldest;
}

void drop_reader(pgnbfst_stripe_set* set, BlobReader* r) {
  for (auto it = set->readers.begin(); it != set->readers.end(); ++it) {
    if (it->get() != r) continue;
    finish_shadow_reads(&r->shadow, true);
    end_shadow(&r->shadow, true);
    set->readers.erase(it);
    return;
  }
}

// A range read whole over one connection: the image's own when its retrieve
// is free or on this BLOB, else a BLOB reader's. A reader that fails is
// dropped and the read fails as the image's own would.
std::pair<uint64_t, pgn_error_t> read_whole_range(pgnbfst_image* ih, const bfst_tag_holder& tag,
                                                  uint64_t blob_offset, uint8_t* dest, uint64_t length) {
  const pgnbfst_info_t* s = ih->bfst_state;
  const bool own = s->retrieve == nullptr || (!s->retrieve_unbuffered && s->retrieve_tag.same(tag));
  BlobReader* r = own ? nullptr : reader_for(ih, tag);
  if (r == nullptr) return retrieve_extent_from_blob(ih, tag, blob_offset, dest, length);
  r->used = ++s->stripes->clock;
  auto result = retrieve_extent_from_blob(&r->shadow, tag, blob_offset, dest, length);
  ih->bfst_ms += r->shadow.bfst_ms;
  r->shadow.bfst_ms = 0;
  if (result.second != 0) drop_reader(s->stripes, r);
  return result;
}

uint64_t read_connections() { return static_cast<uint64_t>(std::max(pgn_config().read_connections, 1)); }

}  // namespace

bool read_blob_range_in_parts(uint64_t length) { return read_connections() >= 2 && length >= 2 * kMinPart; }

std::pair<uint64_t, pgn_error_t> read_blob_range(pgnbfst_image* ih, const bfst_tag_holder& tag, uint64_t blob_offset,
                                                 uint8_t* dest, uint64_t length) {
  const uint64_t connections = read_connections();
  if (!read_blob_range_in_parts(length)) return read_whole_range(ih, tag, blob_offset, dest, length);
  pgnbfst_stripe_set* set = stripes_of(ih, connections - 1);
  std::vector<Helper*> helpers;
  if (set != nullptr) {
    for (auto& h : set->helpers)
      if (!h->unusable && helpers.size() + 1 < length / kMinPart && running(h.get())) helpers.push_back(h.get());
  }
  if (helpers.empty()) return retrieve_extent_from_blob(ih, tag, blob_offset, dest, length);

  // Part i covers [i * part, (i + 1) * part); the last one the rest.
  const uint64_t parts = helpers.size() + 1;
  const uint64_t part = (length / parts + kAlign - 1) / kAlign * kAlign;
  struct Part {
    uint64_t at, length, got;
    pgn_error_t rc;
  };
  std::vector<Part> plan(parts);
  for (uint64_t i = 0; i < parts; ++i) {
    plan[i].at = std::min(i * part, length);
    plan[i].length = i + 1 == parts ? length - plan[i].at : std::min(part, length - plan[i].at);
  }
  for (size_t i = 0; i < helpers.size(); ++i) {
    Helper* h = helpers[i];
    const Part& p = plan[i + 1];
    {
      std::lock_guard<std::mutex> g(h->m);
      h->tag.assign(tag);
      h->blob_offset = blob_offset + p.at;
      h->dest = dest + p.at;
      h->length = p.length;
    }
    post(h, Helper::Job::read);
  }
  // A part is reported ready once every part before it came whole.
  bool whole = true;
  auto arrived = [&](const Part& p) {
    if (!whole || p.rc != 0) {
      whole = false;
      return;
    }
    read_ahead_cache_ready_gp(dest + p.at + p.got);
    whole = p.got == p.length;
  };
  std::tie(plan[0].got, plan[0].rc) = retrieve_extent_from_blob(
      ih, tag, blob_offset, dest, plan[0].length, true, read_ahead_cache_reporting_gp() ? kFirstChunk : 0);
  arrived(plan[0]);
  for (size_t i = 0; i < helpers.size(); ++i) {
    Helper* h = helpers[i];
    Part& p = plan[i + 1];
    wait_done(h);
    ih->bfst_ms += h->shadow.bfst_ms;
    h->shadow.bfst_ms = 0;
    if (h->ran) {
      p.got = h->got;
      p.rc = h->rc;
    } else {
      std::tie(p.got, p.rc) = retrieve_extent_from_blob(ih, tag, blob_offset + p.at, dest + p.at, p.length, true);
    }
    arrived(p);
  }
  // The bytes in order up to the first short part (the BLOB ended there).
  uint64_t got = 0;
  for (const Part& p : plan) {
    if (p.rc != 0) return {0, p.rc};
    got += p.got;
    if (p.got < p.length) break;
  }
  return {got, 0};
}

void finish_blob_readers(pgnbfst_info_t* s) {
  if (s->stripes == nullptr) return;
  for (auto& r : s->stripes->readers) finish_shadow_reads(&r->shadow, true);
}

void finish_stripe_reads(pgnbfst_info_t* s) {
  if (s->stripes == nullptr) return;
  finish_blob_readers(s);
  std::vector<Helper*> busy;
  for (auto& h : s->stripes->helpers) {
    if (!h->thread.joinable() || !h->connected) continue;
    post(h.get(), Helper::Job::finish);
    busy.push_back(h.get());
  }
  for (Helper* h : busy) wait_done(h);
}

void end_stripes(pgnbfst_info_t* s) {
  if (s->stripes == nullptr) return;
  for (auto& h : s->stripes->helpers) {
    if (!h->thread.joinable()) continue;
    {
      std::lock_guard<std::mutex> g(h->m);
      h->stop = true;
      h->cv.notify_all();
    }
    h->thread.join();
  }
  for (auto& r : s->stripes->readers) end_shadow(&r->shadow, true);
  delete s->stripes;
  s->stripes = nullptr;
}
