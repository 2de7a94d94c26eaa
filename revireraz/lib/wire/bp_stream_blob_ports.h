// What the server half of "StreamBLOB" needs of a local pool session: a
// retrieve stream over a stored BLOB and a store stream that makes a new
// one. The pool engine implements these (until it lands, a stand-in of
// the tests does); the server half drives them one call at a time on the
// connection's thread.
//
// Ownership: the session hands out streams owned by the caller; a store
// stream that is destroyed without finish or cancel abandons its BLOB.
// Every call returns an error stack (null on success) that the caller
// owns.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "revireraz/lib/bp_statistics.h"

struct bp_retrieve_stream_request;
struct bp_store_flags;
struct bp_stream_buffer;
struct bp_store_options;
struct bv_log;
struct bv_observe_t;
struct error_stack;

namespace bp {

class SegmentRegistry;

class RetrieveStream {
 public:
  virtual ~RetrieveStream() = default;
  virtual uint64_t length() = 0;
  virtual uint64_t position() = 0;
  virtual bool at_end() = 0;
  [[nodiscard]] virtual error_stack* seek(bv_log* log, uint64_t position) = 0;
  // Up to length bytes at the position; *got is what came.
  [[nodiscard]] virtual error_stack* read(bv_log* log, void* buffer, uint64_t length, uint64_t* got) = 0;
  // Whether bytes [offset, offset + length) just read are known not to
  // compress (so the wire need not try); false when not known.
  virtual bool incompressible(uint64_t /*offset*/, uint64_t /*length*/) { return false; }
  // Ends the retrieve; a deferred error comes back here.
  [[nodiscard]] virtual error_stack* finish(bv_log* log) = 0;

  // Asynchronous range requests of a remote client, served by the stream
  // on a thread of its own (pipeline/bp_retrieve_stream.h). A retrieve
  // without them answers code 7.
  [[nodiscard]] virtual error_stack* create_buffer(SegmentRegistry* /*registry*/, uint32_t /*type*/,
                                                   uint64_t /*length*/, uint64_t /*offset*/, uint32_t /*kind*/,
                                                   const char* /*key*/, bp_stream_buffer** /*out*/) {
    return no_requests();
  }
  virtual void release_buffer(bp_stream_buffer* buffer);
  [[nodiscard]] virtual error_stack* add_requests(const std::vector<bp_retrieve_stream_request*>* /*requests*/) {
    return no_requests();
  }
  [[nodiscard]] virtual error_stack* wait_request(int64_t /*timeout*/, bp_retrieve_stream_request** /*out*/) {
    return no_requests();
  }
  [[nodiscard]] virtual error_stack* cancel_request(uint64_t /*number*/) { return no_requests(); }

 protected:
  static error_stack* no_requests();
};

class StoreStream {
 public:
  virtual ~StoreStream() = default;
  [[nodiscard]] virtual error_stack* write(bv_log* log, const void* data, uint64_t length) = 0;
  // Appends a range of a stored BLOB (source tag of the pool's width).
  [[nodiscard]] virtual error_stack* add_range(bv_log* log, const uint8_t* source_tag, uint32_t width,
                                               bool allow_corrupt, uint64_t offset, uint64_t length,
                                               uint64_t* appended, bool* source_was_corrupt) = 0;
  [[nodiscard]] virtual error_stack* seek(bv_log* log, uint64_t position) = 0;
  // Writes out what is still queued.
  [[nodiscard]] virtual error_stack* flush(bv_log* log) = 0;
  // The tag of what was written so far (width bytes); the store goes on.
  [[nodiscard]] virtual error_stack* tag(bv_log* log, uint8_t* out, uint32_t width) = 0;
  // Completes the BLOB and gives its tag; the stream is done afterwards.
  [[nodiscard]] virtual error_stack* finish(bv_log* log, uint8_t* out, uint32_t width) = 0;
  // Abandons the half-stored BLOB; done afterwards.
  [[nodiscard]] virtual error_stack* cancel(bv_log* log) = 0;
  [[nodiscard]] virtual error_stack* operation_statistics(bp_statistics_operation_t* out) = 0;
  // Finished, cancelled or failed for good.
  virtual bool is_done() = 0;
};

class StreamBlobSession {
 public:
  virtual ~StreamBlobSession() = default;
  // The retrieve of a stored BLOB (its length known at once); an unknown
  // tag is the pool's error (code 5).
  [[nodiscard]] virtual error_stack* open_retrieve(bv_log* log, const uint8_t* tag, uint32_t width,
                                                   uint32_t buffer_mode, bv_observe_t* observe,
                                                   std::unique_ptr<RetrieveStream>* out) = 0;
  [[nodiscard]] virtual error_stack* create_store(bv_log* log, const bp_store_options& options,
                                                  const bp_store_flags& flags, bv_observe_t* observe,
                                                  std::unique_ptr<StoreStream>* out) = 0;
};

}  // namespace bp
