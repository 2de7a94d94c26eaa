// The pool's shared commit. While the server commits its journals every
// commit interval, the pool's stores share a commit too: each store's
// transaction ends with its data (cluster bodies, BLOB record) on disk,
// and the cluster headers that only gained blocklets are written here,
// once an interval for all the stores meanwhile, rather than a whole
// header per store (bp_revireraz_set_shared_commits). The pool is held
// only for each commit, so a client may still close it; while it is
// closed the thread looks for it every tenth of a second, so that a pool
// opened (again) shares its commits from its first stores on.
#pragma once

#include <string>

struct bp_server_context;

namespace ombrind {

// Starts the thread that commits the pool in ROOT/pool every interval_secs
// (0: nothing; every transaction then commits on its own).
void pool_commit_start(bp_server_context* context, const std::string& root, int interval_secs);
// Makes a last commit and joins the thread (before the pool closes).
void pool_commit_stop();
// Commits made so far.
unsigned long pool_commits();

}  // namespace ombrind
