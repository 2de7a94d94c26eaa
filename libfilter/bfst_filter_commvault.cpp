// Commvault tag headers: 96 bytes starting "TAGHD01" and a NUL, carrying
// the length of what follows. Type 2 headers precede file data; any other
// type's payload is metadata as well.
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kHeader = 96;
// Both length fields are held to this limit, so header and payload together never exceed 65632
// bytes.
constexpr uint32_t kMaxLength = 65536;

uint32_t scan(void*, bv_log* log, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  if (r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (n < kHeader) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  // Comparing 8 bytes includes the literal's terminating NUL, so "TAGHD012" is refused.
  if (std::memcmp(d, "TAGHD01", 8) != 0 || d[65] != 0 || d[66] != 0 || d[67] != 0) {
    warn(log, "Encountered unexpected CommVault header format. No data loss occurred. Dedupe performance may be "
              "impacted.");
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  uint32_t length = be32(d + 40);
  // The length at 36 counts only when the one at 40 is zero. If both are zero the payload is empty
  // and scanning resumes right after the 96 bytes.
  if (length == 0) length = be32(d + 36);
  if (length > kMaxLength) {
    warn(log, "Filter encountered unexpected CommVault header format. No data loss occurred. Dedupe performance "
              "may be impacted.");
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  // With a = 1000 and length 100, next is 1196. A type 2 header reports 96 metadata bytes and
  // leaves 1096 to 1195 as file data; another type reports all 196 as metadata.
  const int64_t next = a + static_cast<int64_t>(kHeader + length);
  const uint32_t type = be32(d + 32);
  if (type == 2) {
    header(r, kHeader, next);
    if (be32(d + 56) != 0) boundary(r, next);
  } else {
    header(r, kHeader + length, next);
    if (type == 0x80) boundary(r, next);
  }
  return 0;
}

}  // namespace

void bfst_filter_commvault_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create_none, scan, next_marker_none, shift_none, marker_at<0>,
                                             destroy_none};
  // The window equals kHeader, so a caller that supplies a full window never gets MORE_DATA from
  // scan.
  fill(d, "commvault", 11, "v6.1.0", 1, "TAGHD01", 8, 96, ops);
}
