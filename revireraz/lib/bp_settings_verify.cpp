/*
 * Checks the stored value of each setting against its rule and returns an error stack for a value
 * that breaks it, or null when the value is acceptable. bp_settings_validate walks the setting
 * numbers in ascending order and calls bp_settings_verify for each, which builds a Verifier over
 * the settings and sends the number to the integer or the string rules. Many rules compare a value
 * with other settings read from the same object, so changing one setting can make another one
 * fail. The two functions at the end stand apart: one tests a range given by the caller, the other
 * tests a move from current to new settings.
 */
#include "revireraz/lib/bp_settings_verify.h"

#include <cstring>
#include <string>

#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_option_lists.h"
#include "revireraz/lib/bp_scrub_types.h"
#include "revireraz/lib/bp_settings.h"

namespace {

// The error code that fail_at and as_bad_settings put on the errors they handle, so that callers
// see one code for a refused setting whichever check refused it.
constexpr int32_t kBadSettings = 9;
// Binary units, each 1024 times the one before. They are 64-bit so that limits such as 100 * G
// (107374182400) are computed without overflowing a 32-bit int.
constexpr int64_t K = 1024;
constexpr int64_t M = K * K;
constexpr int64_t G = M * K;
constexpr int64_t T = G * K;
// Held as a signed 64-bit value so that comparisons with setting values stay signed; with an
// unsigned constant of the same width, a negative setting would convert to a huge number.
constexpr int64_t kMaxU32 = 4294967295;
constexpr int64_t kMaxI64 = INT64_MAX;

// Returns a std::string because the text is built in a local buffer. Callers pass
// size_text(x).c_str() straight into an error call; the temporary lives until the end of that full
// statement, so the pointer is valid while the message is formatted. Do not store the c_str()
// pointer for later use.
std::string size_text(int64_t value) {
  char buffer[MISC_TEXT_SIZE];
  return misc_long_to_unit_text(value, buffer);
}

// A site tag line followed by the message.
error_stack* fail_at(const char* site, const char* message) {
  // The tag goes in first and the message is added to the same stack. The tag tells apart failures
  // that share their wording, such as settings 61 and 62.
  error_stack* es = errstack_create(kBadSettings, "Internal reference #%s.", site);
  errstack_add(es, "%s", message);
  return es;
}

// Another check's failure, reported as a settings failure.
error_stack* as_bad_settings(error_stack* es) {
  // Null means the other check passed and is handed through unchanged, so a call can be wrapped
  // directly in a return statement. For a failure only the code is replaced; the messages already
  // on the stack stay.
  if (es != nullptr) errstack_set_code(es, kBadSettings);
  return es;
}

// Both ends are inclusive. Some callers take a bound from another setting; if low ends up above
// high, no value passes.
bool in(int64_t v, int64_t low, int64_t high) { return low <= v && v <= high; }

// An absolute path whose last component is a usable file name.
bool is_valid_file_path(const char* text) {
  // Only the last component is given to the file name check. For "/etc/app.ini" that is "app.ini"
  // with length 7. The test for a leading slash comes first, which also guarantees that strrchr
  // finds a slash and that adding 1 to its result is valid. A path ending in a slash passes an
  // empty name with length 0 to the check.
  size_t length = strlen(text);
  if (length == 0 || text[0] != '/') return false;
  const char* name = strrchr(text, '/') + 1;
  return bv_dirpath_check_file_name(name, length - static_cast<size_t>(name - text)) == nullptr;
}

// Capacity of a tree of the given furcation and depth; -1 when the product
// stops growing (overflow), which counts as unlimited.
int64_t tree_capacity(int64_t furcation, int64_t depth) {
  // Multiplies depth - 1 times, so a depth of 1 gives the furcation itself, and furcation 100 with
  // depth 3 gives 1000000. The product is taken unsigned because signed overflow is undefined.
  // With furcation 65536 and depth 4 the steps are 2^32, 2^48 and then 2^64, which wraps to 0;
  // that is below 2^48, so the result is -1. A furcation of 1 stays at 1 and is not taken for
  // overflow.
  int64_t capacity = furcation;
  for (int64_t i = 1; i < depth; ++i) {
    auto next = static_cast<int64_t>(static_cast<uint64_t>(capacity) * static_cast<uint64_t>(furcation));
    if (next < capacity) return -1;
    capacity = next;
  }
  return capacity;
}

// Holds the rules for one settings object. It keeps a borrowed pointer and changes nothing, so the
// settings must outlive it; bp_settings_verify creates one on the stack for each call.
class Verifier {
 public:
  explicit Verifier(const bp_settings_t* s) : s_(s) {}

  // Reads another integer setting for a rule that spans several settings. The value comes back as
  // stored and may itself break its own rule, so callers must not assume that it is in range.
  int64_t no(uint32_t n) const { return bp_settings_get_int(s_, n); }

  error_stack* verify_int(uint32_t n, int64_t v) const;
  error_stack* verify_string(uint32_t n) const;

 private:
  error_stack* header_space(uint32_t n) const;
  const bp_settings_t* s_;
};

error_stack* Verifier::header_space(uint32_t) const {
  // Checks settings 135, 131 and 132 as a group whichever number was asked for, which is why the
  // parameter has no name. When all settings are validated in order, a bad value of 135 is
  // therefore reported under 131, the first number that reaches this test.
  if (!in(no(135), 512, 2048))
    return bp_error_create_bad_settings("Cluster header log round up size must be between %ld and %ld.", 512L, 2048L);
  if (!in(no(131), M, 100 * G))
    return bp_error_create_bad_settings("Cluster header low space threshold must be between %ld and %ld.", M, 100 * G);
  if (!in(no(132), M, 100 * G))
    return bp_error_create_bad_settings("Cluster header critical space threshold must be between %ld and %ld.", M,
                                        100 * G);
  // Strictly lower: equal thresholds are refused. Both values are already known to lie between 1
  // MiB and 100 GiB here.
  if (!(no(132) < no(131)))
    return bp_error_create_bad_settings(
        "Cluster header critical space threshold must be lower than the cluster header low space threshold.");
  return nullptr;
}

error_stack* Verifier::verify_int(uint32_t n, int64_t v) const {
  // The name is needed by cases that share one message between several settings, and by the
  // default branch.
  const char* key = bp_settings_name(n);
  // Case labels are setting numbers and every case returns on its own, so nothing falls through
  // from one rule into the next. Most limits are written twice, in the test and in the message
  // arguments, and both must change together. The arguments must also match their format: %ld
  // needs a long, hence the L suffixes.
  switch (n) {
    case 1:
      if (!bp_settings_parser_available(v)) return fail_at("C46A19EC", "Unknown blocklet parser.");
      return nullptr;
    case 2:
    case 3:
    case 4: {
      // The three length rules depend on the parser, so they look it up again instead of relying
      // on the check of setting 1, which may not have been run when a single setting is verified.
      int64_t parser = no(1);
      if (parser != 5 && parser != 6) return fail_at("E76FAF86", "Unknown blocklet parser.");
      if (n == 2) {
        if (v < 64)
          return bp_error_create_bad_settings("The minimum blocklet length must be at least %s.",
                                              size_text(64).c_str());
      } else if (n == 3) {
        // The mean must keep 64 bytes of distance from both ends. With a minimum of 64 and a
        // maximum of 1024 it may be anything from 128 to 960. The sums use 128 bits because
        // settings 2 and 4 may hold any 64-bit value here, and subtracting or adding 64 could
        // overflow.
        if (!(static_cast<__int128>(v) <= static_cast<__int128>(no(4)) - 64))
          return bp_error_create_bad_settings(
              "The maximum blocklet length must be at least %s bytes greater than the mean\nblocklet length.",
              size_text(64).c_str());
        if (!(static_cast<__int128>(v) >= static_cast<__int128>(no(2)) + 64))
          return bp_error_create_bad_settings(
              "The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and the "
              "minimum distance between the mean and the minimum\nblocklet lengths must be %s bytes.",
              size_text(64).c_str());
      } else {
        // The upper limit depends on the parser: 1048576 for parser 5 and 102400 for parser 6.
        // There is no lower limit in this case; it follows from the other two, since a minimum of
        // at least 64 and two distances of 64 force the maximum to be at least 192.
        int64_t limit = parser == 5 ? M : 100 * K;
        if (v > limit)
          return bp_error_create_bad_settings("The maximum blocklet length must be less than or equal to %s.",
                                              size_text(limit).c_str());
      }
      return nullptr;
    }
    case 5: {
      // Values outside 0 to 10 are replaced by 11 before narrowing to 32 bits. A plain cast would
      // turn 4294967296 into 0 and so check a different algorithm from the one stored. The same
      // number is then used to look up the description for the message.
      uint32_t algorithm = in(v, 0, 10) ? static_cast<uint32_t>(v) : 11;
      if (!bv_compress_algorithm_is_usable(algorithm))
        return bp_error_create_bad_settings("Unsupported compression function \"%s\".",
                                            bv_compress_algorithm_description(algorithm));
      return nullptr;
    }
    case 6:
      // The stored value is first mapped to a function id, and it is the id, not the value, that
      // is compared with 25.
      if (bp_settings_hash_function_id(v) == 25) return bp_error_create_bad_settings("Unknown hash function.");
      return nullptr;
    case 7:
      if (!in(v, 0, 2)) return bp_error_create_bad_settings("Unknown BLOB tag algorithm.");
      return nullptr;
    case 8:
      if (!in(v, 0, 1)) return bp_error_create_bad_settings("Unknown reference counting mode.");
      return nullptr;
    case 10:
      if (!in(v, 1, 16)) return bp_error_create_bad_settings("Bitmap runs per cycle must be between 1 and %ld.", 16L);
      // A single run is accepted with any value of setting 12; more than one run needs setting 12
      // to be nonzero.
      if (v != 1 && no(12) == 0)
        return bp_error_create_bad_settings("Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
      return nullptr;
    case 11:
      if (!in(v, 1, 10)) return bp_error_create_bad_settings("Bitmap set bit count must be between 1 and %ld.", 10L);
      return nullptr;
    case 12:
      if (v == 11) return bp_error_create_bad_settings("Unknown bitmap compression function.");
      return nullptr;
    case 13:
      if (!in(v, 0, 4)) return bp_error_create_bad_settings("Unknown index cache mode.");
      return nullptr;
    case 15:
      if (!in(v, 5, 95))
        return bp_error_create_bad_settings("The minimum index cycle split threshold must be betweeen %ld and %ld.", 5L,
                                            95L);
      return nullptr;
    case 16:
      // Compared with the minimum before the fixed range, so a value that breaks both rules gets
      // the message about the minimum. With setting 15 at 20, a value of 3 is reported as below
      // the minimum threshold.
      if (v < no(15))
        return bp_error_create_bad_settings(
            "The maximum index cycle split threshold must be greater or equal to the\nminimum split threshold.");
      if (!in(v, 5, 95))
        return bp_error_create_bad_settings("The maximum index cycle split threshold must be between %ld and %ld.", 5L,
                                            95L);
      return nullptr;
    case 19:
      if (v < K)
        return bp_error_create_bad_settings("The index cycle write cache must be at least %s.", size_text(K).c_str());
      if (v > 512 * K)
        return bp_error_create_bad_settings("The index cycle write cache must be less than or equal to %s.",
                                            size_text(512 * K).c_str());
      return nullptr;
    case 20: {
      int64_t cycle = no(93);
      // The cycle size is tested before the early exit for 0, so a bad cycle size is reported here
      // even when no maximum index size is set. The rule of setting 93 itself asks only for a
      // multiple of 512 KiB; its range is enforced here. The test also keeps the remainder below
      // from dividing by zero.
      if (!in(cycle, 512 * K, 512 * M))
        return bp_error_create_bad_settings("The index cycle size must be at least %s and no more than %s.",
                                            size_text(512 * K).c_str(), size_text(512 * M).c_str());
      // Zero means that there is no maximum, so the remaining rules do not apply. Setting 79
      // relies on the same meaning.
      if (v == 0) return nullptr;
      if (v < 512 * K)
        return bp_error_create_bad_settings("The maximum index size must be at least %s.", size_text(512 * K).c_str());
      if (no(45) != 0)
        return bp_error_create_bad_settings(
            "You cannot use both a maximum index size and enable blocklet duplication.");
      // The index must hold a whole number of cycles. With a cycle size of 50 MiB, a maximum of
      // 100 MiB passes and 120 MiB is refused, as 20 MiB would be left over.
      if (v % cycle != 0)
        return bp_error_create_bad_settings("The maximum index size must be a multiple of %s.",
                                            size_text(cycle).c_str());
      return nullptr;
    }
    case 21:
      if (!in(v, 1, 6)) return bp_error_create_bad_settings("Unknown index sift method.");
      return nullptr;
    case 22:
      if (!in(v, 1, 100))
        return bp_error_create_bad_settings("The index sift strength must be between %ld and %ld.", 1L, 100L);
      return nullptr;
    case 23:
      // Doubled in 128 bits, since setting 4 may hold a value whose double does not fit in 64
      // bits.
      if (static_cast<__int128>(v) < 2 * static_cast<__int128>(no(4)))
        return bp_error_create_bad_settings(
            "Average cluster body size must be at least twice the maximum blocklet length.");
      if (v > 100 * M)
        return bp_error_create_bad_settings("Cluster body size must be less than or equal to %s.",
                                            size_text(100 * M).c_str());
      return nullptr;
    case 24:
      if (!in(v, 50, 100))
        return bp_error_create_bad_settings("Cluster fat blocklet percent must be between %ld and %ld.", 50L, 100L);
      return nullptr;
    case 25:
      if (v < M)
        return bp_error_create_bad_settings("The cluster header cache size must be at least %s.", size_text(M).c_str());
      return nullptr;
    case 26:
    case 27: {
      // Both sizes must have room for two cluster bodies. The double of the largest 64-bit value
      // is 2^64 - 2, which still fits an unsigned 64-bit number, so the message can show it as
      // plain digits when it is too large for size_text.
      __int128 least = 2 * static_cast<__int128>(no(23));
      if (v < least) {
        // The least size fits the message only when it fits a value.
        std::string shown = least > kMaxI64 ? std::to_string(static_cast<unsigned long long>(least)) : size_text(static_cast<int64_t>(least));
        return bp_error_create_bad_settings(n == 26 ? "The cluster body cache size must be at least %s."
                                                    : "The cluster queue size must be at least %s.",
                                            shown.c_str());
      }
      return nullptr;
    }
    case 28:
    case 106:
      if (!in(v, 1, 128))
        return bp_error_create_bad_settings("The number of cluster queue write threads must be between 1 and %ld.",
                                            128L);
      return nullptr;
    case 30:
      if (!in(v, 1, 65536))
        return bp_error_create_bad_settings("Cluster tree furcation must be between 1 and %ld.", 65536L);
      return nullptr;
    case 31: {
      if (!in(v, 1, 10)) return bp_error_create_bad_settings("Cluster tree depth must be between 1 and %ld.", 10L);
      int64_t capacity = tree_capacity(no(30), v);
      // A capacity of -1 means overflow and passes as large enough. Otherwise the tree must have
      // room for the maximum number of clusters in setting 60: furcation 100 and depth 3 hold
      // 1000000, so a count of 1000001 is refused. Raising setting 60 can thus make setting 31
      // fail.
      if (capacity != -1 && capacity < no(60))
        return bp_error_create_bad_settings(
            "The cluster tree depth and furcation do not create a large enough tree (%ld) to\nhold the maximum number "
            "of clusters (%ld).",
            capacity, no(60));
      return nullptr;
    }
    case 32:
      // Both limits come from other settings: the transfer size in 53 and the cluster body size in
      // 23. If 53 is larger than 23, no gap size can pass.
      if (!in(v, no(53), no(23)))
        return bp_error_create_bad_settings(
            "The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (%ld), and a "
            "maximum value of ClusterBodySize (%s).",
            no(53), size_text(no(23)).c_str());
      return nullptr;
    case 34:
      if (v < 1)
        return bp_error_create_bad_settings("The delete buffer size must be at least %s.", size_text(1).c_str());
      return nullptr;
    case 35:
    case 151: {
      // The least size is computed from the settings object as a whole, so changes to other
      // settings can move it. Settings 35 and 151 share this limit and differ only in the message.
      auto least = static_cast<int64_t>(bp_settings_min_retrieve_buffer_size(s_));
      if (v < least)
        return bp_error_create_bad_settings(n == 35 ? "The retrieve buffer size must be at least %s."
                                                    : "The retrieve stream buffer size must be at least %s.",
                                            size_text(least).c_str());
      return nullptr;
    }
    case 36: {
      __int128 triple = 3 * static_cast<__int128>(no(4));
      // The larger of three maximum blocklets and 100 KiB, plus one transfer block. With a block
      // of 4096, a maximum blocklet of 32768 gives 98304, so 102400 wins and the least size is
      // 106496; a maximum of 60000 gives 180000 + 4096 = 184096.
      __int128 least = (triple > 102400 ? triple : 102400) + no(53);
      if (v < least) {
        std::string shown = least > kMaxI64 ? std::to_string(static_cast<unsigned long long>(least)) : size_text(static_cast<int64_t>(least));
        return bp_error_create_bad_settings("The store buffer size must be at least %s.", shown.c_str());
      }
      return nullptr;
    }
    case 37:
      if (v < 1)
        return bp_error_create_bad_settings("The verify buffer size must be at least %s.", size_text(1).c_str());
      return nullptr;
    case 41:
      if (v < 0) return bp_error_create_bad_settings("Max disk parameter must be non-negative.");
      return nullptr;
    case 42:
      if (v < 1) return bp_error_create_bad_settings("Index mutex count must be at least 1.");
      return nullptr;
    case 43:
      if (v < 0) return bp_error_create_bad_settings("Index sweep count must be non-negative (zero disables).");
      return nullptr;
    case 44:
      if (v < 0) return bp_error_create_bad_settings("Index sweep delay must be non-negative.");
      return nullptr;
    case 45:
      // Zero turns duplication off and skips the range. A value of 1 is refused, as the range
      // starts at 2.
      if (v != 0 && !in(v, 2, 1000000000))
        return bp_error_create_bad_settings("Duplicate threshold must be between 2 and %ld.", 1000000000L);
      return nullptr;
    case 46:
      // Zero disables deduplication and is accepted whatever setting 45 holds.
      if (v == 0) return nullptr;
      if (no(45) == 0)
        return bp_error_create_bad_settings("Deduplicate threshold must be disabled if duplicate threshold is.");
      // Must stay strictly below the duplicate threshold. With setting 45 at 10, the values 1 to 9
      // pass and 10 is refused. A negative value gets past this test and is caught by the next
      // one.
      if (v >= no(45))
        return bp_error_create_bad_settings("Deduplicate threshold must be less than duplicate threshold.");
      if (v < 0) return bp_error_create_bad_settings("Deduplicate threshold must be at least 1.");
      return nullptr;
    case 50:
      if (!in(v, 1, kMaxU32))
        return bp_error_create_bad_settings("Blocklet tenure threshold must be between 1 and %ld.", kMaxU32);
      return nullptr;
    case 51:
      if (!in(v, 0, 1)) return bp_error_create_bad_settings("Unknown pool type.");
      return nullptr;
    case 52:
      if (!in(v, 0, 1)) return bp_error_create_bad_settings("Unknown Direct I/O mode.");
      return nullptr;
    case 53:
      // The block size check belongs to another module. Its error is kept, a line naming this
      // setting is added, and the code is changed to the settings one.
      if (error_stack* es = bp_param_check_block_size(v)) {
        errstack_add(es, "Optimum block transfer size is not valid.");
        return as_bad_settings(es);
      }
      return nullptr;
    case 54:
      if (v < 1)
        return bp_error_create_bad_settings("The blocklet buffer size must be at least %s.", size_text(1).c_str());
      return nullptr;
    case 57:
      if (!in(v, 0, 1)) return bp_error_create_bad_settings("Unknown cluster reuse setting.");
      return nullptr;
    case 59:
      if (!in(v, 1, kMaxU32))
        return bp_error_create_bad_settings("BLOB tenure threshold must be between 1 and %ld.", kMaxU32);
      return nullptr;
    case 60:
      if (!in(v, 1, kMaxU32))
        return bp_error_create_bad_settings("Max cluster count must be between 1 and %ld.", kMaxU32);
      return nullptr;
    case 61:
      // Only 0 is accepted for settings 61 and 62. Their messages are the same, so the site tag is
      // what shows which of the two failed.
      if (v != 0) return fail_at("67EEC50D", "Cluster allocation is not supported by this build.");
      return nullptr;
    case 62:
      if (v != 0) return fail_at("AC90DAA6", "Cluster allocation is not supported by this build.");
      return nullptr;
    case 63:
      if (!in(v, 0, 1))
        return bp_error_create_bad_settings("Automatic repopulate index must be either 0 (disabled) or 1 (enabled).");
      return nullptr;
    case 64:
      // Two lower limits apply: the retrieve stream buffer plus 10 MiB, and a fixed 10340 KiB. As
      // 10 MiB is 10240 KiB, the fixed limit decides only while setting 151 is below 100 KiB. The
      // sum is taken in 128 bits because setting 151 may be close to the largest 64-bit value.
      if (static_cast<__int128>(v) < static_cast<__int128>(no(151)) + 10 * M)
        return bp_error_create_bad_settings(
            "The replicate source buffer size must be at least %s greater than the retrieve stream buffer size which "
            "is %s.",
            size_text(10 * M).c_str(), size_text(no(151)).c_str());
      if (v < 10340 * K)
        return bp_error_create_bad_settings("The replicate source buffer size must be at least %s.",
                                            size_text(10340 * K).c_str());
      return nullptr;
    case 65:
      if (v < 10 * M)
        return bp_error_create_bad_settings("The replicate target buffer size must be at least %s.",
                                            size_text(10 * M).c_str());
      return nullptr;
    case 69:
      if (!in(v, 0, 1))
        return bp_error_create_bad_settings("Invalid cache algorithm, must be \"%s\" or \"%s\".", "LRU", "LFU");
      return nullptr;
    case 70:
    case 127:
      // These are the two inactive settings that bp_settings_verify still lets through, and they
      // must be 0.
      if (v != 0)
        return bp_error_create_bad_settings(
            "Cluster blocklet runs are not supported. Cannot open a revireraz that has the ClusterRunSize setting "
            "enabled or MaxClusterRunSize greater than zero.");
      return nullptr;
    case 71:
      if (!in(v, 1, 32)) return bp_error_create_bad_settings("Verify thread count must be between 1 and %ld.", 32L);
      return nullptr;
    case 73:
      if (!in(v, 1024, G))
        return bp_error_create_bad_settings("The %s B+ node size must be between %ld and %s.", "BLOB index", 1024L,
                                            size_text(G).c_str());
      return nullptr;
    case 74:
      if (!in(v, 10, kMaxU32))
        return bp_error_create_bad_settings(
            "The %s B+ tree internal node cache size must be at least %ld and no more than %ld.", "BLOB index", 10L,
            kMaxU32);
      return nullptr;
    case 75:
      if (!in(v, 3, kMaxU32))
        return bp_error_create_bad_settings(
            "The %s B+ tree leaf node cache size must be at least %ld and no more than %ld.", "BLOB index", 3L,
            kMaxU32);
      return nullptr;
    case 76:
      // The range and the multiple of 4 are tested together and share a message. Setting 175
      // derives its limit from this size.
      if (!in(v, 256, G) || v % 4 != 0)
        return bp_error_create_bad_settings(
            "The %s strand data block size must be between %ld and %s, and a multiple of 4.", "BLOB index", 256L,
            size_text(G).c_str());
      return nullptr;
    case 77:
      if (!in(v, 85, 95))
        return bp_error_create_bad_settings("The compact index target size must be at least %ld and no more than %ld.",
                                            85L, 95L);
      return nullptr;
    case 78:
      if (!in(v, 5, 10))
        return bp_error_create_bad_settings("The compact index tolerance must be at least %ld and no more than %ld.",
                                            5L, 10L);
      return nullptr;
    case 79: {
      if (v < 512 * K)
        return bp_error_create_bad_settings("The minimum index size must be at least %s.", size_text(512 * K).c_str());
      // A maximum of 0 means that none is set, so the comparison is skipped; without that test
      // every minimum would be refused when there is no maximum.
      if (no(20) != 0 && v > no(20))
        return bp_error_create_bad_settings(
            "The minimum index size must be less than or equal to the maximum index\nsize.");
      // A cycle size of 0 or less divides nothing (and must not be divided by).
      int64_t cycle = no(93);
      if (cycle <= 0 || v % cycle != 0)
        return bp_error_create_bad_settings("The minimum index size must be a multiple of %s.",
                                            size_text(cycle).c_str());
      return nullptr;
    }
    case 80:
      if (!in(v, 0, 1)) return bp_error_create_bad_settings("Unknown index load background setting.");
      return nullptr;
    case 81:
    case 83:
      if (!in(v, 1, 255))
        return bp_error_create_bad_settings(
            "The cluster header and index file count must be at least %ld and no more than %ld.", 1L, 255L);
      return nullptr;
    case 82:
    case 84:
    case 137:
      // Only the lower end is tested. The upper end shown in the message is the largest 64-bit
      // value, which no stored value can exceed.
      if (v < 0)
        return bp_error_create_bad_settings(
            "The cluster header and index file growth must be at least %ld and no more than %ld.", 0L, kMaxI64);
      return nullptr;
    case 85:
      if (!in(v, 0, 1)) return bp_error_create_bad_settings("Unknown index disk cache setting.");
      return nullptr;
    case 87:
      if (!in(v, 10240, M))
        return bp_error_create_bad_settings("The journal file size must be at least %ld and no more than %ld.", 10240L,
                                            M);
      return nullptr;
    case 88:
      // Zero stands for "Disabled" and lies outside the range, so it is let through first.
      if (v != 0 && !in(v, 1024, 512 * M))
        return bp_error_create_bad_settings(
            "The index cycle bitmap size must be at least %ld and no more than %ld, or \"Disabled\".", 1024L, 512 * M);
      return nullptr;
    case 89:
      if (v < 0) return bp_error_create_bad_settings("The minimum filter blocklet length must be at least 1.");
      if (v > no(4))
        return bp_error_create_bad_settings(
            "The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet length (%s).",
            size_text(no(4)).c_str());
      return nullptr;
    case 90:
    case 119:
    case 143:
    case 148:
      // These settings accept any value. They are listed so that they do not reach the default
      // branch, which reports a number without a rule.
      return nullptr;
    case 91:
      if (!in(v, 1, 128))
        return bp_error_create_bad_settings(
            "The cluster allocate batch count must be at least %ld and no more than %ld.", 1L, 128L);
      return nullptr;
    case 93:
      // Zero is a multiple too and passes here; setting 20 refuses it when its own rule runs.
      if (v % (512 * K) != 0)
        return bp_error_create_bad_settings("The index cycle size must be a multiple of %s.",
                                            size_text(512 * K).c_str());
      return nullptr;
    case 94:
      // The upper limit of 262144 is inclusive. The message says "less than", so it prints 262145.
      if (!in(v, 17, 262144))
        return bp_error_create_bad_settings("The cluster table block size must be at least %ld bytes and less than %s.",
                                            17L, size_text(262145).c_str());
      return nullptr;
    case 95:
      if (!in(v, 1, 100))
        return bp_error_create_bad_settings(
            "The cluster table flush percentage must be at least %ld%% and less than or equal to %ld%%.", 1L, 100L);
      return nullptr;
    case 96: {
      if (v < 1024) {
        // The upper limit shown is 2^63, one more than a signed 64-bit value can hold. It
        // therefore needs the unsigned formatter and a buffer of its own, and no test is needed
        // for it.
        char limit[MISC_TEXT_SIZE];
        return bp_error_create_bad_settings("The cluster table cache size must be at least %ld bytes and less than %s.",
                                            1024L, misc_ulong_to_unit_text(uint64_t{1} << 63, limit));
      }
      // The cache must hold at least two blocks of setting 94, doubled in 128 bits to avoid
      // overflow.
      if (static_cast<__int128>(v) < 2 * static_cast<__int128>(no(94)))
        return bp_error_create_bad_settings(
            "The cluster table cache size must be at least twice the cluster table block size, which is %s.",
            size_text(no(94)).c_str());
      return nullptr;
    }
    case 97: {
      if (!in(v, 1, 2097024))
        return bp_error_create_bad_settings(
            "The cluster table reuse threshold must be at least %ld and less than or equal to %ld.", 1L, 2097024L);
      // Setting 94 is capped at its own largest legal value, because it may not have been verified
      // yet. The cap also keeps the multiplication by 8 from overflowing.
      int64_t block = no(94) < 262144 ? no(94) : 262144;
      // Each block gives 8 clusters for every byte beyond its first 16. A block of 4096 gives 4080
      // * 8 = 32640, and the largest block of 262144 gives 262128 * 8 = 2097024, the fixed limit
      // tested above. A block below 16 gives 0, so every threshold is then refused.
      int64_t bits = block < 16 ? 0 : (block - 16) * 8;
      if (v > bits)
        return bp_error_create_bad_settings(
            "The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
            "clusters), which is %lu.",
            static_cast<unsigned long>(bits));
      return nullptr;
    }
    case 103:
    case 104:
      // Setting 104 is paired with file count 81, and 103 with file count 83: a run length other
      // than 1 needs a file count other than 1. Both pairs are tested for either number, so a bad
      // 104 is already reported under 103 when all settings are validated. The test is for "not
      // 1", so a run length of 0 with a single file gets this message rather than the next one.
      if ((no(104) != 1 && no(81) == 1) || (no(103) != 1 && no(83) == 1))
        return bp_error_create_bad_settings(
            "The cluster header file blocks per run and index file cycles per run settings may only be larger than one "
            "if the corresponding file count is also larger than one.");
      if (v < 1)
        return bp_error_create_bad_settings(
            "The cluster header file blocks per run and index file cycles per run settings  must be at least %ld and "
            "no more than %ld.",
            1L, kMaxI64);
      return nullptr;
    case 105:
      if (!in(v, 1, 256))
        return bp_error_create_bad_settings(
            "The blocklet index frequency must be at least %ld and less than or equal to %ld.", 1L, 256L);
      // The range test comes first, so the value is between 1 and 256 and the cast to unsigned
      // cannot change it.
      if (!misc_is_doubling_of(1, 256, static_cast<uint64_t>(v)))
        return bp_error_create_bad_settings("The blocklet index frequency must be a power of 2.");
      return nullptr;
    case 107:
      if (!in(v, 0, 1))
        return bp_error_create_bad_settings("Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash.");
      return nullptr;
    case 110:
      // The rule lives with the BLOB budget code; only the error code is adapted here.
      return as_bad_settings(bp_blob_budget_operations_check(v));
    case 111:
      if (v < 16384)
        return bp_error_create_bad_settings(
            "The BLOB budget window size must be at least %ld and less than or equal to %ld.", 16384L, kMaxI64);
      return nullptr;
    case 112:
    case 113:
      // -1 is let through as "Unlimited", so 0 remains a real count.
      if (v < -1)
        return bp_error_create_bad_settings(
            "The BLOB budget read and write counts must either be \"Unlimited\", or be at least %ld and less than or "
            "equal to %ld.",
            0L, kMaxI64);
      return nullptr;
    case 120:
      if (!in(v, 1, 32768))
        return bp_error_create_bad_settings("The menu count must be between %ld and %ld.", 1L, 32768L);
      return nullptr;
    case 121:
      if (!in(v, 1, 32))
        return bp_error_create_bad_settings("The pending menu count must be between %ld and %ld.", 1L, 32L);
      return nullptr;
    case 125:
      if (v < 0)
        return bp_error_create_bad_settings("BLOB index data growth blocks must not be less than zero, value is %ld.",
                                            v);
      if (v > kMaxU32)
        return bp_error_create_bad_settings("BLOB index data growth blocks must be no more than %ld, value is %ld.",
                                            kMaxU32, v);
      return nullptr;
    case 126:
      if (v < 0)
        return bp_error_create_bad_settings(
            "BLOB index data free list preferred blocks must not be less than zero, value is %ld.", v);
      if (v > kMaxU32)
        return bp_error_create_bad_settings(
            "BLOB index data free list preferred blocks must be no more than %ld, value is %ld.", kMaxU32, v);
      return nullptr;
    case 128:
      if (!in(v, 1, 2)) return bp_error_create_bad_settings("Unsupported cluster header version.");
      return nullptr;
    case 129:
      if (!in(v, M, G))
        return bp_error_create_bad_settings("Cluster header buffer size must be between %ld and %ld.", M, G);
      // The buffer may be as large as the critical space but no larger. With the rules of 131, 132
      // and 134, this gives 129 <= 132, with 132 strictly below both 131 and 134. Raising 132 may
      // therefore require raising 131 and 134 as well.
      if (v > no(132))
        return bp_error_create_bad_settings(
            "ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
      return nullptr;
    case 130:
      if (!in(v, 105, 500))
        return bp_error_create_bad_settings("Cluster header ratio must be between %ld and %ld.", 105L, 500L);
      return nullptr;
    case 131:
    case 132:
      // The added line tells the reader that the settings fail as a combination, since the first
      // message may be about a setting other than the one being verified.
      if (error_stack* es = header_space(n)) {
        errstack_add(es,
                     "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
                     "settings is invalid.");
        return es;
      }
      return nullptr;
    case 133:
      // The lower limit follows the transfer block size in setting 53, while the upper limit is
      // fixed at 100 MiB.
      if (v < no(53))
        return bp_error_create_bad_settings(
            "Cluster header index buffer size must not be smaller than the optimum block size.");
      if (v > 100 * M)
        return bp_error_create_bad_settings("Cluster header index buffer size must not be greater than %ld.", 100 * M);
      return nullptr;
    case 134:
      if (!in(v, M, 100 * G))
        return bp_error_create_bad_settings("Cluster header minimum capacity must be between %ld and %ld.", M, 100 * G);
      if (v <= no(132))
        return bp_error_create_bad_settings(
            "ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold settings.");
      return nullptr;
    case 135:
      if (!in(v, 512, 2048))
        return bp_error_create_bad_settings("Cluster header log round up size must be between %ld and %ld.", 512L,
                                            2048L);
      return nullptr;
    case 136:
      if (!in(v, 0, 1))
        return bp_error_create_bad_settings(
            "Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking.");
      return nullptr;
    case 138:
      // The upper limit is the header buffer size in setting 129, so shrinking that buffer can
      // make this setting fail. Zero is accepted.
      if (!in(v, 0, no(129)))
        return bp_error_create_bad_settings(
            "Cluster header min read size must be between 0 and cluster header buffer size.");
      return nullptr;
    case 139:
      if (!in(v, 0, 1))
        return bp_error_create_bad_settings(
            "Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\".");
      return nullptr;
    case 140:
      if (v < -1)
        return bp_error_create_bad_settings(
            "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\"");
      return nullptr;
    case 141:
      if (!in(v, 0, 1))
        return bp_error_create_bad_settings(
            "Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\".");
      return nullptr;
    case 142:
      if (!in(v, 1, kMaxU32))
        return bp_error_create_bad_settings(
            "CompactClustersBatchCount_ is invalid. The value must be greater than zero and less than %lu.",
            static_cast<unsigned long>(kMaxU32));
      return nullptr;
    case 144:
      if (v > kMaxU32)
        return bp_error_create_bad_settings("The must filter skip length must be most %lu.",
                                            static_cast<unsigned long>(kMaxU32));
      return nullptr;
    case 149:
      if (v < M)
        return bp_error_create_bad_settings("The reference count verify buffer size must be between %ld and %ld.", M,
                                            kMaxI64);
      return nullptr;
    case 150:
      if (!in(v, 1, 32)) return bp_error_create_bad_settings("Compact thread count must be between 1 and %ld.", 32L);
      return nullptr;
    case 153:
    case 154:
    case 157:
    case 171:
    case 173:
    case 189:
    case 195:
      // On/off settings share this rule and take the name in the message from key. A new setting
      // of this kind needs only another case label.
      if (!in(v, 0, 1))
        return bp_error_create_bad_settings("Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".", key);
      return nullptr;
    case 155:
      if (!in(v, 0, 100 * T))
        return bp_error_create_bad_settings(
            "ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".",
            size_text(100 * T).c_str());
      return nullptr;
    case 156:
      // Enabling this requires cluster reuse, setting 57, to be on. Turning reuse off while this
      // is 1 makes this setting fail, not 57.
      if (v == 1 && no(57) != 1)
        return bp_error_create_bad_settings("StoreCompactClusters cannot be enabled with cluster reuse disabled.");
      return nullptr;
    case 158:
      if (v < 1)
        return bp_error_create_bad_settings("The number of work queue threads must be between 1 and %ld.", kMaxI64);
      return nullptr;
    case 159:
      if (!in(v, 0, 100))
        return bp_error_create_bad_settings("Work queue throttle percent must be between %ld and %ld.", 0L, 100L);
      return nullptr;
    case 160:
      // The value is passed on as unsigned, so a negative one reaches the check as a very large
      // number.
      return as_bad_settings(bp_verify_scrub_types_check(static_cast<uint64_t>(v)));
    case 161:
      if (!in(v, 1, kMaxU32))
        return bp_error_create_bad_settings("Verify scrub clusters interval must be between %ld and %ld.", 1L, kMaxU32);
      return nullptr;
    case 162:
      if (v < 0) return bp_error_create_bad_settings("RetrieveStreamRequestLimit must be a non-negative value.");
      return nullptr;
    case 163:
      if (v < 0)
        return bp_error_create_bad_settings("Verify BLOBs thread count must be between %ld and %ld.", 0L, kMaxI64);
      return nullptr;
    case 164:
      if (v < 1)
        return bp_error_create_bad_settings("Verify BLOBs batch size must be between %ld and %ld.", 1L, kMaxI64);
      return nullptr;
    case 165:
      // Covers only the absolute range. The rule that the value may not go down needs the old
      // settings too and is in bp_settings_check_change.
      if (!in(v, 1, kMaxU32))
        return bp_error_create_bad_settings("%s must be a value between %ld and %ld.", key, 1L, kMaxU32);
      return nullptr;
    case 166:
      if (v < -1) return bp_error_create_bad_settings("RetrieveStreamNetworkBufferSize must be a non-negative value.");
      return nullptr;
    case 167:
      if (v < 0)
        return bp_error_create_bad_settings("DeferredBLOBStitchCount must be a positive value or \"Disabled\".");
      return nullptr;
    case 168:
      if (v < 0)
        return bp_error_create_bad_settings("DeferredBLOBStitchSources must be a positive value or \"Disabled\".");
      return nullptr;
    case 169:
      if (v < 1) return bp_error_create_bad_settings("Verify references online batch size must be greater than 0.");
      return nullptr;
    case 170:
      if (v < 1)
        return bp_error_create_bad_settings("VerifyBlockletsThreadCount must be between %ld and %ld.", 1L, kMaxI64);
      return nullptr;
    case 172:
      if (!in(v, 1, kMaxU32))
        return bp_error_create_bad_settings("ClusterQueueMaxHeaderAppendBatch must be between %ld and %ld.", 1L,
                                            kMaxU32);
      return nullptr;
    case 174:
      if (v < 0)
        return bp_error_create_bad_settings("CachedBLOBStitchSources must be a positive value or \"Disabled\".");
      return nullptr;
    case 175: {
      // Unsigned 32-bit division; a block size of 0 sets no limit rather
      // than dividing by zero.
      auto block = static_cast<uint32_t>(no(76));
      // Keeps the value times the block size of setting 76 within 32 bits. A block size of 1024
      // gives 4294967295 / 1024 = 4194303, and 4194303 * 1024 = 4294966272 still fits. Larger
      // blocks thus lower the number allowed.
      int64_t limit = block == 0 ? kMaxU32 : static_cast<int64_t>(uint32_t{0xFFFFFFFFu} / block);
      if (!in(v, 1, limit))
        return bp_error_create_bad_settings("%s must be a value between %ld and %ld.", key, 1L, limit);
      return nullptr;
    }
    case 181:
    case 185:
      if (v < (n == 181 ? 1 : -1))
        return bp_error_create_bad_settings("S3RequestTimeout value %ld, must be greater than 0.", v);
      return nullptr;
    case 187:
      if (!in(v, 1, 1000))
        return bp_error_create_bad_settings("Cluster header log base rewrite ratio must be between %ld and %ld.", 1L,
                                            1000L);
      return nullptr;
    case 188:
      if (!in(v, 1, 10))
        return bp_error_create_bad_settings("Cluster header log low space grades must be between %ld and %ld.", 1L,
                                            10L);
      return nullptr;
    case 190:
      if (v < -1)
        return bp_error_create_bad_settings(
            "ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\".");
      return nullptr;
    case 191:
      if (v < 1) return bp_error_create_bad_settings("Liberate cluster count must be a positive integer.");
      return nullptr;
    case 192:
      if (v < 1)
        return bp_error_create_bad_settings("BLOB tree defragmentation thread count must be a positive integer.");
      return nullptr;
    case 193:
      if (v < 1) return bp_error_create_bad_settings("Liberate flush count must be a positive integer.");
      return nullptr;
    case 194:
      if (v < 0)
        return bp_error_create_bad_settings("Liberate BLOB buffer size must be a positive integer or \"Disabled\".");
      return nullptr;
    default:
      // Reached when an integer setting has no case above. An active setting added to the list
      // therefore needs a case here even if it accepts every value.
      BV_FAIL("Missing setting in bp_settings_verify()!\nMissing setting is %s, value is %ld.", key, v);
      return nullptr;
  }
}

error_stack* Verifier::verify_string(uint32_t n) const {
  // Sized for the longest string setting plus its terminating zero. The copy is local, so the
  // messages below must not keep a pointer to it.
  char value[BP_SETTING_STRING_MAX + 1];
  bp_settings_get_string(s_, n, value);
  switch (n) {
    case 176:
    case 177:
    case 178:
    case 179:
      // An empty string counts as not set and passes with any pool type. The four settings share
      // the rule and the message.
      if (value[0] != '\0' && no(51) != 2)
        return bp_error_create_bad_settings("S3 settings must not be set unless PoolType is set to \"S3\".");
      return nullptr;
    case 186:
      // Empty means that no file is configured. Otherwise the path must be absolute: "app.ini" is
      // refused for lack of a leading slash. Only the syntax is examined here, not whether the
      // file exists.
      if (value[0] != '\0' && !is_valid_file_path(value))
        return bp_error_create_bad_settings("INIFilePath must be a syntactically valid path to a file.");
      return nullptr;
    default:
      BV_FAIL("Missing setting in bp_settings_verify_str()!\nMissing setting is %s, value is %s.", bp_settings_name(n),
              value);
      return nullptr;
  }
}

}  // namespace

// Verifies one setting as it is currently stored, not a proposed value; to test a change, store it
// in a settings object first. Returns null if the setting passes or has no rule to apply. The
// error stack otherwise goes to the caller.
error_stack* bp_settings_verify(const bp_settings_t* settings, uint32_t n) {
  bp_settings_check(settings);
  // Retired settings have no rule, except the two whose feature is gone
  // and that must therefore stay off.
  if (!bp_settings_is_active(n) && n != 70 && n != 127) return nullptr;
  Verifier verifier(settings);
  // String and integer settings have separate switches, and each reports a number it does not
  // know. A new setting needs its case in the switch that matches its kind.
  if (bp_settings_is_string(n)) return verifier.verify_string(n);
  return verifier.verify_int(n, bp_settings_get_int(settings, n));
}

// Stops at the first setting that fails, so the caller learns of one problem at a time. The
// optional output receives the number of that setting, or BP_SETTINGS_COUNT when all pass, a value
// that is not itself a setting number.
error_stack* bp_settings_validate(const bp_settings_t* settings, uint32_t* failing_number_or_null) {
  bp_settings_check(settings);
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) {
    // A rule may read settings with higher numbers that have not been checked yet; setting 3, for
    // instance, reads 4, and 20 reads 93. That is why the rules guard against overflow and zero
    // divisors on their own instead of relying on this order.
    if (error_stack* es = bp_settings_verify(settings, n)) {
      if (failing_number_or_null) *failing_number_or_null = n;
      return es;
    }
  }
  if (failing_number_or_null) *failing_number_or_null = BP_SETTINGS_COUNT;
  return nullptr;
}

// Tests one integer setting against limits chosen by the caller, both inclusive. It does not run
// the setting's own rule and does not look at whether the setting is active.
error_stack* bp_settings_check_range(const bp_settings_t* settings, uint32_t n, int64_t low, int64_t high) {
  int64_t v = bp_settings_get_int(settings, n);
  if (in(v, low, high)) return nullptr;
  return bp_error_create_bad_settings("%s setting must be between %ld and %ld.", bp_settings_name(n), low, high);
}

// Allows setting 165 to stay or grow but never to shrink. With a current value of 4, a new value
// of 4 or 8 passes and 3 is refused. No other setting is compared, and neither object is validated
// here, so this adds to bp_settings_validate and does not replace it.
error_stack* bp_settings_check_change(const bp_settings_t* current, const bp_settings_t* next) {
  constexpr uint32_t kMaximumSubTrees = 165;
  int64_t now = bp_settings_get_int(current, kMaximumSubTrees);
  int64_t wanted = bp_settings_get_int(next, kMaximumSubTrees);
  const char* key = bp_settings_name(kMaximumSubTrees);
  // Tested first, with the current value shown as the lower limit because that is the smallest
  // value this change could use.
  if (wanted > kMaxU32)
    return bp_error_create_bad_settings("%s must be a value between %ld and %ld.", key, now, kMaxU32);
  if (wanted < now)
    return bp_error_create_bad_settings("%s is currently set to %ld. It cannot be set lower than this.", key, now);
  return nullptr;
}
