// Walking and describing the BLOBs of a local blob store:
// - bp_blob_attributes: one BLOB's tag and query figures, the unit a query
//   of all BLOBs hands out;
// - bp_query_iterator: the live BLOBs in tag order, one record per tag;
// - bp_blob_order_iterator: a snapshot of BLOBs sorted by their place on
//   disk (sub-tree, then data heap location), handed out to several
//   threads at once;
// - bp_blob_range_iterator: a slice of an order iterator that reads whole
//   regions of a sub-tree's data heap ahead when enough consecutive BLOBs
//   lie in them.
// BLOBs handed out by the order and range iterators are Read-locked; the
// caller destroys them.
//
// Lock notes: an order iterator's entries are read-only after creation and
// its counters atomic. A range iterator serialises its calls with its own
// mutex ("BLOB Order Iterator"); its buffer's shared lock ("BLOB Order
// Buffer") is held shared while a BLOB of the buffered region is opened and
// exclusively while the buffer moves; neither is held while waiting for a
// tag lock except the shared buffer lock, which no tag-lock holder takes.
// A query iterator is used by one caller at a time.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob;
struct bp_blob_attributes;
struct bp_blob_order_iterator;
struct bp_blob_range_iterator;
struct bp_blob_tree;
struct bp_query_iterator;
struct bv_log;
struct error_stack;

// ---- Attributes ----

// An all-zero tag of tag_width bytes, figures 0, location -1.
bp_blob_attributes* bp_blob_attr_create(uint64_t tag_width);
void bp_blob_attr_destroy(bp_blob_attributes* a);
bp_blob_attributes* bp_blob_attr_copy(const bp_blob_attributes* a);
void bp_blob_attr_set_tag(bp_blob_attributes* a, const uint8_t* tag, uint64_t width);
void bp_blob_attr_set_length(bp_blob_attributes* a, uint64_t length);
void bp_blob_attr_set_references(bp_blob_attributes* a, uint32_t references);
void bp_blob_attr_set_flags(bp_blob_attributes* a, uint32_t flags);
void bp_blob_attr_set_clusters(bp_blob_attributes* a, uint32_t unique, uint32_t lowest, uint32_t highest);
void bp_blob_attr_set_location(bp_blob_attributes* a, int64_t location);
const std::vector<uint8_t>& bp_blob_attr_get_tag(const bp_blob_attributes* a);
uint64_t bp_blob_attr_get_length(const bp_blob_attributes* a);
uint32_t bp_blob_attr_get_references(const bp_blob_attributes* a);
uint32_t bp_blob_attr_get_flags(const bp_blob_attributes* a);
uint32_t bp_blob_attr_get_unique_clusters(const bp_blob_attributes* a);
uint32_t bp_blob_attr_get_lowest_cluster(const bp_blob_attributes* a);
uint32_t bp_blob_attr_get_highest_cluster(const bp_blob_attributes* a);
int64_t bp_blob_attr_get_location(const bp_blob_attributes* a);

// ---- Query iterator ----

// From the first tag (counted in BP_STAT_OP_QUERY_ALL_BLOB_COUNT) or from
// start (tag width bytes).
bp_query_iterator* bp_query_iterator_create_all(bp_blob_tree* tree, bv_log* log);
bp_query_iterator* bp_query_iterator_create_from(bp_blob_tree* tree, bv_log* log, const uint8_t* start);
// The next tag's figures into attributes; *found false at the end. A tag
// whose BLOBs went between the walk and the query is skipped.
[[nodiscard]] error_stack* bp_query_iterator_next(bp_query_iterator* it, bv_log* log, bp_blob_attributes* attributes,
                                                  bool* found);
void bp_query_iterator_destroy(bp_query_iterator* it);

// ---- Order iterator ----

// Every BLOB of the tree (*out must be NULL; set only on success).
[[nodiscard]] error_stack* bp_blob_order_iterator_create(bp_blob_tree* tree, bv_log* log,
                                                         bp_blob_order_iterator** out);
// The BLOBs of sub-tree n through a counted scan kept until destroy (the
// sub-tree takes no new BLOBs meanwhile).
[[nodiscard]] error_stack* bp_blob_order_iterator_create_sub_tree(bp_blob_tree* tree, bv_log* log, uint32_t n,
                                                                  bp_blob_order_iterator** out);
uint64_t bp_blob_order_iterator_count(const bp_blob_order_iterator* it);
uint64_t bp_blob_order_iterator_processed(const bp_blob_order_iterator* it);
void bp_blob_order_iterator_get_entry(const bp_blob_order_iterator* it, uint64_t index, int64_t* location,
                                      uint32_t* sub_tree);
// Entry index's BLOB, Read-locked (*blob must be NULL). Code 5 for a BLOB
// gone since, or stored after the snapshot.
[[nodiscard]] error_stack* bp_blob_order_iterator_get_blob(bp_blob_order_iterator* it, uint64_t index, bv_log* log,
                                                           bp_blob** blob);
// The next unclaimed entry's BLOB; *blob NULL once all are handed out.
// Safe for concurrent use.
[[nodiscard]] error_stack* bp_blob_order_iterator_next(bp_blob_order_iterator* it, bv_log* log, bp_blob** blob);
uint64_t bp_blob_order_iterator_entry_size();
void bp_blob_order_iterator_destroy(bp_blob_order_iterator* it);

// ---- Range iterator ----

// Entries [start, end) of order (start < end); buffer_size 0: no read-ahead.
bp_blob_range_iterator* bp_blob_range_iterator_create(bp_blob_tree* tree, bp_blob_order_iterator* order,
                                                      uint64_t start, uint64_t end, uint64_t buffer_size);
uint64_t bp_blob_range_iterator_prefetch_threshold(const bp_blob_range_iterator* it);
// Safe for concurrent use.
[[nodiscard]] error_stack* bp_blob_range_iterator_next(bp_blob_range_iterator* it, bv_log* log, bp_blob** blob);
// Detaches the buffer; the read-ahead totals (each output may be NULL).
void bp_blob_range_iterator_destroy(bp_blob_range_iterator* it, uint64_t* reads, uint64_t* bytes,
                                    uint64_t* prefetched);
