/*
 * Runs each accepted connection on a thread of its own and reaps that thread afterwards.
 * server_threads_start_client counts the thread and launches client_main, which draws an id,
 * enters itself in active, runs the connection function, then moves its record to finished and
 * signals wake. One cleaner thread waits for that signal, destroys the connection, joins the
 * thread and lowers the count. All of them share the lists and counters under one mutex.
 * server_threads_destroy sets stopping and joins the cleaner, so no client may be started once it
 * has begun.
 */
#include "lib_brisvane_c/server_thread.h"

#include <algorithm>
#include <vector>

#include "lib_brisvane_c/bv_idle_trim.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_network_log.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"

namespace {

// The dead values are the bitwise complements of the live ones and are written just before a
// record is freed.
constexpr uint32_t kMagic1 = 0x8F485B72;
constexpr uint32_t kMagic2 = 0x9AB6647D;
constexpr uint32_t kDeadMagic1 = 0x70B7A48D;
constexpr uint32_t kDeadMagic2 = 0x65499B82;
constexpr uint32_t kArgMagic1 = 0x4D7FD19A;
constexpr uint32_t kArgMagic2 = 0xBAA23845;
constexpr uint32_t kArgDeadMagic1 = 0xB2802E65;
constexpr uint32_t kArgDeadMagic2 = 0x455DC7BA;

struct ClientThread {
  uint32_t magic1;
  bv_server_threads* owner;
  bv_thread* thread;
  server_connection_fn function;
  bv_client_server* connection;
  uint32_t magic2;
};

void check_arg(const ClientThread* arg) {
  BV_ASSERT(arg != nullptr, "NULL server thread arg!");
  BV_ASSERT(arg->magic1 == kArgMagic1, "Server thread arg MAG1");
  BV_ASSERT(arg->magic2 == kArgMagic2, "Server thread arg MAG2");
}

void free_arg(ClientThread* arg) {
  arg->magic1 = kArgDeadMagic1;
  arg->magic2 = kArgDeadMagic2;
  delete arg;
}

}  // namespace

struct bv_server_threads {
  uint32_t magic1;
  // Both lists are used under lock as well, although they stand above it.
  std::vector<ClientThread*> active;    // in start order
  std::vector<ClientThread*> finished;  // waiting to be reaped
  bv_mutex* lock;                       // "server thread mutex": guards everything below
  uint64_t last_id;
  condition* wake;
  bv_log* log;
  // Threads launched and not yet joined. A client that has finished still counts until the cleaner
  // has reaped it, so this can exceed the size of active.
  uint32_t active_count;
  bv_thread* cleaner;
  uint64_t hard_timeout;
  bv_server* server;
  bool stopping;
  uint32_t magic2;
};

namespace {

void client_main(void* argument) {
  auto* arg = static_cast<ClientThread*>(argument);
  check_arg(arg);
  bv_server_threads* t = arg->owner;
  BV_ASSERT(t->server != nullptr, "NULL server!");
  BV_ASSERT(arg->function != nullptr, "NULL connection function!");
  BV_ASSERT(arg->connection != nullptr, "NULL client/server!");
  rope* peer = cs_peer_text(arg->connection);
  bv_log* child = nullptr;
  {
    bv::MutexLock hold(t->lock);
    // Ids start at 1 and wrap from the largest value back to 1, so 0 is never given to a client.
    t->last_id = t->last_id == UINT64_MAX ? 1 : t->last_id + 1;
    cs_set_id(arg->connection, t->last_id);
    child = log_create_child(t->log, "[%lu]", static_cast<unsigned long>(t->last_id));
    bv_network_log_write(child, LOG_INFORMATION, "(%s) connected.", rope_data_const(peer));
    t->active.push_back(arg);
  }
  // A client is a user of the heap: once the last one has been gone for a
  // quiet spell, what its buffers left in the heap goes back to the kernel.
  bv_idle_trim_busy();
  arg->function(t->server, arg->connection, child);
  bv_idle_trim_done();
  {
    bv::MutexLock hold(t->lock);
    auto it = std::find(t->active.begin(), t->active.end(), arg);
    BV_ASSERT(it != t->active.end(), "Terminating thread not found!");
    // From here the cleaner may destroy the connection as soon as the lock is free, so the code
    // after this block uses only the peer text and the child log.
    t->active.erase(it);
    t->finished.push_back(arg);
    condition_signal(t->wake);
  }
  rope_destroy(peer);
  log_destroy_child(child);
}

void cleaner_main(void* argument) {
  auto* t = static_cast<bv_server_threads*>(argument);
  bv_mutex_lock(t->lock);
  // Stopping alone does not end the loop: with two clients left it goes on until both are reaped
  // and the count is 0.
  while (!t->stopping || t->active_count > 0) {
    while (t->finished.empty() && (!t->stopping || t->active_count > 0)) condition_wait(t->wake);
    while (!t->finished.empty()) {
      ClientThread* arg = t->finished.front();
      t->finished.erase(t->finished.begin());
      uint64_t id = cs_get_id(arg->connection);
      // A lost connection is the usual way for a client to leave; closing
      // it reports nothing worth a line.
      cs_destroy(arg->connection);
      (void)id;
      // Joining with the lock held cannot deadlock, because a thread in finished needs the lock
      // only to leave its last locked block.
      bv_thread_join(arg->thread);
      BV_ASSERT(t->active_count > 0, "Active thread count is 0.");
      --t->active_count;
      free_arg(arg);
    }
  }
  BV_ASSERT(t->finished.empty(), "Terminated thread array not empty!");
  BV_ASSERT(t->active_count == 0, "Active threads.");
  bv_mutex_unlock(t->lock);
}

}  // namespace

void server_threads_check(const bv_server_threads* t) {
  BV_ASSERT(t != nullptr, "NULL server thread!");
  BV_ASSERT(t->magic1 == kMagic1, "Server thread MAG1");
  BV_ASSERT(t->magic2 == kMagic2, "Server thread MAG2");
  BV_ASSERT(t->lock != nullptr, "NULL server thread mutex!");
  BV_ASSERT(t->cleaner != nullptr, "Null cleaner thread.");
}

bv_server_threads* server_threads_create(bv_log* log, uint64_t hard_timeout_secs, bv_server* server) {
  auto* t = new bv_server_threads{};
  t->magic1 = kMagic1;
  t->lock = bv_mutex_create("server thread mutex", false, kBvMutexRankNone);
  t->wake = condition_create(t->lock);
  t->log = log;
  t->hard_timeout = hard_timeout_secs;
  t->server = server;
  t->magic2 = kMagic2;
  t->cleaner = bv_thread_create(cleaner_main, t, "server_cleaner");
  BV_ASSERT(t->cleaner != nullptr, "Null cleaner thread.");
  return t;
}

void server_threads_start_client(bv_server_threads* t, bv_client_server* connection, server_connection_fn function) {
  server_threads_check(t);
  BV_ASSERT(connection != nullptr, "NULL client/server!");
  auto* arg = new ClientThread{kArgMagic1, t, nullptr, function, connection, kArgMagic2};
  // Held across the launch: the new thread cannot enter itself in a list before arg->thread is
  // stored, and the cleaner needs that handle for the join.
  bv::MutexLock hold(t->lock);
  // Counted before the launch, so the accept loop sees it at once.
  ++t->active_count;
  arg->thread = bv_thread_create(client_main, arg, "server_thread");
  if (arg->thread != nullptr) return;
  --t->active_count;
  BV_LOG(t->log, LOG_SEVERE, "Could not start a client thread.");
  cs_destroy(connection);
  free_arg(arg);
}

uint32_t server_threads_active_count(bv_server_threads* t) {
  server_threads_check(t);
  bv::MutexLock hold(t->lock);
  return t->active_count;
}

uint32_t server_threads_running(bv_server_threads* t) {
  server_threads_check(t);
  bv::MutexLock hold(t->lock);
  return static_cast<uint32_t>(t->active.size());
}

void server_threads_destroy(bv_server_threads* t) {
  BV_ASSERT(t != nullptr && t->cleaner != nullptr, "No thread cleaner!");
  server_threads_check(t);
  {
    bv::MutexLock hold(t->lock);
    t->stopping = true;
    // Only a requested termination shortens the clients' time, to hard_timeout seconds. Otherwise
    // they run on under the limits they have, and the join below waits for them.
    if (ms_termination_requested()) {
      for (ClientThread* arg : t->active) {
        BV_LOG(t->log, LOG_WARNING, "Terminating client.");
        cs_set_expiry(arg->connection, static_cast<uint32_t>(t->hard_timeout));
      }
    }
    // Wakes the cleaner when it is idle; with no clients left nothing else would signal it.
    condition_signal(t->wake);
  }
  // The condition and the mutex are freed only after this, as the cleaner uses both until it
  // returns.
  bv_thread_join(t->cleaner);
  condition_destroy_free(t->wake);
  bv_mutex_destroy_free(t->lock);
  t->magic1 = kDeadMagic1;
  t->magic2 = kDeadMagic2;
  delete t;
}
