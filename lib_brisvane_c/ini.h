// Reader of INI-style text: [sections], name = value or name : value pairs,
// ';' and '#' comment lines, inline comments (" ;") and indented
// continuation lines. The reader keeps no state between calls: every pair is
// handed to the caller's handler, which stores it.
//
// Lines are read at most 199 characters at a time. A physical line longer
// than that is reported as a bad line (its number) and skipped whole, so a
// long value is never split into a bogus second pair.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads the next line like fgets: at most size - 1 characters, stopping
// after a newline, NUL-terminated. Returns buffer, or NULL at the end.
using ini_reader_fn = char* (*)(char* buffer, int size, void* stream);

// Stores one pair; returns non-zero when accepted, 0 when rejected.
using ini_handler_fn = int (*)(void* user, const char* section, const char* name,
                               const char* value);

// Position in a text read by ini_text_reader.
struct ini_text_state {
  const char* position;
  size_t remaining;
};

// Reads every line of the stream; returns 0 when every line was accepted,
// else the number (from 1) of the first bad line. Reading always continues
// to the end of the input.
int ini_read_stream(ini_reader_fn reader, void* stream, ini_handler_fn handler, void* user);
// ini_read_stream over an open stdio file (not closed).
int ini_read_file(FILE* file, ini_handler_fn handler, void* user);
// Opens path for reading; -1 when it cannot be opened, else as above.
int ini_read_path(const char* path, ini_handler_fn handler, void* user);
// ini_read_stream over a NUL-terminated text.
int ini_read_text(const char* text, ini_handler_fn handler, void* user);

// Line reader over an ini_text_state (the stream argument).
char* ini_text_reader(char* buffer, int size, void* state);

// First character of text that is not white space.
char* ini_skip_space(const char* text);
// Removes trailing white space in place; returns text.
char* ini_trim_right(char* text);
// First character in set (NULL: none), or a ';' right after white space
// (an inline comment), or the terminating NUL.
char* ini_find_delimiter(const char* text, const char* set);
