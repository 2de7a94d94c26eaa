// What a background thread of the server (the pool's commit, the release
// of unnamed BLOBs) is started and stopped by. The state of such a thread
// derives from this; its own fields may share mutex.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ombrind {

struct WorkerControl {
  std::mutex mutex;  // stop, running
  std::condition_variable wake;  // the worker waits on it for stop
  bool stop = false;
  bool running = false;
  std::thread worker;

  // Sets stop, wakes the worker and joins it; nothing when none runs.
  // Called without mutex held, from one thread at a time.
  void stop_and_join() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!running) return;
      stop = true;
    }
    wake.notify_all();
    worker.join();
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
  }
};

}  // namespace ombrind
