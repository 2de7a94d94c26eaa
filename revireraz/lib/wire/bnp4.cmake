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
  wire/bp_handle_store_parsed.cpp)
set(BP_BNP4_TESTS)
