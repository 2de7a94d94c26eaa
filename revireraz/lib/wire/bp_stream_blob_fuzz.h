// Fuzz entry of the "StreamBLOB" server half: the input is a script of
// channel writes that a client sends (request words and sub-commands on
// any channel), played over a loopback transaction pair against the server
// half with the in-memory store behind it. The script's first byte picks
// the link compression (odd: LZJB); then records of
//   channel (byte, modulo 22), flags (bit 0: close the channel), length
//   (byte), that many bytes.
// The client's end of transaction follows the script, so every wait of
// the server ends. Returns the handler's result (0 or 2), -1 for an input
// that was not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kStreamBlobFuzzMaxInput = 8192;

void bp_stream_blob_fuzz_init();
int bp_stream_blob_fuzz_run(const uint8_t* data, size_t size);
// The tag of the one BLOB the store holds for every run (16 bytes) and
// that BLOB's length.
std::string bp_stream_blob_fuzz_tag();
inline constexpr uint64_t kStreamBlobFuzzBlobLength = 3000;
