// SHA-256 of many messages with the processor's SHA instructions, two
// messages side by side: one message's rounds form a single dependent
// chain, so the instruction's latency leaves room for a second chain.
// Blocklet checks of sha256 pools hash batches of blocklets this way.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/signature.h"

// Whether this processor has the SHA instructions (and SSE4.1).
bool sha256_ni_available();
// The 32-byte digests of the entries, two messages side by side (a lane
// whose message ends takes the next); only where sha256_ni_available()
// says so.
void sha256_ni_many(signature_batch_entry* entries, uint64_t count);
// The batch hook of the sha256 signature: the lanes above, or one message
// at a time through the signature's own routine.
void sha256_many(signature_batch_entry* entries, uint64_t count);
