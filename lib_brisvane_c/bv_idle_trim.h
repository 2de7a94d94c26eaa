// Gives the heap's free memory back to the kernel once every busy user of
// the process (an open file's caches in the daemon, a client of a server)
// has been done for a quiet spell. The heap keeps freed blocks for speed
// while work goes on; after a burst of a few hundred open files or clients
// an idle process would otherwise hold gigabytes it no longer uses.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// One more user at work: no trim until every user is done again.
void bv_idle_trim_busy();
// One user done. Once the last one is, the trim runs once after the delay
// on end without a new user, on a thread of its own.
void bv_idle_trim_done();
// Nothing is trimmed until the process asks for it, from its main: a
// library's users (a test that forks, say) get no thread of it otherwise.
// Trims give the heap's free memory back to the kernel (malloc_trim).
void bv_idle_trim_heap(std::chrono::milliseconds delay = std::chrono::milliseconds(2000));
// The trim and its delay (a null trim: no more trims).
void bv_idle_trim_configure(std::function<void()> trim, std::chrono::milliseconds delay);

// A thread started with every signal blocked, so that signals for the
// process (a SIGTERM to stop it) reach the thread meant for them. Not
// joinable when it could not be started.
std::thread bv_start_quiet_thread(std::function<void()> fn);
