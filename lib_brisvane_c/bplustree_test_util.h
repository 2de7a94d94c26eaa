// Test helpers of the B+ tree (tests only): a fixture that creates and opens
// trees in a scratch directory, keys as big-endian numbers (so byte order is
// number order), raw access to the files, and digests from OpenSSL so that
// expected bytes do not come from the code under test.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"

namespace bptest {

using Bytes = std::string;

inline std::string md5(const Bytes& bytes, size_t from, size_t length) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(bytes.data() + from, length, digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

inline void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

inline uint64_t get_le(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// A key of width bytes holding n big-endian in its last bytes.
inline Bytes key_of(uint64_t n, uint32_t width) {
  Bytes k(width, '\0');
  for (uint32_t i = 0; i < width && i < 8; ++i) k[width - 1 - i] = static_cast<char>(n >> (8 * i));
  return k;
}

inline uint64_t number_of(const Bytes& key) {
  uint64_t n = 0;
  size_t from = key.size() > 8 ? key.size() - 8 : 0;
  for (size_t i = from; i < key.size(); ++i) n = n << 8 | static_cast<uint8_t>(key[i]);
  return n;
}

inline block_t view(const Bytes& b) { return block_t{b.empty() ? nullptr : const_cast<char*>(b.data()), b.size()}; }

inline Bytes read_file(const std::string& path) { return read_text(path); }

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stash data file: the tree header sits at 108; the stash's header image
// is H blocks whose last 16 bytes seal bytes 108 to H*B-17.
inline constexpr size_t kHeaderAt = 108;

inline void reseal_stash_header(Bytes& data, size_t block_size) {
  uint32_t h = static_cast<uint32_t>(get_le(data, 8, 4));
  size_t size = size_t{h} * block_size;
  data.replace(size - 16, 16, md5(data, 108, size - 124));
}

inline void reseal_node(Bytes& block) { block.replace(block.size() - 16, 16, md5(block, 0, block.size() - 16)); }

// An element of the reference model: (key, serial) -> (value, user data).
using Model = std::map<std::pair<Bytes, uint32_t>, std::pair<uint64_t, Bytes>>;

struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

class TreeFixture : private StartLibrary, public FileScratchTest {
 protected:
  void TearDown() override { close(); }

  std::string base() const { return dir / "tree"; }
  std::string data_path() const { return base() + ".dat"; }
  std::string journal_path() const { return base() + "_journal.dat"; }

  void create(uint32_t node_size, uint32_t key_width, uint32_t user_data) {
    uint64_t bytes = 0;
    ASSERT_EQ(take_error(bv_bplustree_create(nullptr, nullptr, base().c_str(), node_size, key_width, user_data,
                                             nullptr, log.log(), &bytes)),
              "");
    kw = key_width;
    udl = user_data;
    node = node_size;
  }
  // Opens into tree; "" or the error text.
  std::string open(uint32_t leaf_entries = 8, uint32_t internal_entries = 8, uint32_t expected = 0) {
    close();
    error_stack* error = bv_bplustree_open(nullptr, nullptr, base().c_str(), expected, leaf_entries,
                                           internal_entries, "test tree", log.log(), &tree);
    code = error != nullptr ? errstack_code(error) : 0;
    if (tree != nullptr) {
      kw = bv_bplustree_get_key_width(tree);
      udl = bv_bplustree_get_user_data_length(tree);
    }
    return take_error(error);
  }
  std::string close() {
    if (tree == nullptr) return "";
    error_stack* error = bv_bplustree_close(tree, log.log(), nullptr);
    tree = nullptr;
    return take_error(error);
  }
  Bytes key(uint64_t n) const { return key_of(n, kw); }
  Bytes data(uint64_t n) const {
    Bytes d(udl, '\0');
    for (uint32_t i = 0; i < udl; ++i) d[i] = static_cast<char>(n * 7 + i);
    return d;
  }
  // Inserts key n with value (default n * 1000 + 1) and user data from n.
  error_stack* try_insert(uint64_t n, uint64_t value = 0, uint32_t* serial = nullptr) {
    Bytes k = key(n);
    Bytes d = data(n);
    block_t kb = view(k);
    block_t db = view(d);
    uint32_t ignored = 0;
    return bv_bplustree_insert(tree, &kb, udl != 0 ? &db : nullptr, value != 0 ? value : n * 1000 + 1, log.log(),
                               serial != nullptr ? serial : &ignored);
  }
  // As try_insert, expecting success; returns the serial.
  uint32_t insert(uint64_t n, uint64_t value = 0) {
    uint32_t serial = 0;
    EXPECT_EQ(take_error(try_insert(n, value, &serial)), "");
    return serial;
  }
  std::string remove(uint64_t n, uint32_t serial, uint64_t* value = nullptr) {
    Bytes k = key(n);
    block_t kb = view(k);
    uint64_t v = 0;
    std::string e = take_error(bv_bplustree_delete(tree, &kb, serial, log.log(), &v));
    if (value != nullptr) *value = v;
    return e;
  }
  uint64_t verify() {
    uint64_t count = 0;
    EXPECT_EQ(take_error(bv_bplustree_verify(tree, log.log(), &count)), "");
    return count;
  }
  // Every element in order through an all-elements iterator: (key number, serial).
  std::vector<std::pair<uint64_t, uint32_t>> walk() {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    bv_bplus_iterator* it = nullptr;
    EXPECT_EQ(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                      log.log(), &it)),
              "");
    if (it == nullptr) return out;
    while (!bv_bplustree_iterator_at_end(it)) {
      const block_t* k = bv_bplustree_iterator_get_key(it);
      out.emplace_back(number_of(Bytes(static_cast<char*>(k->address), k->length)),
                       bv_bplustree_iterator_get_serial(it));
      error_stack* error = bv_bplustree_iterator_next(it, log.log());
      if (error != nullptr) {
        ADD_FAILURE() << take_error(error);
        break;
      }
    }
    bv_bplustree_iterator_destroy(it);
    return out;
  }
  bool logged(const std::string& text) const {
    for (const auto& m : log.messages())
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Node block i of the data file.
  Bytes node_block(uint64_t index) const { return read_file(data_path()).substr(index * node, node); }
  void put_node_block(uint64_t index, const Bytes& block) const {
    Bytes all = read_file(data_path());
    all.replace(index * node, node, block);
    write_file(data_path(), all);
  }
  Bytes stored_header() const { return read_file(data_path()).substr(kHeaderAt, BV_BPLUSTREE_HEADER_SIZE); }
  void put_stored_header(const Bytes& header) const {
    Bytes all = read_file(data_path());
    all.replace(kHeaderAt, BV_BPLUSTREE_HEADER_SIZE, header);
    reseal_stash_header(all, node);
    write_file(data_path(), all);
  }

  LogCapture log;
  bv_bplustree* tree = nullptr;
  int32_t code = 0;
  uint32_t kw = 0;
  uint32_t udl = 0;
  uint32_t node = 0;
};

}  // namespace bptest

namespace bptest {

// The tree as the data file holds it, read without the code under test:
// levels from the root down, "/" between levels, each node "[k,k,...]"
// with its keys as numbers, left to right along the right links.
inline std::string shape_on_disk(const std::string& data_path, uint32_t node_size, uint32_t key_width,
                                 uint32_t user_data) {
  Bytes all = read_file(data_path);
  Bytes header = all.substr(kHeaderAt, 84);
  uint32_t levels = static_cast<uint32_t>(get_le(header, 24, 4));
  uint64_t first = get_le(header, 8, 8);
  std::string out;
  for (uint32_t level = levels; level >= 1 && first != 0; --level) {
    if (level != levels) out += " / ";
    uint64_t next_first = 0;
    uint64_t index = first;
    bool lead = true;
    for (int guard = 0; index != 0 && guard < 100000; ++guard) {
      Bytes b = all.substr(index * node_size, node_size);
      uint32_t count = static_cast<uint32_t>(get_le(b, 20, 4));
      size_t e = key_width + 12 + (level == 1 ? user_data : 0);
      if (!lead) out += " ";
      out += "[";
      for (uint32_t i = 0; i < count; ++i) {
        Bytes k = b.substr(24 + i * e, key_width);
        if (i != 0) out += ",";
        out += std::to_string(number_of(k));
        if (lead && i == 0 && level > 1) next_first = get_le(b, 24 + key_width + 4, 8);
      }
      out += "]";
      lead = false;
      index = get_le(b, 8, 8);
    }
    first = next_first;
  }
  return out;
}

}  // namespace bptest
