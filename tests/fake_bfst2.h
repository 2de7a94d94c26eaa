// A recording double of the blob-store interface's client calls, linked in
// place of the shipped ones the data path calls (stores of
// revireraz/api/bfst2_store.cpp, retrieves of bfst2_retrieve.cpp), for unit
// tests of the data path.
//
// Every call is recorded by name; a scripted result makes the next call of
// a function fail with that code (text "fake NAME failed"). Without a
// script the double behaves like a small blob store held in memory: stores
// collect the bytes of memory buffers (or of another BLOB, for tag buffers),
// a finished store's tag is derived from its bytes (equal bytes, equal
// tag), and retrieves read them back.
//
// It also replaces the data path's clock: calls take no time unless
// `takes` says so, and sleeps only advance the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "revireraz/api/bfst2.h"

namespace fakebfst {

struct State {
  std::vector<std::string> calls;
  // Results of the next calls, per function name (popped from the front).
  std::map<std::string, std::deque<bfst2_error_t>> script;
  // Seconds the clock moves on during each call of a function.
  std::map<std::string, double> takes;
  uint32_t tag_length = 16;
  // BLOBs by their tag's hex text.
  std::map<std::string, std::string> blobs;
  // What the last credential was made of.
  uint32_t method = 0;
  std::string password;
  std::vector<std::string> cert_files;  // CA, certificate, key, CRL ("" for none)
  std::string server, server_id;
  int32_t port = 0;
  bfst2_flags_t connect_flags = 0, store_flags = 0, retrieve_flags = 0;
  // Retrieves hand back this many bytes fewer than asked (when > 0).
  uint64_t retrieve_short_by = 0;
  std::vector<double> sleeps;
  int live = 0;  // objects created and not destroyed
  // What the next bfst2_handle_get_state calls answer (popped from the
  // front); then 2 (open) for a connected handle and 0 for another.
  std::deque<int32_t> handle_states;
  double now = 1000;
  // Run at the start of each bfst2_connect, outside the fake's lock (a test
  // may hold connects there); set before the connecting threads start.
  std::function<void()> while_connecting;
};

State& state();
// Clears everything and installs the fake clock into the data path.
void reset();
// Moves the fake clock on, safely beside the data path's threads.
void advance(double seconds);
// Makes the next n calls of `fn` fail with code.
void fail_next(const std::string& fn, bfst2_error_t code, int n = 1);
// How many times fn was called.
int count(const std::string& fn);
// The hex text of the tag a store of these bytes gets.
std::string tag_for(const std::string& bytes, uint32_t width);
// Hex text of raw tag bytes.
std::string tag_for_bytes(const uint8_t* p, size_t n);

}  // namespace fakebfst
