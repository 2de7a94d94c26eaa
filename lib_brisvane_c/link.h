// Intrusive circular doubly linked lists with a sentinel head. A record that
// wants to be on a list embeds a link_t; a list is a link_t used as head.
// An empty head (or a detached node) points at itself. Nothing allocates and
// nothing locks: callers serialise access.
#pragma once

#include <cstddef>
#include <cstdint>

struct link_t {
  link_t* next;
  link_t* prev;
};

// The record that embeds link `l` as member `member`.
#define LINK_RECORD(l, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(l) - offsetof(type, member)))

void link_init(link_t* l);
// Puts node immediately before position (at the tail when position is head).
void link_insert(link_t* position, link_t* node);
void link_push_front(link_t* head, link_t* node);
// Joins node's neighbours; node's own pointers are left as they were.
void link_unlink(link_t* node);
void link_move(link_t* position, link_t* node);
link_t* link_pop_front(link_t* head);  // NULL when empty
link_t* link_pop_back(link_t* head);   // NULL when empty
link_t* link_next(const link_t* head, const link_t* node);  // NULL at the head
link_t* link_prev(const link_t* head, const link_t* node);  // NULL at the head
bool link_is_empty(const link_t* head);
// Links on the ring including l: a head with n nodes gives n + 1.
uint64_t link_count(const link_t* l);
bool link_is_member(const link_t* head, const link_t* node);
// Exchanges the predecessors of a and b: joins two rings (b's ring goes
// before a) or splits one.
void link_splice(link_t* a, link_t* b);
void link_check(const link_t* l);
void link_check_list(const link_t* head);
