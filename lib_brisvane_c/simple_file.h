// Simple files: one POSIX descriptor opened read-write, with boolean
// results instead of error stacks (errno holds the system's reason), and a
// few path-level helpers (existence, size, shortening, removal, filler).
//
// Misuse (NULL arguments, operations on a closed file) stops the process.
// A simple file belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct bv_simple_file {
  uint32_t magic1;
  int fd;  // -1 when closed
  uint32_t magic2;
};

void simple_file_check(const bv_simple_file* file);

// Set up an embedded record, closed.
void simple_file_initialize(bv_simple_file* file);
// Poison the record; does not close an open descriptor (callers close first).
void simple_file_finalize(bv_simple_file* file);
// Heap forms; destroy finalises and frees.
bv_simple_file* simple_file_create();
void simple_file_destroy(bv_simple_file* file);

bool simple_file_is_open(const bv_simple_file* file);
// O_RDWR|O_CREAT (mode 0666) plus O_TRUNC / O_APPEND as asked. False when
// already open (the first descriptor stays) or when the open fails.
bool simple_file_open(bv_simple_file* file, const char* path, bool truncate, bool append);
// True when close succeeded; the file is closed afterwards in either case.
bool simple_file_close(bv_simple_file* file);
// origin < 0: from the start, 0: from the current position, > 0: from the end.
bool simple_file_seek(bv_simple_file* file, off_t offset, int origin);
// One write; true only when every byte was written (a short write is not
// continued).
bool simple_file_write(bv_simple_file* file, const void* bytes, size_t length);
bool simple_file_flush(bv_simple_file* file);

// stat (following links) succeeds.
bool simple_file_exists(const char* path);
// st_size, or 0 when stat fails.
uint64_t simple_file_size(const char* path);
// Shortens to length (negative counts as 0); never lengthens: true when
// nothing had to change.
bool simple_file_truncate(const char* path, int64_t length);
// Appends count bytes of the recognisable filler text; count < 1 does
// nothing and answers true.
bool simple_file_append_rubbish(const char* path, int64_t count, bool truncate);
bool simple_file_remove(const char* path);
