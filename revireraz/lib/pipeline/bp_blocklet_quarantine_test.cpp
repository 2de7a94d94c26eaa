// The blocklet quarantine over a recording quarantine port and real
// clusters: one event with the pool's state, the BLOB and each cluster
// once, the summary text, and forensics failures that never reach the
// operation.
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_fixture.h"

namespace {

using vvtest::Bytes;

// Upper-case digits, high half of the byte first, to match the summary's text: 0x0a becomes "0A".
std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Keeps every event with its attachments' descriptions and bytes.
class KeepingQuarantine : public bp::QuarantinePort {
 public:
  // ended tells a finished event from one that was left open, which the attachments alone would
  // not show.
  struct Event {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;
    bool ended = false;
  };
  error_stack* create_event(bv_log*, const char* name, bv_quarantine_event** event) override {
    // Returns before touching the event pointer, so the quarantine's event stays null as it would
    // with no finding.
    if (refuse_create) return errstack_create(10007, "Quarantine directory is not writable.");
    // The handle is the event's position counted from 1, taken after the push. The first event
    // gets 1, because 0 would be a null pointer and the quarantine would read it as no event.
    events.push_back({name, {}, false});
    *event = reinterpret_cast<bv_quarantine_event*>(events.size());
    return nullptr;
  }
  error_stack* attach(bv_quarantine_event* event, bv_log*, const char* description, const void* data,
                      uint64_t size) override {
    // Turns the handle back into an index: handle 1 is events[0]. The data is copied, as the
    // quarantine frees its ropes right after attaching.
    events[reinterpret_cast<size_t>(event) - 1].items.emplace_back(
        description, std::string(static_cast<const char*>(data), size));
    return nullptr;
  }
  error_stack* end_event(bv_quarantine_event* event, bv_log*, uint64_t* bytes) override {
    // The size reported with it is fixed, so the tests can expect exactly 4096 in the disk
    // statistics.
    events[reinterpret_cast<size_t>(event) - 1].ended = true;
    *bytes = 4096;
    return nullptr;
  }
  // Descriptions in the order attached, which lets a test check the sequence as well as the
  // content.
  std::vector<std::string> Items(size_t i) const {
    std::vector<std::string> out;
    for (const auto& item : events[i].items) out.push_back(item.first);
    return out;
  }
  // Gives the first match. The "(none)" answer keeps a missing attachment apart from one that is
  // present but empty.
  std::string Item(size_t i, const std::string& description) const {
    for (const auto& item : events[i].items)
      if (item.first == description) return item.second;
    return "(none)";
  }
  std::vector<Event> events;
  bool refuse_create = false;
};

// Hands out pointers that the fixture fills in; it owns the port but not the settings, states or
// statistics.
class Transaction : public bp::QuarantineTransaction {
 public:
  bool operation_open() override { return open; }
  bp::QuarantinePort* quarantine() override { return &port; }
  const bp_settings_t* settings() override { return settings_; }
  bp_states* states() override { return states_; }
  bp_statistics_t* statistics() override { return stats_; }
  // Both create and close look at this, so a test that clears it must have closed its quarantine
  // first.
  bool open = true;
  KeepingQuarantine port;
  const bp_settings_t* settings_ = nullptr;
  bp_states* states_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
};

// Fixed answers, which the expected event name repeats: tag 0A0B0C0D, serial 7, sequence number 9,
// tree 2.
class Blob : public bp::QuarantineBlob {
 public:
  Blob() {
    const uint8_t bytes[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    bp_blob_tag_init(&tag_, bytes, 4);
  }
  const bp_blob_tag* tag() override { return &tag_; }
  uint32_t serial() override { return 7; }
  uint64_t sequence() override { return 9; }
  uint32_t sub_tree() override { return 2; }
  bool has_blob_references() override { return references; }
  error_stack* dump(bv_log*, rope** out) override {
    *out = rope_create_from_text("BLOB 0A0B0C0D: 3 blocklets");
    return nullptr;
  }
  // Goes through the same port, so the header lands among the recorded items and its place in the
  // order can be checked.
  error_stack* attach_files(bp::QuarantinePort* port, bv_quarantine_event* event, bv_log* log) override {
    return port->attach(event, log, "BLOB header", "H", 1);
  }
  // Set before the first collect, since the quarantine asks for it while opening the event.
  bool references = false;

 private:
  bp_blob_tag tag_;
};

// Attaches a one-byte item per cluster, named by its number, so attaching a cluster twice would
// show up as a repeated name.
class Clusters : public bp::QuarantineClusters {
 public:
  error_stack* attach_cluster(bp::QuarantinePort* port, bv_quarantine_event* event, bv_log* log,
                              uint32_t cluster) override {
    if (refuse.count(cluster) != 0) return errstack_create(10007, "Cluster body unreadable.");
    std::string name = "cluster " + std::to_string(cluster);
    return port->attach(event, log, name.c_str(), "C", 1);
  }
  // Cluster numbers whose attach fails, for provoking an error after the event is already open.
  std::set<uint32_t> refuse;
};

class BlockletQuarantineTest : public vvtest::ClusterFixture {
 protected:
  void SetUp() override {
    // Must run first: the settings, states and statistics copied below are set up by the base
    // fixture.
    vvtest::ClusterFixture::SetUp();
    transaction_.settings_ = settings_;
    transaction_.states_ = states_;
    transaction_.stats_ = stats_;
    five_ = NewCluster(5);
    six_ = NewCluster(6);
    // The index in hashes5_ is used as the blocklet number, so hashes5_[2] is the hash expected
    // for blocklet 2. The seeds 1, 2 and 3 give the blocklets different data and so different
    // hashes.
    for (uint8_t i = 0; i < 3; ++i) hashes5_.push_back(AddData(five_, vvtest::Periodic(60, i + 1), 1));
    hashes6_.push_back(AddData(six_, vvtest::Periodic(60, 9), 1));
  }
  bp_blocklet_quarantine* Create() {
    bp_blocklet_quarantine* q = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(bp_blocklet_quarantine_create(&transaction_, &blob_, log_.log(), &q), nullptr);
    return q;
  }
  const char* kLow = "Blocklet reference counts were found to be low";

  vvtest::LogCapture log_;
  Transaction transaction_;
  Blob blob_;
  Clusters clusters_;
  bp_cluster* five_ = nullptr;
  bp_cluster* six_ = nullptr;
  std::vector<Bytes> hashes5_, hashes6_;
};

TEST_F(BlockletQuarantineTest, OneEventWithEachClusterOnceAndASummary) {
  bp_blocklet_quarantine* q = Create();
  EXPECT_FALSE(bp_blocklet_quarantine_has_event(q));
  // Opens the event, so this message and cluster 5 make up its name.
  bp_blocklet_quarantine_collect(q, &clusters_, five_, 2, kLow, "reference count was 0 and we tried to decrement by 1");
  bp_blocklet_quarantine_collect(q, &clusters_, six_, 0, kLow, "reference count was 1 and we tried to decrement by 3");
  // Back to cluster 5 with another message: the cluster is not attached again, the event keeps its
  // name, and the line joins the first one under cluster 5.
  bp_blocklet_quarantine_collect(q, &clusters_, five_, 0, "Blocklet partial hash inconsistency was found",
                                 "reference count was 2 and we tried to decrement by 5");
  EXPECT_TRUE(bp_blocklet_quarantine_has_event(q));
  bp_blocklet_quarantine_close(q);

  ASSERT_EQ(transaction_.port.events.size(), 1u);
  EXPECT_EQ(transaction_.port.events[0].name,
            "Blocklet reference counts were found to be low in cluster 5 while processing BLOB 0A0B0C0D with serial 7 "
            "and sequence number 9, from BLOB tree 2.");
  EXPECT_TRUE(transaction_.port.events[0].ended);
  // Pool state, dump and header come from opening, the clusters follow as they are first seen, and
  // the summary is last because close writes it.
  EXPECT_EQ(transaction_.port.Items(0),
            (std::vector<std::string>{"serialized settings", "serialized states", "serialized statistics",
                                      "BLOB dump", "BLOB header", "cluster 5", "cluster 6", "Summary"}));
  EXPECT_EQ(transaction_.port.Item(0, "BLOB dump"), "BLOB 0A0B0C0D: 3 blocklets");
  // Blocklet 2 stands before blocklet 0, since lines keep the order of reporting and are not
  // sorted by number.
  EXPECT_EQ(transaction_.port.Item(0, "Summary"),
            "Cluster 5 had the following blocklets with low reference counts:\n"
            "  Blocklet number 2, hash " + Hex(hashes5_[2]) +
                ", is low: reference count was 0 and we tried to decrement by 1.\n"
                "  Blocklet number 0, hash " + Hex(hashes5_[0]) +
                ", is low: reference count was 2 and we tried to decrement by 5.\n"
                "Cluster 6 had the following blocklets with low reference counts:\n"
                "  Blocklet number 0, hash " + Hex(hashes6_[0]) +
                ", is low: reference count was 1 and we tried to decrement by 3.\n");
  // Close books the port's 4096 bytes under both counters.
  EXPECT_EQ(Stat(BP_STAT_QUARANTINE_DISK), 4096);
  EXPECT_EQ(Stat(BP_STAT_DISK), 4096);
}

TEST_F(BlockletQuarantineTest, ABlobOfReferencesHasNoDump) {
  blob_.references = true;
  bp_blocklet_quarantine* q = Create();
  bp_blocklet_quarantine_collect(q, &clusters_, five_, 1, kLow, "low");
  bp_blocklet_quarantine_close(q);
  ASSERT_EQ(transaction_.port.events.size(), 1u);
  EXPECT_EQ(transaction_.port.Item(0, "BLOB dump"), "(none)");
  // Leaving out the dump must not leave out the header and files.
  EXPECT_EQ(transaction_.port.Item(0, "BLOB header"), "H");
}

TEST_F(BlockletQuarantineTest, ForensicsFailuresAreLoggedAndStopCollecting) {
  // No event can be made: nothing is collected, the operation goes on.
  transaction_.port.refuse_create = true;
  bp_blocklet_quarantine* q = Create();
  bp_blocklet_quarantine_collect(q, &clusters_, five_, 0, kLow, "low");
  // True although no event exists, because the failure itself counts.
  EXPECT_TRUE(bp_blocklet_quarantine_has_event(q));
  // Dropped at the failed flag without another try, so the log below holds one message and not
  // two.
  bp_blocklet_quarantine_collect(q, &clusters_, six_, 0, kLow, "low");
  bp_blocklet_quarantine_close(q);
  EXPECT_TRUE(transaction_.port.events.empty());
  EXPECT_EQ(log_.count("Error collecting initial corruption forensics."), 1u);
  EXPECT_EQ(log_.messages(6).size(), 1u);
  // With no event, close skips the statistics as well.
  EXPECT_EQ(Stat(BP_STAT_QUARANTINE_DISK), 0);

  // A cluster that cannot be attached keeps its record; later findings are
  // dropped.
  transaction_.port.refuse_create = false;
  clusters_.refuse.insert(6);
  q = Create();
  // Opens the event and attaches cluster 5, so the next failure is one in an event already under
  // way.
  bp_blocklet_quarantine_collect(q, &clusters_, five_, 0, kLow, "first");
  // The attach of cluster 6 is refused and sets failed, but this same call still records its
  // finding.
  bp_blocklet_quarantine_collect(q, &clusters_, six_, 0, kLow, "second");
  // Cluster 5 is already known and would need no attach, yet the finding is dropped because failed
  // applies to the whole quarantine.
  bp_blocklet_quarantine_collect(q, &clusters_, five_, 1, kLow, "third");
  bp_blocklet_quarantine_close(q);
  // One event in total, as the refused creation earlier in the test recorded none.
  ASSERT_EQ(transaction_.port.events.size(), 1u);
  EXPECT_EQ(log_.count("Error collecting subsequent corruption forensics."), 1u);
  std::string summary = transaction_.port.Item(0, "Summary");
  EXPECT_NE(summary.find("is low: first."), std::string::npos);
  EXPECT_NE(summary.find("Cluster 6 had"), std::string::npos);
  EXPECT_NE(summary.find("is low: second."), std::string::npos);
  EXPECT_EQ(summary.find("third"), std::string::npos);
  // A failure part way through does not leave the event open.
  EXPECT_TRUE(transaction_.port.events[0].ended);
}

TEST_F(BlockletQuarantineTest, NoFindingNoEventAndTheTransactionMustBeOpen) {
  bp_blocklet_quarantine* q = Create();
  bp_blocklet_quarantine_close(q);
  EXPECT_TRUE(transaction_.port.events.empty());
  // Cleared only after the close above, which also stops the process if the operation is no longer
  // open.
  transaction_.open = false;
  EXPECT_BV_ASSERT(Create(), "Must supply started transaction object.");
}

}  // namespace
