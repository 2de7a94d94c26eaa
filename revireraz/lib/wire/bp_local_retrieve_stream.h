// The streamed BLOB server's retrieve over a local pool: bp::RetrieveStream
// on a local retrieve stream (pipeline/bp_retrieve_stream.h).
//
// A stream that failed stays answerable: its length and position are the
// last ones known, at_end is true, and seek and read answer code 10000
// (the local stream itself would stop the process).
#pragma once

#include <cstdint>
#include <memory>

#include "revireraz/lib/wire/bp_stream_blob_ports.h"

struct bp_retrieve_stream;
struct bp_transaction;

namespace bp {

class LocalRetrieveStream final : public RetrieveStream {
 public:
  // Takes the stream (destroyed with this object).
  explicit LocalRetrieveStream(bp_retrieve_stream* stream);
  ~LocalRetrieveStream() override;
  LocalRetrieveStream(const LocalRetrieveStream&) = delete;
  LocalRetrieveStream& operator=(const LocalRetrieveStream&) = delete;

  // Opens the BLOB stored under tag in the transaction's pool
  // (bp_retrieve_stream_create); *out only on success. transaction, log
  // and observe must outlive the stream.
  [[nodiscard]] static error_stack* open(bp_transaction* transaction, bv_log* log, const uint8_t* tag, uint32_t width,
                                         uint32_t buffer_mode, bv_observe_t* observe,
                                         std::unique_ptr<RetrieveStream>* out);

  uint64_t length() override;
  uint64_t position() override;
  bool at_end() override;
  [[nodiscard]] error_stack* seek(bv_log* log, uint64_t position) override;
  [[nodiscard]] error_stack* read(bv_log* log, void* buffer, uint64_t length, uint64_t* got) override;
  bool incompressible(uint64_t offset, uint64_t length) override;
  [[nodiscard]] error_stack* finish(bv_log* log) override;
  [[nodiscard]] error_stack* create_buffer(SegmentRegistry* registry, uint32_t type, uint64_t length, uint64_t offset,
                                           uint32_t kind, const char* key, bp_stream_buffer** out) override;
  void release_buffer(bp_stream_buffer* buffer) override;
  [[nodiscard]] error_stack* add_requests(const std::vector<bp_retrieve_stream_request*>* requests) override;
  [[nodiscard]] error_stack* wait_request(int64_t timeout, bp_retrieve_stream_request** out) override;
  [[nodiscard]] error_stack* cancel_request(uint64_t number) override;

  bp_retrieve_stream* stream() { return stream_; }

 private:
  bp_retrieve_stream* stream_;
  uint64_t length_ = 0;
  uint64_t position_ = 0;
};

}  // namespace bp
