// The destination (or source) memory of one streamed request: ordinary
// memory -- the caller's, or a block the buffer allocated and owns -- or a
// named shared-memory segment that a co-located client and the server both
// map, so the data need not cross the socket. This module also sizes a
// store's staging buffer.
//
// States: created -> mapped (shared buffers, on the first take) ->
// destroyed. The offset moves as the owner fills or drains the buffer.
//
// Lengths, offsets, segment names and kinds of a server's buffers come from
// a remote client: every such value is checked and answered with code 8
// (an impossible length, an offset past the end, a kind we cannot map, a
// segment smaller than the buffer), and a block we cannot allocate with
// 10009. A server maps shared segments only through its segment registry,
// which knows the segments the server itself named; without a registry
// (the client side) the buffer attaches the named segment itself. Misuse by
// our own code (an output slot already in use, a type query on the wrong
// kind of buffer) stops the process.
//
// A buffer belongs to one request and is used by one thread at a time.
#pragma once

#include <cstdint>

struct bp_stream_buffer;
struct bv_log;
struct error_stack;

// Buffer types; the values also travel in the streamed BLOB messages.
inline constexpr uint32_t BP_STREAM_BUFFER_MEMORY = 0x7356ddcd;
inline constexpr uint32_t BP_STREAM_BUFFER_SHARED = 0x43e5d61c;

// The longest buffer a request may ask for (1 GiB): beyond any real
// request, and the figure a server uses as its retrieve stream buffer limit
// when the setting leaves it unlimited.
inline constexpr uint64_t BP_STREAM_BUFFER_MAX_LENGTH = 1ull << 30;

namespace bp {

// The server's table of shared segments it has handed out: each name is
// mapped once and shared by reference among the requests that use it.
class SegmentRegistry {
 public:
  virtual ~SegmentRegistry() = default;
  // Maps the segment `name` of `kind` (or takes one more reference on its
  // mapping): its address, length and kind. A name the server did not
  // hand out is refused with code 8; the outs are set only on success.
  [[nodiscard]] virtual error_stack* map(bv_log* log, const char* name, uint32_t kind, void** address,
                                         uint64_t* length, uint32_t* mapped_kind) = 0;
  // Drops one reference taken by map.
  [[nodiscard]] virtual error_stack* release(bv_log* log, const char* name) = 0;
};

}  // namespace bp

// A memory buffer over length bytes of the caller's memory (not owned; it
// must outlive the buffer), offset 0.
[[nodiscard]] bp_stream_buffer* bp_stream_buffer_create_memory(void* address, uint64_t length);
// A memory buffer over a new block of length bytes that it owns. Code 8
// for a length of 0 or above BP_STREAM_BUFFER_MAX_LENGTH, 10009 when the
// block cannot be had; *out is set only on success.
[[nodiscard]] error_stack* bp_stream_buffer_create_alloc(uint64_t length, bp_stream_buffer** out);
// A shared buffer of length bytes over the segment `name` (copied) of
// `kind` (BV_SHM_POSIX or BV_SHM_XSI), not yet mapped; registry may be
// NULL (then the buffer attaches the segment itself) and must outlive the
// buffer. Code 8 for a length of 0 or above the maximum, an empty name or
// another kind.
[[nodiscard]] error_stack* bp_stream_buffer_create_shared(bp::SegmentRegistry* registry, const char* name,
                                                          uint32_t kind, uint64_t length, bp_stream_buffer** out);
// The address at the current offset. *out must be NULL ("Buffer container
// is in use.") and out given ("Null output buffer."). The first take of a
// shared buffer maps the segment: attach failures are returned, and a
// segment shorter than the buffer is code 8 (nothing stays mapped).
[[nodiscard]] error_stack* bp_stream_buffer_take(bp_stream_buffer* buffer, bv_log* log, uint8_t** out);

uint32_t bp_stream_buffer_get_type(const bp_stream_buffer* buffer);
uint64_t bp_stream_buffer_get_length(const bp_stream_buffer* buffer);
uint64_t bp_stream_buffer_get_offset(const bp_stream_buffer* buffer);
uint64_t bp_stream_buffer_get_remaining(const bp_stream_buffer* buffer);
// The offset must lie inside the buffer (below its length): else code 8
// "Offset exceeds length." and the offset is unchanged.
[[nodiscard]] error_stack* bp_stream_buffer_set_offset(bp_stream_buffer* buffer, uint64_t offset);
// Shared buffers only ("Buffer type must be shared."): the segment's name,
// and the kind the mapped segment reports (the requested kind until it is
// mapped).
const char* bp_stream_buffer_get_shared_name(const bp_stream_buffer* buffer);
uint32_t bp_stream_buffer_get_shared_kind(const bp_stream_buffer* buffer);

// Unmaps a mapped segment (through the registry when there is one; a
// failed detach is logged at level 6 and dropped), frees owned memory and
// the record.
void bp_stream_buffer_destroy(bp_stream_buffer* buffer, bv_log* log);
void bp_stream_buffer_check(const bp_stream_buffer* buffer);

// The size of a store's staging buffer: StoreBufferSize halved for filter
// type 1 ("none") and divided by 3 otherwise, rounded down to a multiple of
// step (a step of 0 counts as 1), then up to a multiple of 2 MiB.
uint64_t bp_store_buffer_size(uint64_t store_buffer_size, uint64_t step, uint32_t filter_type);
