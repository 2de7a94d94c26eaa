// The server information block against blocks written by hand, and the
// client's refusals of misuse.
#include "revireraz/lib/wire/bp_client.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Renders the block through a real stream into a rope and returns a copy, so a test compares the
// exact bytes, blank lines included.
std::string written(const bp_server_information& info) {
  rope* text = rope_create_from_text("");
  o_stream* out = os_create();
  os_att_rope(out, text);
  bp_client_write_server_information(info, out);
  // Text the stream still holds has to reach the rope before the rope is read below.
  os_flush(out);
  os_destroy(out);
  // The copy is made by length and before the rope is destroyed, so the result does not point into
  // freed memory.
  std::string s(rope_data_const(text), rope_length(text));
  rope_destroy(text);
  return s;
}

// The expected texts are spelled out rather than computed, so a change of label, padding or order
// shows up as a difference.
TEST(ClientInformation, BlocksWrittenByHand) {
  bv_test_core_init();
  // The fields not set here keep their defaults, and those are what is tested: a settings count of
  // -1 prints "Unknown", features_named false prints the label "Features (V)", and an empty list
  // prints its label and colon with no trailing space.
  bp_server_information empty;
  empty.version = "Old V3.1.22";
  empty.repository_id = 7;
  empty.host = "10.1.2.3:1062";
  empty.virtual_server = "ost";
  empty.channels = 16;
  empty.compression_set = "COMPRESS_NONE";
  EXPECT_EQ(written(empty),
            "\n"
            "Server Information\n"
            "------------------\n"
            "Version                  : Old V3.1.22\n"
            "Repository ID            : 7\n"
            "Host                     : 10.1.2.3:1062\n"
            "Virtual server           : ost\n"
            "Negotiated channels      : 16\n"
            "Settings count           : Unknown\n"
            "Features (V)             :\n"
            "Differencing protocols   :\n"
            "Link compression methods :\n"
            "Compression set          : COMPRESS_NONE\n"
            "\n");

  // The copy keeps the identity lines, so the two blocks differ only in the settings count, the
  // features label and the lists.
  bp_server_information full = empty;
  full.settings_count = 196;
  full.features_named = true;
  // Each comma starts a new line, indented by 27 columns: 24 for the longest label and 3 for " :
  // ". The second feature thus stands exactly below the first.
  full.features = "BP_SERVER_FEATURES_BNP4,BP_SERVER_FEATURES_TERMINATE";
  full.differencing = "None,BNP4";
  full.link_compression_methods = "LZJB";
  full.compression_set = "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP";
  EXPECT_EQ(written(full),
            "\n"
            "Server Information\n"
            "------------------\n"
            "Version                  : Old V3.1.22\n"
            "Repository ID            : 7\n"
            "Host                     : 10.1.2.3:1062\n"
            "Virtual server           : ost\n"
            "Negotiated channels      : 16\n"
            "Settings count           : 196\n"
            "Features                 : BP_SERVER_FEATURES_BNP4\n"
            "                           BP_SERVER_FEATURES_TERMINATE\n"
            "Differencing protocols   : None\n"
            "                           BNP4\n"
            "Link compression methods : LZJB\n"
            "Compression set          : COMPRESS_NONE\n"
            "                           COMPRESS_RLC\n"
            "                           COMPRESS_GZIP\n"
            "\n");
}

// The client is never connected here, so the connected-only calls must stop the process, while the
// any-state getters and the destroy must work on the same client.
TEST(ClientInformation, MisuseStopsTheProcess) {
  bv_test_core_init();
  bp_client* client = bp_client_create();
  EXPECT_BV_ASSERT((void)bp_client_get_connection(client), "Not connected.");
  EXPECT_BV_ASSERT((void)bp_client_open(client, BP_OPEN_RECOVER_BACKGROUND), "Not connected.");
  EXPECT_FALSE(bp_client_is_connected(client));
  EXPECT_EQ(bp_client_get_settings_count(client), -1);
  EXPECT_STREQ(bp_client_get_reported_address(client), "");
  bp_client_destroy(client);
  // The caller owns the returned error, and its text is compared before errstack_destroy releases
  // it.
  error_stack* refused = bp_create_unsupported();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(errstack_code(refused), 7);
  EXPECT_STREQ(errstack_to_text(refused, kErrstackSingleLine), "Revireraz feature is not supported.");
  errstack_destroy(refused);
}

}  // namespace
