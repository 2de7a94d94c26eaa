// Path names: a file name taken apart into directory, base name, extension
// and a ";digits" version, and put back together; plus the directory and
// name of a file, absolute names, merging a name with defaults, and free
// temporary names.
//
// Joining the four fields in order gives back the name that was parsed.
// Every operation that fills a caller's rope requires it to be empty (a
// non-empty rope stops the process). Nothing here touches the file system
// except reading the current directory and, for temporary names, trying
// to open candidates.
#pragma once

#include <cstddef>

struct rope;

// Parse modes.
inline constexpr int PATHNAME_WITH_DIRECTORY = 56;  // '8': may hold a directory part
inline constexpr int PATHNAME_FILE_ONLY = 63;       // '?': the whole name is a file name

// Kinds of pathname_pith.
inline constexpr int PATHNAME_PITH_NAME = 23;   // base name, extension and version
inline constexpr int PATHNAME_PITH_IDENT = 52;  // base name only

struct bv_pathname {
  rope* pnf_path;   // up to and including the last '/'
  rope* pnf_ident;  // base name
  rope* pnf_exten;  // from the last '.' on
  rope* pnf_vers;   // ';' followed only by decimal digits
};

// A record with four empty ropes; free with bv_pathname_destroy.
bv_pathname* bv_pathname_create();
void bv_pathname_destroy(bv_pathname* name);
// Fills the four (empty) fields from the name's bytes.
void bv_pathname_parse(bv_pathname* name, const char* bytes, size_t length, int mode);
// The four fields concatenated into the empty rope.
void bv_pathname_join(const bv_pathname* name, rope* out);

// True and the current directory ending with '/', or false with out empty.
bool pathname_get_cwd(rope* out);

// Parts of a name (parsed with PATHNAME_WITH_DIRECTORY) into an empty rope.
void pathname_directory(const char* bytes, size_t length, rope* out);
void pathname_file_name(const char* bytes, size_t length, rope* out);
void pathname_ident(const char* bytes, size_t length, rope* out);
void pathname_extension(const char* bytes, size_t length, rope* out);
void pathname_version(const char* bytes, size_t length, rope* out);
// The name parsed as a file name only; kind PATHNAME_PITH_NAME or _IDENT.
void pathname_pith(const char* bytes, size_t length, int kind, rope* out);
size_t pathname_pith_length(const char* bytes, size_t length, int kind);

// name becomes itself with each non-empty field of the second name put in
// place of its own.
void pathname_merge(rope* name, const char* bytes, size_t length);
void pathname_merge_text(rope* name, const char* text);
// name becomes the current directory merged with it; false (name
// unchanged) when the current directory cannot be read.
bool pathname_merge_cwd(rope* name);

bool pathname_has_delimiter(const char* text);
bool pathname_is_relative(const char* text);
// False for NULL; else whether the name part is non-empty.
bool pathname_has_file_name(const char* text);
// False when either is NULL; else whether both directory parts are
// non-empty and equal.
bool pathname_same_directory(const char* first, const char* second);
// New rope (free with rope_destroy): the text when it starts with '/', else
// the current directory followed by the text (the text alone when the
// current directory cannot be read).
rope* pathname_absolute(const char* text);

// The first "tmpfNNNN.tmp" in the current directory that cannot be opened,
// written into buffer (13 bytes); returns buffer, or NULL for NULL.
char* pathname_temporary_name(char* buffer);
