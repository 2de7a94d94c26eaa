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
  wire/bp_bnp4_store_lane.cpp
  wire/bp_bnp4_server.cpp
  wire/bp_handle_store_parsed.cpp
  wire/bp_local_parsed_store.cpp
  wire/bp_local_retrieve_stream.cpp)
set(BP_BNP4_TESTS)

# Tests: messages pinned by bytes, the client against a scripted target, the
# target against a scripted source, over loopback transaction pairs; the
# engine behind the target is the stand-in of tests/fakes.
# The hex and golden-byte helpers are compiled once for every test program
# that uses them.
if(VV_TESTS)
  add_vv_library(revireraz_bnp4_test_util SRCS wire/bnp4_test_util.cpp
                 DEPS revireraz_lib brisvane_net_test_util GTest::gtest)
endif()
# The store client hands large writes to a worker thread and the target
# stores on its store lane: the suite also runs under ThreadSanitizer.
if(VV_TSAN)
  set(BP_BNP4_THREAD_LABEL tsan)
else()
  set(BP_BNP4_THREAD_LABEL threads)
endif()
add_vv_test(revireraz_bnp4_test
  SRCS wire/bp_bnp4_messages_test.cpp wire/bp_bnp4_client_test.cpp wire/bp_bnp4_target_test.cpp
       wire/bp_bnp4_transcript_test.cpp wire/bp_bnp4_store_lane_test.cpp
  DEPS revireraz_bnp4_test_util vv_bnp4_fakes ZLIB::ZLIB
  LABELS ${BP_BNP4_THREAD_LABEL})
# The store lane over a real pool (a process of its own: the pool wants the
# whole library initialised).
add_vv_test(revireraz_bnp4_pool_test SRCS wire/bp_bnp4_store_lane_pool_test.cpp
            DEPS revireraz_lib vv_cluster_fakes LABELS ${BP_BNP4_THREAD_LABEL})

# Readers of peer input: the fuzz entry over a seed corpus in every build,
# and one libFuzzer driver per reader under clang with -DVV_FUZZ=ON.
add_vv_test(revireraz_bnp4_fuzz_test SRCS wire/bp_bnp4_fuzz.cpp wire/bp_bnp4_fuzz_test.cpp
            DEPS revireraz_bnp4_test_util ZLIB::ZLIB)
set(reader 0)
foreach(name client_message server_configuration menu_request menu_reply blocklet_request blocklet_reply
        stitch_request stitch_reply tag_request tag_reply pull_request pull_reply answer)
  add_vv_fuzzer(bp_bnp4_${name}_fuzzer SRCS wire/bp_bnp4_fuzzer.cpp wire/bp_bnp4_fuzz.cpp
                DEPS revireraz_lib GTest::gtest DEFINITIONS BNP4_FUZZ_READER=${reader} SECONDS 20)
  math(EXPR reader "${reader} + 1")
endforeach()
