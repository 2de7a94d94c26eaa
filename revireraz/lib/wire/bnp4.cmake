# Sources of the BNP4 blocklet negotiation (wire/), built into revireraz_lib.
set(BP_BNP4_SRCS
  wire/bp_trans_error_field.cpp
  wire/bp_bnp4_common.cpp
  wire/bp_bnp4_menu_request.cpp
  wire/bp_bnp4_menu_reply.cpp
  wire/bp_bnp4_blocklet_request.cpp
  wire/bp_bnp4_blocklet_reply.cpp
  wire/bp_bnp4_stitch_request.cpp
  wire/bp_bnp4_stitch_reply.cpp
  wire/bp_bnp4_tag_request.cpp
  wire/bp_bnp4_tag_reply.cpp
  wire/bp_bnp4_tag_server.cpp
  wire/bp_bnp4_blocklet_server.cpp
  wire/bp_bnp4_client.cpp
  wire/bp_bnp4_match.cpp
  wire/bp_bnp4_menu_server.cpp
  wire/bp_bnp4_server.cpp
  wire/bp_handle_store_parsed.cpp)
set(BP_BNP4_TESTS)

# Tests: messages pinned by bytes, the client against a scripted target, the
# target against a scripted source, over loopback transaction pairs; the
# engine behind the target is the stand-in of tests/fakes.
set(BP_BNP4_TEST_SUPPORT
  wire/bnp4_test_util.cpp
  ${CMAKE_SOURCE_DIR}/lib_brisvane_c/transact_test_util.cpp
  ${CMAKE_SOURCE_DIR}/lib_brisvane_c/bv_net_test_util.cpp)
add_vv_test(revireraz_bnp4_test
  SRCS wire/bp_bnp4_messages_test.cpp wire/bp_bnp4_client_test.cpp wire/bp_bnp4_target_test.cpp
       ${BP_BNP4_TEST_SUPPORT}
  DEPS revireraz_lib vv_bnp4_fakes ZLIB::ZLIB)
