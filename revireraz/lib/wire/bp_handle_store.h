// The file store: a whole file, or a range of it, stored as one BLOB
// through a store stream handle. A reader thread fills one buffer while
// the other is being stored (two buffers of the pipeline's store buffer
// size, from the huge-page pool); bytes the stream did not take are carried
// into the next round in a reserve at the front of each buffer.
//
// Source: the path "-" is standard input; otherwise the file is opened for
// reading (direct I/O when asked and the range is 512-aligned) and read
// from the start offset, to its end or for the given length.
//
// Whatever the outcome the reader is stopped, an unfinished stream is
// cancelled and destroyed, the file closed and the buffers freed; every
// error carries "Error storing file "PATH".". Runs on the caller's thread
// plus the one reader thread; no lock of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_handle_store_stream.h"

struct bp_session_handle;
struct bp_settings_t;
struct bp_store_flags;
struct bp_store_options;
struct bv_log;
struct bv_observe_t;
struct error_stack;

// Stores the described file through a new store stream handle of the
// session. tag receives the session's tag width bytes; *stored_length the
// bytes read from the file; link (may be null) the link statistics of a
// remote store (zero for a local one); operation the store's operation statistics (left invalid
// when the store has none). A store buffer smaller than the carry reserve
// is code 9 "The store buffer size setting is too small." before anything
// is read.
[[nodiscard]] error_stack* bp_handle_store_file(bp_session_handle* session, bv_log* log,
                                                const bp_handle_file_description& file,
                                                const bp_store_options& options, const bp_store_flags& flags,
                                                bool skip_source_compression, bool colocated, bool bnp_requested,
                                                bv_observe_t* observe, uint8_t* tag, uint64_t* stored_length,
                                                bp_link_statistics* link, bp_statistics_operation_t* operation);

// The same with the stream made by make (called once, after the source
// opened) and the buffer sizes taken from settings (StoreBufferSize and
// MaximumBlockletLength) and filter_kind.
using bp_store_stream_maker = std::function<error_stack*(bp_store_stream_handle**)>;
[[nodiscard]] error_stack* bp_handle_store_file_with(const bp_settings_t* settings, bv_log* log,
                                                     const bp_handle_file_description& file, uint32_t filter_kind,
                                                     const bp_store_stream_maker& make, uint8_t* tag,
                                                     uint64_t* stored_length, bp_link_statistics* link,
                                                     bp_statistics_operation_t* operation);

// The buffer size and the carry reserve the file store uses for these
// settings, alignment (0: none) and filter kind.
void bp_handle_store_file_sizes(const bp_settings_t* settings, uint32_t alignment, uint32_t filter_kind,
                                uint64_t* buffer_size, uint64_t* reserve);
