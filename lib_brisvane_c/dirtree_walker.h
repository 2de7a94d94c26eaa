// Directory-tree walker: visits every file and directory below a
// directory, pre-order, asks a match function about each and runs an action
// on the matching ones. Symbolic links, devices, pipes and sockets are
// skipped without a call; directories are always descended into unless
// their action stops the walk.
//
// Walk results: 0 or 1 as the actions answered (the highest wins), 2 when
// an action stopped the walk or a directory could not be read. The walker
// never returns an error stack: it logs through the given log (level
// "Error") and reports through its result.
#pragma once

#include "lib_brisvane_c/filetype.h"

struct bv_dirpath;
struct bv_log;
struct rope;

inline constexpr unsigned DIRTREE_WALK_STOP = 2;

// path is the entry's full path; it belongs to the walker and is only
// valid during the call.
using dirtree_match_fn = bool (*)(const rope* path, ft_k kind, void* user);
using dirtree_action_fn = unsigned (*)(bv_log* log, const rope* path, ft_k kind, void* user);

// Walks the directory named by the object (absolute part plus components);
// the object is used for the walk and left as it was given.
unsigned dirtree_walk_match(bv_dirpath* directory, bv_log* log, dirtree_match_fn match,
                            dirtree_action_fn action, void* user);
// The same from a path ("/a/b" or "/a/b/"); 2 when the path is not an
// acceptable absolute directory.
unsigned dirtree_walk_match_path(const rope* path, bv_log* log, dirtree_match_fn match,
                                 dirtree_action_fn action, void* user);
