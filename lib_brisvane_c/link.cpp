/*
 * Links and unlinks nodes on circular rings by changing neighbour pointers. Since a ring has no
 * NULL ends, inserting and removing need no special case for an empty list. link_insert and
 * link_unlink do the work for push, pop and move. A node must be off any ring before it is
 * inserted.
 */
#include "lib_brisvane_c/link.h"

#include "lib_brisvane_c/low/low_log.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/link";
}

void link_init(link_t* l) { l->next = l->prev = l; }

// position->prev is overwritten last, because the two steps before it still need the old
// neighbour.
void link_insert(link_t* position, link_t* node) {
  node->next = position;
  node->prev = position->prev;
  position->prev->next = node;
  position->prev = node;
}

void link_push_front(link_t* head, link_t* node) { link_insert(head->next, node); }

void link_unlink(link_t* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

// The node may come from another list. position must be a different link, as node has left its
// ring by the time position is used.
void link_move(link_t* position, link_t* node) {
  link_unlink(node);
  link_insert(position, node);
}

link_t* link_pop_front(link_t* head) {
  if (link_is_empty(head)) return nullptr;
  link_t* n = head->next;
  link_unlink(n);
  // The node still points at its former neighbours, so link_is_empty on it means nothing until
  // link_init or an insert.
  return n;
}

link_t* link_pop_back(link_t* head) {
  if (link_is_empty(head)) return nullptr;
  link_t* n = head->prev;
  link_unlink(n);
  return n;
}

// Passing head as node gives the first node, or NULL for an empty list.
link_t* link_next(const link_t* head, const link_t* node) { return node->next == head ? nullptr : node->next; }
link_t* link_prev(const link_t* head, const link_t* node) { return node->prev == head ? nullptr : node->prev; }
bool link_is_empty(const link_t* head) { return head->next == head; }

uint64_t link_count(const link_t* l) {
  uint64_t n = 1;
  for (const link_t* p = l->next; p != l; p = p->next) ++n;
  return n;
}

bool link_is_member(const link_t* head, const link_t* node) {
  if (node == head) return true;
  for (const link_t* p = head->next; p != head; p = p->next) {
    if (p == node) return true;
  }
  return false;
}

// Rings a-x and b-y become a-x-b-y; the same call again splits them. Link b stays on the joined
// ring, even if it was a list head.
void link_splice(link_t* a, link_t* b) {
  link_t* pa = a->prev;
  link_t* pb = b->prev;
  pa->next = b;
  b->prev = pa;
  pb->next = a;
  a->prev = pb;
}

void link_check(const link_t* l) {
  bool next_ok = l->next->prev == l;
  bool prev_ok = l->prev->next == l;
  if (!next_ok && !prev_ok) {
    bv_assert_failed(kSrc, "", __LINE__, "Bad previous and next pointers.");
  } else if (!next_ok) {
    bv_assert_failed(kSrc, "", __LINE__, "Bad next pointer (previous is OK).");
  } else if (!prev_ok) {
    bv_assert_failed(kSrc, "", __LINE__, "Bad previous pointer (next is OK).");
  }
}

// The do-while also checks the head of an empty list.
void link_check_list(const link_t* head) {
  const link_t* p = head;
  do {
    link_check(p);
    p = p->next;
  } while (p != head);
}
