// The server halves of Compact (driving a stand-in compaction), QueryAllBLOBs,
// DeleteBLOB, Flush and defrag on a real, empty pool, against client sides
// written by hand.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/clientsv.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans_compact.h"
#include "revireraz/lib/wire/bp_trans_delete.h"
#include "revireraz/lib/wire/bp_trans_flush.h"
#include "revireraz/lib/wire/bp_serve_test_util.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::joined;
using bpwire::channel_text;
using bpwire::script;

using bpwire::Link;
using pooltest::Joined;
using vvtest::Take;

// A compaction of `clusters` clusters, one per batch, 4096 bytes each.
struct StandIn {
  // The subtraction in standin_stat relies on done never passing clusters, which standin_run
  // ensures by stopping the count there.
  uint32_t clusters = 3;
  uint32_t done = 0;
  int runs = 0;
  int destroyed = 0;
  // When set, standin_start hands this error to its caller and leaves the context unset. The test
  // does not free it, so each value serves one start.
  error_stack* start_error = nullptr;
  // Processor-time clock of the thread that called standin_start. The id is usable only while that
  // thread lives.
  clockid_t thread_clock{};
};
// The start hook gets no pointer to the test's own state, so it finds the current fixture's
// StandIn here.
StandIn* g_standin = nullptr;

error_stack* standin_start(bp_transaction*, uint32_t, void** context, bv_log*) {
  pthread_getcpuclockid(pthread_self(), &g_standin->thread_clock);
  if (g_standin->start_error) return g_standin->start_error;
  *context = g_standin;
  return nullptr;
}
// Each call moves one cluster. With clusters at 3, the first two calls leave finished false and
// the third sets it.
error_stack* standin_run(void* context, uint32_t, bool* finished) {
  auto* s = static_cast<StandIn*>(context);
  ++s->runs;
  if (s->done < s->clusters) ++s->done;
  *finished = s->done == s->clusters;
  return nullptr;
}
error_stack* standin_stat(void* context, bp_compact_stat* stat) {
  auto* s = static_cast<StandIn*>(context);
  stat->clusters_compacted = s->done;
  stat->clusters_remaining = s->clusters - s->done;
  // The ull suffix makes the product 64 bits wide, so a large done cannot wrap at 32 bits.
  stat->bytes_reclaimed = 4096ull * s->done;
  return nullptr;
}
// Only counts the call: the StandIn belongs to the fixture, so there is nothing to free.
error_stack* standin_destroy(void* context) {
  ++static_cast<StandIn*>(context)->destroyed;
  return nullptr;
}
const bp_compact_engine kStandIn = {standin_start, standin_run, standin_stat, standin_destroy};

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class AdminServeTest : public bpwire::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // Set before the engine is installed, because standin_start dereferences this pointer at once.
    g_standin = &standin_;
    bp_trans_compact_set_engine(&kStandIn);
  }
  void TearDown() override {
    // Undone in reverse: the engine goes first, so no start can reach a cleared g_standin.
    bp_trans_compact_set_engine(nullptr);
    g_standin = nullptr;
    SessionFixture::TearDown();
  }

  StandIn standin_;
};

// The next status byte the server sent on channel 0.
char status_byte(bv_transact* tr) {
  EXPECT_TRUE(tr_wait_for_bytes(tr, 0, 1));
  char b = 0;
  tr_read(tr, 0, &b, 1);
  return b;
}
void send_code(bv_transact* tr, const std::string& codes) {
  EXPECT_EQ(tr_write_e(tr, 2, codes.data(), codes.size()), nullptr);
  // The flush pushes the codes out while channel 2 stays open for later ones; no end of channel is
  // sent here.
  EXPECT_EQ(tr_flush_e(tr, 2), nullptr);
}
// The three cells arrive on channels 3, 4 and 5 as compacted, remaining and reclaimed, eight bytes
// each, and are joined in that order.
std::string read_stats(bv_transact* tr) {
  std::string out;
  for (uint32_t ch = 3; ch <= 5; ++ch) {
    EXPECT_TRUE(tr_wait_for_bytes(tr, ch, 8));
    char cell[8];
    tr_read(tr, ch, cell, 8);
    out.append(cell, 8);
  }
  return out;
}
// The client's end and the server's status pair.
std::string finish(bv_transact* tr) {
  EXPECT_EQ(tr_send_eot_e(tr), nullptr);
  EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
  // Channel 1 carries the code and channel 2 the text, so a clean end with no text reads as just
  // be4(0).
  std::string status = channel_text(tr, 1) + channel_text(tr, 2);
  EXPECT_EQ(tr_end_e(tr), nullptr);
  return status;
}
void open_compact(bv_transact* tr, const char* flags) {
  EXPECT_EQ(tr_write_string_eoc_e(tr, 1, flags), nullptr);
  EXPECT_EQ(tr_write_string_eoc_e(tr, 0, "Compact"), nullptr);
}

TEST_F(AdminServeTest, CompactRunsToTheEndAndSaysSo) {
  Link link;
  int result = -1;
  Serve(link, bp_trans_compact_serve, &result);
  open_compact(link.client, "K");
  // Statistics before any start: nothing compacted, everything remaining.
  send_code(link.client, "T");
  // The 3 can only come from standin_stat, so the engine's start hook has already run although no
  // S was sent.
  EXPECT_EQ(read_stats(link.client), be8(0) + be8(3) + be8(0));
  // Two codes back to back are both answered, in order.
  send_code(link.client, "PS");
  // A stop sent while nothing is running is still acknowledged with P.
  EXPECT_EQ(status_byte(link.client), 'P');
  EXPECT_EQ(status_byte(link.client), 'S');
  // The server runs out of work and says so unasked.
  EXPECT_EQ(status_byte(link.client), 'P');
  send_code(link.client, "T");
  // The statistics outlive the work: done is 3, so 0 clusters remain and 3 * 4096 = 12288 bytes
  // are reported.
  EXPECT_EQ(read_stats(link.client), be8(3) + be8(0) + be8(3 * 4096));
  EXPECT_EQ(finish(link.client), be4(0));
  link.join();
  EXPECT_EQ(result, 0);
  // One run per cluster: the server must not call run again once finished came back true.
  EXPECT_EQ(standin_.runs, 3);
  EXPECT_EQ(standin_.destroyed, 1);
}

TEST_F(AdminServeTest, CompactErrorsEndTheConversation) {
  {
    Link link;
    int result = -1;
    Serve(link, bp_trans_compact_serve, &result);
    open_compact(link.client, "");
    send_code(link.client, "X");
    // 88 is the character code of X, and 0xffffffff is -1 in the four status bytes.
    EXPECT_EQ(finish(link.client), joined({be4(0xffffffff), "Server received unknown control code 88."}));
    link.join();
    // An error told to the client in the status pair still counts as a served request, so the
    // result is 0 and not a dropped connection.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(standin_.destroyed, 1);
  }
  {
    standin_.start_error = errstack_create(7, "%s is unsupported on an analysis Revireraz.", "Compact");
    Link link;
    int result = -1;
    Serve(link, bp_trans_compact_serve, &result);
    open_compact(link.client, "K");
    EXPECT_EQ(finish(link.client), joined({be4(7), "Compact is unsupported on an analysis Revireraz."}));
    link.join();
    EXPECT_EQ(result, 0);
    // Both blocks share the fixture's standin_, so the 1 was counted in the first block and must
    // not grow here.
    EXPECT_EQ(standin_.destroyed, 1) << "nothing to destroy after a failed start";
  }
}

// A stopped compaction waits for the client's next code: its thread must
// not spin a processor meanwhile.
TEST_F(AdminServeTest, StoppedCompactionWaitsWithoutSpinning) {
  Link link;
  int result = -1;
  Serve(link, bp_trans_compact_serve, &result);
  open_compact(link.client, "K");
  // The reply to T proves that standin_start has run, so thread_clock is set before it is read
  // below.
  send_code(link.client, "T");
  (void)read_stats(link.client);
  const double before = cpu_seconds(standin_.thread_clock);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Taken before the join, while the server thread and its clock still exist. A spinning thread
  // would use about 1.5 seconds here, well past the limit of 0.5.
  const double used = cpu_seconds(standin_.thread_clock) - before;
  // Still answering after the pause.
  send_code(link.client, "S");
  EXPECT_EQ(status_byte(link.client), 'S');
  EXPECT_EQ(finish(link.client), be4(0));
  link.join();
  EXPECT_LT(used, 0.5) << "the stopped server used a processor while it waited";
}

TEST_F(AdminServeTest, ListingAnEmptyPool) {
  struct Case {
    std::string most;
    std::string count;           // channel 3
    // The end entry fills one cell on each attribute channel but is not part of the count on
    // channel 3.
    size_t entries;              // on channels 4 to 11
    uint32_t status;
  };
  const Case cases[] = {
      {be4(1024), be4(0), 1, 0},  // the end entry alone
      {be4(0), be4(0), 0, 0},
      {"\x00\x04", "", 0, 10026},  // a count that is not 4 bytes
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    Link link;
    int result = -1;
    Serve(link, bp_trans_query_all_blobs_serve, &result);
    script(link.client, {{0, "QueryAllBLOBs"}, {2, k.most}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    EXPECT_EQ(channel_text(link.client, 0), be4(k.status));
    (void)channel_text(link.client, 1);
    // The tag width is sent in every case, even beside the error status 10026.
    EXPECT_EQ(channel_text(link.client, 2), be4(16));
    EXPECT_EQ(channel_text(link.client, 3), k.count);
    EXPECT_EQ(channel_text(link.client, 4), std::string(16 * k.entries, '\0'));
    EXPECT_EQ(channel_text(link.client, 5), std::string(4 * k.entries, '\0'));
    // The end entry is known by its all-ones attribute, next to a zero tag and zero references.
    EXPECT_EQ(channel_text(link.client, 11), k.entries ? be8(~0ull) : "");
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, 0);
  }
}

TEST_F(AdminServeTest, DeleteRequests) {
  struct Case {
    const char* name;
    std::string tag, amount;
    // 0 means the request was answered, even with an error code; 2 means it was malformed and the
    // connection is given up.
    int result;
    std::string status;  // "" when the connection is dropped without one
  };
  // Sixteen bytes is the tag width this pool reports; the last case drops one byte to break it.
  const std::string tag(16, '\x42');
  const Case cases[] = {
      {"not in the pool", tag, be4(1), 0, be4(5)},
      {"all of a BLOB not in the pool", tag, be4(0), 0, be4(5)},
      {"amount of 3 bytes", tag, "\x00\x00\x01", 2, ""},
      {"tag too short", tag.substr(1), be4(1), 2, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Link link;
    int result = -1;
    Serve(link, bp_trans_delete_blob_serve, &result);
    script(link.client, {{0, "DeleteBLOB"}, {1, k.tag}, {2, k.amount}, {3, "No"}, {4, "No"}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    // A dropped request ends without a status, so the channel reads as empty rather than holding a
    // code.
    EXPECT_EQ(channel_text(link.client, 0), k.status);
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, k.result);
  }
}

TEST_F(AdminServeTest, FlushAndDefrag) {
  {
    Link link;
    int result = -1;
    Serve(link, bp_trans_flush_serve, &result);
    // A 3-byte type flushes with type 0.
    script(link.client, {{0, "Flush"}, {1, "\x00\x00\x01"}, {2, "No"}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    EXPECT_EQ(channel_text(link.client, 0), be4(0));
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, 0);
  }
  {
    Link link;
    int result = -1;
    Serve(link, bp_trans_defrag_serve, &result);
    script(link.client, {{0, "defrag"}, {1, be4(0x7fffffff)}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    const std::string field = channel_text(link.client, 0);
    // The field starts with a 4-byte length, so the code sits in bytes 4 to 7. The result below is
    // still 0 because the error travels in the reply.
    EXPECT_EQ(field.substr(4, 4), be4(8)) << "code 8: no such sub-tree";
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
