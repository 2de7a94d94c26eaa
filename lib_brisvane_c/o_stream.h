// Output stream: a fan-out writer. Every byte written goes, optionally
// through one buffer, to every attached sink in attachment order. A sink is
// a context (also its identity for detaching), a write function and an
// optional flush function. Ready-made sinks exist for ropes and files.
//
// Thread rule: safe for concurrent use; each call holds the stream's mutex,
// so the bytes of one call reach the sinks together. Sinks run with the
// mutex held and must not write to the same stream. Sink errors are not
// reported (a file sink discards them).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct rope;
struct bv_file;
struct o_stream;

using os_write_fn = void (*)(void* context, const void* bytes, uint64_t length);
using os_flush_fn = void (*)(void* context);

o_stream* os_create();
// Frees the buffer without flushing it.
void os_destroy(o_stream* os);
void os_check(const o_stream* os);
void os_att(o_stream* os, void* context, os_write_fn write, os_flush_fn flush);
void os_att_rope(o_stream* os, rope* r);
// The file stays the caller's; write and flush errors are discarded.
void os_att_file(o_stream* os, bv_file* file);
// Removes the first sink with that context; none asserts.
void os_det(o_stream* os, void* context);
bool os_is_attached(o_stream* os, void* context);
// Gives the stream a buffer of size bytes (once).
void os_buf(o_stream* os, uint64_t size);
// Moves the attached rope's content into the empty dest.
void os_get_rope_data(o_stream* os, rope* attached, rope* dest);
void os_write_bytes(o_stream* os, const void* bytes, uint64_t length);
void os_write_text(o_stream* os, const char* text);
void os_write_line(o_stream* os, const char* text);
void os_write_fmt(o_stream* os, const char* format, const char* text);
void os_write_line_fmt(o_stream* os, const char* format, const char* text);
void os_write_u32_be(o_stream* os, uint32_t value);
void os_printf(o_stream* os, const char* format, ...) __attribute__((format(printf, 2, 3)));
void os_vprintf(o_stream* os, const char* format, va_list args);
// Passes buffered bytes to every sink, then calls each flush function.
void os_flush(o_stream* os);
uint64_t os_bytes_written(o_stream* os);
