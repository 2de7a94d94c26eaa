/*
 * Checks the two BLOB views against one small unsaved BLOB that has an ordinary blocklet and a
 * pattern blocklet. The fixture builds it in make(), which a test must call before it creates a
 * view, and destroys it in TearDown. One test collects offsets through the filter view. The other
 * compares the dump text and gives the quarantine view a recording port, so that what would go to
 * an event can be read back.
 */
#include "revireraz/lib/blob/bp_blob_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/blob/bp_blob_test_util.h"
#include "revireraz/lib/bp_quarantine_port.h"

namespace {

// Records what is attached to an event.
class RecordingQuarantine : public bp::QuarantinePort {
 public:
  error_stack* create_event(bv_log*, const char*, bv_quarantine_event** event) override {
    *event = nullptr;
    return nullptr;
  }
  error_stack* attach(bv_quarantine_event*, bv_log*, const char* description, const void* data,
                      uint64_t size) override {
    // Copies size bytes at once, so the recorded text does not depend on the caller's buffer after
    // the call.
    attached.emplace_back(description, std::string(static_cast<const char*>(data), size));
    return nullptr;
  }
  error_stack* end_event(bv_quarantine_event*, bv_log*, uint64_t*) override { return nullptr; }
  std::vector<std::pair<std::string, std::string>> attached;
};

class BlobPortsTest : public BlobFixture {
 protected:
  void TearDown() override {
    // The BLOB goes before the base fixture is torn down; it is still NULL when make() failed
    // early.
    if (blob != nullptr) bp_blob_destroy(blob);
    BlobFixture::TearDown();
  }
  // Two blocklets, the second one a pattern.
  void make() {
    open_sub_tree();
    blob = new_blob();
    ASSERT_EQ(add(blob, 0, 1, 100), "");
    std::vector<uint8_t> h = hash_of(100, 0);
    // Starts at 100, where the first blocklet ends. A pattern has size 0 but still covers a length
    // of 50, and the 3 shows up in the dump as its pattern number.
    ASSERT_EQ(take_error(bp_blob_add_blocklet(blob, 100, 0, 3, h.data(), 8, 0, 50, BP_BLOB_BLOCKLET_PATTERN,
                                              nullptr)),
              "");
  }
  bp_blob* blob = nullptr;
};

TEST_F(BlobPortsTest, TheFilterReadsEveryBlocklet) {
  make();
  bp::BlobFilterView view(blob);
  std::vector<uint64_t> offsets;
  // The reader is a lambda without captures, so the vector reaches it through the context pointer.
  ASSERT_EQ(take_error(view.read_blocklets(
                nullptr,
                [](void* context, const bp_blob_blocklet_list* list) -> error_stack* {
                  auto* out = static_cast<std::vector<uint64_t>*>(context);
                  for (uint64_t i = 0; i < bp_blob_blocklet_list_get_count(list); ++i)
                    out->push_back(bp_blob_blocklet_list_get_offset(list, i));
                  return nullptr;
                },
                &offsets)),
            "");
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 100}));
}

TEST_F(BlobPortsTest, TheQuarantineNamesDumpsAndAttachesTheBlob) {
  make();
  bp_blob_set_reference_counts(blob, nullptr, 0, 0);
  bp::BlobQuarantineView view(blob);
  EXPECT_EQ(bp_blob_tag_get_length(view.tag()), tag_width);
  EXPECT_FALSE(view.has_blob_references());
  rope* dump = nullptr;
  ASSERT_EQ(take_error(view.dump(nullptr, &dump)), "");
  const std::string text(rope_data_const(dump), rope_length(dump));
  rope_destroy(dump);
  // Hashes: offset in the first six bytes (little-endian), cluster, A5.
  EXPECT_NE(text.find("0: offset 0, size 100, length 100, flags 0x00, cluster 1, hash 00000000000001A5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("1: offset 100, size 0, length 50, flags 0x08, pattern 3, hash 64000000000000A5\n"),
            std::string::npos)
      << text;

  RecordingQuarantine quarantine;
  ASSERT_EQ(take_error(view.attach_files(&quarantine, nullptr, nullptr)), "");
  ASSERT_EQ(quarantine.attached.size(), 2u);
  EXPECT_EQ(quarantine.attached[0].first, "BLOB header from working copy.");
  const std::string zeros(2 * tag_width, '0');
  EXPECT_EQ(quarantine.attached[1].first, "No BLOB store for " + zeros +
                                              " -> BLOB has never been written to disk -> No disk blocks to attach.");
  // The note about the absent store is carried wholly by the description, so the data is empty.
  EXPECT_EQ(quarantine.attached[1].second, "");
}

}  // namespace
