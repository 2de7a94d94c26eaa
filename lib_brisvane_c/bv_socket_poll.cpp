/*
 * Keeps a set of sockets and bare descriptors in two parallel arrays, one with the caller's data
 * and one in the layout poll expects. The public calls reduce a member to its descriptor and share
 * add, remove and change, which find it by linear search. Enabling operations sets the events that
 * bv_socket_poll_wait passes to poll; bv_socket_poll_next then reads and clears the results member
 * by member. Results live in the set itself, so a new wait discards those not yet handed out.
 */
#include "lib_brisvane_c/bv_socket_poll.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_net_i.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/miscsys.h"

namespace {

// Separate live and dead pairs for the set and for its entries. poll_check accepts only the live
// pair of the set.
constexpr uint32_t kMagic1 = 0x01D63791;
constexpr uint32_t kMagic2 = 0x03A912EF;
constexpr uint32_t kDeadMagic1 = 0xFE29C86E;
constexpr uint32_t kDeadMagic2 = 0xFC56ED10;
constexpr uint32_t kEntryMagic1 = 0x0116DBDA;
constexpr uint32_t kEntryMagic2 = 0x023ACB7B;
constexpr uint32_t kEntryDeadMagic1 = 0xFEE92425;
constexpr uint32_t kEntryDeadMagic2 = 0xFDC53484;

// socket is null for a bare descriptor. descriptor holds the value found when the member was
// added, and later calls locate the member by it.
struct PollEntry {
  uint32_t magic1;
  bv_socket* socket;
  int descriptor;
  int operations;
  void* context;
  uint32_t magic2;
};

}  // namespace

// Invariant: entry i and poll descriptor i describe the same member.
struct bv_socket_poll_t {
  uint32_t magic1;
  bv_array* entries;      // PollEntry, in the order added; created at first add
  bv_array* descriptors;  // struct pollfd, one per entry
  uint32_t magic2;
};

namespace {

void poll_check(const bv_socket_poll_t* set) {
  if (set == nullptr) BV_FAIL("NULL socket poll set!");
  else if (set->magic1 != kMagic1) BV_FAIL("Invalid header magic");
  else if (set->magic2 != kMagic2) BV_FAIL("Invalid footer magic");
}

// The arrays do not exist before the first add, so a null pointer counts as no members; loops
// bounded by this count then never touch a missing array.
uint64_t member_count(const bv_socket_poll_t* set) {
  return set->entries == nullptr ? 0 : array_get_length(set->entries);
}

PollEntry* entry_at(bv_socket_poll_t* set, uint64_t i) {
  return static_cast<PollEntry*>(bv_array_element(set->entries, i));
}

struct pollfd* pollfd_at(bv_socket_poll_t* set, uint64_t i) {
  return static_cast<struct pollfd*>(bv_array_element(set->descriptors, i));
}

// The member's descriptor; a negative one stops the process.
int member_descriptor(bv_socket* socket, int descriptor) {
  // A socket takes precedence and its handle replaces the argument, which is why the socket calls
  // can pass -1.
  if (socket != nullptr) descriptor = bv_socket_handle(socket);
  if (descriptor < 0) BV_FAIL("os_socket contains invalid handle: %d.", descriptor);
  return descriptor;
}

// Index of the member with this descriptor, or the count when absent.
uint64_t find(bv_socket_poll_t* set, int descriptor, bv_socket* socket) {
  const uint64_t count = member_count(set);
  for (uint64_t i = 0; i < count; ++i) {
    PollEntry* entry = entry_at(set, i);
    if (entry->descriptor != descriptor) continue;
    // The same descriptor under another socket object, or once as a socket and once bare, is a
    // contradiction and not a second member.
    if (entry->socket != socket) BV_FAIL("Inconsistent p_pollstate.");
    return i;
  }
  return count;
}

void add(bv_socket_poll_t* set, bv_socket* socket, int descriptor, void* context) {
  poll_check(set);
  // Both arrays are created together, so testing entries also answers for descriptors.
  if (set->entries == nullptr) {
    set->entries = bv_array_create(sizeof(PollEntry));
    set->descriptors = bv_array_create(sizeof(struct pollfd));
  }
  // An existing member keeps its operations and its context; the new context is ignored.
  if (find(set, descriptor, socket) < member_count(set)) return;
  PollEntry entry{kEntryMagic1, socket, descriptor, 0, context, kEntryMagic2};
  bv_array_append(set->entries, &entry);
  // events starts at zero, so until something is enabled poll reports only conditions it delivers
  // unasked, such as POLLERR.
  struct pollfd poll_entry {};
  poll_entry.fd = descriptor;
  bv_array_append(set->descriptors, &poll_entry);
}

// Does nothing when the descriptor is absent, which includes a set that never had a member.
void remove(bv_socket_poll_t* set, bv_socket* socket, int descriptor) {
  poll_check(set);
  const uint64_t i = find(set, descriptor, socket);
  if (i >= member_count(set)) return;
  PollEntry* entry = entry_at(set, i);
  // Marked dead while the entry is still in the array, as the pointer must not be used after the
  // removal.
  entry->magic1 = kEntryDeadMagic1;
  entry->magic2 = kEntryDeadMagic2;
  // Both removals must use the same index, otherwise the entries that follow would be paired with
  // the wrong descriptors.
  bv_array_remove(set->entries, i);
  bv_array_remove(set->descriptors, i);
}

void change(bv_socket_poll_t* set, bv_socket* socket, int descriptor, int operations,
            bool enable) {
  poll_check(set);
  // Only the read and write bits are accepted, alone or together; BV_POLL_ERROR is 4 and therefore
  // rejected, since it is a result and not a request.
  if (operations < 0 || operations > 3) BV_FAIL("Illegal poll operation(s)");
  const uint64_t i = find(set, descriptor, socket);
  if (i >= member_count(set)) {
    BV_FAIL(enable ? "Attempt to enable non-existent socket in bv_socket_poll_t."
                       : "Attempt to disable non-existent socket in bv_socket_poll_t.");
    return;
  }
  PollEntry* entry = entry_at(set, i);
  // Works on single bits and leaves the others alone: enabling write (2) on a member with read (1)
  // gives 3, and disabling read then gives 3 & ~1 = 2.
  entry->operations = enable ? (entry->operations | operations) : (entry->operations & ~operations);
  struct pollfd* fd = pollfd_at(set, i);
  // Rebuilt from the stored operations each time, so the poll events cannot drift away from them.
  fd->events = 0;
  if (entry->operations & BV_POLL_READ) fd->events |= POLLIN;
  if (entry->operations & BV_POLL_WRITE) fd->events |= POLLOUT;
}

// Fails when both or neither are given. With -1 fixed by the socket calls, it amounts to a test
// for a null socket.
void require_one(bv_socket* socket, int descriptor, const char* message) {
  // Bare-descriptor operations pass no socket; socket operations pass -1.
  if ((socket != nullptr) == (descriptor != -1)) BV_FAIL("%s", message);
}

constexpr char kAddRemoveMessage[] = "Must supply exactly one of p_socket and os_socket.";
constexpr char kEnableDisableMessage[] = "Must supply exactly one of p_socket or os_socket.";

}  // namespace

bv_socket_poll_t* bv_socket_poll_create() {
  auto* set = static_cast<bv_socket_poll_t*>(mem_alloc(sizeof(bv_socket_poll_t)));
  set->magic1 = kMagic1;
  set->entries = nullptr;
  set->descriptors = nullptr;
  set->magic2 = kMagic2;
  return set;
}

void bv_socket_poll_add(bv_socket_poll_t* set, bv_socket* socket, void* context) {
  // Runs before member_descriptor, so a null socket is reported with this message and not as
  // invalid handle -1.
  require_one(socket, -1, kAddRemoveMessage);
  add(set, socket, member_descriptor(socket, -1), context);
}

void bv_socket_poll_add_os(bv_socket_poll_t* set, int descriptor, void* context) {
  add(set, nullptr, member_descriptor(nullptr, descriptor), context);
}

void bv_socket_poll_remove(bv_socket_poll_t* set, bv_socket* socket) {
  require_one(socket, -1, kAddRemoveMessage);
  remove(set, socket, member_descriptor(socket, -1));
}

void bv_socket_poll_remove_os(bv_socket_poll_t* set, int descriptor) {
  remove(set, nullptr, member_descriptor(nullptr, descriptor));
}

void bv_socket_poll_enable(bv_socket_poll_t* set, bv_socket* socket, int operations) {
  require_one(socket, -1, kEnableDisableMessage);
  change(set, socket, member_descriptor(socket, -1), operations, true);
}

void bv_socket_poll_enable_os(bv_socket_poll_t* set, int descriptor, int operations) {
  change(set, nullptr, member_descriptor(nullptr, descriptor), operations,
         true);
}

void bv_socket_poll_disable(bv_socket_poll_t* set, bv_socket* socket, int operations) {
  require_one(socket, -1, kEnableDisableMessage);
  change(set, socket, member_descriptor(socket, -1), operations, false);
}

void bv_socket_poll_disable_os(bv_socket_poll_t* set, int descriptor, int operations) {
  change(set, nullptr, member_descriptor(nullptr, descriptor), operations,
         false);
}

error_stack* bv_socket_poll_wait(bv_socket_poll_t* set, int timeout_ms, bool* ready) {
  poll_check(set);
  if (ready == nullptr) BV_FAIL("p_available cannot be NULL.");
  *ready = false;
  const uint64_t count = member_count(set);
  if (count == 0) {
    // Only a positive time-out sleeps; with zero or a negative value an empty set returns at once,
    // because no member could ever end an unlimited wait.
    if (timeout_ms > 0) ms_sleep_milliseconds(static_cast<uint64_t>(timeout_ms));
    return nullptr;
  }
  auto* fds = static_cast<struct pollfd*>(bv_array_data(set->descriptors));
  // When poll fails it may leave revents untouched, so clearing them here keeps results of an
  // earlier wait from being handed out as new.
  for (uint64_t i = 0; i < count; ++i) fds[i].revents = 0;
  const int n = bv::net::retry_eintr(
      [&] { return bv_os_net.poll(fds, static_cast<nfds_t>(count), timeout_ms); });
  if (n == -1) {
    // Saved before the error functions run, since they may change errno.
    const int err = errno;
    error_stack* es = errstack_create(bv_error_code_from_errno(err), "%s", bv_error_text(err));
    errstack_add(es, "poll() or select() failed.");
    return es;
  }
  *ready = n > 0;
  return nullptr;
}

// Scans from the start on each call and uses the cleared revents as its memory. If members 1 and 3
// of four are readable, the first call returns 1, the second passes over the cleared ones and
// returns 3, and the third returns false. The out-parameters are written only when it returns
// true.
bool bv_socket_poll_next(bv_socket_poll_t* set, bv_socket** socket, int* descriptor,
                         int* operations, void** context) {
  poll_check(set);
  const uint64_t count = member_count(set);
  for (uint64_t i = 0; i < count; ++i) {
    struct pollfd* fd = pollfd_at(set, i);
    int ready = 0;
    if (fd->revents & POLLIN) ready |= BV_POLL_READ;
    if (fd->revents & POLLOUT) ready |= BV_POLL_WRITE;
    // Poll reports these two without being asked, so a member with nothing enabled can still come
    // back with an error.
    if (fd->revents & (POLLERR | POLLNVAL)) ready |= BV_POLL_ERROR;
    // Cleared before the test below, so a member is handed out once per wait and its ready
    // operations all arrive in that one call.
    fd->revents = 0;
    if (ready == 0) continue;
    const PollEntry* entry = entry_at(set, i);
    *socket = entry->socket;
    *descriptor = entry->socket != nullptr ? -1 : entry->descriptor;
    *operations = ready;
    *context = entry->context;
    return true;
  }
  return false;
}

// Frees the set and its arrays, but neither closes descriptors nor touches the sockets or
// contexts, which remain the caller's.
void bv_socket_poll_destroy(bv_socket_poll_t* set) {
  poll_check(set);
  const uint64_t count = member_count(set);
  for (uint64_t i = 0; i < count; ++i) {
    PollEntry* entry = entry_at(set, i);
    entry->magic1 = kEntryDeadMagic1;
    entry->magic2 = kEntryDeadMagic2;
  }
  // A set that never had a member has no arrays to release. One that was emptied still has them,
  // and only the wipe is skipped.
  if (set->entries != nullptr) {
    if (count > 0) std::memset(bv_array_data(set->descriptors), 0, count * sizeof(struct pollfd));
    bv_array_destroy(set->entries);
    bv_array_destroy(set->descriptors);
  }
  set->entries = nullptr;
  set->descriptors = nullptr;
  set->magic1 = kDeadMagic1;
  set->magic2 = kDeadMagic2;
  mem_free(set);
}
