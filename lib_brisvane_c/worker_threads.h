// Three background threads of one pattern: each overlaps one slow step with
// the caller's work. The write thread writes a caller's buffer to a file,
// the read thread fills one from a file, the hash thread feeds data into a
// signature computation. At most one piece of work is in flight per thread;
// a wake variable is 1 while the thread is idle and 0 while it has work.
// The caller keeps its buffers valid until the matching wait returns.
// Exactly one caller thread drives each worker. Handing over work while
// busy, in error or (read) after end of file is an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_file;
struct error_stack;
struct write_thread;
struct read_thread;
struct hash_thread;

error_stack* write_thread_create(write_thread** out, void* context, bv_file* file);
void write_thread_write(write_thread* t, const void* buffer, size_t length);
// The pending error of the last write (the caller owns it), or NULL.
error_stack* write_thread_wait(write_thread* t);
size_t write_thread_length(write_thread* t);
void write_thread_check(const write_thread* t);
void write_thread_destroy(write_thread* t);

error_stack* read_thread_create(read_thread** out, void* context, bv_file* file);
void read_thread_load(read_thread* t, void* buffer, size_t length);
error_stack* read_thread_wait(read_thread* t, size_t* bytes_read, bool* end_of_file);
void read_thread_check(const read_thread* t);
void read_thread_destroy(read_thread* t);

error_stack* hash_thread_create(hash_thread** out, void* context, uint32_t signature_function);
// Waits until idle, then hands over the next piece.
void hash_thread_start(hash_thread* t, const void* data, size_t length);
void hash_thread_wait(hash_thread* t);
// Waits until idle, then writes the signature of everything fed so far.
void hash_thread_result(hash_thread* t, uint8_t* output);
void hash_thread_check(const hash_thread* t);
void hash_thread_destroy(hash_thread* t);
