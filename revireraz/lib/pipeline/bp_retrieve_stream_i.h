// The retrieve stream's record, shared by its two modules: the reads
// (bp_retrieve_stream.cpp) and the asynchronous requests
// (bp_retrieve_stream_request.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "revireraz/lib/pipeline/bp_retrieve_session_i.h"

struct bp_blob;
struct bp_blob_iterator;
struct bp_blocklet_quarantine;
struct bp_meta_data_array;
struct bv_mutex;
struct bv_thread;
struct condition;

namespace bp {
class BlobQuarantineView;
}

inline constexpr uint32_t BP_RETRIEVE_THREAD_NOT_STARTED = 0x1d464c2u;
inline constexpr uint32_t BP_RETRIEVE_THREAD_RUNNING = 0x42d3f55u;
inline constexpr uint32_t BP_RETRIEVE_THREAD_FINISHED = 0xdf9a9c8u;
inline constexpr uint32_t BP_RETRIEVE_ITEM_QUEUED = 0xfcdd77au;
inline constexpr uint32_t BP_RETRIEVE_ITEM_TAKEN = 0x6c37d31u;

// A blocklet read whole into a side buffer.
struct bp_retrieve_partial {
  bool set = false;
  uint64_t index = 0;
  std::vector<uint8_t> buffer;
  uint64_t length = 0;
  bool incompressible = false;  // the pool found its data does not compress
};

struct bp_retrieve_queue_item {
  bp_retrieve_stream_request* request;
  uint32_t state;
};

// Gives a read-ahead buffer back to the buffers kept between streams.
struct bp_read_ahead_release {
  void operator()(uint8_t* buffer) const;
};

// Destroys the cluster context a stream reads its batches' clusters with.
struct bp_cluster_context_release {
  void operator()(bp_cluster_context* context) const;
};

struct bp_retrieve_stream {
  uint32_t magic1 = BP_RETRIEVE_STREAM_MAGIC1;
  bp_transaction* transaction = nullptr;
  bp_revireraz* pool = nullptr;
  bp_blob_tag* tag = nullptr;
  int64_t tag_kind = 0;
  uint32_t buffer_mode = 0;
  bp_retrieve_queue* queue = nullptr;
  std::unique_ptr<bp::TransactionReader> reader;
  // The caller's own, made by its first batch: it reads clusters of its
  // batches itself.
  std::unique_ptr<bp_cluster_context, bp_cluster_context_release> context;
  uint64_t read_ahead_size = 0;
  bp_blob* blob = nullptr;
  bp_blob_iterator* copies = nullptr;
  uint64_t read_position = 0;
  uint64_t cursor_offset = 0;
  uint64_t cursor_blocklet = 0;
  uint32_t cursor_delta = 0;
  // From the pool's kept read-ahead buffers and back to them.
  std::unique_ptr<uint8_t, bp_read_ahead_release> read_ahead;
  uint64_t read_ahead_start = 0;
  uint64_t read_ahead_length = 0;
  // Where the last batch ended: a read that starts anywhere else came by a
  // seek and fills no read-ahead buffer.
  uint64_t batch_end = 0;
  bp_retrieve_partial head, tail;
  uint64_t side_size = 0;  // MaximumBlockletLength: what a side buffer starts with
  std::vector<uint8_t> working;
  // The BLOB ranges [start, end) of the last batch whose bytes are data
  // the pool found not to compress; sorted, adjacent ones merged.
  std::vector<std::pair<uint64_t, uint64_t>> incompressible;
  uint64_t meta_length = 0;
  bp_meta_data_array* meta = nullptr;
  bool failed = false;
  bv_observe_t* observe = nullptr;
  uint64_t length_seen = 0;  // for observers after a failure

  // Requests; the queue mutex guards the items, the thread state and the
  // counters below it.
  bv_thread* thread = nullptr;
  std::deque<bp_retrieve_queue_item> items;
  bv_mutex* queue_mutex = nullptr;
  bv_log* log = nullptr;
  bv_mutex* inner = nullptr;
  uint32_t thread_state = BP_RETRIEVE_THREAD_NOT_STARTED;
  condition* cond = nullptr;
  uint64_t completed = 0;
  uint64_t request_limit = 0;
  uint64_t last_number = 0;
  uint64_t buffer_limit = 0;
  uint64_t buffer_in_use = 0;

  std::unique_ptr<bp::TransactionQuarantine> quarantine_transaction;
  std::unique_ptr<bp::BlobQuarantineView> quarantine_blob;
  bp_blocklet_quarantine* quarantine = nullptr;
  uint32_t magic2 = BP_RETRIEVE_STREAM_MAGIC2;
};

// Stops the request thread and frees what it still holds (destroy).
void bp_retrieve_stream_stop_requests(bp_retrieve_stream* s);
