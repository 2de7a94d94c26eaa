// The fixture most cluster tests share (tests only): the tiny pool's
// settings, its states and statistics, a log that keeps messages, clusters
// made for the test and freed after it, and blocklet data to store.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace vvtest {

// Capital letters: no 0xFF or 0xFE byte, and no four bytes that read as a
// small length, so nothing in it looks like an element header or padding.
inline Bytes Letters(size_t length, uint32_t seed) {
  Bytes d(length);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>('A' + (i * 7 + seed * 11) % 26);
  return d;
}

// Eight letters over and over: LZJB shrinks it well.
inline Bytes Periodic(size_t length, uint8_t seed) {
  Bytes d(length);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>("jklmnopq"[i % 8] + seed);
  return d;
}

// A plain cluster body element: the length, little-endian, then the data.
inline Bytes PlainElement(const Bytes& data) {
  Bytes e(data.size() + 4);
  PutLe(e, 0, data.size(), 4);
  PutBytes(e, 4, data);
  return e;
}

class ClusterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterTestInit();
    settings_ = TinySettings();
    states_ = bp_states_create();
    stats_ = bp_statistics_create();
  }
  void TearDown() override {
    for (bp_cluster* c : clusters_) bp_cluster_destroy(c);
    bp_statistics_destroy(stats_);
    bp_states_destroy(states_);
    bp_settings_destroy(settings_);
  }
  bp_cluster* Track(bp_cluster* c) {
    clusters_.push_back(c);
    return c;
  }
  bp_cluster* NewCluster(uint32_t number, bool complete = true) {
    return Track(bp_cluster_create(number, complete, settings_, states_));
  }
  // Stores data as a blocklet hashed with MD5 (the pool's hash) and returns
  // the hash; a blocklet that does not fit is a test failure.
  Bytes AddData(bp_cluster* c, const Bytes& data, uint32_t references, uint32_t flags = 0,
                bp_statistics_t* stats = nullptr, uint32_t algorithm = BP_CLUSTER_OWN_COMPRESSION) {
    Bytes hash = Md5(data);
    EXPECT_TRUE(bp_cluster_add_blocklet(c, stats, algorithm, data.data(), static_cast<uint32_t>(data.size()),
                                        static_cast<uint32_t>(data.size()), hash.data(), flags, references, nullptr));
    return hash;
  }
  int64_t Stat(uint32_t id) { return bp_statistics_get(stats_, id); }

  bp_settings_t* settings_ = nullptr;
  bp_states* states_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
  std::vector<bp_cluster*> clusters_;
  LogCapture log_;
};

}  // namespace vvtest
