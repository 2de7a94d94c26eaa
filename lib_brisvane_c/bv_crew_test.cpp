#include "lib_brisvane_c/bv_crew.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/blocklet_parser_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"

namespace {

class Crew : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
};

struct Tally {
  std::vector<std::atomic<int>> runs;
  std::mutex m;
  std::set<pthread_t> threads;
  explicit Tally(size_t n) : runs(n) {}
};

void count_piece(void* argument, uint64_t index) {
  auto* t = static_cast<Tally*>(argument);
  t->runs[index].fetch_add(1);
  std::lock_guard<std::mutex> hold(t->m);
  t->threads.insert(pthread_self());
}

// Every piece runs exactly once per job, whatever the crew's width and the
// number of pieces, and a crew serves job after job.
TEST_F(Crew, EveryPieceRunsOncePerJob) {
  const struct {
    uint32_t helpers;
    uint64_t pieces;
  } cases[] = {{0, 1}, {0, 5}, {1, 1}, {2, 3}, {2, 2}, {3, 100}, {4, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.pieces << " pieces");
    bv_crew* crew = bv_crew_create(c.helpers, "crew_test");
    ASSERT_NE(crew, nullptr);
    EXPECT_EQ(bv_crew_width(crew), c.helpers + 1);
    for (int job = 0; job < 20; ++job) {
      Tally t(c.pieces);
      bv_crew_run(crew, c.pieces, count_piece, &t);
      for (uint64_t i = 0; i < c.pieces; ++i) ASSERT_EQ(t.runs[i].load(), 1) << "piece " << i << " job " << job;
      if (c.helpers == 0) {
        EXPECT_EQ(t.threads.size(), 1u);
        EXPECT_EQ(*t.threads.begin(), pthread_self());
      }
    }
    bv_crew_run(crew, 0, count_piece, nullptr);  // nothing to run
    bv_crew_destroy(crew);
  }
}

// The helpers really share the work: piece 0 waits until the other pieces
// have run, which only other threads can do while the caller is in it.
struct Gate {
  std::atomic<int> others{0};
  std::atomic<bool> timed_out{false};
  uint64_t pieces = 0;
};

void gated_piece(void* argument, uint64_t index) {
  auto* g = static_cast<Gate*>(argument);
  if (index != 0) {
    g->others.fetch_add(1);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g->others.load() < static_cast<int>(g->pieces - 1)) {
    if (std::chrono::steady_clock::now() > deadline) {
      g->timed_out = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(Crew, HelpersRunPiecesWhileTheCallerWorks) {
  bv_crew* crew = bv_crew_create(2, "crew_test");
  ASSERT_NE(crew, nullptr);
  for (uint64_t pieces : {2u, 3u, 9u}) {
    Gate g;
    g.pieces = pieces;
    bv_crew_run(crew, pieces, gated_piece, &g);
    EXPECT_FALSE(g.timed_out.load()) << pieces;
    EXPECT_EQ(g.others.load(), static_cast<int>(pieces - 1));
  }
  bv_crew_destroy(crew);
  bv_crew_destroy(nullptr);
}

// A started job runs on the helpers while its owner goes on: every piece
// waits until the owner, back from start, lets them through (a start that
// ran pieces itself would wait out the deadline). Without helpers nothing
// runs before finish, which runs every piece on the owner's thread.
struct Latch {
  std::atomic<bool> open{false};
  std::atomic<bool> timed_out{false};
  std::vector<std::atomic<int>> runs;
  std::vector<pthread_t> by;
  explicit Latch(size_t n) : runs(n), by(n) {}
};

void latched_piece(void* argument, uint64_t index) {
  auto* l = static_cast<Latch*>(argument);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!l->open.load()) {
    if (std::chrono::steady_clock::now() > deadline) {
      l->timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  l->by[index] = pthread_self();
  l->runs[index].fetch_add(1);
}

TEST_F(Crew, AStartedJobRunsWhileItsOwnerGoesOn) {
  for (uint32_t helpers : {0u, 2u}) {
    SCOPED_TRACE(helpers);
    bv_crew* crew = bv_crew_create(helpers, "crew_test");
    ASSERT_NE(crew, nullptr);
    for (uint64_t pieces : {1u, 2u, 7u}) {
      Latch l(pieces);
      bv_crew_start(crew, pieces, latched_piece, &l);
      if (helpers == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (uint64_t i = 0; i < pieces; ++i) EXPECT_EQ(l.runs[i].load(), 0);
      }
      l.open = true;
      bv_crew_finish(crew);
      EXPECT_FALSE(l.timed_out.load()) << pieces;
      for (uint64_t i = 0; i < pieces; ++i) {
        EXPECT_EQ(l.runs[i].load(), 1) << "piece " << i;
        if (helpers == 0) {
          EXPECT_EQ(l.by[i], pthread_self());
        }
      }
    }
    bv_crew_start(crew, 0, latched_piece, nullptr);  // nothing to run
    bv_crew_finish(crew);
    Tally t(3);
    bv_crew_run(crew, 3, count_piece, &t);  // a crew serves a plain job after started ones
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(t.runs[i].load(), 1);
    bv_crew_destroy(crew);
  }
}

// The store's use: a crew marks the cut candidates of one buffer into one
// bitmap, each piece on 64-position borders, and the cuts from the marks are
// the parser's own (ThreadSanitizer checks the pieces share no word).
struct MarkJob {
  const blocklet_parser* parser;
  const std::vector<uint8_t>* data;
  uint64_t chunk;
  uint64_t* bits;
};

void mark_piece(void* argument, uint64_t index) {
  const auto* j = static_cast<const MarkJob*>(argument);
  const uint64_t size = j->data->size();
  const uint64_t begin = std::min<uint64_t>(index * j->chunk, size), end = std::min<uint64_t>(begin + j->chunk, size);
  if (begin < end)
    bv_blocklet_parser_mark_candidates(j->parser, j->data->data(), std::max<uint64_t>(begin, 16), end, j->bits);
}

std::vector<uint64_t> cut_all(blocklet_parser* p, const std::vector<uint8_t>& d) {
  std::vector<uint64_t> cuts;
  for (uint64_t at = 0; at < d.size(); at += cuts.back())
    cuts.push_back(bv_blocklet_parser_parse(p, d.data() + at, d.size() - at));
  return cuts;
}

TEST_F(Crew, MarksOneBitmapForTheCutter) {
  const std::vector<uint8_t> data = random_bytes(1 << 20, 31);
  blocklet_parser* p = bv_blocklet_parser_create(bv_blocklet_parser_find(BLOCKLET_PARSER_KEY_FLEX5));
  bv_blocklet_parser_set_min_length(p, 512);
  bv_blocklet_parser_set_max_length(p, 8192);
  bv_blocklet_parser_set_length(p, 2048);
  ASSERT_TRUE(bv_blocklet_parser_can_mark(p));
  const std::vector<uint64_t> plain = cut_all(p, data);
  bv_crew* crew = bv_crew_create(3, "crew_test");
  ASSERT_NE(crew, nullptr);
  for (uint64_t chunk : {64u * 37u, 64u * 1024u, 64u * 4097u}) {
    SCOPED_TRACE(chunk);
    std::vector<uint64_t> bits(data.size() / 64, 0);
    bv_blocklet_parser_prepare(p);
    MarkJob job{p, &data, chunk, bits.data()};
    bv_crew_run(crew, (data.size() + chunk - 1) / chunk, mark_piece, &job);
    bv_blocklet_parser_use_candidates(p, data.data(), data.size(), bits.data());
    EXPECT_EQ(cut_all(p, data), plain);
    bv_blocklet_parser_use_candidates(p, nullptr, 0, nullptr);
  }
  bv_crew_destroy(crew);
  bv_blocklet_parser_destroy(p);
}

}  // namespace
