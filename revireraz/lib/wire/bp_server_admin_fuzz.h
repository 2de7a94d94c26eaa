// Fuzz targets of the server's own administration (tests only): the
// verify requests' channels and replies, the ServerSet texts, the Liberate
// status and cluster list readers, the tunnel client's reading of a
// server's reply, the Tunnel server's reading of a client's path, and the
// server halves of the replication requests (WriteFile, RemoteConnect,
// ReplicateBLOB, ReplicateBLOBV2) over a transaction pair. Each
// target takes arbitrary bytes and returns normally for every input; a stop
// of the process or a sanitizer report is a fault. Used by the libFuzzer
// driver (clang) and the seed-corpus test.
#pragma once

#include <cstddef>

#include "revireraz/lib/wire/wire_fuzz.h"

extern const wire_fuzz_target kServerAdminFuzzTargets[];
extern const size_t kServerAdminFuzzTargetCount;

// Targets of several parts take them as wire_fuzz_parts makes them.
void server_admin_fuzz_init();
