// Test helpers of strand systems (tests only): a scratch system, strands
// whose first data list starts with their key and user data (so a repair
// callback can recover both), and readers that return plain vectors.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_disk_heap_test_util.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"

namespace strandtest {

using Bytes = heaptest::Bytes;

inline constexpr uint32_t kKeyWidth = 8;
inline constexpr uint32_t kUserData = 4;
inline constexpr uint32_t kNodeSize = 512;
inline constexpr uint32_t kBlockSize = 256;
inline constexpr uint32_t kGrowth = 16;
inline constexpr uint32_t kListBlocks = 1;

// The block points into b and copies nothing, so b must outlive it and keep its size. An empty
// vector gives a null address with length 0.
inline block_t view(const Bytes& b) {
  return block_t{b.empty() ? nullptr : const_cast<uint8_t*>(b.data()), b.size()};
}
// Copies the bytes out, so the block can be destroyed right after. A null block and a zero-length
// one both come back as an empty vector.
inline Bytes bytes_of(const block_t* b) {
  if (b == nullptr || b->length == 0) return {};
  const auto* p = static_cast<const uint8_t*>(b->address);
  return Bytes(p, p + b->length);
}
// Most significant byte first, so byte order equals numeric order: key_of(258) ends in 1, 2. The
// thread tests turn a key back into n by relying on this. The loop needs kKeyWidth to be at least
// 8, or the index would wrap.
inline Bytes key_of(uint64_t n) {
  Bytes k(kKeyWidth, 0);
  for (uint32_t i = 0; i < 8; ++i) k[kKeyWidth - 1 - i] = uint8_t(n >> (8 * i));
  return k;
}
// Each byte keeps the low 8 bits: user_of(2) is 27, 28, 29, 30, and user_of(258) is the same
// again.
inline Bytes user_of(uint64_t n) {
  Bytes u(kUserData);
  for (uint32_t i = 0; i < kUserData; ++i) u[i] = uint8_t(n * 13 + i + 1);
  return u;
}
// The same seed gives the same bytes, so a test can rebuild the expected content instead of
// storing it. A shorter fill is a prefix of a longer one with the same seed.
inline Bytes fill(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = uint8_t(x >> 16);
  }
  return b;
}
// A first data list that names its strand: key, user data, then filler.
inline Bytes head_of(uint64_t n, size_t length) {
  Bytes b = key_of(n);
  Bytes u = user_of(n);
  b.insert(b.end(), u.begin(), u.end());
  // The test avoids an unsigned wrap when length is under the 12 bytes of key and user data; the
  // result is then 12 bytes long, not length. head_of(n, 20) gets 8 bytes of filler.
  Bytes rest = fill(length > b.size() ? length - b.size() : 0, uint32_t(n));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

using heaptest::Failure;
using heaptest::take_failure;

// The repair callback of these tests: key and user data from the head.
inline error_stack* recover_head(void*, bool* keep, block_t* key, block_t* user_data, const block_t* first, uint64_t,
                                 bool, bv_log*) {
  // A list too short to hold both parts returns without error and leaves *keep and the output
  // blocks as they came in.
  if (first->length < kKeyWidth + kUserData) return nullptr;
  block_allocate(key, kKeyWidth);
  std::memcpy(key->address, first->address, kKeyWidth);
  block_allocate(user_data, kUserData);
  std::memcpy(user_data->address, static_cast<const uint8_t*>(first->address) + kKeyWidth, kUserData);
  *keep = true;
  return nullptr;
}

// Being the first base of StrandFixture, it is constructed before FileScratchTest and before the
// fixture's own members, so bv_file_test_init has run by then.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

class StrandFixture : private StartLibrary, public FileScratchTest {
 protected:
  void TearDown() override { close_system(); }

  std::string directory() const { return dir.path() + "/"; }
  std::string file(const std::string& name) const { return dir / name; }

  // Creates the system but leaves sys alone; open_system must follow before strands can be used.
  void create_system(uint32_t user_data = kUserData) {
    uint64_t size = 0;
    ASSERT_EQ(take_error(bv_strand_system_create(directory().c_str(), nullptr, nullptr, "blob", kKeyWidth, user_data,
                                                 kNodeSize, kBlockSize, kGrowth, kListBlocks, nullptr, nullptr,
                                                 log.log(), &size)),
              "");
  }
  // Opens into sys; the open's failure.
  Failure open_system() {
    // Closes the current handle before sys is overwritten, so a test can call this again to reopen
    // the same system.
    close_system();
    return take_failure(bv_strand_system_open(&sys, directory().c_str(), nullptr, "blob", kKeyWidth, "test strands",
                                              8, 8, kBlockSize, kGrowth, kListBlocks, nullptr, nullptr, log.log()));
  }
  void close_system() {
    // Lets TearDown run after a test that closed the system itself or did not open one.
    if (sys == nullptr) return;
    uint64_t size = 0;
    EXPECT_EQ(take_error(bv_strand_system_close(sys, log.log(), &size)), "");
    sys = nullptr;
  }
  void fresh() {
    create_system();
    ASSERT_EQ(open_system().text, "");
  }

  Failure try_create(const Bytes& key, const Bytes& user, const std::vector<Bytes>& lists, bv_strand** out,
                     bool flush = true) {
    std::vector<block_t> blocks;
    for (const Bytes& l : lists) blocks.push_back(view(l));
    block_t k = view(key);
    block_t u = view(user);
    auto fn = flush ? bv_strand_create_and_flush : bv_strand_create;
    return take_failure(fn(sys, &k, &u, blocks.data(), blocks.size(), log.log(), out));
  }
  // Creates strand n from the given lists and closes it; its first address.
  uint64_t add(uint64_t n, const std::vector<Bytes>& lists) {
    bv_strand* st = nullptr;
    EXPECT_EQ(try_create(key_of(n), user_of(n), lists, &st).text, "");
    if (st == nullptr) return 0;
    uint64_t first = uint64_t(bv_strand_get_first_location(st));
    bv_strand_close(st);
    return first;
  }
  bv_strand* open_key(uint64_t n, Failure* failure = nullptr) {
    Bytes k = key_of(n);
    block_t kb = view(k);
    bv_strand* st = nullptr;
    Failure f = take_failure(bv_strand_open(sys, &kb, log.log(), &st));
    if (failure != nullptr) *failure = f;
    return st;
  }
  // Every data list of the strand, or the failure.
  Failure read_all(bv_strand* st, std::vector<Bytes>* out) {
    std::vector<block_t*> blocks;
    Failure f = take_failure(bv_strand_read_all(st, log.log(), &blocks, nullptr));
    out->clear();
    // The blocks are the caller's to free, so each is destroyed once its bytes are copied. The
    // loop also runs after a failed read, over whatever was stored.
    for (block_t* b : blocks) {
      out->push_back(bytes_of(b));
      block_destroy(b);
    }
    return f;
  }
  std::vector<Bytes> lists_of_key(uint64_t n) {
    std::vector<Bytes> out;
    bv_strand* st = open_key(n);
    if (st == nullptr) return out;
    EXPECT_EQ(read_all(st, &out).text, "");
    bv_strand_close(st);
    return out;
  }
  bool logged(const std::string& text) const {
    for (const auto& m : log.messages())
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Runs a whole repair with the head callback; the finish's failure.
  Failure repair(uint64_t report_limit = 100, bool skip_unreadable = false) {
    bv_strand_system_repair* r =
        bv_strand_system_repair_create(sys, nullptr, nullptr, kNodeSize, kKeyWidth, kUserData, 8, 8, recover_head,
                                       nullptr, report_limit, nullptr, nullptr, log.log());
    // Finish runs even when start failed, and the steps are skipped then; start's failure wins
    // over the one from finish in the result.
    Failure started = take_failure(bv_strand_system_repair_start(r, skip_unreadable, log.log()));
    if (started.code == 0) {
      bool busy = false;
      while (!bv_strand_system_repair_step(r, 4, log.log(), &busy)) {
      }
    }
    Failure f = take_failure(bv_strand_system_repair_finish(r, log.log()));
    bv_strand_system_repair_destroy(r);
    return started.code != 0 ? started : f;
  }

  LogCapture log;
  bv_strand_system* sys = nullptr;
};

}  // namespace strandtest
