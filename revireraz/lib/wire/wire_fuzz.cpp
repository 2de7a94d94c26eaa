/*
 * Feeds arbitrary bytes to the readers of peer-sent values, one function per group of readers, all
 * with one signature so that the table at the end can list them by name. Each function builds the
 * objects its reader needs, calls it and releases them before returning, so it keeps nothing of
 * its own between inputs. A refused input is a normal outcome: returned error stacks go to drop,
 * and decoded values are not compared with anything.
 */
#include "revireraz/lib/wire/wire_fuzz.h"

#include <iterator>
#include <string>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_greet.h"
#include "revireraz/lib/wire/bp_trans_requests.h"

namespace {

// Takes ownership of the stack; null means no error. The text is rendered and thrown away so that
// formatting, too, runs on lines taken from the input.
void drop(error_stack* es) {
  if (es) {
    (void)errstack_to_text(es, kErrstackWire);
    errstack_destroy(es);
  }
}

void greeting(const uint8_t* data, size_t size) {
  i_stream* is = is_create();
  is_attach_bytes(is, data, size);
  rope* out = rope_create_from_text("");
  o_stream* os = os_create();
  os_att_rope(os, out);
  drop(bp_trans_greet_streams(is, os, nullptr, nullptr));
  os_destroy(os);
  rope_destroy(out);
  is_detach(is);
  is_destroy(is);
}

void error_field(const uint8_t* data, size_t size) {
  error_stack* got = nullptr;
  size_t used = 0;
  drop(bp_trans_parse_error_field(data, size, &got, &used));
  // The stack decoded from the input is separate from the parser's own error above, so each needs
  // its own release.
  drop(got);
}

void session_params(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool client : {true, false}) {
    bp_session_params p;
    drop(bp_trans_decode_session_params(text.c_str(), client, &p));
  }
}

void arrays(const uint8_t* data, size_t size) {
  uint64_t elements[8];
  uint64_t count = 0;
  (void)bp_trans_parse_u64_array(data, size, 8, elements, &count);
  uint32_t pairs[16];
  // The count goes in by address and the call before may have changed it, so it is set again:
  // eight pairs fill the 16 slots.
  count = 8;
  (void)bp_trans_parse_u32_pairs(data, size, &count, pairs);
}

void cluster_list(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bv_array* clusters = bv_array_create(sizeof(uint32_t));
  drop(bp_trans_parse_cluster_list(clusters, text.c_str()));
  bv_array_destroy(clusters);
}

void operation_statistics(const uint8_t* data, size_t size) {
  bp_statistics_operation_t op;
  bp_statistics_operation_init(&op);
  drop(bp_trans_parse_operation_statistics(data, size, &op));
}

// The reply's channels 2 to 14, separated by line feeds.
void open_reply(const uint8_t* data, size_t size) {
  bp_open_reply reply;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (uint32_t channel = 2; channel <= 14 && start <= all.size(); ++channel) {
    size_t nl = all.find('\n', start);
    reply.channel[channel] = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // One past the end stops the loop, while a start equal to the size still yields an empty
    // channel: "5\n" gives channel 2 "5" and channel 3 "".
    start = nl == std::string::npos ? all.size() + 1 : nl + 1;
  }
  bp_settings_t* settings = bp_settings_create();
  int64_t count = 0;
  uint64_t compression = 0;
  std::string root;
  drop(bp_trans_decode_open_reply(&reply, settings, &count, &compression, &root));
  bp_settings_destroy(settings);
}

}  // namespace

const wire_fuzz_target kWireFuzzTargets[] = {
    {"greeting", greeting},       {"error field", error_field},   {"session parameters", session_params},
    {"arrays", arrays},           {"cluster list", cluster_list}, {"operation statistics", operation_statistics},
    {"open reply", open_reply},
};
const size_t kWireFuzzTargetCount = std::size(kWireFuzzTargets);

void wire_fuzz_init() { bv_test_core_init(); }
