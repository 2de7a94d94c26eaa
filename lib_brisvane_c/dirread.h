// Directory reader: the entries of one directory, each with its file-type
// code, never "." or "..". Created closed; opened, read until the end
// flag, closed (and may be opened again); destroyed. Not shared between
// threads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/filetype.h"

struct error_stack;
struct rope;
struct bv_dirread;

bv_dirread* bv_dirread_create();
// The path must end with '/' (and hold no NUL byte); code -1 otherwise.
[[nodiscard]] error_stack* bv_dirread_open(bv_dirread* reader, const char* path, size_t length);
// The next entry's name into the empty rope and its kind; at the end of the
// directory *end is set and the rope stays empty. With no_follow a symbolic
// link is reported as one (kind 3); otherwise as its target's kind, 4 when
// dangling.
[[nodiscard]] error_stack* bv_dirread_next(bv_dirread* reader, rope* name, bool* end,
                                           bool no_follow, ft_k* kind);
[[nodiscard]] error_stack* bv_dirread_close(bv_dirread* reader);
// Closes an open reader (a failing close stops the process) and frees it.
void bv_dirread_destroy(bv_dirread* reader);
// The open path (ending with '/').
const char* bv_dirread_path(const bv_dirread* reader);

// stat (follow) or lstat, retried on EINTR; true on success.
bool bv_path_status(const char* path, bool follow, struct stat* status);
// The file-type code of a status: 3 link, 1 directory, 2 file, 7 socket,
// 4 anything else.
ft_k bv_kind_of_mode(mode_t mode);
