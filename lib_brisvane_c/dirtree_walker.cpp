/*
 * Walks a directory tree depth first, offers each file and directory to a match callback and
 * passes the accepted ones to an action callback. One bv_dirpath serves all levels: a name is
 * pushed before the descent and popped after it. Answers are merged by maximum on the way up, and
 * a level stops reading once its result is DIRTREE_WALK_STOP. Read errors and too deep a tree also
 * give that result, while a directory that cannot be opened is logged and passed over.
 */
#include "lib_brisvane_c/dirtree_walker.h"

#include <string>

#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/dirread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

namespace {

// On return, directory holds the same path as on entry. Each level keeps its stream open during
// the descent, so a walk needs one open directory per level.
unsigned walk(bv_dirpath* directory, bv_log* log, dirtree_match_fn match, dirtree_action_fn action,
              void* user) {
  unsigned result = 0;
  rope* full = rope_create_from_text(nullptr);
  bv_dirpath_get_full(directory, full);
  bv_dirread* reader = bv_dirread_create();
  error_stack* error = bv_dirread_open(reader, rope_data_const(full), rope_length(full));
  if (error != nullptr) {
    log_print(log, LOG_ERROR, __FILE__, "", __LINE__, "Can't open directory \"%s\".", rope_data_const(full));
    errstack_destroy(error);
    bv_dirread_destroy(reader);
    rope_destroy(full);
    return 0;
  }
  rope* name = rope_create_from_text(nullptr);
  while (result != DIRTREE_WALK_STOP) {
    bool end = false;
    ft_k kind = 0;
    // Clearing at the top also covers the rounds that end in continue.
    rope_clear(name);
    // Links are not followed, so they arrive as FT_SYMLINK and are skipped; a link to a parent
    // directory cannot cause an endless walk.
    error = bv_dirread_next(reader, name, &end, true, &kind);
    if (error != nullptr) {
      log_print(log, LOG_ERROR, __FILE__, "", __LINE__, "Error reading directory \"%s\": %s.",
                rope_data_const(full), errstack_to_text(error, kErrstackSingleLine));
      errstack_destroy(error);
      result = DIRTREE_WALK_STOP;
      break;
    }
    if (end) break;
    if (kind == FT_SYMLINK || kind == FT_VOLATILE || kind == FT_SOCKET) continue;
    if (kind != FT_FILE && kind != FT_DIRECTORY) BV_FAIL("dirtree_walk_match: unknown file type.");
    // Full path "/a/" and name "b" give "/a/b", without a final slash even for a directory. The
    // rope is destroyed after the callbacks, so they must not keep it.
    rope* path = rope_duplicate(full);
    rope_append_rope(path, name);
    unsigned answer = 0;
    bool matched = match(path, kind, user);
    if (matched) answer = action(log, path, kind, user);
    rope_destroy(path);
    if (kind == FT_FILE) {
      // A stop answer from a file takes effect only if it is greater than the result so far.
      if (answer > result) result = answer;
      continue;
    }
    // A directory is offered before its contents, so a stop here prevents the descent. One that
    // does not match is still entered.
    if (answer == DIRTREE_WALK_STOP) {
      result = DIRTREE_WALK_STOP;
      break;
    }
    if (answer > result) result = answer;
    if (bv_dirpath_depth(directory) == BV_DIRPATH_MAX_DEPTH) {
      // A tree on disk can be deeper than a walk can follow.
      log_print(log, LOG_ERROR, __FILE__, "", __LINE__, "Directory tree too deep below \"%s\".",
                rope_data_const(full));
      result = DIRTREE_WALK_STOP;
      break;
    }
    bv_dirpath_push(directory, rope_data_const(name), rope_length(name));
    unsigned below = walk(directory, log, match, action, user);
    bv_dirpath_pop(directory);
    if (below > result) result = below;
  }
  rope_destroy(name);
  // Also reached after a stop or a read error. A failed close is logged but leaves the result as
  // it is.
  error = bv_dirread_close(reader);
  if (error != nullptr) {
    log_print(log, LOG_ERROR, __FILE__, "", __LINE__, "Error closing directory \"%s\".", rope_data_const(full));
    errstack_destroy(error);
  }
  bv_dirread_destroy(reader);
  rope_destroy(full);
  return result;
}

}  // namespace

// Starts at the full path of directory, including components already pushed; the object stays with
// the caller.
unsigned dirtree_walk_match(bv_dirpath* directory, bv_log* log, dirtree_match_fn match,
                            dirtree_action_fn action, void* user) {
  return walk(directory, log, match, action, user);
}

// Takes "/a/b/" as it is and turns "/a/b" into that form. A path that fits neither, such as "a/b",
// returns DIRTREE_WALK_STOP without a log entry.
unsigned dirtree_walk_match_path(const rope* path, bv_log* log, dirtree_match_fn match,
                                 dirtree_action_fn action, void* user) {
  rope* absolute = rope_create_from_text(nullptr);
  if (bv_dirpath_check_absolute(rope_data_const(path), rope_length(path)) == nullptr) {
    rope_set_rope(absolute, path);
  } else if (bv_dirpath_directory_form(rope_data_const(path), rope_length(path), absolute) != nullptr) {
    rope_destroy(absolute);
    return DIRTREE_WALK_STOP;
  }
  bv_dirpath* directory = bv_dirpath_create();
  bv_dirpath_set_absolute(directory, rope_data_const(absolute), rope_length(absolute));
  unsigned result = walk(directory, log, match, action, user);
  bv_dirpath_destroy(directory);
  rope_destroy(absolute);
  return result;
}
