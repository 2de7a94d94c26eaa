// Fuzz entry of the client half of the asynchronous range requests: a
// retrieve stream is opened against a scripted server, the client sends a
// batch of two requests, asks for the next result or cancels one, and the
// server answers with the input's bytes, then ends the transaction. The
// input's first byte picks the exchange (0 add, 1 add then next, 2 add
// then cancel) and the second where the rest is cut between the replies
// channel (8) and the data channel (3). Nothing may crash, hang or leak:
// every request comes back to its owner or is freed with the stream.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kStreamRequestFuzzMaxInput = 4096;

void bp_stream_request_fuzz_init();
// -1 for an input that was not run, else 0.
int bp_stream_request_fuzz_run(const uint8_t* data, size_t size);
