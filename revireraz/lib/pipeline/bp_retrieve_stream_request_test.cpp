// Asynchronous requests of the local retrieve stream on a real pool: the
// stream's thread serves them, the test collects them. Also run under
// ThreadSanitizer.
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_i.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_test_util.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/pipeline/bp_stream_buffer_test_util.h"

namespace {

using streambuffertest::FakeRegistry;

using streamtest::Bytes;
using streamtest::Joined;
using streamtest::Take;
using streamtest::Text;

// By offset: data 0-9, data 10-19, pattern 20-26 ("ABCDABC"), data 27-32. The expected strings in
// the tests below are cut from this layout.
const std::string kPlain = "abcdefghijKLMNOPQRSTABCDABCuvwxyz";  // 33 bytes, as stored below


// Gives each test a stream open on kPlain. Request builds a request with its buffer, Add queues
// it, Wait collects it once served and notes it in mine_, Outcome turns it into a comparable
// string, and TearDown releases what was collected.
class Requests : public streamtest::StreamFixture {
 protected:
  // Both limits are small so that tests can step just over them: nine requests against 8, and 65
  // buffer bytes against 64.
  void tweak(bp_settings_t* s) override {
    bp_settings_set_int(s, 162, 8);   // RetrieveStreamRequestLimit
    bp_settings_set_int(s, 166, 64);  // RetrieveStreamNetworkBufferSize
  }
  void SetUp() override {
    StreamFixture::SetUp();
    std::vector<parsedtest::Piece> pieces = Cut(kPlain, {10, 10});
    // The pattern's low byte comes first, so 0x44434241 reads "ABCD". Seven bytes from offset 20
    // give "ABCDABC" and end where the next piece starts, at 27.
    pieces.push_back(Pattern(20, 0x44434241u, 7));
    pieces.push_back(Data(27, Text("uvwxyz")));
    tag_ = PoolTag(0x21);
    StoreInPool(tag_, pieces);
    ASSERT_EQ(Joined(OpenStream(tag_, &stream_)), "");
  }
  void TearDown() override {
    // Release hands buffers back through stream_, so this has to run before the base class tears
    // down.
    for (bp_retrieve_stream_request* r : mine_) Release(r);
    StreamFixture::TearDown();
  }

  // A request for [offset, offset + length) into a memory buffer of room
  // bytes from the stream's budget (data offset at).
  bp_retrieve_stream_request* Request(uint64_t offset, uint64_t length, uint64_t room = 0, uint64_t at = 0) {
    // With room left at 0 the buffer is just as long as the request. A failed creation is reported
    // with EXPECT, since ASSERT cannot be used in a function that returns a value. The room counts
    // against the stream's 64 bytes until the buffer is released.
    bp_stream_buffer* buffer = nullptr;
    EXPECT_EQ(Joined(Take(bp_retrieve_stream_create_buffer(stream_, nullptr, BP_STREAM_BUFFER_MEMORY,
                                                           room == 0 ? length : room, at, 0, nullptr, &buffer))),
              "");
    bp_retrieve_stream_request* r = bp_retrieve_stream_request_create();
    bp_retrieve_stream_request_set_buffer(r, buffer);
    bp_retrieve_stream_request_set_offset(r, offset);
    bp_retrieve_stream_request_set_length(r, length);
    return r;
  }
  // When an add is refused the requests stay with the test, which may add them again or must
  // destroy them.
  vvtest::Failure Add(const std::vector<bp_retrieve_stream_request*>& requests) {
    return Take(bp_retrieve_stream_add_requests(stream_, &requests));
  }
  // The next served request (kept to be released at the end).
  bp_retrieve_stream_request* Wait(int64_t timeout = -1) {
    bp_retrieve_stream_request* r = nullptr;
    EXPECT_EQ(Joined(Take(bp_retrieve_stream_wait_request(stream_, timeout, &r))), "");
    if (r != nullptr) mine_.push_back(r);
    return r;
  }
  // What the request brought: its bytes, or its error's code and first line.
  static std::string Outcome(bp_retrieve_stream_request* r) {
    // The error handed out is a copy that the caller has to destroy; Take consumes it here, and
    // the request keeps its own.
    if (error_stack* e = bp_retrieve_stream_request_get_error(r)) {
      vvtest::Failure f = Take(e);
      return "error " + std::to_string(f.code) + ": " + f.lines.front();
    }
    uint8_t* memory = nullptr;
    // The pointer already lies at the buffer's data offset, so the text starts at its first byte
    // even for a buffer with offset 4. The memory has no terminator; the retrieved count gives the
    // length.
    EXPECT_EQ(Joined(Take(bp_stream_buffer_take(bp_retrieve_stream_request_get_buffer(r), nullptr, &memory))), "");
    return std::string(reinterpret_cast<const char*>(memory), bp_retrieve_stream_request_get_retrieved(r));
  }
  // The request does not own its buffer, so destroying the request alone would leave the buffer's
  // bytes charged to the stream. The buffer is fetched first because the request is gone
  // afterwards.
  void Release(bp_retrieve_stream_request* r) {
    if (bp_stream_buffer* b = bp_retrieve_stream_request_get_buffer(r)) bp_retrieve_stream_release_buffer(stream_, b);
    bp_retrieve_stream_request_destroy(r);
  }

  Bytes tag_;
  bp_retrieve_stream* stream_ = nullptr;
  // Requests that Wait has collected. A test that releases one itself must erase it from here, or
  // TearDown would release it a second time.
  std::vector<bp_retrieve_stream_request*> mine_;
};

TEST_F(Requests, AreNumberedAcrossAddsAndComeBackInOrder) {
  // The second request reads bytes 8 to 12, across the blocklet boundary at 10. Its data starts at
  // 4 in a buffer of 9, so 4 + 5 ends exactly at the buffer's end.
  ASSERT_EQ(Joined(Add({Request(0, 10), Request(8, 5, 9, 4)})), "");
  ASSERT_EQ(Joined(Add({Request(20, 13)})), "");
  struct Expected {
    uint64_t number, retrieved;
    const char* bytes;
  };
  const Expected expected[] = {{1, 10, "abcdefghij"}, {2, 5, "ijKLM"}, {3, 13, "ABCDABCuvwxyz"}};
  for (const Expected& e : expected) {
    bp_retrieve_stream_request* r = Wait();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bp_retrieve_stream_request_get_number(r), e.number);
    EXPECT_EQ(bp_retrieve_stream_request_get_retrieved(r), e.retrieved);
    EXPECT_EQ(Outcome(r), e.bytes) << e.number;
  }
  // The second went to its buffer's data offset.
  EXPECT_EQ(bp_stream_buffer_get_offset(bp_retrieve_stream_request_get_buffer(mine_[1])), 4u);
  // All three are collected by now, so a wait with timeout 0 finds nothing and reports a timeout.
  bp_retrieve_stream_request* none = nullptr;
  EXPECT_EQ(Take(bp_retrieve_stream_wait_request(stream_, 0, &none)).code, BP_ERR_TIMEOUT);
}

TEST_F(Requests, ReachingPastTheEndGivesWhatIsThereAndNoError) {
  // The BLOB ends at 33: the first request gets 33 - 30 = 3 bytes, the second starts right at the
  // end and the third beyond it, so both get 0.
  ASSERT_EQ(Joined(Add({Request(30, 10), Request(33, 4), Request(50, 5)})), "");
  const std::pair<uint64_t, const char*> expected[] = {{3, "xyz"}, {0, ""}, {0, ""}};
  for (const auto& [retrieved, bytes] : expected) {
    bp_retrieve_stream_request* r = Wait();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bp_retrieve_stream_request_get_retrieved(r), retrieved);
    // Outcome would return "error ..." for a failed request, so matching the bytes, even the empty
    // string, also shows that no error was set.
    EXPECT_EQ(Outcome(r), bytes);
  }
}

TEST_F(Requests, TheLimitCountsEveryItemNotYetCollected) {
  std::vector<bp_retrieve_stream_request*> nine;
  // One byte each, 9 of the 64 allowed, so the buffer budget does not interfere and the request
  // limit is what refuses.
  for (int i = 0; i < 9; ++i) nine.push_back(Request(0, 1));
  const vvtest::Failure f = Add(nine);
  EXPECT_EQ(f.code, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  // The buffer budget refuses with the same code; the text tells the two limits apart.
  EXPECT_EQ(Joined(f), "Retrieve stream queue limit reached.");
  // A refused add is refused as a whole: no request got a number, and the first five can be added
  // again below.
  for (bp_retrieve_stream_request* r : nine) EXPECT_EQ(bp_retrieve_stream_request_get_number(r), 0u);
  // Five in, then four more would be nine: refused; three fit.
  ASSERT_EQ(Joined(Add({nine[0], nine[1], nine[2], nine[3], nine[4]})), "");
  // Whether the first five have been served by now makes no difference; they count until
  // collected, and 5 + 4 is over 8.
  EXPECT_EQ(Add({nine[5], nine[6], nine[7], nine[8]}).code, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  ASSERT_EQ(Joined(Add({nine[5], nine[6], nine[7]})), "");
  // The numbers run from 1 to 8 without a gap, so the two refused adds used none up.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bp_retrieve_stream_request_get_number(Wait()), static_cast<uint64_t>(i + 1));
  // Collected: room again.
  ASSERT_EQ(Joined(Add({nine[8]})), "");
  EXPECT_EQ(bp_retrieve_stream_request_get_number(Wait()), 9u);
  EXPECT_EQ(Joined(Add({})), "");
}

TEST_F(Requests, WaitsTimeOutAndCancelsAnswerForTheirNumbers) {
  bp_retrieve_stream_request* none = nullptr;
  vvtest::Failure f = Take(bp_retrieve_stream_wait_request(stream_, 0, &none));
  EXPECT_EQ(f.code, BP_ERR_TIMEOUT);
  EXPECT_EQ(Joined(f), "Timeout occurred waiting for a retrieve stream request.");
  f = Take(bp_retrieve_stream_wait_request(stream_, 30, &none));
  EXPECT_EQ(f.code, BP_ERR_TIMEOUT);
  EXPECT_EQ(none, nullptr);
  // Before the first add, cancelling gets its own answer, not the one for an unknown number that 3
  // gets below.
  f = Take(bp_retrieve_stream_cancel_request(stream_, 1));
  EXPECT_EQ(f.code, BP_ERR_NOT_SUPPORTED);
  EXPECT_EQ(Joined(f), "Retrieve requests may only be cancelled after a request has been issued.");

  // The thread is held at the stream's inner mutex while the second
  // request is cancelled: it is still queued then.
  bv_mutex_lock(stream_->inner);
  ASSERT_EQ(Joined(Add({Request(0, 4), Request(10, 4)})), "");
  // Cancelling does not take the request out of the queue. It still comes back second, in its
  // turn, carrying the cancel error.
  EXPECT_EQ(Joined(Take(bp_retrieve_stream_cancel_request(stream_, 2))), "");
  f = Take(bp_retrieve_stream_cancel_request(stream_, 3));
  EXPECT_EQ(f.code, BP_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(Joined(f), "Unknown retrieve stream token.");
  // This must come before the waits below: the stream's thread cannot serve anything while the
  // test holds the mutex.
  bv_mutex_unlock(stream_->inner);
  EXPECT_EQ(Outcome(Wait()), "abcd");
  bp_retrieve_stream_request* cancelled = Wait();
  EXPECT_EQ(Outcome(cancelled), "error 10017: Retrieve stream request cancelled by client.");
  EXPECT_EQ(bp_retrieve_stream_request_get_retrieved(cancelled), 4u) << "the bytes were read all the same";
  // Served and collected: no longer known.
  EXPECT_EQ(Take(bp_retrieve_stream_cancel_request(stream_, 1)).code, BP_ERR_INVALID_ARGUMENT);
}

// Lengths, offsets, types and segment names of requests come from remote
// clients.
TEST_F(Requests, ClientValuesAreCheckedNotTrusted) {
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t length, offset;
    int32_t code;
  };
  // The data offset must lie below the length, so 8 in a buffer of 8 is already refused. The
  // budget case is one byte over the 64 set in tweak.
  const Case cases[] = {
      {"zero length", BP_STREAM_BUFFER_MEMORY, 0, 0, BP_ERR_INVALID_ARGUMENT},
      {"offset at the length", BP_STREAM_BUFFER_MEMORY, 8, 8, BP_ERR_INVALID_ARGUMENT},
      {"offset past it", BP_STREAM_BUFFER_MEMORY, 8, 1000, BP_ERR_INVALID_ARGUMENT},
      {"unknown type", 0x12345678, 8, 0, BP_ERR_INVALID_ARGUMENT},
      {"shared without the server's registry", BP_STREAM_BUFFER_SHARED, 8, 0, BP_ERR_INVALID_ARGUMENT},
      {"over the budget", BP_STREAM_BUFFER_MEMORY, 65, 0, BP_ERR_OUT_OF_SYSTEM_RESOURCES},
  };
  for (const Case& c : cases) {
    bp_stream_buffer* b = nullptr;
    EXPECT_EQ(Take(bp_retrieve_stream_create_buffer(stream_, nullptr, c.type, c.length, c.offset, BV_SHM_XSI, "seg",
                                                    &b))
                  .code,
              c.code)
        << c.name;
    EXPECT_EQ(b, nullptr) << c.name;
  }
  // Refused buffers took nothing from the budget: all 64 bytes are there.
  bp_stream_buffer* forty = nullptr;
  ASSERT_EQ(Joined(Take(bp_retrieve_stream_create_buffer(stream_, nullptr, BP_STREAM_BUFFER_MEMORY, 40, 0, 0, nullptr,
                                                         &forty))),
            "");
  bp_stream_buffer* b = nullptr;
  // 30 would fit by itself; it is refused because 40 + 30 = 70 is over 64.
  const vvtest::Failure f =
      Take(bp_retrieve_stream_create_buffer(stream_, nullptr, BP_STREAM_BUFFER_MEMORY, 30, 0, 0, nullptr, &b));
  EXPECT_EQ(f.code, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_EQ(Joined(f),
            "Request would exceed the server's retrieve stream buffer memory limit. Limit 64, used 40, requested 30.");
  bp_retrieve_stream_release_buffer(stream_, forty);
  // Exactly the limit is allowed, and it fits only because releasing the first buffer gave its 40
  // bytes back.
  ASSERT_EQ(Joined(Take(bp_retrieve_stream_create_buffer(stream_, nullptr, BP_STREAM_BUFFER_MEMORY, 64, 0, 0, nullptr,
                                                         &b))),
            "");
  bp_retrieve_stream_release_buffer(stream_, b);

  // A length beyond the request's buffer fails that request, and nothing
  // is written past the buffer.
  ASSERT_EQ(Joined(Add({Request(0, 20, 8)})), "");
  EXPECT_EQ(Outcome(Wait()).substr(0, 8), "error 8:");

  // Shared segments: only those the registry knows are mapped.
  FakeRegistry registry;
  // Filled with dots so that bytes written outside the expected range would show: 10 bytes from
  // data offset 2 leave two dots before and four after.
  std::vector<uint8_t> segment(16, '.');
  registry.hand_out("known", segment.data(), segment.size());
  bp_stream_buffer* known = nullptr;
  bp_stream_buffer* unknown = nullptr;
  ASSERT_EQ(Joined(Take(bp_retrieve_stream_create_buffer(stream_, &registry, BP_STREAM_BUFFER_SHARED, 16, 2,
                                                         BV_SHM_XSI, "known", &known))),
            "");
  // Creating a buffer on an unknown segment name succeeds. The name is refused when the request is
  // served, as the last outcome below shows.
  ASSERT_EQ(Joined(Take(bp_retrieve_stream_create_buffer(stream_, &registry, BP_STREAM_BUFFER_SHARED, 16, 0,
                                                         BV_SHM_XSI, "elsewhere", &unknown))),
            "");
  // Built by hand because Request makes memory buffers only. The second request sets no offset and
  // so reads from 0.
  bp_retrieve_stream_request* a = bp_retrieve_stream_request_create();
  bp_retrieve_stream_request_set_buffer(a, known);
  bp_retrieve_stream_request_set_offset(a, 5);
  bp_retrieve_stream_request_set_length(a, 10);
  bp_retrieve_stream_request* z = bp_retrieve_stream_request_create();
  bp_retrieve_stream_request_set_buffer(z, unknown);
  bp_retrieve_stream_request_set_length(z, 4);
  ASSERT_EQ(Joined(Add({a, z})), "");
  EXPECT_EQ(Outcome(Wait()), "fghijKLMNO");
  EXPECT_EQ(std::string(segment.begin(), segment.end()), "..fghijKLMNO....");
  EXPECT_EQ(Outcome(Wait()), "error 8: Shared memory segment elsewhere was not created by this server.");
  // Wait put both into mine_, but registry and segment are locals that end before TearDown. The
  // buffers made with them are therefore released here.
  for (bp_retrieve_stream_request* r : {a, z}) {
    std::erase(mine_, r);
    Release(r);
  }
}

TEST_F(Requests, DestroyWithRequestsStillHeldFreesThemWithOneWarning) {
  ASSERT_EQ(Joined(Add({Request(0, 4), Request(4, 4), Request(8, 4)})), "");
  // The test destroys the stream itself, so the fixture must not find it in its list. Nothing was
  // collected, so mine_ is empty and TearDown never uses the null stream_.
  std::erase(streams_, stream_);
  EXPECT_EQ(Joined(Take(bp_retrieve_stream_destroy(stream_))), "");
  stream_ = nullptr;
  EXPECT_EQ(log_.count("Retrieve stream destroyed while holding at least one retrieve stream request."), 1u);
}

// Has no tweak of its own, so the streams run with the request limit and buffer budget the fixture
// starts with.
class RequestsByDefault : public streamtest::StreamFixture {};

// Out of the box no requests are queued, and "unlimited" buffer memory is
// 1 GiB per stream.
TEST_F(RequestsByDefault, RefuseEveryAddAndCapTheBudget) {
  const Bytes t = PoolTag(0x22);
  StoreInPool(t, Cut("0123456789", {10}));
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s)), "");
  // Needs no buffer, because the add is refused. The request then still belongs to the test, which
  // destroys it.
  bp_retrieve_stream_request* r = bp_retrieve_stream_request_create();
  std::vector<bp_retrieve_stream_request*> one{r};
  const vvtest::Failure f = Take(bp_retrieve_stream_add_requests(s, &one));
  EXPECT_EQ(f.code, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_EQ(Joined(f), "Retrieve stream queue limit reached.");
  bp_retrieve_stream_request_destroy(r);
  bp_stream_buffer* b = nullptr;
  // 1 << 31 is 2147483648 bytes, twice the limit of 1073741824, so the refusal comes before any
  // such memory is needed.
  const vvtest::Failure big =
      Take(bp_retrieve_stream_create_buffer(s, nullptr, BP_STREAM_BUFFER_MEMORY, 1ull << 31, 0, 0, nullptr, &b));
  EXPECT_EQ(big.code, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_EQ(Joined(big), "Request would exceed the server's retrieve stream buffer memory limit. Limit 1073741824, "
                         "used 0, requested 2147483648.");
}

TEST(RetrieveStreamRequest, StartsEmptyAndKeepsACopyOfItsError) {
  bp_retrieve_stream_request* r = bp_retrieve_stream_request_create();
  EXPECT_EQ(bp_retrieve_stream_request_get_buffer(r), nullptr);
  EXPECT_EQ(bp_retrieve_stream_request_get_offset(r), 0u);
  EXPECT_EQ(bp_retrieve_stream_request_get_length(r), 0u);
  EXPECT_EQ(bp_retrieve_stream_request_get_number(r), 0u);
  EXPECT_EQ(bp_retrieve_stream_request_get_retrieved(r), 0u);
  EXPECT_EQ(bp_retrieve_stream_request_get_user_data(r), nullptr);
  EXPECT_EQ(bp_retrieve_stream_request_get_error(r), nullptr);
  int mine = 0;
  bp_retrieve_stream_request_set_user_data(r, &mine);
  EXPECT_EQ(bp_retrieve_stream_request_get_user_data(r), &mine);
  bp_retrieve_stream_request_set_error(r, errstack_create(7, "first"));
  // Setting the second error destroys the first, so the test has just the copies it gets back to
  // clean up.
  bp_retrieve_stream_request_set_error(r, errstack_create(8, "second"));
  // Take uses up the copy it is given. Asking again below still yields code 8, which shows that
  // the held error was not handed out itself.
  vvtest::Failure f = Take(bp_retrieve_stream_request_get_error(r));
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(Joined(f), "second");
  EXPECT_EQ(Take(bp_retrieve_stream_request_get_error(r)).code, 8) << "the request keeps its own";
  bp_retrieve_stream_request_set_error(r, nullptr);
  EXPECT_EQ(bp_retrieve_stream_request_get_error(r), nullptr);
  bp_retrieve_stream_request_destroy(r);
}

}  // namespace
