/*
 * Joins an in-memory blocklet pool and a BLOB stream store into one engine behind the pool double.
 * BLOBs stored as blocklets are read back through the stream store's fallback, which counts each
 * one it finds. If a directory is given, a thread polls it for a request file and answers with the
 * counters.
 */
#include "tests/fakes/server_engine_double.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "revireraz/lib/bp_settings.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/bnp4_fakes.h"
#include "tests/fakes/pool_double.h"

namespace vvtest {
namespace {

// SHA-256, as the real server's pools hash.
constexpr int64_t kHashSha256 = 11;

// A BNP4-stored BLOB read where its blocklets are, so that a retrieve
// starts without assembling (and touching the memory of) the whole BLOB.
class PoolBlobSource : public BlobSource {
 public:
  PoolBlobSource(std::vector<FakeBnp4Pool::Run> runs, uint64_t length) : runs_(std::move(runs)), length_(length) {}
  uint64_t size() const override { return length_; }
  // The range must lie within the BLOB, as the loop has no end check. With runs of 100 and 50
  // bytes, copying 20 from 90 finds the run at 100, steps back to the one at 0, takes 10 bytes
  // there and 10 from the next. A run without data is filled with its pattern byte.
  void copy(uint64_t at, uint64_t n, void* out) const override {
    auto* dest = static_cast<uint8_t*>(out);
    auto run = std::upper_bound(runs_.begin(), runs_.end(), at,
                                [](uint64_t offset, const FakeBnp4Pool::Run& r) { return offset < r.offset; });
    --run;  // the run holding at: runs start at 0 and cover the BLOB
    for (; n > 0; ++run) {
      const uint64_t from = at - run->offset;
      const uint64_t take = std::min(n, run->length - from);
      if (run->data != nullptr) {
        std::memcpy(dest, run->data + from, take);
      } else {
        std::memset(dest, run->pattern, take);
      }
      dest += take;
      at += take;
      n -= take;
    }
  }

 private:
  std::vector<FakeBnp4Pool::Run> runs_;
  uint64_t length_;
};

}  // namespace

ServerEngineDouble::ServerEngineDouble(const std::string& dir) : dir_(dir) {
  pool_double_reset();
  // Must follow the reset, which restores the default hash, and precede the settings below, so
  // that the blocklet pool and opened pools hash alike.
  pool_double_set_hash(kHashSha256);
  bp_settings_t* settings = bp_settings_create();
  pool_double_fill_settings(settings);
  blocklets_ = std::make_unique<FakeBnp4Pool>(settings);
  streams_ = std::make_unique<MemoryBlobStore>(static_cast<uint32_t>(bp_settings_get_blob_tag_length(settings)));
  FakeBnp4Pool* blocklets = blocklets_.get();
  streams_->set_fallback([this, blocklets](const std::string& tag) -> std::shared_ptr<const BlobSource> {
    const Bytes key(tag.begin(), tag.end());
    std::vector<FakeBnp4Pool::Run> runs;
    uint64_t length = 0;
    std::shared_ptr<const BlobSource> source;
    // Runs are tried first; otherwise the BLOB is read whole. A tag found neither way returns null
    // and is not counted.
    if (blocklets->blob_runs(key, &runs, &length)) {
      source = std::make_shared<PoolBlobSource>(std::move(runs), length);
    } else {
      std::string bytes;
      if (!blocklets->read_blob(key, &bytes)) return nullptr;
      source = blob_source_of(std::move(bytes));
    }
    ++retrieves_;
    retrieved_bytes_ += source->size();
    return source;
  });
  pool_double_set_streams(streams_.get());
  pool_double_set_bnp4([blocklets] { return blocklets->session(); });
  pool_double_install();
  // Started last, because the thread reads blocklets_ and streams_ through counters().
  if (!dir_.empty()) watcher_ = std::thread([this] { serve_counters(); });
}

ServerEngineDouble::~ServerEngineDouble() {
  // The thread must be joined before the members it reads are destroyed; it notices the flag after
  // at most one sleep and any answer in progress.
  stopping_ = true;
  if (watcher_.joinable()) watcher_.join();
  pool_double_uninstall();
  pool_double_set_streams(nullptr);
  // The factory holds a bare pointer to the blocklet pool, which is freed with this object.
  pool_double_set_bnp4(nullptr);
}

std::map<std::string, uint64_t> ServerEngineDouble::counters() const {
  return {{"blocklets_stored", blocklets_->data_stores()},
          {"blocklets_by_hash", blocklets_->hash_stores()},
          {"lookups", blocklets_->lookups()},
          {"stream_blobs_finished", static_cast<uint64_t>(streams_->finished())},
          {"bnp4_blobs_retrieved", retrieves_.load()},
          {"bnp4_blob_bytes_retrieved", retrieved_bytes_.load()}};
}

void ServerEngineDouble::serve_counters() {
  // Signals belong to the server's signal thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const std::string request = dir_ + kEngineCountersRequest, answer = dir_ + kEngineCountersAnswer;
  while (!stopping_) {
    if (access(request.c_str(), F_OK) == 0) {
      const std::string temporary = answer + ".new";
      {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [name, value] : counters()) out << name << ' ' << value << '\n';
      }
      // The inner block has closed the file by now, and rename swaps it in at once, so a reader
      // never sees half an answer.
      std::rename(temporary.c_str(), answer.c_str());
      // Removed last, so a vanished request means the answer step is over.
      unlink(request.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vvtest
