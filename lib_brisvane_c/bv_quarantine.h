// Quarantine manager: forensic copies of damaged blocks, nodes, records and
// files, kept in one directory per event under a base directory.
//
// Layout under the base directory:
//   <program>-<pid>-<YYYYMMDDhhmmss>-<microseconds>-<retry>/   one per event
//     NN-attach.dat / NN-attach.txt       a captured buffer and its caption
//     NN-preserve.dat / NN-preserve.txt   a moved file and its status lines
// NN is the event's item number, at least two digits, from 00; the retry
// number grows while a directory of the same name already exists.
//
// Limits: the disk quota bounds the bytes counted under the base directory
// (files found at creation, captured data, description files); a capture
// reserves its data bytes first and fails with 50007 when they do not fit.
// The event limit bounds the event directories directly under the base
// directory (those found at creation plus those created since, less the
// empty ones removed again); an event over the limit fails with 50010.
//
// Thread rule: the manager is safe for concurrent use (captures hold its
// reader/writer lock shared; counters are atomic). An event is used by one
// thread at a time; different events capture in parallel. Events must be
// destroyed before their manager.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_log;
struct error_stack;
struct bv_quarantine;
struct bv_quarantine_event;

inline constexpr int64_t BV_QUARANTINE_EVENTS_UNLIMITED = -1;

// Creates the base directory (and its parents) when missing and counts what
// it already holds. An event limit below -1 is an assertion. On failure
// *out is NULL and the stack ends with "Error creating quarantine manager.".
[[nodiscard]] error_stack* bv_quarantine_create(bv_log* log, const char* base_directory, int64_t quota,
                                                int64_t event_limit, bv_quarantine** out);
void bv_quarantine_destroy(bv_quarantine* manager);
// Bytes counted under the base directory.
int64_t bv_quarantine_get_disk_usage(const bv_quarantine* manager);
// Event directories counted against the limit.
int64_t bv_quarantine_get_event_count(const bv_quarantine* manager);
// Absolute base directory, ending in '/'; owned by the manager.
const char* bv_quarantine_get_base_directory(const bv_quarantine* manager);

// Opens an event with a new directory. On failure *out is NULL and the event
// count is as before. The event name is copied; it names the event in every
// message.
[[nodiscard]] error_stack* bv_quarantine_event_create(bv_quarantine* manager, bv_log* log, const char* event_name,
                                                      bv_quarantine_event** out);
// Ends an event. An event that captured nothing (not even a failed attempt
// that opened an item) has its directory removed, which lowers the event
// count; a failure to remove it is logged and dropped. *bytes (optional)
// receives the bytes counted for the event.
void bv_quarantine_event_destroy(bv_quarantine_event* event, bv_log* log, int64_t* bytes);
// Absolute event directory, ending in '/'; valid while the event lives.
const char* bv_quarantine_event_get_directory(const bv_quarantine_event* event);
const char* bv_quarantine_event_get_name(const bv_quarantine_event* event);

// Captures size bytes of buffer (NULL with size 0: an empty data file) as a
// new attach item. The error (also logged at Notice) names the capture;
// files already written by a failed capture stay.
[[nodiscard]] error_stack* bv_quarantine_attach(bv_quarantine_event* event, bv_log* log, const char* description,
                                                const void* buffer, size_t size);
// Moves the file at path into the event as a new preserve item (copied and
// removed when it lies on another file system).
[[nodiscard]] error_stack* bv_quarantine_preserve(bv_quarantine_event* event, bv_log* log, const char* description,
                                                  const char* path);

// Reserves quota for the event: 50007 when the manager's usage plus bytes
// would exceed the quota. Lock-free.
[[nodiscard]] error_stack* bv_quarantine_event_reserve(bv_quarantine_event* event, int64_t bytes);
// Gives reserved bytes back; more than is counted is an assertion.
void bv_quarantine_event_release(bv_quarantine_event* event, int64_t bytes);
