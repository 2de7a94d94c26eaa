/*
 * Checks the settings table in two ways: rules that hold for each row, and a hand-typed copy of
 * the rows compared field by field. The typed rows give their text form in words, which parse_form
 * takes apart and form_named maps to the enum, so a row and its wording are tested through the
 * same path. Two more tests look up numbers by key and run the kind and scope queries, up to the
 * assertion messages for a number past the end or of the wrong kind. The table is constant, so the
 * tests share no changing state and may run in any order.
 */
#include "revireraz/lib/bp_settings_table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

// Walks the numbers 0 to 195 and checks rules that tie the rows to each other and to their
// positions, without knowing what a given setting should hold; RowsPinned covers the contents.
TEST(SettingsTable, InvariantsOfTheTable) {
  std::set<std::string> keys;
  // Counted here and compared after the loop. The check inside the loop can only reject a string
  // setting at a wrong number; the total is what notices one that is missing.
  int strings = 0;
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) {
    const auto& row = bp_settings_definition(n);
    // Rows are found by position, so the stored number has to agree with it. If row 5 were
    // dropped, the row found at 5 would carry number 6, and every later row would fail in the same
    // way.
    EXPECT_EQ(row.number, n);
    std::string key = row.key;
    // Keys are folded to upper case before they are compared because the lookup by name ignores
    // ASCII case. "BLOBBudgetWindow" and "BlobBudgetWindow" would be one name to it, and the
    // search in table order could never reach the second.
    for (auto& c : key) c = static_cast<char>(toupper(c));
    // insert reports false in its second member when the folded key is already in the set. The
    // message prints the key as the table spells it, not the folded form.
    EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << row.key;
    if (bp_settings_is_string(n)) {
      ++strings;
      // String settings may sit only at 176 to 179 and at 186. A new one needs this range and the
      // total below changed together.
      EXPECT_TRUE((n >= 176 && n <= 179) || n == 186) << n;
      // A string setting keeps its default in string_default, so the integer field has to stay 0
      // and must not carry a stray value.
      EXPECT_EQ(row.integer_default, 0);
    }
  }
  // Four from 176 to 179 plus one at 186. Together with the position check in the loop this fixes
  // the set of string settings exactly.
  EXPECT_EQ(strings, 5);
}

// The expected side of this table is typed in by hand, row by row, and
// never derived from bp_settings_table.def: a wrong kind, scope,
// deprecation mark, default or text form in any row fails here. Columns:
// number, key, kind, scope, deprecated, default, text form in words.
enum Kind { kInteger, kString };
// The short names take their values from the header's enum, so a typed scope can be cast to
// uint32_t and compared with the row directly, with no mapping in between.
enum Scope { kCreate = BP_SETTING_SCOPE_CREATE_TIME, kRestart = BP_SETTING_SCOPE_RESTART,
             kRun = BP_SETTING_SCOPE_RUN_TIME };

// What one wording in the typed rows stands for, field by field, next to the settings-text details
// of bp_setting_definition. The initial values are what a row has when its wording leaves a part
// out: "switch" alone gives the switch form, no special name, special value 0, not ignored, and no
// separate written form.
struct ExpectedForm {
  bp_setting_text_form form = BP_SETTING_TEXT_NONE;
  std::string special;  // empty: no special value name
  int64_t special_value = 0;
  bool ignored = false;
  // Stays at none unless the wording has a "; written as" part, which is how rows 49 and 116 are
  // typed.
  bp_setting_text_form written_as = BP_SETTING_TEXT_NONE;
};

// Maps one plain form name to its enum value. The match is exact, with case and spaces counting,
// so the caller must have cut off each suffix first.
bp_setting_text_form form_named(const std::string& word) {
  // Built once, on the first call, and shared by later calls. It has one entry for each value of
  // bp_setting_text_form; a form added to the enum needs an entry here before a row can name it.
  static const std::map<std::string, bp_setting_text_form> forms = {
      {"none", BP_SETTING_TEXT_NONE},
      {"number", BP_SETTING_TEXT_NUMBER},
      {"size", BP_SETTING_TEXT_SIZE},
      {"switch", BP_SETTING_TEXT_SWITCH},
      {"quoted text", BP_SETTING_TEXT_QUOTED},
      {"time", BP_SETTING_TEXT_TIME},
      {"tag name", BP_SETTING_TEXT_TAG_NAME},
      {"sift name", BP_SETTING_TEXT_SIFT_NAME},
      {"scrub type list", BP_SETTING_TEXT_SCRUB_LIST},
      {"refused", BP_SETTING_TEXT_REFUSED},
      {"pool type name", BP_SETTING_TEXT_POOL_TYPE_NAME},
      {"parser name", BP_SETTING_TEXT_PARSER_NAME},
      {"operation list", BP_SETTING_TEXT_OPERATION_LIST},
      {"hash name", BP_SETTING_TEXT_HASH_NAME},
      {"filter list", BP_SETTING_TEXT_FILTER_LIST},
      {"compression name", BP_SETTING_TEXT_COMPRESSION_NAME},
      {"cache mode name", BP_SETTING_TEXT_CACHE_MODE_NAME},
      {"bitmap coder name", BP_SETTING_TEXT_BITMAP_CODER_NAME},
      {"aging name", BP_SETTING_TEXT_AGING_NAME},
  };
  auto it = forms.find(word);
  // A misspelt word in the typed rows fails here and is printed. The check is an EXPECT because
  // the function returns a value, and an ASSERT may only be used in a function returning void.
  EXPECT_NE(it, forms.end()) << "unknown text form " << word;
  // The end iterator must not be dereferenced, so an unknown word yields the none form and the
  // test goes on to the remaining rows.
  return it == forms.end() ? BP_SETTING_TEXT_NONE : it->second;
}

// Reads the text form in words: `size`, `size (ignored)`,
// `size, "Unlimited" = -1`, `none; written as switch`.
ExpectedForm parse_form(std::string text) {
  // The wording is taken apart from its end: first the written form, then the ignored mark, then
  // the special value. Each step shortens the text, so that the next finds its own part at the end
  // and only the bare form name is left for the last lookup. Text is a copy, which is why it can
  // be cut freely.
  ExpectedForm f;
  static const std::string kWritten = "; written as ";
  // For "none; written as switch" the marker is found at 4 and is 13 characters long, so the name
  // starts at 17 and is "switch". Cutting at 4 leaves "none".
  if (auto at = text.find(kWritten); at != std::string::npos) {
    f.written_as = form_named(text.substr(at + kWritten.size()));
    text.resize(at);
  }
  static const std::string kIgnored = " (ignored)";
  // "size (ignored)" has 14 characters and the suffix 10, so 4 remain: "size". The size comparison
  // makes sure that a form name stands before the suffix.
  if (text.size() > kIgnored.size() && text.ends_with(kIgnored)) {
    f.ignored = true;
    text.resize(text.size() - kIgnored.size());
  }
  // In `size, "Unlimited" = -1` the marker is found at 4, the name starts at 7 and its closing
  // quote is at 16. The name is therefore 16 - 4 - 3 = 9 characters long, and the value is read
  // from position 20 on.
  if (auto at = text.find(", \""); at != std::string::npos) {
    // The search starts behind the opening quote, which would otherwise be found as the closing
    // one.
    auto close = text.find('"', at + 3);
    f.special = text.substr(at + 3, close - at - 3);
    // Looking for "= " only from the closing quote on keeps an equals sign inside the name from
    // being taken. stoll accepts the minus sign of "-1" and throws on text that is not a number,
    // so a typed row must have a quoted name followed by "= " and a number.
    f.special_value = std::stoll(text.substr(text.find("= ", close) + 2));
    text.resize(at);
  }
  // With the suffixes gone the text has to be exactly one of the form names. Anything left over,
  // such as a trailing space, is reported as an unknown form.
  f.form = form_named(text);
  return f;
}

// Compares each row of the table with its typed counterpart in every field. A deliberate change to
// a setting has to be made in both places, the table and this list.
TEST(SettingsTable, RowsPinned) {
  // One typed row. The column order is fixed by the member order, since the rows below are filled
  // in by position.
  struct Row {
    uint32_t n;
    const char* key;
    Kind kind;
    Scope scope;
    // The table holds a number where any non-zero value means deprecated, so this is only compared
    // as true or false.
    bool deprecated;
    int64_t def;  // integer default; string defaults are empty
    // Words in the small grammar read by parse_form: a form name, then optionally a quoted special
    // name with its value, " (ignored)", or "; written as" and a second form name.
    const char* form;
  };
  // Some columns do not follow from each other and must be typed with care. "Unlimited" is 0 for
  // settings 20 and 41 but -1 for 112 and 113. Deprecated rows mostly have the form none, yet 122
  // to 124 still have a text form whose value is dropped. Defaults reach past 32 bits, as
  // 268435456000 in row 124 does, hence the 64-bit column.
  const Row rows[] = {
      {0, "DeprecatedLogLevel", kInteger, kRun, true, 4, "none"},
      {1, "BlockletParser", kInteger, kRestart, false, 5, "parser name"},
      {2, "MinimumBlockletLength", kInteger, kCreate, false, 8192, "size"},
      {3, "MeanBlockletLength", kInteger, kCreate, false, 16384, "size"},
      {4, "MaximumBlockletLength", kInteger, kCreate, false, 32768, "size"},
      {5, "CompressionFunction", kInteger, kRestart, false, 7, "compression name"},
      {6, "HashFunction", kInteger, kCreate, false, 0, "hash name"},
      {7, "BLOBTag", kInteger, kCreate, false, 1, "tag name"},
      {8, "ReferenceCounting_", kInteger, kCreate, false, 1, "switch"},
      {9, "BitmapBitsPerBlocklet_", kInteger, kRestart, true, 20, "none"},
      {10, "BitmapRunsPerCycle_", kInteger, kRestart, false, 1, "number"},
      {11, "BitmapSetBitCount_", kInteger, kRestart, false, 9, "number"},
      {12, "BitmapCompressionFunction_", kInteger, kRestart, false, 0, "bitmap coder name"},
      {13, "IndexCacheMode", kInteger, kRestart, false, 1, "cache mode name"},
      {14, "IndexInitialWidth", kInteger, kCreate, true, 1, "none"},
      {15, "IndexCycleMinSplitThreshold_", kInteger, kRestart, false, 45, "number"},
      {16, "IndexCycleMaxSplitThreshold_", kInteger, kRestart, false, 90, "number"},
      {17, "IndexReadCacheSize", kInteger, kRestart, true, 8388608, "none"},
      {18, "IndexReadCacheCycleCount_", kInteger, kRestart, true, 128, "none"},
      {19, "IndexCycleWriteCacheSize_", kInteger, kRestart, false, 16384, "size"},
      {20, "IndexMaxSize", kInteger, kRestart, false, 0, "size, \"Unlimited\" = 0"},
      {21, "IndexSiftMethod_", kInteger, kRestart, false, 6, "sift name"},
      {22, "IndexSiftStrength_", kInteger, kRestart, false, 10, "number"},
      {23, "ClusterBodySize", kInteger, kCreate, false, 8388608, "size"},
      {24, "ClusterFatBlockletPercent_", kInteger, kRestart, false, 67, "number"},
      {25, "ClusterHeaderCacheSize", kInteger, kRun, false, 134217728, "size"},
      {26, "ClusterBodyCacheSize", kInteger, kRestart, false, 134217728, "size"},
      {27, "ClusterQueueSize", kInteger, kRestart, false, 41943040, "size"},
      {28, "ClusterQueueThreadCount", kInteger, kRestart, false, 4, "number"},
      {29, "ClusterCacheLookupCount_", kInteger, kRestart, true, 0, "none"},
      {30, "ClusterTreeFurcation", kInteger, kCreate, false, 256, "number"},
      {31, "ClusterTreeDepth", kInteger, kCreate, false, 4, "number"},
      {32, "RetrieveMaxGapSize", kInteger, kRestart, false, 2097152, "size"},
      {33, "VerifyLastSize_", kInteger, kRestart, true, 1073741824, "none"},
      {34, "DeleteBufferSize_", kInteger, kRestart, false, 1048576, "size"},
      {35, "RetrieveBufferSize", kInteger, kRestart, false, 41943040, "size"},
      {36, "StoreBufferSize", kInteger, kRestart, false, 31457280, "size"},
      {37, "VerifyBufferSize_", kInteger, kRestart, false, 2097152, "size"},
      {38, "RetrieveImplementation_", kInteger, kRestart, true, 2, "none"},
      {39, "RetrieveThreadCount", kInteger, kRestart, true, 2, "none"},
      {40, "RetrieveThreadBufferSize", kInteger, kRestart, true, 1048576, "none"},
      {41, "MaxDisk", kInteger, kRun, false, 0, "size, \"Unlimited\" = 0"},
      {42, "IndexMutexCount_", kInteger, kRestart, false, 5000, "number"},
      {43, "IndexSweepCount_", kInteger, kRestart, false, 10, "number"},
      {44, "IndexSweepDelay_", kInteger, kRestart, false, 500, "number"},
      {45, "DuplicateThreshold", kInteger, kCreate, false, 0, "number, \"Disabled\" = 0"},
      {46, "DeduplicateThreshold", kInteger, kCreate, false, 0, "number, \"Disabled\" = 0"},
      {47, "DiskReserveSize_", kInteger, kRestart, true, 0, "none"},
      {48, "DeprecatedClusterTableCacheSize_", kInteger, kRestart, true, 1024, "none"},
      {49, "DeadlockDetection_", kInteger, kRestart, true, 0, "none; written as switch"},
      {50, "BlockletTenureThreshold_", kInteger, kRestart, false, 4294967295LL, "number"},
      {51, "PoolType_", kInteger, kCreate, false, 0, "pool type name"},
      {52, "DirectIO", kInteger, kCreate, false, 1, "switch"},
      {53, "OptimumBlockTransferSize", kInteger, kCreate, false, 512, "size"},
      {54, "BlockletBufferSize", kInteger, kRestart, false, 1048576, "size"},
      {55, "ClusterTableSetSize_", kInteger, kCreate, true, 102400, "none"},
      {56, "DeprecatedClusterTableReuseThreshold_", kInteger, kRestart, true, 1984, "none"},
      {57, "ClusterTableReuseClusters_", kInteger, kRestart, false, 1, "switch"},
      {58, "ClusterTableFlushThreshold_", kInteger, kRestart, true, 8, "none"},
      {59, "BLOBTenureThreshold_", kInteger, kRestart, false, 4294967295LL, "number"},
      {60, "MaxClusterCount", kInteger, kRestart, false, 4294967295LL, "number"},
      {61, "ClusterAllocateLowThreshold", kInteger, kRestart, false, 0, "number"},
      {62, "ClusterAllocateHighThreshold", kInteger, kRestart, false, 0, "number"},
      {63, "AutomaticRepopulateIndex_", kInteger, kRestart, false, 1, "switch"},
      {64, "ReplicateSourceBufferSize", kInteger, kRestart, false, 73400320, "size"},
      {65, "ReplicateTargetBufferSize", kInteger, kRestart, false, 20971520, "size"},
      {66, "BNP3FirstMenuCount_", kInteger, kRestart, true, 1, "none"},
      {67, "BNP3NextMenuCount_", kInteger, kRestart, true, 1, "none"},
      {68, "BNP3BlockletSequenceCount_", kInteger, kRestart, true, 1, "none"},
      {69, "ClusterCacheAgingAlgorithm_", kInteger, kRestart, false, 0, "aging name"},
      {70, "ClusterRunSize", kInteger, kRestart, true, 0, "none"},
      {71, "VerifyThreadCount", kInteger, kRestart, false, 8, "number"},
      {72, "VerifyUncleanShutdown", kInteger, kRestart, true, 1, "none"},
      {73, "BLOBIndexBplusNodeSize_", kInteger, kCreate, false, 8192, "size"},
      {74, "BLOBIndexBplusInternalCacheSize_", kInteger, kRestart, false, 256, "number"},
      {75, "BLOBIndexBplusLeafCacheSize_", kInteger, kRestart, false, 1024, "number"},
      {76, "BLOBIndexDataBlockSize_", kInteger, kCreate, false, 1024, "size"},
      {77, "IndexCompactTarget_", kInteger, kRestart, false, 90, "number"},
      {78, "IndexCompactTolerance_", kInteger, kRestart, false, 5, "number"},
      {79, "IndexMinSize", kInteger, kRestart, false, 524288, "size"},
      {80, "IndexLoadBackground", kInteger, kRestart, false, 0, "switch"},
      {81, "ClusterHeaderFileCount", kInteger, kCreate, false, 4, "number"},
      {82, "ClusterHeaderFileGrowth", kInteger, kCreate, false, 0, "number"},
      {83, "IndexFileCount", kInteger, kCreate, false, 1, "number"},
      {84, "IndexFileGrowth", kInteger, kCreate, false, 0, "number"},
      {85, "IndexDiskCache", kInteger, kRestart, false, 0, "switch"},
      {86, "Journal", kInteger, kCreate, true, 1, "none"},
      {87, "JournalFileSize_", kInteger, kCreate, false, 524288, "size"},
      {88, "BitmapSize_", kInteger, kRestart, false, 55296, "size, \"Disabled\" = 0"},
      {89, "MinimumFilterBlockletLength", kInteger, kRestart, false, 16384, "size, \"Disabled\" = 0"},
      {90, "DisabledFilters", kInteger, kRun, false, -1, "filter list"},
      {91, "ClusterAllocateBatchCount_", kInteger, kRestart, false, 16, "number"},
      {92, "BNP3PendingMenuCount_", kInteger, kRestart, true, 1, "none"},
      {93, "IndexCycleSize_", kInteger, kCreate, false, 524288, "size"},
      {94, "ClusterTableBlockSize", kInteger, kCreate, false, 512, "size"},
      {95, "ClusterTableFlushPercent_", kInteger, kRestart, false, 1, "number"},
      {96, "ClusterTableCacheSize_", kInteger, kRestart, false, 1048576, "size"},
      {97, "ClusterTableReuseThreshold_", kInteger, kRestart, false, 1984, "size"},
      {98, "IndexDiskCacheBufferSize_", kInteger, kRestart, true, 52428800, "none"},
      {99, "IndexNewCacheSize", kInteger, kRestart, true, 8388608, "none"},
      {100, "IndexNewCacheCycleCount_", kInteger, kRestart, true, 128, "none"},
      {101, "DistributedDirectAccess_", kInteger, kRestart, true, 1, "none"},
      {102, "GuestClusterBodyCacheSize", kInteger, kRestart, true, 268435456, "none"},
      {103, "IndexFileCyclesPerRun", kInteger, kCreate, false, 1, "number"},
      {104, "ClusterHeaderFileBlocksPerRun", kInteger, kCreate, false, 32, "number"},
      {105, "BlockletIndexFrequency", kInteger, kRestart, false, 1, "number"},
      {106, "RetrieveQueueThreadCount", kInteger, kRestart, false, 4, "number"},
      {107, "BLOBStoresFullHash", kInteger, kRestart, false, 1, "switch"},
      {108, "BNP3MenuBatchCount_", kInteger, kRestart, true, 1, "none"},
      {109, "BNP3BlockletsPerRoundCount_", kInteger, kRestart, true, 1, "none"},
      {110, "BLOBBudgetOperations", kInteger, kRun, false, 0, "operation list"},
      {111, "BLOBBudgetWindow", kInteger, kRun, false, 1048576, "size"},
      {112, "BLOBBudgetReadCount", kInteger, kRun, false, -1, "size, \"Unlimited\" = -1"},
      {113, "BLOBBudgetWriteCount", kInteger, kRun, false, -1, "size, \"Unlimited\" = -1"},
      {114, "ClusterHeaderCache2Enabled", kInteger, kCreate, true, 0, "none"},
      {115, "ClusterHeaderCache2Size", kInteger, kCreate, true, 0, "none"},
      {116, "ClusterHeaderCache2FileCount", kInteger, kCreate, true, 1, "none; written as number"},
      {117, "ClusterHeaderCache2BlocksPerRun", kInteger, kCreate, true, 1, "none"},
      {118, "ClusterHeaderCache2BufferSize", kInteger, kRestart, true, 20971520, "none"},
      {119, "BLOBHeaderVersion_", kInteger, kCreate, true, 3, "none"},
      {120, "BNP4MenuCount_", kInteger, kRestart, false, 1024, "number"},
      {121, "BNP4PendingMenuCount_", kInteger, kRestart, false, 6, "number"},
      {122, "BLOBIndexDataMinAlloc_", kInteger, kRestart, true, 268435456, "size (ignored)"},
      {123, "BLOBIndexDataMinAllocPercent_", kInteger, kRestart, true, 50, "number (ignored)"},
      {124, "BLOBIndexDataMaxAlloc_", kInteger, kRestart, true, 268435456000LL, "size (ignored)"},
      {125, "BLOBIndexDataGrowthBlocks_", kInteger, kRestart, false, 10240, "number"},
      {126, "BLOBIndexDataFreeListPrefBlocks_", kInteger, kRestart, false, 100, "number"},
      {127, "MaxClusterRunSize", kInteger, kCreate, true, 0, "none"},
      {128, "ClusterHeaderVersion_", kInteger, kCreate, false, 2, "refused"},
      {129, "ClusterHeaderBufferSize", kInteger, kRestart, false, 41943040, "size"},
      {130, "ClusterHeaderRatio", kInteger, kCreate, false, 150, "number"},
      {131, "ClusterHeaderLowSpaceThreshold", kInteger, kRestart, false, 1073741824, "size"},
      {132, "ClusterHeaderCriticalSpaceThreshold", kInteger, kRestart, false, 104857600, "size"},
      {133, "ClusterHeaderIndexBufferSize", kInteger, kRestart, false, 10485760, "size"},
      {134, "ClusterHeaderMinimumCapacity", kInteger, kRestart, false, 1073741824, "size"},
      {135, "ClusterHeaderRoundUpSize_", kInteger, kCreate, false, 1024, "size"},
      {136, "ClusterHeaderExtraChecking", kInteger, kRun, false, 0, "switch"},
      {137, "ClusterHeaderIndexFileGrowth", kInteger, kCreate, false, 0, "number"},
      {138, "ClusterHeaderMinReadSize_", kInteger, kRestart, false, 2097152, "size"},
      {139, "ClusterHeaderLogRollOverDump_", kInteger, kRestart, false, 0, "switch"},
      {140, "StoreMaximumBLOBsToExamine", kInteger, kRun, false, 10, "number, \"Unlimited\" = -1"},
      {141, "VerifyBlockletsOnRead_", kInteger, kRun, false, 0, "switch"},
      {142, "CompactClustersBatchCount_", kInteger, kRestart, false, 100, "number"},
      {143, "FilterScanWindow", kInteger, kRestart, false, 1048576, "size, \"Unlimited\" = -1"},
      {144, "FilterSkipLength", kInteger, kRestart, false, 20971520, "size"},
      {145, "ReferenceCountJournalFileSize", kInteger, kRestart, true, 0, "none"},
      {146, "ReferenceCountJournalBufferSize", kInteger, kRestart, true, 0, "none"},
      {147, "ReferenceCountJournalWriteThreshold", kInteger, kRestart, true, 0, "none"},
      {148, "SharedMemoryModificationCheck", kInteger, kRun, false, 0, "switch"},
      {149, "ReferenceCountVerifyCacheSize", kInteger, kRun, false, 1073741824, "size"},
      {150, "CompactThreadCount", kInteger, kRun, false, 1, "number"},
      {151, "RetrieveStreamBufferSize", kInteger, kRestart, false, 41943040, "size"},
      {152, "IndexLoadBufferSize", kInteger, kRestart, true, 2097152, "none"},
      {153, "ReplicateDeferBlobTreeFlush", kInteger, kRun, false, 0, "switch"},
      {154, "StoreBlobReferenceCountsInHeap", kInteger, kRestart, false, 1, "switch"},
      {155, "ClusterBodyQuarantineQuota", kInteger, kRestart, false, 1073741824, "size, \"Disabled\" = 0"},
      {156, "StoreCompactClusters", kInteger, kRestart, false, 1, "switch"},
      {157, "UpdateReplicatedBlobReferenceCounts", kInteger, kRun, false, 1, "switch"},
      {158, "WorkQueueThreadCount", kInteger, kRestart, false, 1, "number"},
      {159, "WorkQueueThrottlePercent", kInteger, kRun, false, 100, "number"},
      {160, "ScrubTypes", kInteger, kRun, false, 0, "scrub type list"},
      {161, "ScrubInterval", kInteger, kRun, false, 1, "time"},
      {162, "RetrieveStreamRequestLimit", kInteger, kRun, false, 0, "size"},
      {163, "VerifyBLOBsThreadCount", kInteger, kRun, false, 1, "number"},
      {164, "VerifyBLOBsBatchSize", kInteger, kRun, false, 100, "number"},
      {165, "BLOBTreeMaximumSubTrees", kInteger, kRestart, false, 1, "number"},
      {166, "RetrieveStreamNetworkBufferSize", kInteger, kRun, false, -1, "size, \"Unlimited\" = -1"},
      {167, "DeferredBLOBStitchCount", kInteger, kRestart, false, 256, "number, \"Disabled\" = 0"},
      {168, "DeferredBLOBStitchSources", kInteger, kRestart, false, 16, "number, \"Disabled\" = 0"},
      {169, "VerifyReferencesOnlineBatchSize", kInteger, kRun, false, 100, "number"},
      {170, "VerifyBlockletsThreadCount", kInteger, kRun, false, 2, "number"},
      {171, "CompactBlockletsWithSuspectReferences", kInteger, kRestart, false, 0, "switch"},
      {172, "ClusterQueueMaxHeaderAppendBatch", kInteger, kRestart, false, 1920, "number"},
      {173, "FileAffinities", kInteger, kRun, false, 0, "switch"},
      {174, "CachedBLOBStitchSources", kInteger, kRun, false, 1, "number, \"Disabled\" = 0"},
      {175, "BLOBTreeRepairBatchBlocks", kInteger, kRun, false, 10000, "number"},
      {176, "S3Endpoint", kString, kCreate, false, 0, "quoted text"},
      {177, "S3Region", kString, kCreate, false, 0, "quoted text"},
      {178, "S3Bucket", kString, kCreate, false, 0, "quoted text"},
      {179, "S3ObjectPrefix", kString, kCreate, false, 0, "quoted text"},
      {180, "ClusterBodyRetention", kInteger, kCreate, true, 0, "none"},
      {181, "S3RequestTimeout", kInteger, kRestart, false, 2000, "number"},
      {182, "S3ScanThreadCount", kInteger, kRestart, true, 8, "none"},
      {183, "S3DeleteThreadCount", kInteger, kRestart, true, 8, "none"},
      {184, "S3DeleteBatchSize", kInteger, kRestart, true, 500, "none"},
      {185, "S3RequestRetryCount", kInteger, kRun, false, -1, "number, \"Infinite\" = -1"},
      {186, "INIFilePath", kString, kRun, false, 0, "quoted text"},
      {187, "ClusterHeaderBaseRewriteRatio", kInteger, kRun, false, 50, "number"},
      {188, "ClusterHeaderLowSpaceGrades", kInteger, kRun, false, 5, "number"},
      {189, "BLOBBudgetReplication", kInteger, kRun, false, 0, "switch"},
      {190, "ClusterBodyQuarantineEventsLimit", kInteger, kRestart, false, 1024, "number, \"Unlimited\" = -1"},
      {191, "LiberateClusterCount", kInteger, kRun, false, 100000, "number"},
      {192, "BlobTreeDefragThreadCount", kInteger, kRun, false, 1, "number"},
      {193, "LiberateFlushCount", kInteger, kRun, false, 100, "number"},
      {194, "LiberateBLOBBufferSize", kInteger, kRun, false, 0, "size, \"Disabled\" = 0"},
      {195, "ClusterCacheIndexMode", kInteger, kRun, false, 1, "switch"},
  };
  // The loop visits only the typed rows, so a list that is too short would leave settings
  // unchecked without a failure. This stops the test before that, for instance when a setting is
  // added to the table and not here.
  ASSERT_EQ(std::size(rows), BP_SETTINGS_COUNT);
  for (const auto& r : rows) {
    // Adds the key to every failure reported in this pass, including an unknown form name found
    // inside parse_form, which does not itself know the row.
    SCOPED_TRACE(r.key);
    const auto& row = bp_settings_definition(r.n);
    EXPECT_EQ(row.number, r.n);
    // Compares the characters and not the pointers, and case counts here, unlike in the lookup by
    // name. The spelling is fixed because the key also appears in settings texts, reports and
    // messages.
    EXPECT_STREQ(row.key, r.key);
    EXPECT_EQ(row.scope, static_cast<uint32_t>(r.scope));
    // Both sides are reduced to a bool, because the table promises only a non-zero mark and not
    // the value 1.
    EXPECT_EQ(row.deprecated != 0, r.deprecated);
    EXPECT_EQ(row.integer_default, r.def);
    if (r.kind == kString) {
      // String settings must have a default that is present but empty, while integer settings must
      // have none at all. A null pointer and "" are therefore different answers, and each branch
      // checks for its own.
      EXPECT_STREQ(row.string_default, "");
    } else {
      EXPECT_EQ(row.string_default, nullptr);
    }
    // Turns the wording into fields once, so that the five comparisons below each fail separately
    // and show which detail is wrong.
    const ExpectedForm f = parse_form(r.form);
    EXPECT_EQ(row.text_form, f.form);
    // A row without a special name holds a null pointer, from which a std::string must not be
    // built. It is replaced by an empty string, the same value parse_form leaves when no name is
    // given.
    EXPECT_EQ(row.special_name != nullptr ? std::string(row.special_name) : std::string(), f.special);
    EXPECT_EQ(row.special_value, f.special_value);
    EXPECT_EQ(row.text_ignored, f.ignored);
    EXPECT_EQ(row.written_as, f.written_as);
  }
}

// The lookup must take the whole key, in any case, and nothing less or more. One letter too many
// gives -1, and so does "ReferenceCounting" without the underscore that belongs to the key of
// setting 8. The last case finds 195, so the search has to reach the final row.
TEST(SettingsTable, NumberFromName) {
  const struct {
    const char* text;
    int64_t number;
  } cases[] = {
      {"MinimumBlockletLength", 2}, {"minimumblockletlength", 2}, {"MINIMUMBLOCKLETLENGTH", 2},
      {"MinimumBlockletLengthX", -1}, {"", -1}, {"ReferenceCounting", -1}, {"ReferenceCounting_", 8},
      {"clustercacheindexmode", 195},
  };
  for (const auto& c : cases) EXPECT_EQ(bp_settings_number_from_name(c.text), c.number) << c.text;
  // Null must give the same answer as an unknown name and must not be read as text.
  EXPECT_EQ(bp_settings_number_from_name(nullptr), -1);
}

// Runs the queries on one number for each reason they can answer yes or no, then on numbers that
// break their preconditions.
TEST(SettingsTable, KindAndScopeQueries) {
  // This test has no fixture, so it makes the call itself before the first query; the Settings
  // fixture of the other test file does so in SetUp.
  bv_test_core_init();
  EXPECT_STREQ(bp_settings_name(195), "ClusterCacheIndexMode");
  EXPECT_TRUE(bp_settings_is_string(176));
  EXPECT_TRUE(bp_settings_is_string(186));
  // Setting 180 lies between the string settings 179 and 186 but is an integer, so the kind cannot
  // be taken from a simple range. It is also deprecated, which makes it inactive without changing
  // its kind.
  EXPECT_TRUE(bp_settings_is_integer(180));
  EXPECT_FALSE(bp_settings_is_active(180));
  // Three settings that may not be changed: 2 is fixed at creation, 0 has run-time scope but is
  // deprecated, and 128 is ClusterHeaderVersion_, which is create-time as well.
  EXPECT_FALSE(bp_settings_is_changeable(2));
  EXPECT_FALSE(bp_settings_is_changeable(0));
  EXPECT_FALSE(bp_settings_is_changeable(128));
  // Restart scope (1) and run-time scope (25) both count as changeable; the query does not say
  // when a change takes effect.
  EXPECT_TRUE(bp_settings_is_changeable(1));
  EXPECT_TRUE(bp_settings_is_changeable(25));
  // 196 is the first number past the end, so an off-by-one bound would let it through. The lookup
  // of a name has its own message, while the kind query reports the range.
  EXPECT_BV_ASSERT(bp_settings_name(196), "Invalid setting field value 196 was passed.");
  EXPECT_BV_ASSERT(bp_settings_is_string(196), "Settings field 196 out of range.");
  // These numbers are valid but of the other kind: 2 is an integer setting and 176 a string
  // setting. The message has to name the kind that was wanted and the number that was passed.
  EXPECT_BV_ASSERT(bp_settings_expect_string(2), "Expected a string settings field, not 2.");
  EXPECT_BV_ASSERT(bp_settings_expect_integer(176), "Expected an integer settings field, not 176.");
}

}  // namespace
