/*
 * Answers blocklet requests on one channel from a queue of jobs that share one aligned buffer. The
 * serve call reads waiting requests, cuts them into jobs and starts retrieves for as many as the
 * buffer has room for. The reply_oldest call waits for the front job, sends its blocklets, gives
 * its frames back and starts further jobs. Jobs start and are answered in queue order, so the
 * started ones form the front of the queue. After a failed read or retrieve one error reply goes
 * out, the queue is emptied, and later requests are read and discarded.
 */
#include "revireraz/lib/wire/bp_bnp4_blocklet_server.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"

namespace {

// Both the unit in which the buffer is handed out and its alignment.
constexpr uint64_t kFrame = 4096;
// A compressed blocklet may come out as its data, a 4-byte length and a
// block header.
constexpr uint64_t kCompressedExtra = 36;

// A request, or a part of one, that is retrieved and answered as a whole. It has no destructor
// that frees the tag, so a queued job has to leave through drop_front.
struct Job {
  std::vector<bp_parsed_blocklet> blocklets;
  bp_blob_tag* tag = nullptr;
  bool flag0 = false, flag1 = false, compressed = false;
  // Sum of the blocklets' length fields, without the extra room for compression.
  uint64_t data_length = 0;
  std::unique_ptr<bp::ParsedRetrieve::Job> retrieve;
  // The run of buffer frames the job holds; frames is 0 while it holds none.
  uint64_t first_frame = 0, frames = 0;
  bool started = false;
};

}  // namespace

// Owns the buffer, the queued jobs and its copy of the outside error. The transport, log,
// statistics and retrieve are borrowed and must outlive it.
struct bp_bnp4_blocklet_server {
  uint32_t magic1 = BP_BNP4_BLOCKLET_SERVER_MAGIC1;
  bv_transact* tr = nullptr;
  uint32_t channel = 0;
  bv_log* log = nullptr;
  uint32_t version = 0;
  // A negative value means no compression. Jobs whose request did not accept compressed data are
  // started with -1 whatever is set here.
  int32_t compression = -1;
  bp_statistics_t* statistics = nullptr;
  bp::ParsedRetrieve* retrieve = nullptr;
  error_stack* outside_error = nullptr;
  uint8_t* buffer = nullptr;
  uint64_t buffer_size = 0;
  std::vector<bool> frame_used;
  // Number of queued jobs whose started flag is set; the two must change together.
  uint64_t started = 0;
  bool failed = false;
  // A deque keeps references to its other elements valid on push_back and pop_front. A started
  // retrieve was given the address of its job's blocklets, so a vector, which moves its elements,
  // would not do.
  std::deque<Job> jobs;
  uint64_t replies = 0;
  uint32_t magic2 = BP_BNP4_BLOCKLET_SERVER_MAGIC2;
};

namespace {

// First fit of n contiguous free frames; false when there is no room.
bool take_frames(bp_bnp4_blocklet_server* s, uint64_t n, uint64_t* first) {
  const uint64_t total = s->frame_used.size();
  // The bound keeps i + j inside the frame list. n is at least 1, because room_for does not return
  // 0.
  for (uint64_t i = 0; i + n <= total;) {
    uint64_t j = 0;
    while (j < n && !s->frame_used[i + j]) ++j;
    if (j == n) {
      for (uint64_t k = 0; k < n; ++k) s->frame_used[i + k] = true;
      *first = i;
      return true;
    }
    // Frame i + j is taken, so no run containing it can fit and the search resumes behind it. For
    // n = 3 with frames 0 and 1 free and 2 taken, i goes from 0 to 3.
    i += j + 1;
  }
  return false;
}

void free_frames(bp_bnp4_blocklet_server* s, Job& job) {
  for (uint64_t k = 0; k < job.frames; ++k) s->frame_used[job.first_frame + k] = false;
  // Makes a second call harmless: reply_oldest frees a failed job's frames before drop_front does
  // so again.
  job.frames = 0;
}

// Does not wait for the retrieve. A started job must have been waited for, since its frames can be
// handed out again after this.
void drop_front(bp_bnp4_blocklet_server* s) {
  Job& job = s->jobs.front();
  if (job.started) --s->started;
  free_frames(s, job);
  if (job.tag != nullptr) bp_blob_tag_destroy(job.tag);
  s->jobs.pop_front();
}

// The server fails: started jobs are waited for (their errors dropped)
// and every job is dropped.
void drain(bp_bnp4_blocklet_server* s) {
  s->failed = true;
  while (!s->jobs.empty()) {
    Job& job = s->jobs.front();
    if (job.started) {
      uint64_t ignored = 0;
      // The retrieve may still be writing into the job's frames, so they cannot be given back
      // before it has ended.
      bp_bnp4::drop(s->retrieve->wait_job(job.retrieve.get(), s->log, &ignored));
      job.retrieve.reset();
    }
    drop_front(s);
  }
}

// Two blocklets of 4096 bytes need 8192 bytes, or two frames, when sent plain. With compression
// they need 8192 + 2 * 36 = 8264, which takes a third frame. The minimum of 1 gives a job without
// data a frame too.
uint64_t room_for(const bp_bnp4_blocklet_server* s, const Job& job) {
  uint64_t n = job.data_length;
  if (job.compressed && s->compression >= 0) n += kCompressedExtra * job.blocklets.size();
  return std::max<uint64_t>(n, 1);
}

error_stack* start_jobs(bp_bnp4_blocklet_server* s) {
  for (Job& job : s->jobs) {
    if (job.started) continue;
    // Reached only when a job is waiting to start, so an outside error does not show while the
    // queue is empty or fully started. A copy is returned because the server keeps its own until
    // destroy.
    if (s->outside_error != nullptr && !s->failed) return errstack_copy(s->outside_error);
    const uint64_t bytes = room_for(s, job);
    const uint64_t frames = (bytes + kFrame - 1) / kFrame;
    uint64_t first = 0;
    // Stopping here, instead of trying smaller jobs further back, keeps the started jobs together
    // at the front, which reply_oldest and fail_remaining rely on.
    if (!take_frames(s, frames, &first)) break;  // starts once earlier jobs free their frames
    job.first_frame = first;
    job.frames = frames;
    bp::ParsedRetrieve::Job* handle = nullptr;
    error_stack* es = s->retrieve->start_job(s->buffer + first * kFrame, frames * kFrame, &job.blocklets,
                                             job.compressed ? s->compression : -1, &handle);
    if (es != nullptr) {
      // The job stays queued and unstarted, so that fail_remaining can answer it with the error.
      free_frames(s, job);
      return es;
    }
    job.retrieve.reset(handle);
    job.started = true;
    ++s->started;
  }
  return nullptr;
}

// Waits for a started job's retrieve; its error, or a count that is not
// the job's.
error_stack* wait_for(bp_bnp4_blocklet_server* s, Job& job) {
  uint64_t count = 0;
  error_stack* es = s->retrieve->wait_job(job.retrieve.get(), s->log, &count);
  // Released whatever the outcome, so the handle is not waited for twice.
  job.retrieve.reset();
  if (es != nullptr) return es;
  if (count > UINT32_MAX) BV_FAIL("Blocklet count too large.");
  // With a different count send_job would send blocklets whose data was not retrieved.
  if (count != job.blocklets.size())
    return errstack_create(BP_ERR_INTERNAL, "Retrieve failed without reporting error.");
  return nullptr;
}

// Sends one reply per blocklet and flushes once at the end. The replies hold no error, so they
// need no clear.
error_stack* send_job(bp_bnp4_blocklet_server* s, Job& job) {
  for (auto& b : job.blocklets) {
    bp_bnp4_blocklet_reply reply;
    bp_bnp4_blocklet_reply_init(&reply, job.flag0, job.flag1, &b, nullptr);
    if (error_stack* es = bp_bnp4_blocklet_reply_write(&reply, s->version, s->tr, s->channel, s->statistics, s->log))
      return es;
    ++s->replies;
  }
  // The job being sent is still in the queue, so a size above 1 means that others are waiting.
  if (!tr_input_at_eoc(s->tr, s->channel) || s->jobs.size() > 1) return tr_flush_e(s->tr, s->channel);
  // The target ended its requests and nothing is left: end ours too.
  if (error_stack* es = tr_send_eoc_e(s->tr, s->channel)) return es;
  return tr_reset_channel_e(s->tr, s->channel);
}

// After a failure: the jobs already started are finished normally (their
// data is on its way), the next job's first blocklet carries the error,
// and the queue is drained.
error_stack* fail_remaining(bp_bnp4_blocklet_server* s, const error_stack* error) {
  error_stack* result = nullptr;
  while (!s->jobs.empty() && s->jobs.front().started && result == nullptr) {
    Job& job = s->jobs.front();
    result = wait_for(s, job);
    if (result == nullptr) result = send_job(s, job);
    drop_front(s);
  }
  if (!s->jobs.empty()) {
    Job& job = s->jobs.front();
    // Still started here means the loop above stopped on an error of an earlier job.
    if (job.started) {
      uint64_t ignored = 0;
      bp_bnp4::drop(s->retrieve->wait_job(job.retrieve.get(), s->log, &ignored));
      job.retrieve.reset();
    }
    if (!tr_has_error(s->tr) && !job.blocklets.empty()) {
      bp_bnp4_blocklet_reply reply;
      // The reply gets its own copy, which the clear below destroys; the caller keeps the original
      // to return it.
      bp_bnp4_blocklet_reply_init(&reply, job.flag0, job.flag1, &job.blocklets.front(), errstack_copy(error));
      // This reply is not added to the replies counter, which counts blocklets sent by send_job.
      result = errstack_chain(result, bp_bnp4_blocklet_reply_write(&reply, s->version, s->tr, s->channel, nullptr,
                                                                   s->log));
      bp_bnp4_blocklet_reply_clear(&reply);
      result = errstack_chain(result, tr_flush_e(s->tr, s->channel));
    }
    drop_front(s);
  }
  // Whatever is left is dropped without a reply, so a single error reply stands for the rest of
  // the queue.
  drain(s);
  return result;
}

}  // namespace

void bp_bnp4_blocklet_server_check(const bp_bnp4_blocklet_server* s) {
  if (s == nullptr) BV_FAIL("Blocklet server is NULL.");
  if (s->magic1 != BP_BNP4_BLOCKLET_SERVER_MAGIC1) BV_FAIL("Blocklet server MAG1.");
  if (s->magic2 != BP_BNP4_BLOCKLET_SERVER_MAGIC2) BV_FAIL("Blocklet server MAG2.");
}

error_stack* bp_bnp4_blocklet_server_create(bp::Bnp4Session* session, bv_transact* tr, uint32_t channel,
                                            bv_log* log, uint32_t version, int32_t compression,
                                            bp::ParsedRetrieve* retrieve, uint64_t buffer_size,
                                            bp_bnp4_blocklet_server** out) {
  if (out == nullptr || *out != nullptr) BV_FAIL("Blocklet server NULL check.");
  const auto longest = static_cast<uint64_t>(bp_settings_get_int(session->settings(), 4));
  // A quarter of the buffer is the target size of a job, so four times the setting lets a blocklet
  // of that length fit one quarter. With a setting of 131072 the minimum is 524288; a requested
  // 525000 is rounded up to 129 frames, or 528384 bytes.
  uint64_t size = std::max(4 * longest, buffer_size);
  size = (size + kFrame - 1) / kFrame * kFrame;
  // Allocated before the server, so a failure leaves nothing to free and *out stays null.
  auto* buffer = static_cast<uint8_t*>(mem_aligned_try_alloc(size, kFrame));
  if (buffer == nullptr)
    return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Unable to allocate a blocklet buffer of %lu bytes.",
                           static_cast<unsigned long>(size));
  auto* s = new (mem_alloc(sizeof(bp_bnp4_blocklet_server))) bp_bnp4_blocklet_server();
  s->tr = tr;
  s->channel = channel;
  s->log = log;
  s->version = version;
  s->compression = compression;
  s->statistics = session->statistics();
  s->retrieve = retrieve;
  s->buffer = buffer;
  s->buffer_size = size;
  s->frame_used.assign(size / kFrame, false);
  *out = s;
  return nullptr;
}

error_stack* bp_bnp4_blocklet_server_serve(bp_bnp4_blocklet_server* s) {
  bp_bnp4_blocklet_server_check(s);
  const uint64_t quarter = s->buffer_size / 4;
  // The limit is tested between requests. One request can be cut into several jobs, so the queue
  // may grow beyond it.
  while (tr_bytes_available(s->tr, s->channel) > 0 && s->jobs.size() < BP_BNP4_BLOCKLET_SERVER_MAX_JOBS) {
    bp_bnp4_blocklet_request* request = nullptr;
    if (error_stack* es = bp_bnp4_blocklet_request_read(s->tr, s->channel, s->log, &request))
      return errstack_chain(es, s->failed ? nullptr : fail_remaining(s, es));
    // Reading goes on after a failure so that requests already on their way are consumed.
    if (s->failed) {
      bp_bnp4_blocklet_request_destroy(request);
      continue;
    }
    Job job;
    for (const auto& b : request->blocklets) {
      // With a quarter of 131072 and three blocklets of 60000, the first two make a job of 120000
      // and the third opens a new one. The test for an empty job lets a blocklet longer than a
      // quarter have a job to itself.
      if (!job.blocklets.empty() && job.data_length + b.length > quarter) {
        // Each job destroys its own tag, so the parts cut off here get copies and the last part
        // takes the original.
        job.tag = bp_blob_tag_copy(request->tag);
        s->jobs.push_back(std::move(job));
        job = Job();
      }
      job.flag0 = request->flag0;
      job.flag1 = request->flag1;
      job.compressed = request->compressed;
      job.blocklets.push_back(b);
      job.data_length += b.length;
    }
    job.tag = request->tag;
    // The last job now owns the tag; without the reset the destroy below would free it as well.
    bp_bnp4_blocklet_request_reset(request);
    s->jobs.push_back(std::move(job));
    bp_bnp4_blocklet_request_destroy(request);
  }
  if (s->failed) return nullptr;
  error_stack* es = start_jobs(s);
  if (es != nullptr) es = errstack_chain(es, fail_remaining(s, es));
  return es;
}

error_stack* bp_bnp4_blocklet_server_reply_oldest(bp_bnp4_blocklet_server* s) {
  bp_bnp4_blocklet_server_check(s);
  // A null result also covers having nothing to do, so callers need started_count to tell whether
  // a reply is due.
  if (s->jobs.empty() || !s->jobs.front().started) return nullptr;
  Job& job = s->jobs.front();
  const uint64_t count = job.blocklets.size();
  if (error_stack* es = wait_for(s, job)) {
    BP_LOG(s->log, LOG_DEBUG_2, "Blocklet reply %s [%lu]", "failed", static_cast<unsigned long>(count));
    // The failed job is the next to be answered, with the error.
    free_frames(s, job);
    // Marked as not started, the job is skipped by the loop in fail_remaining and becomes the one
    // that carries the error. The counter is lowered here because drop_front will no longer do it.
    job.started = false;
    --s->started;
    return errstack_chain(es, fail_remaining(s, es));
  }
  error_stack* es = send_job(s, job);
  BP_LOG(s->log, LOG_DEBUG_2, "Blocklet reply %s [%lu]", "sent", static_cast<unsigned long>(count));
  drop_front(s);
  // Comes after drop_front, whose freed frames may be what the next job was waiting for.
  if (es == nullptr) es = start_jobs(s);
  return es;
}

uint64_t bp_bnp4_blocklet_server_job_count(const bp_bnp4_blocklet_server* s) {
  bp_bnp4_blocklet_server_check(s);
  return s->jobs.size();
}

uint64_t bp_bnp4_blocklet_server_unstarted_count(const bp_bnp4_blocklet_server* s) {
  bp_bnp4_blocklet_server_check(s);
  return s->jobs.size() - s->started;
}

uint64_t bp_bnp4_blocklet_server_started_count(const bp_bnp4_blocklet_server* s) {
  bp_bnp4_blocklet_server_check(s);
  return s->started;
}

uint64_t bp_bnp4_blocklet_server_replies_sent(const bp_bnp4_blocklet_server* s) {
  bp_bnp4_blocklet_server_check(s);
  return s->replies;
}

// Keeps the first error and ignores later ones. It is copied, so the caller still owns es.
// Retrieves already running are not stopped; the error surfaces when the next job is about to
// start.
void bp_bnp4_blocklet_server_set_error(bp_bnp4_blocklet_server* s, const error_stack* es) {
  bp_bnp4_blocklet_server_check(s);
  if (s->outside_error == nullptr && es != nullptr) s->outside_error = errstack_copy(es);
}

void bp_bnp4_blocklet_server_destroy(bp_bnp4_blocklet_server* s) {
  bp_bnp4_blocklet_server_check(s);
  // Has to come before the buffer is freed, because running retrieves write into it.
  drain(s);
  if (s->outside_error != nullptr) errstack_destroy(s->outside_error);
  mem_aligned_free(s->buffer);
  s->magic1 = BP_BNP4_BLOCKLET_SERVER_DEAD1;
  s->magic2 = BP_BNP4_BLOCKLET_SERVER_DEAD2;
  s->~bp_bnp4_blocklet_server();
  mem_free(s);
}
