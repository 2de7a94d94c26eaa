/*
 * Serves a BLOB from a local pool through the RetrieveStream interface by forwarding to a
 * bp_retrieve_stream that the object owns. Before touching the stream, the position, end, seek,
 * read and finish calls ask whether it has failed, and then answer from cached values or with an
 * error. The buffer and request calls go straight through. The end of the code holds two fallbacks
 * of the RetrieveStream base class.
 */
#include "revireraz/lib/wire/bp_local_retrieve_stream.h"

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"

namespace bp {

namespace {

error_stack* Failed() { return errstack_create(BP_ERR_INTERNAL, "The retrieve stream failed earlier."); }

}  // namespace

// Both values are taken while the stream is fresh: the length is never asked for again, and the
// position is the fallback once the stream has failed.
LocalRetrieveStream::LocalRetrieveStream(bp_retrieve_stream* stream) : stream_(stream) {
  length_ = bp_retrieve_stream_get_length(stream_);
  position_ = bp_retrieve_stream_tell(stream_);
}

// A destructor cannot return an error, so one from closing the stream is dropped here.
LocalRetrieveStream::~LocalRetrieveStream() { errstack_discard(bp_retrieve_stream_destroy(stream_)); }

error_stack* LocalRetrieveStream::open(bp_transaction* transaction, bv_log* log, const uint8_t* tag, uint32_t width,
                                       uint32_t buffer_mode, bv_observe_t* observe,
                                       std::unique_ptr<RetrieveStream>* out) {
  bp_retrieve_stream* stream = nullptr;
  if (error_stack* e = bp_retrieve_stream_create(transaction, log, tag, width, buffer_mode, observe, &stream)) return e;
  *out = std::make_unique<LocalRetrieveStream>(stream);
  return nullptr;
}

uint64_t LocalRetrieveStream::length() { return length_; }

uint64_t LocalRetrieveStream::position() {
  // After a failure the stream is not asked again, and position_ keeps the value of the last
  // successful call.
  if (!bp_retrieve_stream_failed(stream_)) position_ = bp_retrieve_stream_tell(stream_);
  return position_;
}

bool LocalRetrieveStream::at_end() {
  // Answering true lets a loop that reads until the end stop; finish then reports the failure.
  if (bp_retrieve_stream_failed(stream_)) return true;
  return bp_retrieve_stream_at_end(stream_);
}

error_stack* LocalRetrieveStream::seek(bv_log* log, uint64_t position) {
  if (bp_retrieve_stream_failed(stream_)) return Failed();
  error_stack* e = bp_retrieve_stream_seek(stream_, log, position);
  // A failed seek leaves the cached position where it was.
  if (e == nullptr) position_ = position;
  return e;
}

error_stack* LocalRetrieveStream::read(bv_log* log, void* buffer, uint64_t length, uint64_t* got) {
  *got = 0;
  if (bp_retrieve_stream_failed(stream_)) return Failed();
  error_stack* e = bp_retrieve_stream_read(stream_, log, static_cast<uint8_t*>(buffer), length, got);
  // Advances by the bytes delivered, not those asked for: at position 100, a read of 64 that
  // yields 40 moves it to 140.
  if (e == nullptr) position_ += *got;
  return e;
}

bool LocalRetrieveStream::incompressible(uint64_t offset, uint64_t length) {
  return bp_retrieve_stream_incompressible(stream_, offset, length);
}

error_stack* LocalRetrieveStream::finish(bv_log*) {
  // Reads fail as they happen; nothing is held back for the end.
  return bp_retrieve_stream_failed(stream_) ? Failed() : nullptr;
}

error_stack* LocalRetrieveStream::create_buffer(SegmentRegistry* registry, uint32_t type, uint64_t length,
                                                uint64_t offset, uint32_t kind, const char* key,
                                                bp_stream_buffer** out) {
  return bp_retrieve_stream_create_buffer(stream_, registry, type, length, offset, kind, key, out);
}

void LocalRetrieveStream::release_buffer(bp_stream_buffer* buffer) { bp_retrieve_stream_release_buffer(stream_, buffer); }

error_stack* LocalRetrieveStream::add_requests(const std::vector<bp_retrieve_stream_request*>* requests) {
  return bp_retrieve_stream_add_requests(stream_, requests);
}

error_stack* LocalRetrieveStream::wait_request(int64_t timeout, bp_retrieve_stream_request** out) {
  return bp_retrieve_stream_wait_request(stream_, timeout, out);
}

error_stack* LocalRetrieveStream::cancel_request(uint64_t number) {
  return bp_retrieve_stream_cancel_request(stream_, number);
}

// Base version for streams that do not track their buffers; LocalRetrieveStream overrides it to
// hand the buffer back to its stream.
void RetrieveStream::release_buffer(bp_stream_buffer* buffer) { bp_stream_buffer_destroy(buffer, nullptr); }

error_stack* RetrieveStream::no_requests() {
  return errstack_create(BP_ERR_NOT_SUPPORTED, "The asynchronous retrieve operation is not supported by the server.");
}

}  // namespace bp
