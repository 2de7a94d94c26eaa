// Fuzz targets of the B+ tree readers (tests only). Each takes arbitrary
// bytes as disk contents of a small sound tree (node 120, key 4, user data
// 4, three levels), re-seals the digests in front of the checks it aims at,
// and drives the tree through what a user does next: open, verify, count,
// iterate both ways, dump, look up, insert and delete. A target returns
// normally for every input: no assertion, no over-read, no hang, no error
// stack left behind. Used by the libFuzzer driver (clang) and by the
// seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using bplustree_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct bplustree_fuzz_target {
  const char* name;
  bplustree_fuzz_fn run;
};

// "header": the first 84 bytes become the tree header (the stash's header
// digest re-sealed), the next byte chooses whether the journal stays.
// "node_block": byte 0 picks the level, the rest (cut or zero-padded to the
// node size, digest re-sealed) is decoded as a node of the sound tree.
// "tree": byte 0 picks one of the sound tree's nodes, byte 1's low bit
// whether the digest is re-sealed; the rest replaces that node's block.
extern const bplustree_fuzz_target kBplustreeFuzzTargets[];
extern const size_t kBplustreeFuzzTargetCount;

// Library set-up, the scratch directory and the sound tree.
void bplustree_fuzz_init();

// Seeds: the sound tree's header and its node blocks, in each target's
// input form.
std::vector<std::vector<uint8_t>> bplustree_fuzz_seeds(const char* target);
