// Fuzz target of the server's MI request handling (tests only): requests
// from arbitrary bytes are answered one after the other on one connection
// of a server whose root is a scratch directory with one share, "fz", so
// that AddressSanitizer sees what a hostile client's requests can do to
// the handlers and their decoders. Used by the libFuzzer driver (clang) and
// by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrind {

using FuzzBytes = std::vector<uint8_t>;

// Answers `requests` (each copied into a zeroed 4096-byte request buffer,
// cut there) on a fresh connection, logged in or not; returns the 4096-byte
// replies. The share is emptied and the connection's open files and
// directories closed afterwards, so that one run does not see another's.
std::vector<FuzzBytes> mi_request_fuzz_run(bool authenticated, const std::vector<FuzzBytes>& requests);

// The libFuzzer input: a first byte whose low bit says logged in, then up
// to 8 requests, each a 2-byte big-endian length and that many bytes.
void mi_request_fuzz_one(const uint8_t* data, size_t size);

}  // namespace ombrind
