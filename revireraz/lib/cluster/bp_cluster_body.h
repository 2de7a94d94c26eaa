// Cluster bodies and cluster contexts.
//
// A cluster body holds the elements of a cluster's blocklets back to back,
// in blocklet-array order, little-endian:
//   plain element       u32 L, then L data bytes            (L + 4 bytes)
//   compressed element  u32 0xFFFFFFFF, then one compressed block (version
//                       2 header) that decompresses to the plain element
//                       (block size + 4 bytes)
//   placeholder         no bytes
//   padding             0xFE up to the next multiple of OptimumBlockTransferSize
// A body on disk is always a whole number of OptimumBlockTransferSize units.
// Body memory is aligned to 512 bytes. Its bytes are not initialised: a new
// body, or one grown, may hold old bytes of an earlier body beyond what was
// copied in. The buffers of large bodies that are destroyed are kept for
// the next large bodies (a few, process-wide; a new large buffer is whole
// huge-page frames, so a slightly larger body fits the kept one), a body
// resized smaller keeps its buffer (try_resize: when by less than half), so
// that filling a body and copying it for each write does not fault in fresh
// pages.
//
// A cluster context is the scratch state of blocklet checks: one hash
// computation for the pool's hash function and one work buffer that holds a
// plain element of the longest blocklet. It has no lock: one operation uses
// it at a time; callers create one for a piece of work and pass it in.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"

struct bp_cluster_body;
struct bp_cluster_context;
struct bv_log;
struct bv_signature;
struct error_stack;
struct bp_statistics_t;

// Internal references of the body allocations the cluster makes.
inline constexpr const char* BP_BODY_REF_ATTACHED = "07BD98C7";   // resized while attached
inline constexpr const char* BP_BODY_REF_SIZED = "8FFB2F01";      // sized to a header, duplicated
inline constexpr const char* BP_BODY_REF_COPIED = "8AD7D744";     // copied between clusters
inline constexpr const char* BP_BODY_REF_WRITE_COPY = "4DFCFB7A"; // copied for a write

// ---- Bodies (every call checks the object: "Cluster body is NULL.") ----

// A body of size 0 without data.
bp_cluster_body* bp_cluster_body_create_empty();
// A body of size bytes; on allocation failure the out-of-memory error
// (naming reference and size) and *out stays NULL.
[[nodiscard]] error_stack* bp_cluster_body_create(bp_statistics_t* stats, bv_log* log, const char* reference,
                                                  uint64_t size, bp_cluster_body** out);
[[nodiscard]] error_stack* bp_cluster_body_duplicate(bp_statistics_t* stats, bv_log* log, const char* reference,
                                                     const bp_cluster_body* body, bp_cluster_body** out);
uint8_t* bp_cluster_body_get_data(const bp_cluster_body* body);
uint64_t bp_cluster_body_get_size(const bp_cluster_body* body);
// Resizes keeping the contents and, when smaller, the buffer; waits for
// memory.
void bp_cluster_body_resize(bp_cluster_body* body, uint64_t size);
// Resizes keeping the contents; nothing when the size is unchanged. On
// failure the body is as it was and the out-of-memory error is returned.
[[nodiscard]] error_stack* bp_cluster_body_try_resize(bp_statistics_t* stats, bv_log* log, const char* reference,
                                                      bp_cluster_body* body, uint64_t size);
// try_resize, then copies size bytes in.
[[nodiscard]] error_stack* bp_cluster_body_set(bp_statistics_t* stats, bv_log* log, const char* reference,
                                               bp_cluster_body* body, const void* bytes, uint64_t size);
// Destroys the body; its buffer may be kept for a later body.
void bp_cluster_body_destroy(bp_cluster_body* body);
// Frees the kept buffers; returns their bytes. Safe for concurrent use.
uint64_t bp_cluster_body_release_spares();
void bp_cluster_body_check(const bp_cluster_body* body);

// ---- Pool-level sizes ----

// ClusterBodySize rounded down to a multiple of OptimumBlockTransferSize,
// or OptimumBlockTransferSize when that gives 0.
uint64_t bp_cluster_body_max_size(const bp_settings_t* settings);
// Whether the cluster cache keeps its index: ClusterCacheIndexMode is 1 and
// either IndexCacheMode is 0 or 1 or BlockletIndexFrequency is above 1.
bool bp_cluster_cache_index_enabled(const bp_settings_t* settings);

// ---- Contexts ----

bp_cluster_context* bp_cluster_context_create(const bp_settings_t* settings);
void bp_cluster_context_destroy(bp_cluster_context* context);
void bp_cluster_context_check(const bp_cluster_context* context);
bv_signature* bp_cluster_context_get_hash(const bp_cluster_context* context);
uint8_t* bp_cluster_context_get_buffer(const bp_cluster_context* context);
uint32_t bp_cluster_context_get_buffer_size(const bp_cluster_context* context);
// An analysis pool (PoolType_ 1) keeps no blocklet data.
bool bp_cluster_context_is_analysis(const bp_cluster_context* context);
