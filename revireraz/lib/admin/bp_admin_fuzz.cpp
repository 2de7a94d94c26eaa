/*
 * Feeds arbitrary bytes to the settings loader and the settings-array readers, and takes whatever
 * they accept one step further, as a caller would. The file targets load the bytes as an image,
 * either as given or with a matching digest appended. The other two send them through a client and
 * server pair and read them at the server end. Errors are an expected outcome and are destroyed.
 * The log and the pair are globals shared by the runs, so admin_fuzz_init comes first and the
 * targets run one at a time.
 */
#include "revireraz/lib/admin/bp_admin_fuzz.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_settings_data.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bnp4_test_util.h"

namespace {

bv_log* g_log = nullptr;
std::unique_ptr<bnp4test::TransactionPair> g_pair;

void Drop(error_stack* e) {
  if (e != nullptr) errstack_destroy(e);
}

// Whatever a caller may do with settings that loaded.
void Exercise(bp_settings_t* settings) {
  // The reload goes into a second object and its result is dropped: the point is that both steps
  // return, not that the settings are equal.
  std::vector<uint8_t> image = bp_settings_serialize(settings);
  bp_settings_t* again = bp_settings_create();
  Drop(bp_settings_load_image(nullptr, g_log, again, image.data(), image.size()));
  bp_settings_destroy(again);
}

void LoadImage(const uint8_t* data, size_t size) {
  bp_settings_t* settings = bp_settings_create();
  error_stack* e = bp_settings_load_image(nullptr, g_log, settings, data, size);
  if (e == nullptr) Exercise(settings);
  Drop(e);
  bp_settings_destroy(settings);
}

void RunSettingsFile(const uint8_t* data, size_t size) { LoadImage(data, size); }

// The same with the digest made good, so that the input reaches the header
// and record readers.
void RunSealedSettingsFile(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  image.resize(image.size() + 16);
  // The digest covers the input without its own 16 bytes: 100 input bytes give an image of 116
  // with the digest at offset 100. The pointers are taken after the resize, which may move the
  // buffer.
  sf_md5_buffer(image.data(), size, image.data() + size);
  LoadImage(image.data(), image.size());
}

// Sends the channels from the client end, runs reader on the server end and
// ends the transaction on both; a pair that failed is replaced.
void Exchange(const std::vector<std::vector<uint8_t>>& channels,
              error_stack* (*reader)(bp_settings_array_t*, bv_transact*)) {
  if (!g_pair || tr_has_error(g_pair->client) || tr_has_error(g_pair->server))
    g_pair = std::make_unique<bnp4test::TransactionPair>();
  bv_transact* client = g_pair->client;
  bv_transact* server = g_pair->server;
  for (size_t c = 0; c < channels.size(); ++c)
    if (!channels[c].empty())
      Drop(tr_write_e(client, static_cast<uint32_t>(c + 1), channels[c].data(), channels[c].size()));
  Drop(tr_send_eot_e(client));
  Drop(tr_wait_for_eot_e(server));
  bp_settings_array_t* array = bp_settings_array_create();
  error_stack* e = reader(array, server);
  // An array whose read failed is not applied.
  if (e == nullptr) {
    bp_settings_t* settings = bp_settings_create();
    Drop(bp_settings_array_apply(array, settings));
    bp_settings_destroy(settings);
  }
  Drop(e);
  bp_settings_array_destroy(array);
  // Done after a failed read as well, since the pair is kept for the next input. An error left on
  // either end makes the next call build a new pair.
  Drop(tr_send_eot_e(server));
  Drop(tr_wait_for_eot_e(client));
  Drop(tr_end_e(client));
  Drop(tr_end_e(server));
}

error_stack* ReadComplete(bp_settings_array_t* array, bv_transact* tr) { return bp_settings_array_read(array, tr, 1); }
error_stack* ReadRequest(bp_settings_array_t* array, bv_transact* tr) {
  return bp_settings_array_from_transaction(array, tr);
}

void RunCompleteArray(const uint8_t* data, size_t size) {
  Exchange({std::vector<uint8_t>(data, data + size)}, ReadComplete);
}

// The first three bytes cut the rest into channels 1 to 4.
void RunSetSettings(const uint8_t* data, size_t size) {
  if (size < 3) return;
  std::vector<uint8_t> rest(data + 3, data + size);
  std::vector<std::vector<uint8_t>> channels(4);
  size_t at = 0;
  for (int c = 0; c < 3; ++c) {
    // The remainder keeps each cut within the bytes left. With 10 bytes and cuts 4, 9, 200: 4 % 11
    // takes 4, 9 % 7 takes 2, 200 % 5 takes 0, and channel 4 gets the last 4.
    size_t take = rest.empty() ? 0 : data[c] % (rest.size() - at + 1);
    channels[c].assign(rest.begin() + static_cast<long>(at), rest.begin() + static_cast<long>(at + take));
    at += take;
  }
  channels[3].assign(rest.begin() + static_cast<long>(at), rest.end());
  Exchange(channels, ReadRequest);
}

void DestroyPair() { g_pair.reset(); }

}  // namespace

const admin_fuzz_target kAdminFuzzTargets[] = {
    {"settings file", RunSettingsFile},
    {"sealed settings file", RunSealedSettingsFile},
    {"complete settings array", RunCompleteArray},
    {"SetSettings body", RunSetSettings},
};
const size_t kAdminFuzzTargetCount = sizeof kAdminFuzzTargets / sizeof kAdminFuzzTargets[0];

void admin_fuzz_init() {
  // Each seed-corpus test calls this, so later calls return at once.
  static bool done = false;
  if (done) return;
  done = true;
  bnp4test::init();
  g_log = log_create(nullptr, nullptr, nullptr);
  // Exit handlers run in reverse order, so the pair goes before the destructor of g_pair and
  // before anything the set-up above registered.
  std::atexit(DestroyPair);
}
