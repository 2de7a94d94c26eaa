// What a store asks of the BLOB it makes: the store options and the store
// flags that travel from the interface to the wire (StreamBLOB channels,
// the BNP4 client message and menu flags) and to the local parsed store.
#pragma once

#include <cstdint>

// Store options. filter_kind: 1 no filter, 3 metadata filter, 4 metadata
// and random filter; shift: the data shift of a shifted store.
struct bp_store_options {
  uint8_t filter_kind = 1;
  void* reserved = nullptr;
  uint32_t shift = 0;
  uint8_t non_blocking_stitch = 0;
};

// Store flags, in their wire order: six bytes and the reference count.
struct bp_store_flags {
  uint8_t check_data = 0;
  uint8_t skip_compaction = 0;
  uint8_t skip_compression = 0;
  uint8_t skip_deduplication = 0;
  uint8_t unfiltered = 1;       // the new BLOB is marked as stored without a filter
  uint8_t settings_budget = 1;  // limit the new BLOB's writes by the pool's budget
  uint32_t reference_count = 1;
};
