# One helper per target kind; warnings and sanitizer flags live here only.

set(VV_WARNINGS -Wall -Wextra)
# GCC 12 at -O3 reports string and vector copies it cannot bound inside
# inlined library code (its known false -Wrestrict and -Warray-bounds kin);
# the optimised build leaves those four out, the checked builds keep them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND VV_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-free-nonheap-object)
endif()
set(VV_SAN_FLAGS "")
if(VV_SANITIZE)
  set(VV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VV_TSAN)
  set(VV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # GCC names a ThreadSanitizer build with __SANITIZE_THREAD__, clang only
  # with a feature test: sources ask this one name instead.
  add_compile_definitions(VV_UNDER_TSAN=1)
endif()
add_compile_options(${VV_WARNINGS} ${VV_SAN_FLAGS})
# libfuse's compile flags define this for the sources that use it; defined
# everywhere (64-bit offsets are the default on this platform anyway), so
# that the shared precompiled headers suit every source.
add_compile_definitions(_FILE_OFFSET_BITS=64)
add_link_options(${VV_SAN_FLAGS})

# The sanitizer builds exist to run the tests, and their compile time is most
# of a cold test run: they optimise at -O1 with line tables only (enough for
# sanitizer reports and backtraces), and test sources at -O0. A typical test
# source took 63 s of CPU at -O2 -g and 17 s at -Og -g1; its object shrank
# from 18 MB to 8 MB; -O0 takes another 10-15 % off, and test code spends
# its time in the libraries, which keep -O1. The optimised builds keep their
# flags.
set(VV_TEST_OPT "")
if(VV_SANITIZE OR VV_TSAN)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
  set(VV_TEST_OPT -O0)
endif()

# mold links a sanitizer test program about four times as fast as ld.bfd.
find_program(VV_MOLD mold)
if(VV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# One precompiled header of the standard headers most library sources use,
# made once and reused by every library (about a fifth of a library
# source's compile time was parsing them).
function(vv_lib_pch)
  if(TARGET vv_lib_pch)
    return()
  endif()
  add_library(vv_lib_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/vv_lib_pch.cpp)
  target_precompile_headers(vv_lib_pch PRIVATE
    <algorithm> <atomic> <cerrno> <cinttypes> <cmath> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <new>
    <string> <utility> <vector>)
endfunction()

# add_vv_library(NAME SRCS a.cpp b.cpp DEPS x y [INCLUDES dir...])
function(add_vv_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;INCLUDES" ${ARGN})
  if(NOT A_SRCS)
    # A folder whose first sources have not arrived yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${A_INCLUDES})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SRCS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(NOT VV_FUZZING)  # fuzz coverage flags differ per library
    vv_lib_pch()
    target_precompile_headers(${name} REUSE_FROM vv_lib_pch)
  endif()
endfunction()

# add_vv_executable(NAME SRCS ... DEPS ...)
function(add_vv_executable name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# One precompiled header of GoogleTest and the standard headers it pulls in
# anyway, made once and reused by every test program: parsing them was about
# half of a test source's compile time. GoogleMock, <filesystem>, <fstream>
# and <random> stay out: few test sources use them, and every source paid
# for loading them (the header shrank from 130 MB to 104 MB, a sample of test
# sources compiled 11 % faster).
function(vv_test_pch)
  if(TARGET vv_test_pch)
    return()
  endif()
  # An executable, so that it is compiled as position-independent
  # executable code like the tests (GCC refuses a header made otherwise);
  # only its header is built, on the first test's demand.
  add_executable(vv_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/vv_test_pch.cpp)
  target_compile_options(vv_test_pch PRIVATE ${VV_TEST_OPT})
  target_link_libraries(vv_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(vv_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cmath> <cstring> <functional> <map>
    <memory> <mutex> <numeric> <set> <sstream> <string> <thread> <vector>)
endfunction()

# Test programs whose sources are compiled eight at a time as one source
# (CMake's unity build): each source repeated the parsing of its project
# headers and the code of every inline function and template it used (the
# 20 sources of brisvane_services_test: 23.5 s of CPU apart, 7.8 s as one).
# Only programs whose sources share their file scope without clashes of
# file-local names are listed; a source that cannot may be kept apart with
# the source property SKIP_UNITY_BUILD_INCLUSION.
set(VV_TEST_UNITY_PROGRAMS
  bfst_filter_test brisvane_bplustree_test brisvane_core_test brisvane_file_test brisvane_heap_test brisvane_net_test
  brisvane_platform_test brisvane_services_test brisvane_sig_test brisvane_storage_test brisvane_strand_test
  brisvane_text_test brisvane_transact_test clientlib_xcomm_test revireraz_pipeline_test
  common_data_test common_mi_test common_startup_test ombrind_core_test revireraz_admin_test revireraz_blob_test
  revireraz_cluster_test revireraz_pipeline_engine_test revireraz_settings_test
  revireraz_stream_blob_test revireraz_text_test revireraz_wire_test revireraz_wrap_test
  # A test source and the reader fuzzer's body it replays, or two sources.
  brisvane_bplustree_fuzz_test brisvane_heap_crash_test revireraz_admin_fuzz_test revireraz_admin_pool_test
  revireraz_admin_reply_fuzz_test revireraz_admin_serve_test revireraz_admin_wire_test revireraz_api_test
  revireraz_bnp4_fuzz_test revireraz_cluster_fuzz_test revireraz_cluster_table_test revireraz_index_fuzz_test
  revireraz_server_admin_fuzz_test revireraz_stats_test revireraz_stream_blob_fuzz_test
  revireraz_stream_request_fuzz_test revireraz_wire_fuzz_test veverezu_attr_cache_test)

# Time-outs catch a hung test; they are written for a lightly loaded machine
# and scaled here, since end-to-end programs under the sanitizers on a busy
# two-core machine were seen to run two to three times as long.
set(VV_TEST_TIMEOUT_SCALE 2 CACHE STRING "Factor applied to every test's time-out")

# vv_test_timeout(OUT seconds): the time-out to set for `seconds`.
function(vv_test_timeout out seconds)
  math(EXPR scaled "${seconds} * ${VV_TEST_TIMEOUT_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# add_vv_test(NAME SRCS ... DEPS ... [LABELS l...] [TIMEOUT s] [RUN_SERIAL]
#             [ALONE Suite.Case...] [SHARDS n])
# A GoogleTest program registered as one CTest test, or as several that
# ctest runs side by side: each ALONE case as NAME.Case, and the other cases
# (or all of them) split into n tests NAME.0 ... NAME.<n-1> by GoogleTest's
# sharding. Each case runs once either way. The part before the first dot
# of a test's name is its program's target.
function(add_vv_test name)
  if(NOT VV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;SHARDS" "SRCS;DEPS;LABELS;ARGS;ALONE" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VV_TEST_OPT})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vv_test_pch()
  target_precompile_headers(${name} REUSE_FROM vv_test_pch)
  if(name IN_LIST VV_TEST_UNITY_PROGRAMS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  vv_test_timeout(A_TIMEOUT ${A_TIMEOUT})
  set(tests)
  set(rest_args ${A_ARGS})
  if(A_ALONE)
    if(A_ARGS MATCHES "--gtest_filter")
      message(FATAL_ERROR "add_vv_test(${name}): ALONE and a --gtest_filter in ARGS do not combine")
    endif()
    foreach(case IN LISTS A_ALONE)
      string(REGEX REPLACE "^.*\\." "" short ${case})
      add_test(NAME ${name}.${short} COMMAND ${name} ${A_ARGS} --gtest_filter=${case})
      list(APPEND tests ${name}.${short})
    endforeach()
    list(JOIN A_ALONE ":" alone)
    list(APPEND rest_args --gtest_filter=-${alone})
  endif()
  if(A_SHARDS)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.${i} COMMAND ${name} ${rest_args})
      set_tests_properties(${name}.${i} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}.${i})
    endforeach()
  elseif(A_ALONE)
    add_test(NAME ${name}.rest COMMAND ${name} ${rest_args})
    list(APPEND tests ${name}.rest)
  else()
    add_test(NAME ${name} COMMAND ${name} ${A_ARGS})
    list(APPEND tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_RUN_SERIAL)
    set_tests_properties(${tests} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# Fuzzing (clang with -DVV_FUZZ=ON and the tests built; otherwise these do
# nothing). vv_fuzz_coverage(LIB): the library's code feeds the fuzzers'
# coverage. add_vv_fuzzer(NAME SRCS ... DEPS ... [DEFINITIONS d...]
# [SECONDS s] [RSS_MB m]): a libFuzzer driver and a short run of it (30 s,
# 1024 MB by default) as a CTest test labelled "fuzz", named NAME without
# its final "er" (bfst_filter_fuzzer runs as bfst_filter_fuzz).
set(VV_FUZZING OFF)
if(VV_FUZZ AND VV_TESTS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VV_FUZZING ON)
endif()

function(vv_fuzz_coverage lib)
  if(VV_FUZZING)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

function(add_vv_fuzzer name)
  if(NOT VV_FUZZING)
    return()
  endif()
  cmake_parse_arguments(A "" "SECONDS;RSS_MB" "SRCS;DEPS;DEFINITIONS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  if(NOT A_RSS_MB)
    set(A_RSS_MB 1024)
  endif()
  add_vv_executable(${name} SRCS ${A_SRCS} DEPS ${A_DEPS})
  if(A_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  endif()
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  string(REGEX REPLACE "er$" "" run ${name})
  add_test(NAME ${run} COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=${A_RSS_MB})
  vv_test_timeout(fuzz_timeout 120)
  set_tests_properties(${run} PROPERTIES LABELS fuzz TIMEOUT ${fuzz_timeout})
endfunction()
