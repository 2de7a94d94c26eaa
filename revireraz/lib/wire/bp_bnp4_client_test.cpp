// The BNP4 store client against a scripted target over a real transaction
// pair: menus cut at the server's menu count and answered one at a time,
// TAG then FINISH, cancel, refused versions, tags that differ or are
// missing, requested blocklets sent compressed (or plain after an 8-byte
// configuration), a requested hash the menu does not hold, shifted data,
// stitches, and server settings that cannot be used.
#include "revireraz/lib/wire/bp_bnp4_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_reply.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_request.h"

namespace {

using namespace bnp4test;

bv_log* quiet_log() {
  static bv_log* log = log_create(nullptr, nullptr, nullptr);
  return log;
}

Bytes md5(const Bytes& data) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Text that compresses well.
Bytes words(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"menu ", "blocklet ", "target ", "source "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 4];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

struct SeenMenu {
  uint32_t flags;
  uint32_t first;
  uint64_t count;
  uint64_t stream_length;
  Bytes tag;
};

// What the scripted target does and what it saw.
struct Script {
  std::string answer = "BNP4Server_V5";
  Bytes configuration = frame(401, hex("00 00 00 06 00 00 04 00 00 00 00 02"));
  // Which offered blocklets (by index in the BLOB) the target asks for.
  std::function<bool(uint64_t)> needs = [](uint64_t) { return false; };
  // Tags for the replies to TAG and FINISH menus; empty: none sent.
  std::function<Bytes(const SeenMenu&, const Bytes& own)> tag_for = [](const SeenMenu&, const Bytes& own) {
    return own;
  };
  // Hashes asked for that are not in the menu.
  std::vector<Bytes> bogus_requests;
  // Statistics in the replies.
  bool statistics = true;
  // A stitch is answered with this many bytes (or this error).
  uint64_t stitch_bytes = 0;
  bool stitch_fails = false;
  // Checks that the client waits for each reply before its next menu.
  bool check_one_outstanding = false;
  // The menu (counted from 0) answered with an error instead; -1: none.
  int failing_menu = -1;
  // Runs before each menu reply is written.
  std::function<void()> before_reply = [] {};
  // The first menu's blocklets are asked for twice (after before_repeat).
  bool repeat_first_request = false;
  std::function<void()> before_repeat = [] {};

  // Seen.
  std::string command;
  uint32_t options = 0;
  uint16_t version = 0;
  std::vector<SeenMenu> menus;
  std::vector<Bytes> hashes;  // of every offered blocklet, in order
  std::vector<bp_parsed_blocklet> received;
  std::vector<Bytes> received_data;  // plain, checked against the hash
  // Every received blocklet's bytes, in order.
  Bytes received_bytes() const {
    Bytes all;
    for (const auto& d : received_data) all.insert(all.end(), d.begin(), d.end());
    return all;
  }
  std::vector<Failure> reply_errors;
  bool cancel_seen = false;
  Failure cancel_reason;
  bool stitch_seen = false;
  bool another_menu_while_waiting = false;
  // After a failed menu, as a real target: menus read and dropped unasked.
  bool failed = false;
  size_t menus_after_failure = 0;
};

// The target's half of a store, scripted; ends after FINISH's reply or a
// cancel.
void target(bv_transact* tr, Script* s) {
  EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
  const Bytes word = waiting(tr, 0);
  s->command.assign(word.begin(), word.end());
  if (tr_bytes_available(tr, 6) > 0) {
    EXPECT_EQ(take(bp_bnp4_read_client_message(tr, 6, &s->options, &s->version)).text, "");
  }
  EXPECT_EQ(take(tr_reset_channel_e(tr, 0)).text, "");
  send(tr, 0, Bytes(s->answer.begin(), s->answer.end()), true);
  EXPECT_EQ(take(tr_reset_channel_e(tr, 0)).text, "");
  if (s->answer == "Cancelled") return;
  if (!s->configuration.empty()) send(tr, 6, s->configuration);
  uint64_t offered = 0;
  Bytes buffer(1 << 20);
  for (;;) {
    uint32_t code = 0, length = 0;
    if (take(bp_bnp4_read_header(tr, 4, &code, &length)).code != 0) return;
    if (code == BP_BNP4_CANCEL_REQUEST) {
      s->cancel_seen = true;
      error_stack* reason = nullptr;
      uint32_t size = 0;
      EXPECT_EQ(take(bp_bnp4_read_error_field(tr, 4, length + 4, &reason, &size)).text, "");
      EXPECT_EQ(size, length);
      s->cancel_reason = take(reason);
      send(tr, 4, frame(302, {}));
      break;
    }
    if (code == BP_BNP4_STITCH_REQUEST) {
      s->stitch_seen = true;
      bp_bnp4_stitch_request r{};
      EXPECT_EQ(take(bp_bnp4_stitch_request_read(&r, tr, 4, length)).text, "");
      bp_blob_tag_deinit(&r.tag);
      error_stack* failure = s->stitch_fails ? errstack_create(5, "No such BLOB.") : nullptr;
      EXPECT_EQ(take(bp_bnp4_stitch_reply_write(s->stitch_bytes, false, failure, tr, 4)).text, "");
      if (failure != nullptr) errstack_destroy(failure);
      EXPECT_EQ(take(tr_flush_e(tr, 4)).text, "");
      if (s->stitch_fails) break;
      continue;
    }
    bp_bnp4_menu_request* menu = nullptr;
    EXPECT_EQ(take(bp_bnp4_menu_request_read(&menu, code, tr, 4, nullptr, length, 1024)).text, "");
    if (menu == nullptr) return;
    if (s->failed) {
      ++s->menus_after_failure;
      bp_bnp4_menu_request_destroy(menu);
      continue;
    }
    SeenMenu seen{menu->flags, menu->first_index, menu->blocklets.size(), menu->stream_length,
                  menu->tag != nullptr ? Bytes(menu->tag->bytes, menu->tag->bytes + menu->tag->width) : Bytes{}};
    s->menus.push_back(seen);
    std::vector<bp_bnp4_menu_entry> entries;
    for (const auto& b : menu->blocklets) {
      s->hashes.emplace_back(b.hash.bytes, b.hash.bytes + b.hash.width);
      entries.push_back({s->needs(offered++) ? BP_BNP4_NEEDED : BP_BNP4_MATCHED, 0});
    }
    // A target whose match by hash failed asks again for the menu's
    // blocklets, from the first on, before its reply.
    const int rounds = s->repeat_first_request && s->menus.size() == 1 ? 2 : 1;
    for (int round = 0; round < rounds; ++round) {
      if (round == 1) s->before_repeat();
      uint32_t asked = 0;
      if (!menu->blocklets.empty()) {
        bp_bnp4_blocklet_request* request = bp_bnp4_blocklet_request_create();
        bp_bnp4_blocklet_request_init(request, false, false, true, bp_blob_tag_create(nullptr, 0), menu->blocklets);
        for (const auto& h : s->bogus_requests) {
          bp_parsed_blocklet b{};
          bp_parsed_blocklet_set(&b, nullptr, 7, 0, 7, 0, 0, 0, 0, h.data(), h.size());
          request->blocklets.push_back(b);
          entries.push_back({BP_BNP4_NEEDED, 0});
        }
        EXPECT_EQ(take(bp_bnp4_blocklet_request_write(request, 5, tr, 5, 0, entries, nullptr, &asked)).text, "");
        bp_bnp4_blocklet_request_destroy(request);
        entries.resize(menu->blocklets.size());
      }
      for (uint32_t i = 0; i < asked; ++i) {
        bp_parsed_blocklet got{};
        bp_bnp4_blocklet_reply reply;
        bp_bnp4_blocklet_reply_init(&reply, false, false, &got, nullptr);
        EXPECT_EQ(take(bp_bnp4_blocklet_reply_read(&reply, buffer.data(), buffer.size(), tr, 5, nullptr, nullptr)).text,
                  "");
        if (reply.error != nullptr) {
          s->reply_errors.push_back(take(bp_bnp4_blocklet_reply_take_error(&reply)));
          continue;
        }
        Bytes plain(got.data, got.data + got.length);
        if (got.flags & BP_PARSED_BLOCKLET_COMPRESSED) {
          Bytes unpacked(got.length + 4);
          uint64_t n = 0;
          EXPECT_EQ(take(bv_decompress(got.data, got.compressed_length, unpacked.data(), unpacked.size(), &n)).text,
                    "");
          EXPECT_EQ(n, got.length + 4);
          EXPECT_EQ(unpacked[0] | unpacked[1] << 8 | unpacked[2] << 16 | uint32_t(unpacked[3]) << 24, got.length);
          plain.assign(unpacked.begin() + 4, unpacked.end());
        }
        EXPECT_EQ(md5(plain), Bytes(got.hash.bytes, got.hash.bytes + got.hash.width));
        s->received.push_back(got);
        s->received_data.push_back(plain);
      }
    }
    if (s->check_one_outstanding) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      bool received = false;
      (void)take(tr_poll_receive_timeout_e(tr, 1000, &received));
      if (tr_bytes_available(tr, 4) > 0) s->another_menu_while_waiting = true;
    }
    s->before_reply();
    if (static_cast<int>(s->menus.size()) - 1 == s->failing_menu) {
      s->failed = true;
      // As a target that could not store: the reply carries the error and
      // the source is expected to cancel.
      error_stack* failure = errstack_create(5, "Disk on fire.");
      bp_bnp4_menu_reply* reply =
          bp_bnp4_menu_reply_new(false, failure, menu->first_index, 0, {}, nullptr, nullptr);
      EXPECT_EQ(take(bp_bnp4_menu_reply_write(reply, tr, 4, nullptr)).text, "");
      bp_bnp4_menu_reply_destroy(reply);
      bp_bnp4_menu_request_destroy(menu);
      continue;
    }
    const bool finish = (menu->flags & BP_BNP4_MENU_FINISH) != 0;
    const bool tagging = finish || (menu->flags & BP_BNP4_MENU_TAG) != 0;
    Bytes own;
    {
      Bytes all;
      for (const auto& h : s->hashes) all.insert(all.end(), h.begin(), h.end());
      own = md5(all);
    }
    const Bytes tag = tagging ? s->tag_for(seen, own) : Bytes{};
    bp_statistics_operation_t st;
    bp_statistics_operation_init(&st);
    bp_statistics_operation_set(&st, seen.stream_length, 1000, 500);
    bp_bnp4_menu_reply* reply = bp_bnp4_menu_reply_new(false, nullptr, menu->first_index, entries.size(), entries,
                                                       tag.empty() ? nullptr : bp_blob_tag_create(tag.data(), tag.size()),
                                                       s->statistics ? &st : nullptr);
    // A FINAL reply without a tag is refused by a reader; it is sent here
    // only where a test wants to see that.
    reply->final = finish;
    EXPECT_EQ(take(bp_bnp4_menu_reply_write(reply, tr, 4, nullptr)).text, "");
    bp_bnp4_menu_reply_destroy(reply);
    bp_bnp4_menu_request_destroy(menu);
    if (finish) break;
  }
}

// Holds the target at a point until the test opens it; a target that
// waited in vain notes it.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> signal = opened.get_future().share();
  std::atomic<bool> timed_out{false};
  std::function<void()> hold() {
    return [this] {
      if (signal.wait_for(std::chrono::seconds(20)) != std::future_status::ready) timed_out = true;
    };
  }
  void open() { opened.set_value(); }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init();
    settings_ = bp_settings_create();
    set(1, 5);   // Flex5
    set(2, 1024);
    set(3, 2048);
    set(4, 4096);
    set(5, 7);   // LZJB
    set(6, 0);   // MD5
    set(7, 1);   // hash of hashes
    set(89, 0);
  }
  void TearDown() override {
    if (client_ != nullptr) {
      if (bp_bnp4_client_is_active(client_)) (void)take(bp_bnp4_client_cancel(client_));
      bp_bnp4_client_destroy(client_);
    }
    bp_settings_destroy(settings_);
    if (filter_module_) {
      bp_master_filter_finalise();
      bp_master_filter_set_data_filter(nullptr);
    }
  }
  // The data filters for this test's parsers, until the client is gone.
  void use_filter_module() {
    bp_master_filter_set_data_filter(bp_filter_data_filter_ops());
    ASSERT_EQ(bp_master_filter_initialise(), nullptr);
    filter_module_ = true;
  }
  void set(uint64_t n, int64_t v) { bp_settings_set_int(settings_, n, v); }

  // Runs the script on the server side and creates the client.
  Failure open(Script* script, uint32_t filter = 1, bool skip_compression = false, uint32_t shift = 0) {
    pair_.serve([script](bv_transact* tr) { target(tr, script); });
    return take(bp_bnp4_client_create(pair_.client, settings_, 0, filter, skip_compression, false, true, shift,
                                      quiet_log(), 1 << 16, &client_));
  }
  Failure write(const Bytes& data, bp_bnp4_write_kind kind) {
    return take(bp_bnp4_client_write(client_, data.data(), data.size(), kind));
  }
  // The data in DATA writes of these sizes, then finish; the target done.
  void store_in_writes(const Bytes& data, const std::vector<size_t>& writes) {
    size_t at = 0;
    for (size_t n : writes) {
      ASSERT_EQ(take(bp_bnp4_client_write(client_, data.data() + at, n, BP_BNP4_WRITE_DATA)).text, "") << at;
      at += n;
    }
    ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
    pair_.join();
  }
  Bytes tag() {
    uint8_t bytes[32];
    uint64_t width = 0;
    EXPECT_EQ(take(bp_bnp4_client_get_tag(client_, bytes, &width)).text, "");
    return Bytes(bytes, bytes + width);
  }

  bp_settings_t* settings_ = nullptr;
  TransactionPair pair_;
  bp_bnp4_client* client_ = nullptr;
  bool filter_module_ = false;
};

TEST_F(ClientTest, MenusAreCutAtTheMenuCountAndAnsweredOneAtATime) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  Script script;
  script.check_one_outstanding = true;
  ASSERT_EQ(open(&script).text, "");
  EXPECT_EQ(script.command, "BNP4Server");
  EXPECT_EQ(script.options, BP_BNP4_OPTION_SKIP_COMPACTION);
  EXPECT_EQ(script.version, 5u);
  const Bytes data = random_bytes(2500 * 64, 1);
  ASSERT_EQ(write(data, BP_BNP4_WRITE_FINISH).text, "");
  pair_.join();
  ASSERT_EQ(script.menus.size(), 3u);
  const uint64_t counts[] = {1024, 1024, 452};
  const uint32_t firsts[] = {0, 1024, 2048};
  const uint32_t flags[] = {BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_COMPRESSED_BLOCKLETS,
                            BP_BNP4_MENU_STORE | BP_BNP4_MENU_COMPRESSED_BLOCKLETS,
                            BP_BNP4_MENU_STORE | BP_BNP4_MENU_COMPRESSED_BLOCKLETS | BP_BNP4_MENU_FINISH};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(script.menus[i].count, counts[i]) << i;
    EXPECT_EQ(script.menus[i].first, firsts[i]) << i;
    EXPECT_EQ(script.menus[i].flags, flags[i]) << i;
    EXPECT_EQ(script.menus[i].stream_length, data.size()) << i;
  }
  EXPECT_FALSE(script.another_menu_while_waiting);
  // The offered hashes are the MD5 of each 64-byte piece.
  for (size_t i = 0; i < script.hashes.size(); i += 499)
    EXPECT_EQ(script.hashes[i], md5(Bytes(data.begin() + long(i * 64), data.begin() + long(i * 64 + 64)))) << i;
  // Tag kind 1: the hash of the hashes, as the target computed it.
  Bytes all;
  for (const auto& h : script.hashes) all.insert(all.end(), h.begin(), h.end());
  EXPECT_EQ(tag(), md5(all));
  EXPECT_EQ(script.menus[2].tag, md5(all));
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
  const bp_bnp4_client_counts c = bp_bnp4_client_get_counts(client_);
  EXPECT_EQ(c.blocklets_offered, 2500u);
  EXPECT_EQ(c.menus_sent, 3u);
  EXPECT_EQ(c.menu_replies_received, 3u);
  EXPECT_EQ(c.blocklets_requested, 0u);
  bp_statistics_operation_t st;
  bp_statistics_operation_init(&st);
  ASSERT_EQ(take(bp_bnp4_client_get_operation_statistics(client_, &st)).text, "");
  EXPECT_EQ(st.unique_after, 500u);
}

TEST_F(ClientTest, DataSmallerThanABlockletWaitsThenTagThenFinish) {
  Script script;
  script.needs = [](uint64_t) { return true; };
  ASSERT_EQ(open(&script).text, "");
  const Bytes data = words(1000, 2);
  ASSERT_EQ(write(data, BP_BNP4_WRITE_DATA).text, "");
  ASSERT_EQ(take(bp_bnp4_client_tag(client_)).text, "");
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_TAGGED);
  const Bytes tagged = tag();
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  // Nothing went out for the small write; TAG carried its one blocklet,
  // FINISH came as an empty menu.
  ASSERT_EQ(script.menus.size(), 2u);
  EXPECT_EQ(script.menus[0].flags,
            BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_COMPRESSED_BLOCKLETS | BP_BNP4_MENU_TAG);
  EXPECT_EQ(script.menus[0].count, 1u);
  EXPECT_EQ(script.menus[1].flags, BP_BNP4_MENU_STORE | BP_BNP4_MENU_COMPRESSED_BLOCKLETS | BP_BNP4_MENU_FINISH);
  EXPECT_EQ(script.menus[1].count, 0u);
  EXPECT_EQ(script.menus[1].first, 1u);
  ASSERT_EQ(script.received_data.size(), 1u);
  EXPECT_EQ(script.received_data[0], data);
  // The words compress: the blocklet went compressed.
  EXPECT_TRUE(script.received[0].flags & BP_PARSED_BLOCKLET_COMPRESSED);
  EXPECT_EQ(tag(), tagged);
  // Finish on a finished client sends nothing.
  EXPECT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
}

TEST_F(ClientTest, TagOnAnEmptyStream) {
  Script script;
  ASSERT_EQ(open(&script).text, "");
  ASSERT_EQ(take(bp_bnp4_client_tag(client_)).text, "");
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  ASSERT_EQ(script.menus.size(), 2u);
  EXPECT_EQ(script.menus[0].flags,
            BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_COMPRESSED_BLOCKLETS | BP_BNP4_MENU_TAG);
  EXPECT_EQ(script.menus[0].count, 0u);
}

TEST_F(ClientTest, CancelExchange) {
  Script script;
  ASSERT_EQ(open(&script).text, "");
  ASSERT_EQ(write(words(100000, 3), BP_BNP4_WRITE_DATA).text, "");
  ASSERT_EQ(take(bp_bnp4_client_cancel(client_)).text, "");
  pair_.join();
  EXPECT_TRUE(script.cancel_seen);
  EXPECT_EQ(script.cancel_reason.code, 0);
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_CANCELLED);
  EXPECT_TRUE(bp_bnp4_client_is_done(client_));
  // Finish after a cancel sends nothing.
  EXPECT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
}

TEST_F(ClientTest, VersionsTheStoreCannotUseAreRefused) {
  struct Case {
    const char* answer;
    int32_t code;
    const char* text;
    bool cancel_sent;
  };
  const Case cases[] = {
      {"BNP4Server_V2", 10031, "BNP4 store unsupported by remote server.", true},
      {"BNP4Server_V0", 10031, "Incompatible BNP4 version.", true},
      {"BNP4Server_V6", 10031, "Incompatible BNP4 version.", true},
      {"Cancelled", 10017, "BNP4 cancelled by target server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TransactionPair pair;
    Script script;
    script.answer = c.answer;
    pair.serve([&script](bv_transact* tr) { target(tr, &script); });
    bp_bnp4_client* client = nullptr;
    const Failure f = take(bp_bnp4_client_create(pair.client, settings_, 0, 1, false, false, false, 0, quiet_log(),
                                                 1 << 16, &client));
    pair.join();
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(f.code, c.code);
    EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
    EXPECT_EQ(script.cancel_seen, c.cancel_sent);
    if (c.cancel_sent) {
      EXPECT_EQ(script.cancel_reason.code, c.code);
      EXPECT_NE(script.cancel_reason.text.find(c.text), std::string::npos);
    }
  }
}

TEST_F(ClientTest, TagsFromTheTargetMustAgree) {
  struct Case {
    const char* name;
    int64_t tag_kind;
    std::function<Bytes(const SeenMenu&, const Bytes&)> tag_for;
    const char* text;
    bool cancel_sent;
  };
  const Case cases[] = {
      {"a FINISH tag differing from the TAG one", 1,
       [](const SeenMenu& m, const Bytes& own) {
         return (m.flags & BP_BNP4_MENU_FINISH) ? Bytes(16, 0x77) : own;
       },
       "Unexpected BLOB tag.", false},
      {"no tag after TAG when only the server computes it", 2, [](const SeenMenu&, const Bytes&) { return Bytes{}; },
       "Unexpected BLOB tag.", true},
      {"a FINAL reply without a tag", 1,
       [](const SeenMenu& m, const Bytes& own) { return (m.flags & BP_BNP4_MENU_FINISH) ? Bytes{} : own; },
       "Final menu reply without a BLOB tag or an error.", false},
      {"no tag after TAG: the client's own, for tags it can compute", 1,
       [](const SeenMenu& m, const Bytes& own) { return (m.flags & BP_BNP4_MENU_FINISH) ? own : Bytes{}; }, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(7, c.tag_kind);
    TransactionPair pair;
    Script script;
    script.tag_for = c.tag_for;
    pair.serve([&script](bv_transact* tr) { target(tr, &script); });
    bp_bnp4_client* client = nullptr;
    ASSERT_EQ(take(bp_bnp4_client_create(pair.client, settings_, 0, 1, false, false, false, 0, quiet_log(), 1 << 16,
                                         &client)).text,
              "");
    Failure f = take(bp_bnp4_client_write(client, words(5000, 4).data(), 5000, BP_BNP4_WRITE_DATA));
    if (f.code == 0) f = take(bp_bnp4_client_tag(client));
    if (f.code == 0) f = take(bp_bnp4_client_finish(client));
    if (*c.text == '\0') {
      EXPECT_EQ(f.text, "");
      uint8_t bytes[32];
      uint64_t width = 0;
      ASSERT_EQ(take(bp_bnp4_client_get_tag(client, bytes, &width)).text, "");
      Bytes all;
      for (const auto& h : script.hashes) all.insert(all.end(), h.begin(), h.end());
      EXPECT_EQ(Bytes(bytes, bytes + width), md5(all));
    } else {
      EXPECT_EQ(f.code, 10031);
      EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
      EXPECT_EQ(bp_bnp4_client_get_state(client), BP_BNP4_CLIENT_FAILED);
      // The target hears of it, unless it has ended the exchange already.
      pair.join();
      EXPECT_EQ(script.cancel_seen, c.cancel_sent);
    }
    pair.join();
    bp_bnp4_client_destroy(client);
  }
}

// A target that asks for a hash its menu did not offer gets an answer
// carrying an error, so that neither side waits for the other.
TEST_F(ClientTest, RequestedHashNotInTheMenuIsAnsweredWithAnError) {
  Script script;
  script.needs = [](uint64_t i) { return i == 0; };
  script.bogus_requests = {Bytes(16, 0xAB)};
  ASSERT_EQ(open(&script).text, "");
  ASSERT_EQ(write(words(3000, 5), BP_BNP4_WRITE_FINISH).text, "");
  pair_.join();
  ASSERT_EQ(script.reply_errors.size(), 1u);
  EXPECT_EQ(script.reply_errors[0].code, 10031);
  EXPECT_NE(script.reply_errors[0].text.find("Requested blocklet is not in the current menu."), std::string::npos);
  EXPECT_EQ(script.received.size(), 1u);
}

TEST_F(ClientTest, BlockletsTravelPlainWhenTheyMust) {
  struct Case {
    const char* name;
    Bytes configuration;
    bool skip_compression;
    int64_t compression;
    uint32_t expected_menu_flags;
  };
  const Case cases[] = {
      {"an 8-byte configuration names no header version", frame(401, hex("00 00 00 06 00 00 04 00")), false, 7,
       BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH},
      {"skip compression", frame(401, hex("00 00 00 06 00 00 04 00 00 00 00 02")), true, 7,
       BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH | BP_BNP4_MENU_SKIP_COMPRESSION},
      {"the server compresses nothing", frame(401, hex("00 00 00 06 00 00 04 00 00 00 00 02")), false, 0,
       BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(5, c.compression);
    TransactionPair pair;
    Script script;
    script.configuration = c.configuration;
    script.needs = [](uint64_t) { return true; };
    pair.serve([&script](bv_transact* tr) { target(tr, &script); });
    bp_bnp4_client* client = nullptr;
    ASSERT_EQ(take(bp_bnp4_client_create(pair.client, settings_, 0, 1, c.skip_compression, false, false, 0,
                                         quiet_log(), 1 << 16, &client)).text,
              "");
    const Bytes data = words(20000, 6);
    ASSERT_EQ(take(bp_bnp4_client_write(client, data.data(), data.size(), BP_BNP4_WRITE_FINISH)).text, "");
    pair.join();
    EXPECT_EQ(script.options & BP_BNP4_OPTION_SKIP_COMPRESSION, c.skip_compression ? 2u : 0u);
    ASSERT_EQ(script.menus.size(), 1u);
    EXPECT_EQ(script.menus[0].flags, c.expected_menu_flags);
    Bytes back;
    for (size_t i = 0; i < script.received.size(); ++i) {
      EXPECT_FALSE(script.received[i].flags & BP_PARSED_BLOCKLET_COMPRESSED);
      back.insert(back.end(), script.received_data[i].begin(), script.received_data[i].end());
    }
    EXPECT_EQ(back, data);
    bp_bnp4_client_destroy(client);
  }
}

TEST_F(ClientTest, ShiftedDataIsWhatIsHashedAndSent) {
  set(7, 0);  // tag: hash of the data
  Script script;
  script.needs = [](uint64_t) { return true; };
  script.tag_for = [](const SeenMenu& m, const Bytes&) { return m.tag; };
  ASSERT_EQ(open(&script, 1, false, 0x0101).text, "");
  Bytes data = words(10000, 7);
  ASSERT_EQ(write(data, BP_BNP4_WRITE_FINISH).text, "");
  pair_.join();
  // Every 16-bit word plus 0x0101, wrapping: each byte goes up by one.
  Bytes shifted = data;
  for (auto& c : shifted) c = static_cast<uint8_t>(c + 1);
  const Bytes back = script.received_bytes();
  EXPECT_EQ(back, shifted);
  EXPECT_EQ(tag(), md5(shifted));
}

TEST_F(ClientTest, StitchAppendsARangeAfterOfferingWhatIsBuffered) {
  Script script;
  script.stitch_bytes = 12345;
  ASSERT_EQ(open(&script).text, "");
  ASSERT_EQ(write(words(3000, 8), BP_BNP4_WRITE_DATA).text, "");
  const uint8_t source[16] = {1};
  uint64_t appended = 0;
  bool corrupt = true;
  ASSERT_EQ(take(bp_bnp4_client_add_range(client_, source, 16, false, 0, 12345, &appended, &corrupt)).text, "");
  EXPECT_EQ(appended, 12345u);
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(bp_bnp4_client_get_length(client_), 3000u + 12345);
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_TRUE(script.stitch_seen);
  // Everything buffered was offered before the stitch went out.
  ASSERT_GE(script.menus.size(), 2u);
  EXPECT_EQ(script.menus[0].stream_length, 3000u);
  EXPECT_EQ(script.menus.back().stream_length, 3000u + 12345);
}

TEST_F(ClientTest, FailedStitchFailsTheStore) {
  Script script;
  script.stitch_fails = true;
  ASSERT_EQ(open(&script).text, "");
  const uint8_t source[16] = {1};
  uint64_t appended = 0;
  bool corrupt = false;
  const Failure f = take(bp_bnp4_client_add_range(client_, source, 16, false, 0, 10, &appended, &corrupt));
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FAILED);
  EXPECT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_TRUE(script.stitch_seen);
}

TEST_F(ClientTest, ServerSettingsThatCannotBeUsedAreRefused) {
  struct Case {
    const char* name;
    uint64_t setting;
    int64_t value;
  };
  const Case cases[] = {
      {"no such hash function", 6, 5},
      {"no such tag kind", 7, 3},
      {"no such parser", 1, 4},
      {"a mean above the maximum", 3, 1 << 20},
      {"a minimum above the maximum", 2, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bp_settings_t* s = bp_settings_create();
    bp_settings_assign(settings_, s);
    bp_settings_set_int(s, c.setting, c.value);
    bp_bnp4_client* client = nullptr;
    const Failure f =
        take(bp_bnp4_client_create(pair_.client, s, 0, 1, false, false, false, 0, quiet_log(), 1 << 16, &client));
    EXPECT_EQ(f.code, 9) << f.text;
    EXPECT_EQ(client, nullptr);
    bp_settings_destroy(s);
  }
  // Nothing was sent.
  EXPECT_EQ(tr_bytes_available(pair_.server, 0), 0u);
}

// Large data writes go to the client's worker; what goes on the wire and
// what the target receives must be what the caller's own thread would send.
class ClientWorkerTest : public ClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientWorkerTest, LargeWritesOfferAndSendTheSameOnEitherThread) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  Script script;
  script.needs = [](uint64_t i) { return i % 7 == 0; };
  // Every request also asks for a hash no menu holds (answered with an
  // error in its place).
  script.bogus_requests = {Bytes(16, 0xAB)};
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, GetParam());
  const Bytes data = random_bytes(4 * 98304 + 1000, 11);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(take(bp_bnp4_client_write(client_, data.data() + i * 98304, 98304, BP_BNP4_WRITE_DATA)).text, "") << i;
  ASSERT_EQ(take(bp_bnp4_client_write(client_, data.data() + 4 * 98304, 1000, BP_BNP4_WRITE_FINISH)).text, "");
  pair_.join();
  // A data write keeps its last blocklet back for the next: the first
  // offers 1535 blocklets, the next three 1536 each (menus of 1024 and the
  // rest), the finish 1064 bytes as 17.
  const uint32_t firsts[] = {0, 1024, 1535, 2559, 3071, 4095, 4607, 5631, 6143};
  ASSERT_EQ(script.menus.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(script.menus[i].first, firsts[i]) << i;
  EXPECT_EQ(script.menus[8].count, 17u);
  EXPECT_EQ(script.menus[8].stream_length, data.size());
  ASSERT_EQ(script.hashes.size(), 6160u);
  Bytes all;
  for (size_t i = 0; i < script.hashes.size(); ++i) {
    const size_t from = i * 64, to = std::min(data.size(), from + 64);
    const Bytes piece(data.begin() + long(from), data.begin() + long(to));
    EXPECT_EQ(script.hashes[i], md5(piece)) << i;
    all.insert(all.end(), script.hashes[i].begin(), script.hashes[i].end());
    if (i % 7 == 0 && i / 7 < script.received_data.size()) {
      EXPECT_EQ(script.received_data[i / 7], piece) << i;
    }
  }
  EXPECT_EQ(script.received_data.size(), (6160u + 6) / 7);
  ASSERT_EQ(script.reply_errors.size(), 9u);  // one request per menu
  for (const auto& e : script.reply_errors) EXPECT_EQ(e.code, 10031);
  EXPECT_EQ(tag(), md5(all));
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).background_writes, GetParam() ? 4u : 0u);
  // What a write carries (its last 64-byte blocklet) fits a queued write's
  // head room: each is stored in the buffer it was handed over in.
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).buffers_taken, GetParam() ? 4u : 0u);
}

// A client takes over the buffers an earlier client left (fresh pages cost
// more than the cutting done in them): stores through buffers still full of
// earlier stores' bytes, larger and smaller ones, offer and send exactly
// their own blocklets.
TEST_P(ClientWorkerTest, StoresThroughAnEarlierClientsBuffersSendOnlyTheirOwnBytes) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  bp_bnp4_client_release_kept();
  const struct {
    size_t writes;  // of 98304 bytes, then a finish of 1000
    uint64_t seed;
  } stores[] = {{4, 21}, {1, 22}, {3, 23}, {2, 24}};
  uint64_t kept = 0;
  for (const auto& store : stores) {
    SCOPED_TRACE(store.seed);
    Script script;
    script.needs = [](uint64_t) { return true; };
    ASSERT_EQ(open(&script).text, "");
    bp_bnp4_client_set_background(client_, GetParam());
    const Bytes data = random_bytes(store.writes * 98304 + 1000, store.seed);
    for (size_t i = 0; i < store.writes; ++i)
      ASSERT_EQ(take(bp_bnp4_client_write(client_, data.data() + i * 98304, 98304, BP_BNP4_WRITE_DATA)).text, "");
    ASSERT_EQ(take(bp_bnp4_client_write(client_, data.data() + store.writes * 98304, 1000, BP_BNP4_WRITE_FINISH)).text,
              "");
    pair_.join();
    const size_t blocklets = (data.size() + 63) / 64;
    ASSERT_EQ(script.hashes.size(), blocklets);
    ASSERT_EQ(script.received_data.size(), blocklets);
    for (size_t i = 0; i < blocklets; ++i) {
      const Bytes piece(data.begin() + long(i * 64), data.begin() + long(std::min(data.size(), i * 64 + 64)));
      ASSERT_EQ(script.hashes[i], md5(piece)) << i;
      ASSERT_EQ(script.received_data[i], piece) << i;
    }
    kept += bp_bnp4_client_get_counts(client_).buffers_kept;
    bp_bnp4_client_destroy(client_);
    client_ = nullptr;
  }
  // The first client's buffer is fresh; every later one starts in a kept
  // one, and hand-overs on the worker take kept ones too.
  EXPECT_GE(kept, GetParam() ? 6u : 3u);
  bp_bnp4_client_release_kept();
}

// The worker compresses a request's blocklets a batch at a time on its
// crew: the replies still come in the order asked, each the blocklet asked
// for, compressed where that pays (text) and plain where not (random
// bytes), with the answer to a hash no menu holds in its place.
TEST_P(ClientWorkerTest, RepliesGoOutInOrderCompressedWherePaying) {
  set(1, 0);  // Fixed, 2048 bytes a blocklet
  set(3, 2048);
  set(4, 2048);
  Script script;
  script.needs = [](uint64_t i) { return i % 3 != 1; };
  script.bogus_requests = {Bytes(16, 0xCD)};
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, GetParam());
  Bytes data;
  for (uint32_t part = 0; part < 8; ++part) {
    const Bytes piece = part % 2 == 0 ? words(50000, part) : random_bytes(50000, part);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  for (size_t at = 0; at < data.size(); at += 100000)
    ASSERT_EQ(take(bp_bnp4_client_write(client_, data.data() + at, std::min<size_t>(100000, data.size() - at),
                                        BP_BNP4_WRITE_DATA)).text, "") << at;
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  const size_t blocklets = (data.size() + 2047) / 2048;
  ASSERT_EQ(script.hashes.size(), blocklets);
  std::vector<size_t> asked;
  for (size_t i = 0; i < blocklets; ++i)
    if (i % 3 != 1) asked.push_back(i);
  ASSERT_EQ(script.received_data.size(), asked.size());
  size_t compressed = 0, plain_random = 0;
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t from = asked[k] * 2048, to = std::min(data.size(), from + 2048);
    EXPECT_EQ(script.received_data[k], Bytes(data.begin() + long(from), data.begin() + long(to))) << k;
    const bool text = (from / 50000) % 2 == 0 && (to - 1) / 50000 == from / 50000;
    const bool random = (from / 50000) % 2 == 1 && (to - 1) / 50000 == from / 50000;
    const bool packed = (script.received[k].flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
    if (text) {
      EXPECT_TRUE(packed) << k;
    }
    if (random) {
      EXPECT_FALSE(packed) << k;
    }
    compressed += packed ? 1 : 0;
    plain_random += random && !packed ? 1 : 0;
  }
  EXPECT_GT(compressed, 50u);
  EXPECT_GT(plain_random, 50u);
  size_t requests = 0;  // one per menu that offered blocklets
  for (const auto& m : script.menus) requests += m.count > 0 ? 1 : 0;
  EXPECT_EQ(script.reply_errors.size(), requests);
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

// Long blocklets are sampled before the coder walks them: one that does not
// compress anywhere travels plain, flagged as not compressible, while one
// that compresses at its start, middle or end, or throughout, is still sent
// compressed; every blocklet arrives with its own bytes. The cases come in
// one request longer than the crew's batches, between runs of random
// blocklets: batches are sampled while the one before goes out, and after
// a batch with nothing worth compressing the next only samples, the worker
// compressing what pays.
TEST_P(ClientWorkerTest, IncompressibleBlockletsTravelPlainAndCompressibleOnesPacked) {
  set(1, 0);  // Fixed, 16 KiB a blocklet
  set(3, 16384);
  set(4, 16384);
  auto mixed = [](std::initializer_list<std::pair<bool, size_t>> parts, uint32_t seed) {
    Bytes b;
    for (const auto& [text, n] : parts) {
      const Bytes piece = text ? words(n, seed) : random_bytes(n, seed);
      b.insert(b.end(), piece.begin(), piece.end());
      ++seed;
    }
    return b;
  };
  struct Case {
    std::string name;
    Bytes data;
    bool packed;
  };
  std::vector<Case> cases;
  uint32_t seed = 31;
  auto random_run = [&](int n) {
    for (int i = 0; i < n; ++i) cases.push_back({"random run", random_bytes(16384, seed++), false});
  };
  auto all_kinds = [&](int rounds) {
    for (int round = 0; round < rounds; ++round, seed += 20) {
      const Case some[] = {
          {"random throughout", random_bytes(16384, seed), false},
          {"text throughout", words(16384, seed + 1), true},
          {"zeros", Bytes(16384, static_cast<uint8_t>(round)), true},
          {"text at the start only", mixed({{true, 4096}, {false, 12288}}, seed + 2), true},
          {"text in the middle only", mixed({{false, 6144}, {true, 4096}, {false, 6144}}, seed + 4), true},
          {"text at the end only", mixed({{false, 12288}, {true, 4096}}, seed + 7), true},
          {"random again", random_bytes(16384, seed + 9), false},
      };
      cases.insert(cases.end(), std::begin(some), std::end(some));
    }
  };
  all_kinds(1);
  random_run(12);
  all_kinds(3);
  random_run(60);
  all_kinds(1);
  Bytes data;
  for (const auto& c : cases) data.insert(data.end(), c.data.begin(), c.data.end());
  Script script;
  script.needs = [](uint64_t) { return true; };
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, GetParam());
  ASSERT_EQ(write(data, BP_BNP4_WRITE_DATA).text, "");
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  ASSERT_EQ(script.received.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << cases[i].name << ", blocklet " << i);
    EXPECT_EQ(script.received_data[i], cases[i].data);
    const uint32_t flags = script.received[i].flags;
    EXPECT_EQ((flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0, cases[i].packed);
    EXPECT_EQ((flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0, !cases[i].packed);
  }
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

// Large writes have their cut candidates marked as they are handed over,
// while the worker cuts the write before: the blocklets offered are still
// the parser's own cut of the whole stream (written in pieces whose last
// blocklet is cut again with the next).
TEST_P(ClientWorkerTest, MarkedWritesOfferThePlainCut) {
  Script script;
  // New data: a stream the target matches whole is not handed to the worker.
  script.needs = [](uint64_t i) { return i % 64 == 0; };
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, GetParam());
  // Two writes large enough to be marked, one too small.
  const Bytes data = random_bytes(9 << 20, 13);
  const std::vector<size_t> writes = {4 << 20, 1 << 20, 4 << 20};
  store_in_writes(data, writes);
  blocklet_parser* plain = bv_blocklet_parser_create(bv_blocklet_parser_find(BLOCKLET_PARSER_KEY_FLEX5));
  bv_blocklet_parser_set_min_length(plain, 1024);
  bv_blocklet_parser_set_max_length(plain, 4096);
  bv_blocklet_parser_set_length(plain, 2048);
  std::vector<Bytes> expected;
  for (uint64_t at = 0; at < data.size();) {
    const uint64_t n = bv_blocklet_parser_parse(plain, data.data() + at, data.size() - at);
    expected.push_back(md5(Bytes(data.begin() + long(at), data.begin() + long(at + n))));
    at += n;
  }
  bv_blocklet_parser_destroy(plain);
  ASSERT_GT(expected.size(), 3000u);
  EXPECT_EQ(script.hashes, expected);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).background_writes, GetParam() ? 3u : 0u);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).buffers_taken, GetParam() ? 3u : 0u);
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

// A ustar member written by hand: header (checksum over the header with
// its checksum field as blanks), `size` data bytes from `fill`, padding.
Bytes tar_member(const std::string& name, size_t size, uint8_t fill) {
  Bytes h(512, 0);
  auto put = [&h](size_t at, const std::string& text) { std::memcpy(h.data() + at, text.data(), text.size()); };
  char octal[16];
  put(0, name);
  put(100, "0000644");
  put(108, "0001750");
  put(116, "0001750");
  std::snprintf(octal, sizeof octal, "%011o", static_cast<unsigned>(size));
  put(124, octal);
  put(136, "14712345670");
  put(148, "        ");
  h[156] = '0';
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  put(148, octal);
  h[154] = 0;
  h[155] = ' ';
  Bytes m = h;
  m.resize(512 + (size + 511) / 512 * 512, 0);
  std::fill(m.begin() + 512, m.begin() + 512 + long(size), fill);
  return m;
}

// With the data filters running, large writes have the filter's header
// matches found at hand-over: the blocklets offered (meta-data records
// included) are those a BLOB parser hands out for the same writes when it
// searches itself, headers lying inside a write and across the writes'
// borders.
TEST_P(ClientWorkerTest, HeadersFoundAtHandOverOfferTheSearchedCut) {
  use_filter_module();
  set(143, -1);  // the filter scans the whole stream
  set(144, 0);
  Bytes data = random_bytes(9 << 20, 21);
  for (size_t at : {size_t(100000), size_t(3u << 20), size_t((4u << 20) - 300), size_t((5u << 20) - 100),
                    size_t(7u << 20)}) {
    const Bytes m = tar_member("file" + std::to_string(at), 20000 + at % 7777, uint8_t(at));
    std::copy(m.begin(), m.end(), data.begin() + long(at));
  }
  const std::vector<size_t> writes = {4 << 20, 1 << 20, 4 << 20};
  // The BLOB parser on its own over the same writes.
  std::vector<Bytes> expected;
  size_t meta = 0;
  {
    blocklet_parser* cutter = bv_blocklet_parser_create(bv_blocklet_parser_find(BLOCKLET_PARSER_KEY_FLEX5));
    bv_blocklet_parser_set_min_length(cutter, 1024);
    bv_blocklet_parser_set_max_length(cutter, 4096);
    bv_blocklet_parser_set_length(cutter, 2048);
    bp_blob_parser* p = nullptr;
    ASSERT_EQ(bp_blob_parser_create(settings_, cutter, nullptr, false, nullptr, BP_FILTER_TYPE_AUTO, nullptr, &p),
              nullptr);
    Bytes buffer;
    size_t at = 0;
    for (size_t i = 0; i <= writes.size(); ++i) {
      const size_t n = i < writes.size() ? writes[i] : 0;
      const uint64_t carried = buffer.size();
      buffer.insert(buffer.end(), data.begin() + long(at), data.begin() + long(at + n));
      at += n;
      ASSERT_EQ(bp_blob_parser_parse(p, buffer.data(), carried, n, i == writes.size()), nullptr);
      bp_parsed_blocklet b;
      while (bp_blob_parser_next(p, &b)) {
        expected.emplace_back(b.hash.bytes, b.hash.bytes + b.hash.width);
        meta += (b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0 ? 1 : 0;
      }
      buffer.erase(buffer.begin(), buffer.begin() + long(bp_blob_parser_get_parsed_length(p)));
    }
    bp_blob_parser_destroy(p);
    bv_blocklet_parser_destroy(cutter);
  }
  ASSERT_GE(meta, 3u);  // the filter found the members
  Script script;
  script.needs = [](uint64_t i) { return i % 64 == 0; };  // new data, as above
  ASSERT_EQ(open(&script, BP_FILTER_TYPE_AUTO).text, "");
  bp_bnp4_client_set_background(client_, GetParam());
  store_in_writes(data, writes);
  EXPECT_EQ(script.hashes, expected);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).background_writes, GetParam() ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Thread, ClientWorkerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Worker" : "Caller"; });

TEST_F(ClientTest, TheCallerGoesOnWhileTheWorkerWaitsForTheTarget) {
  Script script;
  Gate gate;
  script.before_reply = gate.hold();
  ASSERT_EQ(open(&script).text, "");
  const Bytes data = words(200000, 12);
  ASSERT_EQ(write(data, BP_BNP4_WRITE_DATA).text, "");
  // The target holds its reply until now: the write came back without it.
  gate.open();
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_FALSE(gate.timed_out);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).background_writes, 1u);
  EXPECT_EQ(script.menus.back().stream_length, data.size());
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

// A write that fails on the worker is reported by the next call of any
// kind, and a finish after it never passes for a stored BLOB.
enum class NextCall { SmallWrite, LargeWrites, Tag, Finish, Range, Cancel, Settle };

class ClientWorkerFailureTest : public ClientTest, public ::testing::WithParamInterface<NextCall> {};

TEST_P(ClientWorkerFailureTest, TheTargetsErrorComesBackOnce) {
  Script script;
  script.failing_menu = 0;
  ASSERT_EQ(open(&script).text, "");
  const Bytes data = words(200000, 13);
  ASSERT_EQ(write(data, BP_BNP4_WRITE_DATA).text, "");
  Failure next;
  switch (GetParam()) {
    case NextCall::SmallWrite:
      next = write(words(1000, 14), BP_BNP4_WRITE_DATA);
      break;
    case NextCall::LargeWrites:
      // Handed over until the worker's failure is known.
      for (int i = 0; i < 1000 && next.code == 0; ++i) next = write(data, BP_BNP4_WRITE_DATA);
      break;
    case NextCall::Tag:
      next = take(bp_bnp4_client_tag(client_));
      break;
    case NextCall::Finish:
      next = take(bp_bnp4_client_finish(client_));
      break;
    case NextCall::Range: {
      const uint8_t source[16] = {1};
      uint64_t appended = 7;
      bool corrupt = true;
      next = take(bp_bnp4_client_add_range(client_, source, 16, false, 0, 100, &appended, &corrupt));
      EXPECT_EQ(appended, 0u);
      break;
    }
    case NextCall::Cancel:
      next = take(bp_bnp4_client_cancel(client_));
      break;
    case NextCall::Settle:
      next = take(bp_bnp4_client_settle(client_));
      break;
  }
  pair_.join();
  EXPECT_EQ(next.code, 5);
  EXPECT_NE(next.text.find("Disk on fire."), std::string::npos) << next.text;
  // The target heard of it through the cancel request, as after any failed write.
  EXPECT_TRUE(script.cancel_seen);
  EXPECT_NE(script.cancel_reason.text.find("Disk on fire."), std::string::npos);
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FAILED);
  EXPECT_TRUE(bp_bnp4_client_is_done(client_));
  // Reported once: a finish now is the finish of a failed store.
  EXPECT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  EXPECT_EQ(take(bp_bnp4_client_settle(client_)).text, "");
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).menu_replies_received, 0u);
}

std::string call_name(const ::testing::TestParamInfo<NextCall>& p) {
  static const char* const kNames[] = {"SmallWrite", "LargeWrites", "Tag", "Finish", "Range", "Cancel", "Settle"};
  return kNames[static_cast<int>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(Calls, ClientWorkerFailureTest,
                         ::testing::Values(NextCall::SmallWrite, NextCall::LargeWrites, NextCall::Tag, NextCall::Finish,
                                           NextCall::Range, NextCall::Cancel, NextCall::Settle),
                         call_name);

// A copy of stored data goes on without the worker: once the target has
// answered menus without asking for data, large writes are negotiated on
// the caller's thread (no copy for the worker); when it asks for data
// again, later large writes go to the worker. Every byte asked for arrives
// either way.
TEST_F(ClientTest, WritesTheTargetMatchesWholeStayOnTheCallersThread) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  constexpr size_t kWrite = 1 << 16;  // the smallest write the worker takes: one menu of 1024 blocklets
  Script script;
  // The first two writes are stored data; from the third on the target
  // asks for every blocklet (a write keeps its last blocklet back: the
  // third offers blocklets 2047 to 3070).
  script.needs = [](uint64_t i) { return i >= 2047; };
  ASSERT_EQ(open(&script).text, "");
  const Bytes data = random_bytes(5 * kWrite, 61);
  auto write_at = [&](size_t k) {
    return take(bp_bnp4_client_write(client_, data.data() + k * kWrite, kWrite, BP_BNP4_WRITE_DATA)).text;
  };
  ASSERT_EQ(write_at(0), "");
  bp_bnp4_client_wait(client_);  // its menu answered, nothing asked
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).background_writes, 1u);
  // The second and third on this thread. The target's request for the
  // third's data is served while the third is still cut when it comes that
  // soon (the fourth then goes to the worker), else during the fourth; the
  // fifth goes to the worker either way.
  for (size_t k = 1; k <= 2; ++k) ASSERT_EQ(write_at(k), "") << k;
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).background_writes, 1u);
  ASSERT_EQ(write_at(3), "");
  const uint64_t after_fourth = bp_bnp4_client_get_counts(client_).background_writes;
  EXPECT_TRUE(after_fourth == 1u || after_fourth == 2u) << after_fourth;
  ASSERT_EQ(write_at(4), "");
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).background_writes, after_fourth + 1);
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_EQ(script.hashes.size(), data.size() / 64);
  const Bytes back = script.received_bytes();
  EXPECT_EQ(back, Bytes(data.begin() + 2047 * 64, data.end()));
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

// The last menu of a data write is left outstanding once the target has
// its blocklets, so that the next write is cut while the target stores.
TEST_F(ClientTest, ADataWriteReturnsOnceTheTargetHasItsBlocklets) {
  Script script;
  script.needs = [](uint64_t) { return true; };
  Gate gate;
  script.before_reply = gate.hold();
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, false);
  const Bytes data = words(100000, 15);
  ASSERT_EQ(write(data, BP_BNP4_WRITE_DATA).text, "");
  // The target holds its reply until now.
  EXPECT_GT(bp_bnp4_client_get_counts(client_).replies_sent, 0u);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).menu_replies_received, 0u);
  gate.open();
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_FALSE(gate.timed_out);
  const Bytes back = script.received_bytes();
  EXPECT_EQ(back, data);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).menu_replies_received, script.menus.size());
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

// After a menu the target matched whole (a copy of stored data), a data
// write goes back to the caller as soon as its last menu is out; when the
// target asks for its data after all, the request is served later, with
// the held bytes.
TEST_F(ClientTest, AfterAWholeMatchADataWriteGoesOnBeforeTheReply) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  Script script;
  // The first write's 40 blocklets are matched, the second's asked for.
  script.needs = [](uint64_t i) { return i >= 40; };
  Gate gate;
  int replies = 0;
  const std::function<void()> hold = gate.hold();
  script.before_reply = [&] {
    if (++replies == 2) hold();
  };
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, false);
  const Bytes one = random_bytes(64 * 41, 56), two = random_bytes(64 * 30, 57);
  ASSERT_EQ(write(one, BP_BNP4_WRITE_DATA).text, "");
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).menu_replies_received, 1u);
  ASSERT_EQ(write(two, BP_BNP4_WRITE_DATA).text, "");
  // Back while the target still holds the second reply.
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).menus_sent, 2u);
  EXPECT_EQ(bp_bnp4_client_get_counts(client_).menu_replies_received, 1u);
  gate.open();
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_FALSE(gate.timed_out);
  Bytes all = one;
  all.insert(all.end(), two.begin(), two.end());
  const Bytes back = script.received_bytes();
  EXPECT_EQ(back, Bytes(all.begin() + 40 * 64, all.end()));
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

// A data write offers its next menu while the target still works on the
// one before, as far as the target's pending menu count allows; tag and
// finish writes wait for each reply.
TEST_F(ClientTest, DataWritesOfferMenusAheadAsTheTargetAllows) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  const struct {
    const char* name;
    const char* configuration;  // pending menu count, menu count 16, header version
    bp_bnp4_write_kind kind;
    bool ahead;
  } cases[] = {
      {"pending 6, data", "00 00 00 06 00 00 00 10 00 00 00 02", BP_BNP4_WRITE_DATA, true},
      {"pending 2, data", "00 00 00 02 00 00 00 10 00 00 00 02", BP_BNP4_WRITE_DATA, true},
      {"pending 1, data", "00 00 00 01 00 00 00 10 00 00 00 02", BP_BNP4_WRITE_DATA, false},
      {"pending 6, finish", "00 00 00 06 00 00 00 10 00 00 00 02", BP_BNP4_WRITE_FINISH, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionPair pair;
    Script script;
    script.configuration = frame(401, hex(c.configuration));
    script.needs = [](uint64_t i) { return i % 3 == 0; };
    script.check_one_outstanding = true;
    pair.serve([&script](bv_transact* tr) { target(tr, &script); });
    bp_bnp4_client* client = nullptr;
    ASSERT_EQ(take(bp_bnp4_client_create(pair.client, settings_, 0, 1, false, false, false, 0, quiet_log(), 1 << 16,
                                         &client)).text,
              "");
    bp_bnp4_client_set_background(client, false);
    const Bytes data = random_bytes(64 * 16 * 6 + 10, 51);
    ASSERT_EQ(take(bp_bnp4_client_write(client, data.data(), data.size(), c.kind)).text, "");
    if (c.kind == BP_BNP4_WRITE_DATA) {
      ASSERT_EQ(take(bp_bnp4_client_finish(client)).text, "");
    }
    pair.join();
    EXPECT_EQ(script.another_menu_while_waiting, c.ahead);
    // Every blocklet offered once, in order, and each asked one sent whole.
    ASSERT_EQ(script.hashes.size(), (data.size() + 63) / 64);
    size_t k = 0;
    for (size_t i = 0; i < script.hashes.size(); ++i) {
      const Bytes piece(data.begin() + long(i * 64), data.begin() + long(std::min(data.size(), i * 64 + 64)));
      EXPECT_EQ(script.hashes[i], md5(piece)) << i;
      if (i % 3 == 0) {
        ASSERT_LT(k, script.received_data.size());
        EXPECT_EQ(script.received_data[k++], piece) << i;
      }
    }
    EXPECT_EQ(k, script.received_data.size());
    for (size_t m = 0; m < script.menus.size(); ++m) EXPECT_EQ(script.menus[m].first, m * 16) << m;
    EXPECT_EQ(bp_bnp4_client_get_state(client), BP_BNP4_CLIENT_FINISHED);
    bp_bnp4_client_destroy(client);
  }
}

// A menu that fails while later ones are on the wire fails the store: the
// error comes back (from the write, or from the next call when the worker
// wrote), the target gets a cancel carrying it, the client offers nothing
// more after reading it and never reports the store finished.
TEST_F(ClientTest, AMenuFailingWhileLaterOnesAreOnTheWireFailsTheStore) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  const struct {
    const char* name;
    int failing;
    bool background;
  } cases[] = {
      {"the first menu", 0, false},
      {"the third menu", 2, false},
      {"the second menu, on the worker", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionPair pair;
    Script script;
    script.configuration = frame(401, hex("00 00 00 06 00 00 00 10 00 00 00 02"));
    script.needs = [](uint64_t) { return true; };
    script.failing_menu = c.failing;
    pair.serve([&script](bv_transact* tr) { target(tr, &script); });
    bp_bnp4_client* client = nullptr;
    ASSERT_EQ(take(bp_bnp4_client_create(pair.client, settings_, 0, 1, false, false, false, 0, quiet_log(), 1 << 16,
                                         &client)).text,
              "");
    bp_bnp4_client_set_background(client, c.background);
    // 64 KiB: menus of 16 blocklets, far more than are ever on the wire.
    const Bytes data = random_bytes(65536, 52);
    Failure f = take(bp_bnp4_client_write(client, data.data(), data.size(), BP_BNP4_WRITE_DATA));
    if (c.background) {
      EXPECT_EQ(f.text, "");
      f = take(bp_bnp4_client_finish(client));
    }
    EXPECT_EQ(f.code, 5);
    EXPECT_NE(f.text.find("Disk on fire."), std::string::npos) << f.text;
    pair.join();
    EXPECT_EQ(bp_bnp4_client_get_state(client), BP_BNP4_CLIENT_FAILED);
    // Finish after the failure sends nothing and reports nothing again.
    EXPECT_EQ(take(bp_bnp4_client_finish(client)).text, "");
    EXPECT_TRUE(script.cancel_seen);
    EXPECT_NE(script.cancel_reason.text.find("Disk on fire."), std::string::npos) << script.cancel_reason.text;
    // Sent before the reply was read: at most three more than the failed
    // one (four on the wire), none after it.
    EXPECT_LE(script.menus_after_failure, 3u);
    const bp_bnp4_client_counts counts = bp_bnp4_client_get_counts(client);
    EXPECT_EQ(counts.menus_sent, static_cast<uint64_t>(c.failing) + 1 + script.menus_after_failure);
    EXPECT_EQ(counts.menu_replies_received, static_cast<uint64_t>(c.failing));
    // Data went out only for the menus up to the failed one.
    EXPECT_EQ(script.received_data.size(), (static_cast<size_t>(c.failing) + 1) * 16);
    bp_bnp4_client_destroy(client);
  }
}

// The menus a data write left unanswered keep their bytes through a later
// write that offers no menu of its own (less than a blocklet): a target
// asking for them again gets the same bytes.
TEST_F(ClientTest, HeldBytesOutliveAWriteThatOffersNoMenu) {
  set(1, 0);  // Fixed, 64 bytes a blocklet
  set(3, 64);
  set(4, 64);
  Script script;
  script.needs = [](uint64_t) { return true; };
  script.repeat_first_request = true;
  Gate again;
  script.before_repeat = again.hold();
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, false);
  const Bytes one = random_bytes(64 * 40 + 10, 53), two = random_bytes(30, 54), three = random_bytes(64 * 20, 55);
  ASSERT_EQ(write(one, BP_BNP4_WRITE_DATA).text, "");
  // Joined to the 10 bytes held back: still less than a blocklet.
  ASSERT_EQ(write(two, BP_BNP4_WRITE_DATA).text, "");
  EXPECT_EQ(script.menus.size(), 1u);
  again.open();
  ASSERT_EQ(write(three, BP_BNP4_WRITE_DATA).text, "");
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_FALSE(again.timed_out);
  const size_t n = script.menus[0].count;
  ASSERT_EQ(n, 40u);
  ASSERT_GE(script.received_data.size(), 2 * n);
  for (size_t i = 0; i < n; ++i) {
    const Bytes piece(one.begin() + long(i * 64), one.begin() + long(i * 64 + 64));
    EXPECT_EQ(script.received_data[i], piece) << i;
    EXPECT_EQ(script.received_data[n + i], piece) << i;
  }
  Bytes back, all = one;
  all.insert(all.end(), two.begin(), two.end());
  all.insert(all.end(), three.begin(), three.end());
  for (size_t i = 0; i < script.received_data.size(); ++i)
    if (i < n || i >= 2 * n) back.insert(back.end(), script.received_data[i].begin(), script.received_data[i].end());
  EXPECT_EQ(back, all);
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

TEST_F(ClientTest, ATargetAskingAgainGetsTheHeldBytesWhileTheNextWriteIsCut) {
  Script script;
  script.needs = [](uint64_t) { return true; };
  script.repeat_first_request = true;
  Gate second;
  script.before_repeat = second.hold();
  ASSERT_EQ(open(&script).text, "");
  bp_bnp4_client_set_background(client_, false);
  const Bytes one = words(100000, 16), two = random_bytes(300000, 17);
  ASSERT_EQ(write(one, BP_BNP4_WRITE_DATA).text, "");
  second.open();
  // Copied and cut before the first menu's reply is read; the target then
  // asks for that menu's blocklets once more.
  ASSERT_EQ(write(two, BP_BNP4_WRITE_DATA).text, "");
  ASSERT_EQ(take(bp_bnp4_client_finish(client_)).text, "");
  pair_.join();
  EXPECT_FALSE(second.timed_out);
  const size_t n = script.menus[0].count;
  ASSERT_GE(script.received_data.size(), 2 * n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(script.received_data[n + i], script.received_data[i]) << i;
  Bytes back, all = one;
  all.insert(all.end(), two.begin(), two.end());
  for (size_t i = 0; i < script.received_data.size(); ++i)
    if (i < n || i >= 2 * n) back.insert(back.end(), script.received_data[i].begin(), script.received_data[i].end());
  EXPECT_EQ(back, all);
  EXPECT_EQ(bp_bnp4_client_get_state(client_), BP_BNP4_CLIENT_FINISHED);
}

}  // namespace
