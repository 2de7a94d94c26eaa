// A request of an asynchronous retrieve: a byte range of the BLOB and the
// stream buffer its bytes go to. A retrieve stream (bp_retrieve_stream.h)
// numbers the requests it is given, serves them in order on its own thread
// and hands them back one by one with their outcome; the client half of the
// streamed BLOB transaction keeps one per request it sent.
//
// A new request has every field zero or empty. The buffer is never owned by
// the request. Plain field access; no lock (the stream's queue mutex guards
// a request while the stream holds it).
#pragma once

#include <cstdint>

struct bp_retrieve_stream_request;
struct bp_stream_buffer;
struct error_stack;

inline constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_MAGIC1 = 0xbbd6fb06u;
inline constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_MAGIC2 = 0x7f0bb463u;
inline constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_DEAD1 = 0x442904f9u;
inline constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_DEAD2 = 0x80f44b9cu;

[[nodiscard]] bp_retrieve_stream_request* bp_retrieve_stream_request_create();
// Destroys the held error stack and the request (not its buffer).
void bp_retrieve_stream_request_destroy(bp_retrieve_stream_request* r);
void bp_retrieve_stream_request_check(const bp_retrieve_stream_request* r);

void bp_retrieve_stream_request_set_buffer(bp_retrieve_stream_request* r, bp_stream_buffer* buffer);
void bp_retrieve_stream_request_set_offset(bp_retrieve_stream_request* r, uint64_t offset);
void bp_retrieve_stream_request_set_length(bp_retrieve_stream_request* r, uint64_t length);
void bp_retrieve_stream_request_set_number(bp_retrieve_stream_request* r, uint64_t number);
void bp_retrieve_stream_request_set_retrieved(bp_retrieve_stream_request* r, uint64_t retrieved);
void bp_retrieve_stream_request_set_user_data(bp_retrieve_stream_request* r, void* user_data);
bp_stream_buffer* bp_retrieve_stream_request_get_buffer(const bp_retrieve_stream_request* r);
uint64_t bp_retrieve_stream_request_get_offset(const bp_retrieve_stream_request* r);
uint64_t bp_retrieve_stream_request_get_length(const bp_retrieve_stream_request* r);
uint64_t bp_retrieve_stream_request_get_number(const bp_retrieve_stream_request* r);
uint64_t bp_retrieve_stream_request_get_retrieved(const bp_retrieve_stream_request* r);
void* bp_retrieve_stream_request_get_user_data(const bp_retrieve_stream_request* r);
// Replaces the held error (may be NULL), destroying the one held; the
// request takes e.
void bp_retrieve_stream_request_set_error(bp_retrieve_stream_request* r, error_stack* e);
// A copy of the held error (the caller destroys it), or NULL.
[[nodiscard]] error_stack* bp_retrieve_stream_request_get_error(const bp_retrieve_stream_request* r);
