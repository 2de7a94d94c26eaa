// The header log tests' fixture (tests only): the tiny pool with log
// thresholds of a few entries, a real body tree and header log in a
// temporary cluster directory, a pool of cluster objects and a recording
// quarantine. Headers are told apart by their integrity tag.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {

// The tiny pool's entries are 512 bytes: a 448-byte header record (rounded
// up to ClusterHeaderRoundUpSize_) behind the 64-byte entry header.
inline constexpr uint64_t kEntry = 512;

// Thresholds in entries: low, critical, minimum capacity; the read buffer
// (ring) in entries; member files and blocks per run.
struct LogShape {
  uint64_t low = 8;
  uint64_t critical = 2;
  uint64_t minimum = 16;
  uint64_t buffer = 16;
  uint64_t files = 4;
  uint64_t run = 32;
};

inline void ApplyShape(bp_settings_t* s, const LogShape& shape) {
  bp_settings_set_int(s, 131, static_cast<int64_t>(shape.low * kEntry));
  bp_settings_set_int(s, 132, static_cast<int64_t>(shape.critical * kEntry));
  bp_settings_set_int(s, 134, static_cast<int64_t>(shape.minimum * kEntry));
  bp_settings_set_int(s, 129, static_cast<int64_t>(shape.buffer * kEntry));
  bp_settings_set_int(s, 138, static_cast<int64_t>(kEntry));
  bp_settings_set_int(s, 81, static_cast<int64_t>(shape.files));
  bp_settings_set_int(s, 104, static_cast<int64_t>(shape.run));
  bp_settings_set_int(s, 133, 4096);  // index reads of 64 entries
}

class HeaderLogFixture : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    char pattern[] = "/tmp/vv-chl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    dir_ = top_ + "/clusters/";
    std::filesystem::create_directories(dir_);
    ApplyShape(settings_, shape_);
    pool_ = std::make_unique<FakeClusterPool>(settings_, states_);
  }
  void TearDown() override {
    Close();
    CloseTree();
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
    ClusterFixture::TearDown();
  }
  void Shape(const LogShape& shape) {
    shape_ = shape;
    ApplyShape(settings_, shape_);
  }
  void OpenTree() {
    if (tree_ != nullptr) return;
    error_stack* e = bp_cluster_body_tree_create(&tree_, &quarantine_, log_.log(), settings_, states_, stats_,
                                                 dir_.c_str());
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  void CloseTree() {
    if (tree_ == nullptr) return;
    if (error_stack* e = bp_cluster_body_tree_destroy(tree_, log_.log(), true)) errstack_destroy(e);
    tree_ = nullptr;
  }
  [[nodiscard]] error_stack* TryOpen() {
    OpenTree();
    return bp_cluster_header_log_open(tree_, pool_.get(), &quarantine_, log_.log(), settings_, states_, stats_,
                                      dir_.c_str(), &chl_);
  }
  void Open() {
    error_stack* e = TryOpen();
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  void Close() {
    if (chl_ == nullptr) return;
    error_stack* e = bp_cluster_header_log_close(chl_, log_.log());
    EXPECT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    chl_ = nullptr;
  }
  void Reopen() {
    Close();
    Open();
  }
  // Appends the headers of the clusters, each carrying tag.
  [[nodiscard]] error_stack* TryAppend(const std::vector<uint32_t>& numbers, uint32_t tag) {
    std::vector<bp_cluster_header_log_record> records(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      bp_cluster* c = bp_cluster_create(numbers[i], false, settings_, states_);
      bp_cluster_set_integrity_tag(c, tag);
      records[i].cluster = numbers[i];
      records[i].entry = bp_cluster_header_log_make_entry(chl_, c);
      bp_cluster_destroy(c);
    }
    error_stack* e = bp_cluster_header_log_append(chl_, log_.log(), records.data(),
                                                  static_cast<uint32_t>(records.size()));
    for (auto& r : records) bp_cluster_header_log_free_entry(r.entry);
    return e;
  }
  void Append(const std::vector<uint32_t>& numbers, uint32_t tag) {
    error_stack* e = TryAppend(numbers, tag);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  static std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t n = first; n <= last; ++n) v.push_back(n);
    return v;
  }
  // The integrity tag of the cluster's header as the log reads it (0 for an
  // empty cluster); -1 when the read fails.
  int64_t Tag(uint32_t number) {
    bp_cluster* c = nullptr;
    error_stack* e = bp_cluster_header_log_read(chl_, log_.log(), number, &c);
    if (e != nullptr) {
      ADD_FAILURE() << "cluster " << number << ": " << errstack_to_text(e, kErrstackSingleLine);
      errstack_destroy(e);
      return -1;
    }
    EXPECT_EQ(bp_cluster_get_number(c), number);
    int64_t tag = bp_cluster_get_integrity_tag(c);
    pool_->put(c);
    return tag;
  }
  bp_cluster_header_log_positions Positions() {
    bp_cluster_header_log_positions p;
    bp_cluster_header_log_get_positions(chl_, &p);
    return p;
  }
  // Stores a body holding one blocklet per item of data for cluster n, as
  // the cache would write it; returns the cluster's header record.
  Bytes WriteBody(uint32_t n, const std::vector<Bytes>& data) {
    OpenTree();
    bp_cluster* c = bp_cluster_create(n, true, settings_, states_);
    for (const Bytes& d : data) AddData(c, d, 1, 0, nullptr, 0);
    bp_cluster_pad_body(c);
    bp_cluster_body* body = bp_cluster_detach_body(c);
    int64_t pending = 0;
    error_stack* e = bp_cluster_body_tree_write(tree_, log_.log(), n, body, false, &pending);
    EXPECT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    bp_cluster_body_destroy(body);
    Bytes record = SerialiseRecord(c);
    bp_cluster_destroy(c);
    return record;
  }
  std::string LogFile(uint32_t member) const {
    if (shape_.files == 1) return dir_ + "cluster_headers.dat";
    char name[16];
    snprintf(name, sizeof name, "%04u.dat", member);
    return dir_ + "cluster_headers/" + name;
  }
  Bytes ReadFile(const std::string& path) { return ReadFileBytes(path); }
  void WriteFile(const std::string& path, const Bytes& bytes) { WriteFileBytes(path, bytes); }

  LogShape shape_;
  std::string top_;
  std::string dir_;
  bp_cluster_body_tree* tree_ = nullptr;
  std::unique_ptr<FakeClusterPool> pool_;
  RecordingQuarantine quarantine_;
  bp_cluster_header_log* chl_ = nullptr;
};

// A 64-byte entry header written by hand: little-endian fields, 28 zero
// bytes, then the first 8 bytes of the MD5 of bytes 0-55 (OpenSSL's).
inline Bytes EntryHeader(uint64_t offset, uint64_t time_stamp, uint32_t cluster, uint32_t move_count,
                         uint32_t flags) {
  Bytes h(64, 0);
  PutLe(h, 0, offset, 8);
  PutLe(h, 8, time_stamp, 8);
  PutLe(h, 16, cluster, 4);
  PutLe(h, 20, move_count, 4);
  PutLe(h, 24, flags, 4);
  Bytes digest = Md5(h.data(), 56);
  for (int i = 0; i < 8; ++i) h[56 + i] = digest[i];
  return h;
}

}  // namespace vvtest
