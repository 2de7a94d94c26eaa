#include "tests/fakes/server_engine_double.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "revireraz/lib/bp_settings.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/bnp4_fakes.h"
#include "tests/fakes/pool_double.h"

namespace vvtest {
namespace {

// SHA-256, as the real server's pools hash.
constexpr int64_t kHashSha256 = 11;

}  // namespace

ServerEngineDouble::ServerEngineDouble(const std::string& dir) : dir_(dir) {
  pool_double_reset();
  pool_double_set_hash(kHashSha256);
  bp_settings_t* settings = bp_settings_create();
  pool_double_fill_settings(settings);
  blocklets_ = std::make_unique<FakeBnp4Pool>(settings);
  streams_ = std::make_unique<MemoryBlobStore>(static_cast<uint32_t>(bp_settings_get_blob_tag_length(settings)));
  FakeBnp4Pool* blocklets = blocklets_.get();
  streams_->set_fallback([this, blocklets](const std::string& tag, std::string* bytes) {
    if (!blocklets->read_blob(Bytes(tag.begin(), tag.end()), bytes)) return false;
    ++retrieves_;
    retrieved_bytes_ += bytes->size();
    return true;
  });
  pool_double_set_streams(streams_.get());
  pool_double_set_bnp4([blocklets] { return blocklets->session(); });
  pool_double_install();
  if (!dir_.empty()) watcher_ = std::thread([this] { serve_counters(); });
}

ServerEngineDouble::~ServerEngineDouble() {
  stopping_ = true;
  if (watcher_.joinable()) watcher_.join();
  pool_double_uninstall();
  pool_double_set_streams(nullptr);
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
      std::rename(temporary.c_str(), answer.c_str());
      unlink(request.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vvtest
