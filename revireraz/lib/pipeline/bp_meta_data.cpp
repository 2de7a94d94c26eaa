/*
 * Turns meta-data records into their stored little-endian bytes and back, with plain accessors on
 * the struct. A record borrows its data: initialise and set_data store the address given, and
 * deserialise points into the buffer it reads, so those bytes must outlive the record. Serialising
 * stops the process on misuse, while deserialising answers false, which lets is_blocklet walk a
 * run of records with it.
 */
#include "revireraz/lib/pipeline/bp_meta_data.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"

namespace {

// Starts at the highest byte and shifts down, so E9 1A 39 91 reads as 0x91391AE9.
uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void bp_meta_data_initialise(bp_meta_data* md, uint8_t filter_type, uint8_t format_version, bool repeat,
                             uint64_t offset, const uint8_t* data, uint64_t length) {
  if (md == nullptr) BV_FAIL("bp_meta_data_initialise: NULL.");
  md->repeat = repeat;
  md->filter_type = filter_type;
  md->format_version = format_version;
  md->offset = offset;
  md->length = length;
  md->data = data;
}

// Frees nothing, as the bytes are not owned; repeat, filter type and format version keep their
// values.
void bp_meta_data_finalise(bp_meta_data* md) {
  if (md == nullptr) BV_FAIL("bp_meta_data_finalise: NULL.");
  md->offset = 0;
  md->length = 0;
  md->data = nullptr;
}

void bp_meta_data_serialise(const bp_meta_data* md, uint8_t* buffer, uint64_t buffer_length) {
  // The length field has 4 bytes. Checking this first also keeps the sum on the next line from
  // wrapping.
  if (md->length > 0xFFFFFFFFu) BV_FAIL("Meta data length too large.");
  if (buffer_length < md->length + BP_META_DATA_HEADER) BV_FAIL("bp_meta_data_serialise: Buffer too small.");
  put_le(buffer, BP_META_DATA_MAGIC, 4);
  buffer[4] = md->filter_type;
  buffer[5] = md->format_version;
  buffer[6] = md->repeat ? 1 : 0;
  put_le(buffer + 7, md->offset, 8);
  put_le(buffer + 15, md->length, 4);
  // An empty record may carry a null pointer, which memcpy must not be given even for 0 bytes.
  if (md->length != 0) std::memcpy(buffer + BP_META_DATA_HEADER, md->data, md->length);
}

bool bp_meta_data_deserialise(bp_meta_data* md, const uint8_t* buffer, uint64_t available) {
  if (available < BP_META_DATA_HEADER || get_le(buffer, 4) != BP_META_DATA_MAGIC) return false;
  const uint64_t length = get_le(buffer + 15, 4);
  // available is at least 19 here, so the subtraction can't go below zero. md is written only
  // after this check, so a failed read leaves it as it was.
  if (length > available - BP_META_DATA_HEADER) return false;
  md->filter_type = buffer[4];
  md->format_version = buffer[5];
  md->repeat = buffer[6] != 0;
  md->offset = get_le(buffer + 7, 8);
  md->length = length;
  md->data = buffer + BP_META_DATA_HEADER;
  return true;
}

bool bp_meta_data_is_blocklet(const uint8_t* buffer, uint64_t length) {
  if (length == 0) return false;  // no record at all
  uint64_t at = 0, previous = 0;
  while (at < length) {
    bp_meta_data md;
    // Equal offsets pass. Each record read moves at by 19 or more, so the loop ends.
    if (!bp_meta_data_deserialise(&md, buffer + at, length - at) || md.offset < previous) return false;
    previous = md.offset;
    at += BP_META_DATA_HEADER + md.length;
  }
  return at == length;
}

const uint8_t* bp_meta_data_get_data(const bp_meta_data* md) {
  if (md->data == nullptr) BV_FAIL("bp_meta_data_get_data: Pointer is NULL.");
  return md->data;
}

void bp_meta_data_set_data(bp_meta_data* md, const uint8_t* data) {
  if (data == nullptr) BV_FAIL("bp_meta_data_set_data: Pointer is NULL.");
  md->data = data;
}

bool bp_meta_data_get_repeat(const bp_meta_data* md) { return md->repeat; }
uint8_t bp_meta_data_get_filter_type(const bp_meta_data* md) { return md->filter_type; }
uint8_t bp_meta_data_get_format_version(const bp_meta_data* md) { return md->format_version; }
uint64_t bp_meta_data_get_offset(const bp_meta_data* md) { return md->offset; }
uint64_t bp_meta_data_get_length(const bp_meta_data* md) { return md->length; }
void bp_meta_data_set_offset(bp_meta_data* md, uint64_t offset) { md->offset = offset; }
void bp_meta_data_set_length(bp_meta_data* md, uint64_t length) { md->length = length; }
