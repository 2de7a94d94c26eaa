# Sources of the store and retrieve pipelines, built into revireraz_lib.
set(BP_PIPELINE_SRCS
  pipeline/bp_blob_blocklet.cpp
  pipeline/bp_blob_budget.cpp
  pipeline/bp_blob_header.cpp
  pipeline/bp_blob_map.cpp
  pipeline/bp_blob_parser.cpp
  pipeline/bp_blob_tag.cpp
  pipeline/bp_blocklet_extractor.cpp
  pipeline/bp_blocklet_filter.cpp
  pipeline/bp_blocklet_quarantine.cpp
  pipeline/bp_blocklet_hash.cpp
  pipeline/bp_filter.cpp
  pipeline/bp_filter_registrar.cpp
  pipeline/bp_meta_data.cpp
  pipeline/bp_meta_data_array.cpp
  pipeline/bp_parsed_blocklet.cpp
  pipeline/bp_pattern_blocklet_matcher.cpp
  pipeline/bp_retrieve_blocklet.cpp
  pipeline/bp_retrieve_parsed.cpp
  pipeline/bp_retrieve_queue.cpp
  pipeline/bp_retrieve_stream.cpp
  pipeline/bp_retrieve_stream_request.cpp
  pipeline/bp_source_blob.cpp
  pipeline/bp_sort_blocklet.cpp
  pipeline/bp_stitch_master.cpp
  pipeline/bp_store_parsed.cpp
  pipeline/bp_store_stream.cpp
  pipeline/bp_store_stream_pool.cpp
  pipeline/bp_stream_buffer.cpp
  pipeline/bp_tag_calculator.cpp)
set(BP_PIPELINE_TESTS
  pipeline/bp_blob_tag_test.cpp
  pipeline/bp_blob_parser_test.cpp
  pipeline/bp_parsed_blocklet_test.cpp
  pipeline/bp_meta_data_test.cpp
  pipeline/bp_blob_blocklet_test.cpp
  pipeline/bp_blob_header_test.cpp
  pipeline/bp_blob_map_test.cpp
  pipeline/bp_sort_blocklet_test.cpp
  pipeline/bp_stream_buffer_test.cpp
  pipeline/bp_filter_test.cpp
  pipeline/bp_filter_archive_test.cpp
  pipeline/bp_pipeline_fuzz.cpp
  pipeline/bp_pipeline_fuzz_test.cpp)

# The retrieve queue and the blocklet extractor on real threads, with the
# pool's cluster read faked (also under ThreadSanitizer).
if(VV_TSAN)
  set(BP_RETRIEVE_LABEL tsan)
else()
  set(BP_RETRIEVE_LABEL locks)
endif()
add_vv_test(revireraz_retrieve_queue_test SRCS pipeline/bp_retrieve_queue_test.cpp DEPS vv_cluster_fakes
            LABELS ${BP_RETRIEVE_LABEL})
add_vv_test(revireraz_blocklet_extractor_test SRCS pipeline/bp_blocklet_extractor_test.cpp DEPS vv_cluster_fakes
            LABELS ${BP_RETRIEVE_LABEL})

# The tag calculator, the stitch master and the blocklet filter over faked
# stored BLOBs and real clusters.
add_vv_test(revireraz_pipeline_engine_test
            SRCS pipeline/bp_tag_calculator_test.cpp pipeline/bp_stitch_master_test.cpp
                 pipeline/bp_blocklet_filter_test.cpp pipeline/bp_blocklet_quarantine_test.cpp
            DEPS vv_cluster_fakes)

# The parsed retrieve and source BLOBs on a real pool with a real BLOB
# sub-tree; reads run on the pool's retrieve queue workers.
# Two programs, so that ctest runs them side by side (each test makes a pool).
add_vv_test(revireraz_retrieve_parsed_test SRCS pipeline/bp_retrieve_parsed_test.cpp DEPS vv_cluster_fakes)
add_vv_test(revireraz_source_blob_test SRCS pipeline/bp_source_blob_test.cpp DEPS vv_cluster_fakes)

# The stream store: parser feeding, offsets, holes, tags and failures over a
# faked store of parsed blocklets, then on a real pool.
add_vv_test(revireraz_store_stream_test SRCS pipeline/bp_store_stream_test.cpp DEPS vv_cluster_fakes)
# The local retrieve stream on a real pool whose BLOB tree holds the BLOBs;
# its asynchronous requests run on the stream's own thread (also under
# ThreadSanitizer).
add_vv_test(revireraz_retrieve_stream_test SRCS pipeline/bp_retrieve_stream_test.cpp DEPS vv_cluster_fakes)
add_vv_test(revireraz_retrieve_stream_filtered_test SRCS pipeline/bp_retrieve_stream_filtered_test.cpp
            DEPS vv_cluster_fakes)
add_vv_test(revireraz_retrieve_stream_request_test SRCS pipeline/bp_retrieve_stream_request_test.cpp
            DEPS vv_cluster_fakes LABELS ${BP_RETRIEVE_LABEL})
