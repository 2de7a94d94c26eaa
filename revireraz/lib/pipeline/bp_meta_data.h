// Meta-data records: a region of a backup stream that a data filter found
// to be the backup format's own meta-data. The BLOB parser cuts such regions
// out of the bytes it deduplicates and stores them apart as meta-data
// blocklets, runs of serialised records; a retrieve reads them back into a
// meta data array and puts their bytes back at their offsets.
//
// Serialised record (little-endian):
//   0   4  magic E9 1A 39 91
//   4   1  filter type
//   5   1  format version
//   6   1  repeat (0 or 1 written; any non-zero reads as set)
//   7   8  offset in the BLOB
//   15  4  length
//   19     the region's bytes
// A meta-data blocklet is such records back to back, nothing before,
// between or after, in non-decreasing order of offset.
//
// Records read from stored blocklets are checked before use: a bad one is
// an answer (false, or code 6 in bp_meta_data_array), never a stop.
#pragma once

#include <cstdint>

inline constexpr uint32_t BP_META_DATA_MAGIC = 0x91391AE9u;
inline constexpr uint64_t BP_META_DATA_HEADER = 19;

struct bp_meta_data {
  bool repeat;  // its offset repeats stream bytes already covered
  uint8_t filter_type;
  uint8_t format_version;
  uint64_t offset;  // in the BLOB
  uint64_t length;
  const uint8_t* data;  // not owned
};

void bp_meta_data_initialise(bp_meta_data* md, uint8_t filter_type, uint8_t format_version, bool repeat,
                             uint64_t offset, const uint8_t* data, uint64_t length);
void bp_meta_data_finalise(bp_meta_data* md);
// Writes 19 + length bytes; the buffer must hold them and the length fit
// 32 bits (else the process stops).
void bp_meta_data_serialise(const bp_meta_data* md, uint8_t* buffer, uint64_t buffer_length);
// Reads one record from available bytes; its data points into buffer.
// false for fewer than 19 bytes, a wrong magic or a length beyond the bytes.
[[nodiscard]] bool bp_meta_data_deserialise(bp_meta_data* md, const uint8_t* buffer, uint64_t available);
// Whether buffer is exactly a run of records in non-decreasing offset order.
bool bp_meta_data_is_blocklet(const uint8_t* buffer, uint64_t length);

const uint8_t* bp_meta_data_get_data(const bp_meta_data* md);
void bp_meta_data_set_data(bp_meta_data* md, const uint8_t* data);
bool bp_meta_data_get_repeat(const bp_meta_data* md);
uint8_t bp_meta_data_get_filter_type(const bp_meta_data* md);
uint8_t bp_meta_data_get_format_version(const bp_meta_data* md);
uint64_t bp_meta_data_get_offset(const bp_meta_data* md);
uint64_t bp_meta_data_get_length(const bp_meta_data* md);
void bp_meta_data_set_offset(bp_meta_data* md, uint64_t offset);
void bp_meta_data_set_length(bp_meta_data* md, uint64_t length);
