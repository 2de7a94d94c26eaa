// The channels and sub-command codes of the "StreamBLOB" conversation,
// shared by its two halves (bp_stream_blob.h, bp_stream_blob_serve.h).
#pragma once

#include <cstdint>

struct bv_transact;
struct error_stack;

namespace bp_stream_blob {

// Client to server (0 to 2 are the command word, mode and access).
inline constexpr uint32_t kCheckData = 3;
inline constexpr uint32_t kShift = 4;
inline constexpr uint32_t kTag = 5;
inline constexpr uint32_t kCommand = 6;
inline constexpr uint32_t kLength = 7;  // also the seek offset
inline constexpr uint32_t kData = 8;
inline constexpr uint32_t kFilter = 9;
inline constexpr uint32_t kSkipCompression = 10;
inline constexpr uint32_t kSkipDeduplication = 11;
inline constexpr uint32_t kBufferMode = 13;
inline constexpr uint32_t kAllowCorrupt = 14;
inline constexpr uint32_t kSourceTag = 15;
inline constexpr uint32_t kSkipCompaction = 16;
inline constexpr uint32_t kRangeLength = 17;
inline constexpr uint32_t kRangeOffset = 18;
inline constexpr uint32_t kNoReply = 21;

// Server to client (0 and 1 are the status pair).
inline constexpr uint32_t kCount = 2;  // BLOB length, read counts
inline constexpr uint32_t kReadData = 3;
inline constexpr uint32_t kTagReply = 4;
inline constexpr uint32_t kAppended = 5;
inline constexpr uint32_t kCorruptFlag = 6;
inline constexpr uint32_t kStatistics = 7;

// Sub-commands (the byte on channel 6).
inline constexpr uint8_t kReadCommand = 1;
inline constexpr uint8_t kWriteCommand = 2;
inline constexpr uint8_t kSeekCommand = 3;
inline constexpr uint8_t kAbortCommand = 4;
inline constexpr uint8_t kCloseCommand = 5;
inline constexpr uint8_t kReadSharedCommand = 7;
inline constexpr uint8_t kWriteSharedCommand = 8;
inline constexpr uint8_t kReleaseSegmentCommand = 9;
inline constexpr uint8_t kAddRangeCommand = 10;
inline constexpr uint8_t kGetTagCommand = 11;
inline constexpr uint8_t kStatisticsCommand = 12;
inline constexpr uint8_t kAddRequestsCommand = 13;
inline constexpr uint8_t kNextRequestCommand = 14;
inline constexpr uint8_t kCancelRequestCommand = 15;

// Data pieces of reads and the server's write buffer.
inline constexpr uint64_t kPiece = 1048576;

// Receives until n bytes of the channel wait (*enough) or the channel has
// ended with fewer; a transport failure is returned (a copy).
[[nodiscard]] error_stack* wait_for_bytes(bv_transact* tr, uint32_t channel, uint64_t n, bool* enough);

}  // namespace bp_stream_blob
