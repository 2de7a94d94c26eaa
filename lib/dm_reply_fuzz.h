// One arriving message for a data-mover client that holds one open file
// (slot 3, server handle 9) and one pending read (transport slot 7, offset
// 266240, 8192 bytes): input is the 24-byte transport header and the body.
// Returns the fault the client recorded (0, or -808 when it refused the
// message and shut the connection down).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t DM_FUZZ_RPC = 7;
constexpr uint64_t DM_FUZZ_OFF = 262144 + 4096;
constexpr uint32_t DM_FUZZ_LEN = 8192;

int dm_reply_fuzz_one(const uint8_t* data, size_t size);
