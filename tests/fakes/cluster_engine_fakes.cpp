#include "tests/fakes/cluster_engine_fakes.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_file_replace.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"

namespace fs = std::filesystem;

namespace vvtest {
namespace {

std::string HeaderDir(const char* cluster_directory) {
  std::string d = cluster_directory;
  if (!d.empty() && d.back() != '/') d += '/';
  return d + "headers/";
}

class FileHeaderLog : public bp::ClusterHeaderLog {
 public:
  FileHeaderLog(std::string dir, const bp_settings_t* settings, bp_states* states, bp::ClusterPool* pool)
      : pool(pool), dir_(std::move(dir)), settings_(settings), states_(states) {
    fs::create_directories(dir_);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".rec") numbers_.insert(std::stoul(name));
    }
  }
  uint32_t valid_count() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<uint32_t>(numbers_.size());
  }
  uint32_t highest_cluster() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return numbers_.empty() ? 0 : *numbers_.rbegin();
  }
  error_stack* quarantine_attach_entry(bv_quarantine_event*, bv_log*, uint32_t) override { return nullptr; }
  int64_t lookup(uint32_t number) override {
    std::lock_guard<std::mutex> hold(mutex_);
    return numbers_.count(number) ? number - 1 : -1;
  }
  uint64_t disk_size() override { return 0; }
  uint64_t memory_size() override { return 0; }
  void settings_changed() override {}
  error_stack* iterate(uint32_t, bool, Iterator**) override {
    return errstack_create(7, "The stand-in header log cannot iterate.");
  }
  error_stack* Write(uint32_t number, const Bytes& record) {
    error_stack* e = bp_file_replace(Path(number).c_str(), record.data(), record.size());
    if (e == nullptr) {
      std::lock_guard<std::mutex> hold(mutex_);
      numbers_.insert(number);
    }
    return e;
  }
  bool Read(uint32_t number, Bytes* record) {
    std::ifstream in(Path(number), std::ios::binary);
    if (!in) return false;
    record->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return record->size() == bp_cluster_header_record_size(settings_, states_);
  }
  bp::ClusterPool* pool;

 private:
  std::string Path(uint32_t number) const { return dir_ + std::to_string(number) + ".rec"; }
  std::string dir_;
  const bp_settings_t* settings_;
  bp_states* states_;
  std::mutex mutex_;
  std::set<uint32_t> numbers_;
};

}  // namespace

class FileQueue : public bp::ClusterQueue {
 public:
  FileQueue(FileEngineParts* parts, bp_cluster_body_tree* tree, FileHeaderLog* log, bp::ClusterPool* pool,
            const bp_settings_t* settings, bp_states* states, bp_statistics_t* stats)
      : parts_(parts), tree_(tree), log_(log), pool_(pool), settings_(settings), states_(states), stats_(stats) {}

  error_stack* read_header(bv_log* log, uint32_t number, bp_cluster** out) override {
    *out = nullptr;
    Bytes record;
    const char* failed = nullptr;
    bool sound = log_->Read(number, &record) &&
                 bp_cluster_header_record_check(settings_, states_, nullptr, record.data(), &failed) == number;
    bp_cluster* cluster = pool_->get(number, false);
    error_stack* e = sound ? bp_cluster_load_header(cluster, record.data()) : nullptr;
    if (!sound || e != nullptr) {
      if (e != nullptr) errstack_destroy(e);
      // No sound header: the body tells what the cluster holds.
      bp_cluster_body* body = bp_cluster_body_create_empty();
      e = bp_cluster_body_tree_read(tree_, log, number, body);
      if (e == nullptr) e = bp_cluster_reconstruct_header(cluster, log, number, body, stats_);
      else bp_cluster_body_destroy(body);
      std::lock_guard<std::mutex> hold(parts_->mutex_);
      ++parts_->rebuilds_;
    }
    if (e != nullptr) {
      pool_->put(cluster);
      return e;
    }
    *out = cluster;
    return nullptr;
  }
  error_stack* read_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body) override {
    return bp_cluster_body_tree_read(tree_, log, bp_cluster_get_number(cluster), body);
  }
  error_stack* write_header(bv_log*, bp_cluster* cluster) override {
    return log_->Write(bp_cluster_get_number(cluster), SerialiseRecord(cluster));
  }
  error_stack* write_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body, bool, bool shrunk) override {
    uint32_t number = bp_cluster_get_number(cluster);
    // Bodies that replace an earlier one go through the temporary file.
    bool safe = log_->lookup(number) >= 0;
    int64_t pending = shrunk ? -1 : 0;
    error_stack* e = bp_cluster_body_tree_write(tree_, log, number, body, safe, &pending);
    if (e == nullptr) bp_cluster_body_destroy(body);
    return e;
  }
  error_stack* shrink_allocate_body(bv_log*, uint32_t) override { return nullptr; }
  error_stack* delete_temporary_body(bv_log* log, uint32_t number) override {
    return bp_cluster_body_tree_delete_temporary(tree_, log, number);
  }
  error_stack* flush_cluster(uint32_t) override { return nullptr; }
  bool has_pending(uint32_t) override { return false; }
  error_stack* read_body_range(bv_log* log, uint32_t number, uint64_t offset, uint64_t length, void* buffer,
                               uint64_t* read) override {
    return bp_cluster_body_tree_read_range(tree_, log, number, offset, length, buffer, read);
  }
  error_stack* truncate_body(bv_log* log, bp_cluster* cluster) override {
    return bp_cluster_body_tree_truncate(tree_, log, bp_cluster_get_number(cluster),
                                         bp_cluster_get_body_length(cluster), 0);
  }
  error_stack* drain() override { return bp_cluster_body_tree_sync(tree_, nullptr); }
  bool is_progressing() override { return true; }
  uint64_t memory_size() override { return 0; }

 private:
  FileEngineParts* parts_;
  bp_cluster_body_tree* tree_;
  FileHeaderLog* log_;
  bp::ClusterPool* pool_;
  const bp_settings_t* settings_;
  bp_states* states_;
  bp_statistics_t* stats_;
};

void FileEngineParts::Note(const std::string& event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(event);
}

std::vector<std::string> FileEngineParts::events() {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

int FileEngineParts::rebuilds() {
  std::lock_guard<std::mutex> hold(mutex_);
  return rebuilds_;
}

error_stack* FileEngineParts::create_pool(const Context& c, uint64_t count, bp::ClusterPool** out) {
  Note("pool");
  auto* pool = new FakeClusterPool(c.settings, c.states);
  pool->objects = count;
  *out = pool;
  return nullptr;
}

error_stack* FileEngineParts::destroy_pool(const Context&, bp::ClusterPool* pool) {
  Note("close pool");
  auto* fake = static_cast<FakeClusterPool*>(pool);
  error_stack* e = fake->outstanding() == 0 ? nullptr : errstack_create(10000, "There are outstanding clusters.");
  delete fake;
  return e;
}

error_stack* FileEngineParts::fix_unused_preallocations(const Context&, bp_cluster_body_tree*) {
  Note("body tree fix");
  return nullptr;
}

error_stack* FileEngineParts::open_header_log(const Context& c, bp_cluster_body_tree*, bp::ClusterPool* pool,
                                              bp::ClusterHeaderLog** out) {
  Note("header log");
  *out = new FileHeaderLog(HeaderDir(c.cluster_directory), c.settings, c.states, pool);
  return nullptr;
}

error_stack* FileEngineParts::close_header_log(const Context&, bp::ClusterHeaderLog* log) {
  Note("close header log");
  delete log;
  return nullptr;
}

error_stack* FileEngineParts::create_preallocator(const Context&, bp_cluster_body_tree*, bp::ClusterPreallocator** out) {
  Note("preallocator");
  *out = nullptr;
  return nullptr;
}

error_stack* FileEngineParts::destroy_preallocator(const Context&, bp::ClusterPreallocator*) {
  Note("close preallocator");
  return nullptr;
}

error_stack* FileEngineParts::create_table(const Context&, uint32_t highest, bp::ClusterTable** out) {
  Note("table");
  auto* table = new RecordingClusterTable();
  table->SetHighest(highest);
  *out = table;
  return nullptr;
}

error_stack* FileEngineParts::destroy_table(const Context&, bp::ClusterTable* table) {
  Note("close table");
  delete table;
  return nullptr;
}

error_stack* FileEngineParts::create_queue(const Context& c, bp_cluster_body_tree* tree, bp::ClusterHeaderLog* log,
                                           bp::ClusterQueue** out) {
  Note("queue");
  auto* file_log = static_cast<FileHeaderLog*>(log);
  *out = new FileQueue(this, tree, file_log, file_log->pool, c.settings, c.states, c.stats);
  return nullptr;
}

error_stack* FileEngineParts::destroy_queue(const Context&, bp::ClusterQueue* queue) {
  Note("close queue");
  delete queue;
  return nullptr;
}

}  // namespace vvtest
