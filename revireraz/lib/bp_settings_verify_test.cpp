/*
 * Exercises the settings rules with the real settings object and compares the resulting error
 * stacks word for word. The bulk is table driven: each row changes the defaults of a new object,
 * verifies one setting number and states the lines expected, with no lines meaning success.
 * Smaller tests cover string settings, the ordered walk over all settings, numbers without a rule,
 * the range helper and the rule for changing from one object to another. Objects and error stacks
 * are released by hand, so each result is read before its stack is destroyed.
 */
#include "revireraz/lib/bp_settings_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_settings.h"

namespace {

// Binary units, so the byte counts spelled out in the messages can be matched to the rows: 100 * M
// is 104857600 and 100 * G is 107374182400. The int64_t type matters, because 100 * G and 100 * T
// do not fit in 32 bits.
constexpr int64_t K = 1024;
constexpr int64_t M = K * K;
constexpr int64_t G = M * K;
constexpr int64_t T = G * K;
// Largest 32-bit unsigned value, held in 64 bits so that kMaxU32 + 1 is 4294967296 instead of
// wrapping to 0. Rows use that sum as the first value above a 32-bit limit.
constexpr int64_t kMaxU32 = 4294967295;

// Error stack lines keep newlines of a message as one blank.
std::string as_line(std::string text) {
  // Changes the function's own copy, so the caller's literal stays as written. For example
  // "mean\nblocklet length" becomes "mean blocklet length", with the length of the text unchanged.
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Turns an error stack into a plain list that can be compared with ==. A null stack gives an empty
// list, which is exactly what a passing row expects, so success and failure go through the same
// comparison. The stack is only read here; destroying it stays with the caller.
std::vector<std::string> lines_of(error_stack* es) {
  std::vector<std::string> lines;
  // The null test comes first in the condition, so errstack_line_count is not reached without a
  // stack. emplace_back copies the text into a std::string, which keeps the list usable after the
  // stack is destroyed.
  for (uint64_t i = 0; es && i < errstack_line_count(es); ++i) lines.emplace_back(errstack_line(es, i));
  return lines;
}

// GoogleTest builds a new fixture for each test, so settings_ starts from the defaults and changes
// made in one test do not reach another. Tests that loop over rows create their own objects but
// still depend on SetUp for the core initialisation.
class SettingsVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the first settings object of a test is created. It is called again for each test
    // in the process, so it has to tolerate repeated calls.
    bv_test_core_init();
    settings_ = bp_settings_create();
  }
  // GoogleTest also calls this after a failed ASSERT has left the test body early, so settings_ is
  // released on that path too.
  void TearDown() override { bp_settings_destroy(settings_); }

  bp_settings_t* settings_ = nullptr;
};

// One row of the table: the setting to verify, the value it gets, the other settings the rule
// looks at, and the result. A row with empty others relies on the defaults for everything else, so
// changing a default can change the outcome of a row that does not name it.
struct Case {
  uint32_t n;
  int64_t value;
  // Pairs of setting number and value, applied in order before the tested value. They set up
  // dependencies between settings: with 45 at 5, a value of 4 for setting 46 passes and 5 fails,
  // because 46 must be less than 45.
  std::vector<std::pair<uint32_t, int64_t>> others;
  // Expected stack lines by index, starting at 0. Where a failure has two lines, the specific
  // reason or the internal reference comes first and the general message second.
  std::vector<const char*> lines;  // empty: the value passes
};

// Shared by setting 1 and the length settings 2, 3 and 4, which look at setting 1 as well. The
// rules differ: 0 and 7 pass for setting 1 itself, yet verifying a length with either of them
// fails with this message and another reference number.
const char* const kUnknownParser = "Unknown blocklet parser.";
// Second line of the failures found while checking the header thresholds 131 and 132. The line
// before it names the actual cause, which can lie in another setting: verifying 131 with 135 at
// 511 reports the round up size first.
const char* const kHeaderSpaceCombination =
    "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold settings is invalid.";
// Expected from both 103 and 104. The row for 104 asks for 32 cycles per run with file count 81 at
// 1, which breaks the rule; the row for 103 gets there with the default file count.
const char* const kRunsPerFile =
    "The cluster header file blocks per run and index file cycles per run settings may only be larger than one if "
    "the corresponding file count is also larger than one.";

// One case per rule message, on top of the defaults, plus the passing
// values that sit on a rule's boundary.
const std::vector<Case>& cases() {
  // Built once, on the first call. Many limits are derived from other settings. With the default
  // maximum blocklet of 32K, a cluster body needs 2 * 32K, so 64 * K - 1 fails. The retrieve
  // buffer minimum is 102912, or 100K + 512; raising the maximum blocklet to M lifts it to M + 512
  // = 1049088. A tree of depth 2 and furcation 65536 holds 4294967296 clusters, enough for
  // 4294967295, while depth 4 gives 2^64, which no longer fits in 64 bits and counts as unlimited.
  static const std::vector<Case> all = {
      {1, 3, {}, {"Internal reference #C46A19EC.", kUnknownParser}},
      {1, 0, {}, {}},
      {1, 7, {}, {}},
      {2, 8192, {{1, 0}}, {"Internal reference #E76FAF86.", kUnknownParser}},
      {3, 16384, {{1, 7}}, {"Internal reference #E76FAF86.", kUnknownParser}},
      {4, 32768, {{1, 0}}, {"Internal reference #E76FAF86.", kUnknownParser}},
      {2, 63, {}, {"The minimum blocklet length must be at least 64."}},
      {2, 64, {}, {}},
      {3, 32768 - 63, {},
       {"The maximum blocklet length must be at least 64 bytes greater than the mean\nblocklet length."}},
      {3, 8192 + 63, {},
       {"The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and the minimum "
        "distance between the mean and the minimum\nblocklet lengths must be 64 bytes."}},
      {4, M + 1, {}, {"The maximum blocklet length must be less than or equal to 1M."}},
      {4, M, {}, {}},
      {4, 100 * K + 1, {{1, 6}}, {"The maximum blocklet length must be less than or equal to 100K."}},
      {5, 5, {}, {"Unsupported compression function \"LZ Compression Algorithm\"."}},
      {5, 12, {}, {"Unsupported compression function \"Unknown\"."}},
      {5, 2, {}, {}},
      {6, 3, {}, {"Unknown hash function."}},
      {6, 11, {}, {}},
      {7, 3, {}, {"Unknown BLOB tag algorithm."}},
      {8, 2, {}, {"Unknown reference counting mode."}},
      {10, 17, {}, {"Bitmap runs per cycle must be between 1 and 16."}},
      {10, 2, {}, {"Multiple bitmap runs per cycle is only supported for compressed bitmaps."}},
      {10, 2, {{12, 1}}, {}},
      {11, 0, {}, {"Bitmap set bit count must be between 1 and 10."}},
      {12, 11, {}, {"Unknown bitmap compression function."}},
      {13, 5, {}, {"Unknown index cache mode."}},
      {15, 4, {}, {"The minimum index cycle split threshold must be betweeen 5 and 95."}},
      {16, 44, {},
       {"The maximum index cycle split threshold must be greater or equal to the\nminimum split threshold."}},
      {16, 96, {}, {"The maximum index cycle split threshold must be between 5 and 95."}},
      {19, 1023, {}, {"The index cycle write cache must be at least 1K."}},
      {19, 512 * K + 1, {}, {"The index cycle write cache must be less than or equal to 512K."}},
      {20, 0, {{93, 0}}, {"The index cycle size must be at least 512K and no more than 512M."}},
      {20, 0, {{45, 2}}, {}},
      {20, 512 * K - 1, {}, {"The maximum index size must be at least 512K."}},
      {20, M, {{45, 2}}, {"You cannot use both a maximum index size and enable blocklet duplication."}},
      {20, 768 * K, {}, {"The maximum index size must be a multiple of 512K."}},
      {20, M, {}, {}},
      {21, 0, {}, {"Unknown index sift method."}},
      {22, 101, {}, {"The index sift strength must be between 1 and 100."}},
      {23, 64 * K - 1, {}, {"Average cluster body size must be at least twice the maximum blocklet length."}},
      {23, 100 * M + 512, {}, {"Cluster body size must be less than or equal to 100M."}},
      {24, 49, {}, {"Cluster fat blocklet percent must be between 50 and 100."}},
      {25, M - 1, {}, {"The cluster header cache size must be at least 1M."}},
      {26, 16 * M - 1, {}, {"The cluster body cache size must be at least 16M."}},
      {27, 16 * M - 1, {}, {"The cluster queue size must be at least 16M."}},
      {28, 129, {}, {"The number of cluster queue write threads must be between 1 and 128."}},
      {106, 0, {}, {"The number of cluster queue write threads must be between 1 and 128."}},
      {30, 65537, {}, {"Cluster tree furcation must be between 1 and 65536."}},
      {31, 11, {}, {"Cluster tree depth must be between 1 and 10."}},
      {31, 1, {{30, 256}},
       {"The cluster tree depth and furcation do not create a large enough tree (256) to\nhold the maximum number "
        "of clusters (4294967295)."}},
      {31, 2, {{30, 65536}}, {}},
      {31, 4, {{30, 65536}}, {}},  // the product overflows: unlimited
      {32, 511, {},
       {"The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (512), and a "
        "maximum value of ClusterBodySize (8M)."}},
      {34, 0, {}, {"The delete buffer size must be at least 1."}},
      {35, 102911, {}, {"The retrieve buffer size must be at least 102912."}},
      {35, M + 511, {{4, M}}, {"The retrieve buffer size must be at least 1049088."}},
      {35, M + 512, {{4, M}}, {}},
      {36, 102911, {}, {"The store buffer size must be at least 102912."}},
      {37, 0, {}, {"The verify buffer size must be at least 1."}},
      {41, -1, {}, {"Max disk parameter must be non-negative."}},
      {42, 0, {}, {"Index mutex count must be at least 1."}},
      {43, -1, {}, {"Index sweep count must be non-negative (zero disables)."}},
      {44, -1, {}, {"Index sweep delay must be non-negative."}},
      {45, 1, {}, {"Duplicate threshold must be between 2 and 1000000000."}},
      {46, 1, {}, {"Deduplicate threshold must be disabled if duplicate threshold is."}},
      {46, 5, {{45, 5}}, {"Deduplicate threshold must be less than duplicate threshold."}},
      {46, -1, {{45, 5}}, {"Deduplicate threshold must be at least 1."}},
      {46, 4, {{45, 5}}, {}},
      {50, 0, {}, {"Blocklet tenure threshold must be between 1 and 4294967295."}},
      {51, 2, {}, {"Unknown pool type."}},
      {52, 2, {}, {"Unknown Direct I/O mode."}},
      {53, 513, {},
       {"The value 513 is not a multiple of 512 between 512 and 256K.", "Optimum block transfer size is not valid."}},
      {54, 0, {}, {"The blocklet buffer size must be at least 1."}},
      {57, 2, {}, {"Unknown cluster reuse setting."}},
      {59, 0, {}, {"BLOB tenure threshold must be between 1 and 4294967295."}},
      {60, kMaxU32 + 1, {}, {"Max cluster count must be between 1 and 4294967295."}},
      {61, 1, {}, {"Internal reference #67EEC50D.", "Cluster allocation is not supported by this build."}},
      {62, 1, {}, {"Internal reference #AC90DAA6.", "Cluster allocation is not supported by this build."}},
      {63, 2, {}, {"Automatic repopulate index must be either 0 (disabled) or 1 (enabled)."}},
      {64, 50 * M - 1, {},
       {"The replicate source buffer size must be at least 10M greater than the retrieve stream buffer size which "
        "is 40M."}},
      {64, 10340 * K - 1, {{151, 0}}, {"The replicate source buffer size must be at least 10340K."}},
      {65, 10 * M - 1, {}, {"The replicate target buffer size must be at least 10M."}},
      {69, 2, {}, {"Invalid cache algorithm, must be \"LRU\" or \"LFU\"."}},
      {71, 33, {}, {"Verify thread count must be between 1 and 32."}},
      {73, 1023, {}, {"The BLOB index B+ node size must be between 1024 and 1G."}},
      {74, 9, {}, {"The BLOB index B+ tree internal node cache size must be at least 10 and no more than 4294967295."}},
      {75, 2, {}, {"The BLOB index B+ tree leaf node cache size must be at least 3 and no more than 4294967295."}},
      {76, 1026, {}, {"The BLOB index strand data block size must be between 256 and 1G, and a multiple of 4."}},
      {77, 96, {}, {"The compact index target size must be at least 85 and no more than 95."}},
      {78, 4, {}, {"The compact index tolerance must be at least 5 and no more than 10."}},
      {79, 512 * K - 1, {}, {"The minimum index size must be at least 512K."}},
      {79, 2 * M, {{20, M}}, {"The minimum index size must be less than or equal to the maximum index\nsize."}},
      {79, 768 * K, {}, {"The minimum index size must be a multiple of 512K."}},
      {79, M, {{93, 0}}, {"The minimum index size must be a multiple of 0."}},
      {80, 2, {}, {"Unknown index load background setting."}},
      {81, 0, {}, {"The cluster header and index file count must be at least 1 and no more than 255."}},
      {83, 256, {}, {"The cluster header and index file count must be at least 1 and no more than 255."}},
      {82, -1, {},
       {"The cluster header and index file growth must be at least 0 and no more than 9223372036854775807."}},
      {137, -1, {},
       {"The cluster header and index file growth must be at least 0 and no more than 9223372036854775807."}},
      {85, 2, {}, {"Unknown index disk cache setting."}},
      {87, 10239, {}, {"The journal file size must be at least 10240 and no more than 1048576."}},
      {88, 1023, {},
       {"The index cycle bitmap size must be at least 1024 and no more than 536870912, or \"Disabled\"."}},
      {88, 0, {}, {}},
      {89, -1, {}, {"The minimum filter blocklet length must be at least 1."}},
      {89, 32769, {},
       {"The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet length (32K)."}},
      {90, 12345, {}, {}},
      {143, -7, {}, {}},
      {148, 9, {}, {}},
      {91, 129, {}, {"The cluster allocate batch count must be at least 1 and no more than 128."}},
      {93, 768 * K, {}, {"The index cycle size must be a multiple of 512K."}},
      {94, 16, {}, {"The cluster table block size must be at least 17 bytes and less than 262145."}},
      {95, 0, {}, {"The cluster table flush percentage must be at least 1% and less than or equal to 100%."}},
      {96, 1023, {}, {"The cluster table cache size must be at least 1024 bytes and less than 8192P."}},
      {96, 2047, {{94, 1024}},
       {"The cluster table cache size must be at least twice the cluster table block size, which is 1K."}},
      {97, 0, {}, {"The cluster table reuse threshold must be at least 1 and less than or equal to 2097024."}},
      {97, 3969, {},
       {"The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
        "clusters), which is 3968."}},
      {103, 2, {}, {kRunsPerFile}},
      {104, 32, {{81, 1}}, {kRunsPerFile}},
      {104, 0, {},
       {"The cluster header file blocks per run and index file cycles per run settings  must be at least 1 and no "
        "more than 9223372036854775807."}},
      {105, 48, {}, {"The blocklet index frequency must be a power of 2."}},
      {105, 512, {}, {"The blocklet index frequency must be at least 1 and less than or equal to 256."}},
      {105, 256, {}, {}},
      {107, 2, {}, {"Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash."}},
      {110, 8, {}, {"The BLOB budget mask has invalid bits set."}},
      {110, 7, {}, {}},
      {111, 16383, {},
       {"The BLOB budget window size must be at least 16384 and less than or equal to 9223372036854775807."}},
      {112, -2, {},
       {"The BLOB budget read and write counts must either be \"Unlimited\", or be at least 0 and less than or "
        "equal to 9223372036854775807."}},
      {120, 32769, {}, {"The menu count must be between 1 and 32768."}},
      {121, 33, {}, {"The pending menu count must be between 1 and 32."}},
      {125, -1, {}, {"BLOB index data growth blocks must not be less than zero, value is -1."}},
      {125, kMaxU32 + 1, {}, {"BLOB index data growth blocks must be no more than 4294967295, value is 4294967296."}},
      {126, -1, {}, {"BLOB index data free list preferred blocks must not be less than zero, value is -1."}},
      {126, kMaxU32 + 1, {},
       {"BLOB index data free list preferred blocks must be no more than 4294967295, value is 4294967296."}},
      {128, 3, {}, {"Unsupported cluster header version."}},
      {129, M - 1, {}, {"Cluster header buffer size must be between 1048576 and 1073741824."}},
      {129, 200 * M, {}, {"ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings."}},
      {130, 104, {}, {"Cluster header ratio must be between 105 and 500."}},
      {131, G, {{135, 511}}, {"Cluster header log round up size must be between 512 and 2048.", kHeaderSpaceCombination}},
      {131, 100 * G + 1, {},
       {"Cluster header low space threshold must be between 1048576 and 107374182400.", kHeaderSpaceCombination}},
      {132, M - 1, {},
       {"Cluster header critical space threshold must be between 1048576 and 107374182400.",
        kHeaderSpaceCombination}},
      {132, G, {},
       {"Cluster header critical space threshold must be lower than the cluster header low space threshold.",
        kHeaderSpaceCombination}},
      {131, G, {{132, G}},
       {"Cluster header critical space threshold must be lower than the cluster header low space threshold.",
        kHeaderSpaceCombination}},
      {133, 511, {}, {"Cluster header index buffer size must not be smaller than the optimum block size."}},
      {133, 100 * M + 1, {}, {"Cluster header index buffer size must not be greater than 104857600."}},
      {134, M - 1, {}, {"Cluster header minimum capacity must be between 1048576 and 107374182400."}},
      {134, 100 * M, {},
       {"ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold settings."}},
      {135, 2049, {}, {"Cluster header log round up size must be between 512 and 2048."}},
      {136, 2, {}, {"Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking."}},
      {138, 40 * M + 1, {}, {"Cluster header min read size must be between 0 and cluster header buffer size."}},
      {139, 2, {}, {"Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\"."}},
      {140, -2, {}, {"StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\""}},
      {140, -1, {}, {}},
      {141, 2, {}, {"Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\"."}},
      {142, 0, {},
       {"CompactClustersBatchCount_ is invalid. The value must be greater than zero and less than 4294967295."}},
      {144, kMaxU32 + 1, {}, {"The must filter skip length must be most 4294967295."}},
      {144, -5, {}, {}},
      {149, M - 1, {}, {"The reference count verify buffer size must be between 1048576 and 9223372036854775807."}},
      {150, 33, {}, {"Compact thread count must be between 1 and 32."}},
      {151, 102911, {}, {"The retrieve stream buffer size must be at least 102912."}},
      {153, 2, {}, {"Expecting either \"Enabled\" or \"Disabled\" for setting \"ReplicateDeferBlobTreeFlush\"."}},
      {195, -1, {}, {"Expecting either \"Enabled\" or \"Disabled\" for setting \"ClusterCacheIndexMode\"."}},
      {155, 100 * T + 1, {}, {"ClusterBodyQuarantineQuota must be a positive value no more than 100T, or \"Disabled\"."}},
      {156, 1, {{57, 0}}, {"StoreCompactClusters cannot be enabled with cluster reuse disabled."}},
      {156, 0, {{57, 0}}, {}},
      {158, 0, {}, {"The number of work queue threads must be between 1 and 9223372036854775807."}},
      {159, 101, {}, {"Work queue throttle percent must be between 0 and 100."}},
      {160, 4, {}, {"The verify scrub type is invalid."}},
      {160, -1, {}, {"The verify scrub type is invalid."}},
      {160, 3, {}, {}},
      {161, 0, {}, {"Verify scrub clusters interval must be between 1 and 4294967295."}},
      {162, -1, {}, {"RetrieveStreamRequestLimit must be a non-negative value."}},
      {163, -1, {}, {"Verify BLOBs thread count must be between 0 and 9223372036854775807."}},
      {164, 0, {}, {"Verify BLOBs batch size must be between 1 and 9223372036854775807."}},
      {165, 0, {}, {"BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295."}},
      {166, -2, {}, {"RetrieveStreamNetworkBufferSize must be a non-negative value."}},
      {167, -1, {}, {"DeferredBLOBStitchCount must be a positive value or \"Disabled\"."}},
      {168, -1, {}, {"DeferredBLOBStitchSources must be a positive value or \"Disabled\"."}},
      {169, 0, {}, {"Verify references online batch size must be greater than 0."}},
      {170, 0, {}, {"VerifyBlockletsThreadCount must be between 1 and 9223372036854775807."}},
      {172, 0, {}, {"ClusterQueueMaxHeaderAppendBatch must be between 1 and 4294967295."}},
      {174, -1, {}, {"CachedBLOBStitchSources must be a positive value or \"Disabled\"."}},
      {175, 4194304, {}, {"BLOBTreeRepairBatchBlocks must be a value between 1 and 4194303."}},
      {175, 4194303, {}, {}},
      {175, 5, {{76, 0}}, {}},  // a block size of 0 sets no limit (never divides by zero)
      {181, 0, {}, {"S3RequestTimeout value 0, must be greater than 0."}},
      {185, -2, {}, {"S3RequestTimeout value -2, must be greater than 0."}},
      {185, -1, {}, {}},
      {187, 1001, {}, {"Cluster header log base rewrite ratio must be between 1 and 1000."}},
      {188, 11, {}, {"Cluster header log low space grades must be between 1 and 10."}},
      {190, -2, {}, {"ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\"."}},
      {191, 0, {}, {"Liberate cluster count must be a positive integer."}},
      {192, 0, {}, {"BLOB tree defragmentation thread count must be a positive integer."}},
      {193, 0, {}, {"Liberate flush count must be a positive integer."}},
      {194, -1, {}, {"Liberate BLOB buffer size must be a positive integer or \"Disabled\"."}},
  };
  // The reference stays valid after the return because the vector is static. Its strings are
  // literals, so the stored pointers stay good for the whole run.
  return all;
}

// Calls the rule of one setting instead of validating the whole object, so a row may leave its
// other settings out of range. The row for 175 sets 76 to 0, below the 256 that 76 itself
// requires, and still passes because only 175 is verified.
TEST_F(SettingsVerifyTest, EachRuleGivesItsExactMessageWithCodeNine) {
  for (const auto& c : cases()) {
    // A new object per row keeps a broken value from leaking into the next one.
    bp_settings_t* s = bp_settings_create();
    for (const auto& [n, v] : c.others) bp_settings_set_int(s, n, v);
    // Set after the others, so the tested value wins if a row names the same number twice. The
    // setter stores out-of-range values unchanged, as the read back below confirms; refusing them
    // is left to verification.
    bp_settings_set_int(s, c.n, c.value);
    error_stack* es = bp_settings_verify(s, c.n);
    std::vector<std::string> expected;
    // The table keeps the line breaks of the messages, while the stack returns them as blanks, so
    // the expected text has to be converted before the comparison.
    for (const char* line : c.lines) expected.push_back(as_line(line));
    // Compares whole lists, so a missing, extra or reordered line fails as well as a wrong word.
    // EXPECT lets the loop go on, and the setting number and value identify the row that failed.
    EXPECT_EQ(lines_of(es), expected) << "setting " << c.n << " value " << c.value;
    // Passing rows have no stack to ask for a code. If a stack is missing where one was expected,
    // the list comparison above has already recorded it.
    if (es) {
      EXPECT_EQ(errstack_code(es), 9) << "setting " << c.n;
    }
    if (es) errstack_destroy(es);
    // Verification never changes the object.
    EXPECT_EQ(bp_settings_get_int(s, c.n), c.value);
    bp_settings_destroy(s);
  }
}

// Covers settings holding text, whose rules may also depend on the pool type. The S3 message is
// expected under pool type 0 as well as 1. For 186 the rows accept an absolute file path and
// refuse a bare file name, a path ending in a slash and one whose last part is "..".
TEST_F(SettingsVerifyTest, StringSettings) {
  struct StringCase {
    uint32_t n;
    const char* text;
    // Value for setting 51, put in place before the string is verified because the S3 rules read
    // it.
    int64_t pool_type;
    const char* message;  // null: passes
  } string_cases[] = {
      {176, "https://s3.example", 0, "S3 settings must not be set unless PoolType is set to \"S3\"."},
      {179, "prefix", 1, "S3 settings must not be set unless PoolType is set to \"S3\"."},
      {177, "", 0, nullptr},
      {186, "/etc/revireraz/server.ini", 0, nullptr},
      {186, "server.ini", 0, "INIFilePath must be a syntactically valid path to a file."},
      {186, "/etc/revireraz/", 0, "INIFilePath must be a syntactically valid path to a file."},
      {186, "/etc/..", 0, "INIFilePath must be a syntactically valid path to a file."},
  };
  for (const auto& c : string_cases) {
    bp_settings_t* s = bp_settings_create();
    bp_settings_set_int(s, 51, c.pool_type);
    // Setting a string can itself return an error stack, unlike the integer setter as used here.
    // The rows expect it to accept even text that verification then refuses, so a failure here is
    // a different problem from a failed rule.
    error_stack* set = bp_settings_set_string(s, c.n, c.text);
    ASSERT_EQ(set, nullptr);
    error_stack* es = bp_settings_verify(s, c.n);
    if (c.message == nullptr) {
      EXPECT_EQ(es, nullptr) << c.text;
    } else {
      // ASSERT leaves the test here if no stack came back, so the calls below do not receive a
      // null pointer.
      ASSERT_NE(es, nullptr) << c.text;
      EXPECT_EQ(errstack_code(es), 9);
      // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
      // addresses.
      EXPECT_STREQ(errstack_line(es, 0), c.message);
    }
    if (es) errstack_destroy(es);
    bp_settings_destroy(s);
  }
}

TEST_F(SettingsVerifyTest, ValidateStopsAtTheFirstBrokenRule) {
  uint32_t failing = 0;
  // Also guards the case table: its rows build on the defaults, so the defaults have to pass every
  // rule.
  EXPECT_EQ(bp_settings_validate(settings_, &failing), nullptr);
  // Settings are numbered from 0 to 195, so 196 is the count and cannot be mistaken for a failing
  // number. Adding a setting at the end means raising this value.
  EXPECT_EQ(failing, 196u);
  EXPECT_EQ(bp_settings_validate(settings_, nullptr), nullptr);

  // A cluster body below twice the maximum blocklet breaks 23; the caches
  // that depend on it (26, 27) come later and are not reported.
  bp_settings_set_int(settings_, 23, 4 * K);
  // Breaks a second, independent rule, since 60 must be at least 1. Getting 23 back shows that the
  // walk goes in number order and stops at the first failure instead of reporting the last.
  bp_settings_set_int(settings_, 60, 0);
  error_stack* es = bp_settings_validate(settings_, &failing);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(failing, 23u);
  EXPECT_EQ(errstack_code(es), 9);
  EXPECT_STREQ(errstack_line(es, 0), "Average cluster body size must be at least twice the maximum blocklet length.");
  if (es) errstack_destroy(es);
}

TEST_F(SettingsVerifyTest, RetiredSettingsHaveNoRule) {
  bp_settings_set_int(settings_, 0, 9);
  // The write of 9 has no effect and setting 0 still reads 4. Such a number could not be a row in
  // the case table, which expects to read back the value it set.
  EXPECT_EQ(bp_settings_get_int(settings_, 0), 4);
  // These numbers are accepted without a check, so a null result here means that no rule applies,
  // not that a value was examined.
  for (uint32_t n : {0u, 9u, 14u, 70u, 119u, 127u, 180u})
    EXPECT_EQ(bp_settings_verify(settings_, n), nullptr) << n;
}

TEST_F(SettingsVerifyTest, CheckRange) {
  // The bounds come from the caller, not from the setting's own rule, which allows 1 to 128. The
  // default of 28 lies within 1 to 4, so the same unchanged value passes here and fails against 5
  // to 8 below.
  EXPECT_EQ(bp_settings_check_range(settings_, 28, 1, 4), nullptr);
  error_stack* es = bp_settings_check_range(settings_, 28, 5, 8);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 9);
  // The helper puts the setting's key into the text, so renaming the key changes this message.
  EXPECT_STREQ(errstack_line(es, 0), "ClusterQueueThreadCount setting must be between 5 and 8.");
  if (es) errstack_destroy(es);
}

// The current value acts as the lower bound for the next one. From 4, both 4 and 8 pass and 2 is
// refused. 4294967296 is above the upper limit and gets the range message, which starts at 4 here
// and not at the 1 used when setting 165 is verified alone.
TEST_F(SettingsVerifyTest, MaximumSubTreesMayOnlyGrow) {
  struct ChangeCase {
    int64_t current;
    int64_t next;
    const char* message;
  } change_cases[] = {
      {4, 8, nullptr},
      {4, 4, nullptr},
      {4, 2, "BLOBTreeMaximumSubTrees is currently set to 4. It cannot be set lower than this."},
      {4, kMaxU32 + 1, "BLOBTreeMaximumSubTrees must be a value between 4 and 4294967295."},
  };
  for (const auto& c : change_cases) {
    bp_settings_t* current = bp_settings_create();
    bp_settings_t* next = bp_settings_create();
    bp_settings_set_int(current, 165, c.current);
    bp_settings_set_int(next, 165, c.next);
    // Other differences are not the change rule's business.
    bp_settings_set_int(next, 25, 2 * G);
    // The order of the arguments decides the result: going from 4 to 8 is allowed, while swapping
    // the two objects would ask for a shrink from 8 to 4.
    error_stack* es = bp_settings_check_change(current, next);
    if (c.message == nullptr) {
      EXPECT_EQ(es, nullptr) << c.next;
    } else {
      ASSERT_NE(es, nullptr) << c.next;
      EXPECT_EQ(errstack_code(es), 9);
      EXPECT_STREQ(errstack_line(es, 0), c.message);
    }
    if (es) errstack_destroy(es);
    // Both objects belong to this iteration and are destroyed separately, after the stack has been
    // read.
    bp_settings_destroy(current);
    bp_settings_destroy(next);
  }
}

}  // namespace
