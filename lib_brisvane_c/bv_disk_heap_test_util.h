// Test helpers of the disk heap (tests only): a scratch heap, reference
// MD5 from OpenSSL, big-endian image builders written from the documented
// layouts (independent of the heap's own serialisers), and file access
// through the standard library.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/mem_thin.h"

namespace heaptest {

using Bytes = std::vector<uint8_t>;

inline Bytes ref_md5(const void* data, size_t length) {
  Bytes digest(16);
  unsigned int n = 0;
  EVP_Digest(data, length, digest.data(), &n, EVP_md5(), nullptr);
  return digest;
}
inline Bytes ref_md5(const Bytes& b) { return ref_md5(b.data(), b.size()); }

inline void be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void be64(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline uint32_t get_be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline uint64_t get_be64(const Bytes& b, size_t at) { return uint64_t(get_be32(b, at)) << 32 | get_be32(b, at + 4); }
inline void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(Bytes& b, size_t at, uint64_t v) {
  put_be32(b, at, uint32_t(v >> 32));
  put_be32(b, at + 4, uint32_t(v));
}

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = uint8_t(x >> 16);
  }
  return b;
}

// The 124-byte header from its field table.
struct HeaderFields {
  uint32_t block_size = 4096;
  uint32_t growth_blocks = 2560;
  uint64_t file_size = 0;
  uint64_t first_data_list = 0;
  uint64_t current_free_list = 0;
  uint64_t allocated = 0;
  uint64_t initial = 0;
  uint64_t subsequent = 0;
  uint64_t data_bytes = 0;
  uint64_t slack = 0;
  uint64_t free_lists = 0;
};

inline Bytes header_image(const HeaderFields& h) {
  Bytes b;
  be32(b, 0xA6C7526F);
  be32(b, 2);
  be32(b, h.block_size);
  be32(b, h.growth_blocks);
  be64(b, h.file_size);
  be64(b, h.first_data_list);
  be64(b, h.current_free_list);
  be64(b, h.allocated);
  be64(b, h.initial);
  be64(b, h.subsequent);
  be64(b, h.data_bytes);
  be64(b, h.slack);
  be64(b, h.free_lists);
  be32(b, 0x30EFF921);
  b.resize(108, 0);
  append(b, ref_md5(b));
  return b;
}

// A span's written bytes from the layout: span header, optional data list
// header, one record per block (the last one ends the image).
struct SpanFields {
  uint32_t block_size = 4096;
  uint64_t next = 0;
  uint32_t kind = 1;
  uint32_t blocks = 1;
  bool has_list_header = true;
  bool initial = true;
  uint32_t span_count = 1;
  uint32_t data_length = 0;
  uint64_t linked = 0;
  Bytes list_md5;
};

inline Bytes span_image(const SpanFields& f, const Bytes& payload) {
  Bytes b;
  be32(b, 0x6C5009A2);
  be64(b, f.next);
  be32(b, f.kind);
  be32(b, uint32_t(payload.size()));
  be32(b, f.blocks);
  be32(b, 0x701CAE0F);
  if (f.has_list_header) {
    be32(b, f.initial ? 0x09AB81FE : 0xEA77C90B);
    be32(b, f.block_size);
    be32(b, f.span_count);
    be32(b, f.data_length);
    be64(b, f.linked);
    append(b, f.list_md5);
    be32(b, f.initial ? 0x1F234AB9 : 0x60B281F5);
  }
  size_t used = 0;
  for (uint32_t k = 0; k < f.blocks; ++k) {
    if (k > 0) b.resize(size_t(k) * f.block_size, 0xEE);  // never compared: records fill blocks
    size_t room = size_t(f.block_size) - (b.size() - size_t(k) * f.block_size) - 8;
    size_t n = std::min(room, payload.size() - used);
    be32(b, 0x3F918E56);
    b.insert(b.end(), payload.begin() + long(used), payload.begin() + long(used + n));
    be32(b, 0x701CAE0F);
    used += n;
  }
  return b;
}

// A free list's whole span image (its payload fills the span).
inline Bytes free_list_image(uint32_t block_size, uint32_t own_blocks, uint64_t next,
                             const std::vector<std::pair<uint64_t, uint32_t>>& runs) {
  Bytes payload;
  be32(payload, uint32_t(runs.size()));
  be32(payload, own_blocks);
  be64(payload, next);
  for (auto& r : runs) {
    be64(payload, r.first);
    be32(payload, r.second);
  }
  append(payload, ref_md5(payload));
  payload.resize(size_t(own_blocks) * (block_size - 8) - 28, 0);
  SpanFields f;
  f.block_size = block_size;
  f.kind = 0xFFFFFFFF;
  f.blocks = own_blocks;
  f.has_list_header = false;
  return span_image(f, payload);
}

inline Bytes file_bytes(const std::string& path) {
  std::string s = read_text(path);
  return Bytes(s.begin(), s.end());
}

// n bytes of the file from offset at.
inline Bytes file_range(const std::string& path, uint64_t at, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  Bytes b(n);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}

inline void write_file_bytes(const std::string& path, const Bytes& b) {
  write_text(path, std::string(b.begin(), b.end()));
}

// Writes b at offset at of an existing file (extending it when needed).
inline void patch_file(const std::string& path, uint64_t at, const Bytes& b) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The code and lines of an error (destroyed), "" for none.
struct Failure {
  int32_t code = 0;
  std::string text;
};
inline Failure take_failure(error_stack* e) {
  Failure f;
  if (e == nullptr) return f;
  f.code = errstack_code(e);
  for (uint64_t i = 0; i < errstack_line_count(e); ++i) {
    if (i != 0) f.text += " ";
    f.text += errstack_line(e, i);
  }
  errstack_destroy(e);
  return f;
}

// Reads a data list into a vector (empty and the failure on error).
inline Failure read_list(bv_disk_heap* heap, uint64_t address, Bytes* out, uint64_t* linked = nullptr) {
  uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint64_t link = 0;
  Failure f = take_failure(bv_disk_heap_read_linked(heap, nullptr, address, &bytes, &length, &link, nullptr));
  out->clear();
  if (bytes != nullptr) {
    out->assign(bytes, bytes + length);
    mem_free(bytes);
  }
  if (linked != nullptr) *linked = link;
  return f;
}

// The invariant a crash or a repair must keep: no free run on disk overlaps
// a span of the given data lists, a free list's own blocks or another free
// run, and the chain of free lists is as long as the header counts.
inline void expect_free_space_off(bv_disk_heap* heap, const std::vector<uint64_t>& lists) {
  const uint64_t bs = bv_disk_heap_block_size(heap);
  std::vector<std::pair<uint64_t, uint64_t>> used;  // [start, end)
  for (uint64_t a : lists) {
    std::vector<dh::SpanRecord> spans;
    uint8_t* bytes = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(
        take_error(dh::bv_disk_heap_read_data_list(heap, nullptr, a, false, &bytes, &length, nullptr, &spans, nullptr)),
        "");
    mem_free(bytes);
    for (auto& s : spans) used.push_back({s.address, s.address + uint64_t(s.block_count) * bs});
  }
  std::vector<std::pair<uint64_t, uint64_t>> free_runs;
  bv_disk_heap_header h;
  bv_disk_heap_get_header(heap, &h);
  uint64_t lists_seen = 0;
  for (uint64_t at = h.current_free_list; at != 0 && lists_seen <= h.free_lists; ++lists_seen) {
    std::unique_ptr<dh::bv_disk_heap_free_list> list;
    ASSERT_EQ(take_error(dh::bv_disk_heap_read_free_list(heap, &list, nullptr, at)), "");
    used.push_back({list->address, list->address + uint64_t(list->own_blocks) * bs});
    for (auto& r : list->runs) free_runs.push_back({r.address, r.address + uint64_t(r.blocks) * bs});
    at = list->next;
  }
  EXPECT_EQ(lists_seen, h.free_lists);
  for (size_t i = 0; i < free_runs.size(); ++i) {
    for (auto& u : used) {
      EXPECT_FALSE(free_runs[i].first < u.second && u.first < free_runs[i].second)
          << "free run at " << free_runs[i].first << " overlaps " << u.first;
    }
    for (size_t j = i + 1; j < free_runs.size(); ++j) {
      EXPECT_FALSE(free_runs[i].first < free_runs[j].second && free_runs[j].first < free_runs[i].second)
          << "free runs at " << free_runs[i].first << " and " << free_runs[j].first;
    }
  }
}

class HeapFixture : public FileScratchTest {
 protected:
  std::string path() const { return dir / "heap.dat"; }

  void create(uint32_t block_size = 4096, uint32_t growth = 0, uint32_t list_blocks = 0) {
    uint64_t size = 0;
    ASSERT_EQ(take_error(bv_disk_heap_create_file(path().c_str(), nullptr, block_size, growth, list_blocks, nullptr,
                                                  &size)),
              "");
  }
  // A new heap file with default growth, copied from one made once per
  // process (tests that damage many fresh files).
  void create_default_copy() {
    static TempDir cache;
    static std::string made;
    if (made.empty()) {
      made = cache / "template.dat";
      uint64_t size = 0;
      ASSERT_EQ(take_error(bv_disk_heap_create_file(made.c_str(), nullptr, 4096, 0, 0, nullptr, &size)), "");
    }
    std::filesystem::copy_file(made, path(), std::filesystem::copy_options::overwrite_existing);
  }
  // A heap object on path() (not opened).
  bv_disk_heap* make(uint32_t block_size = 4096, uint32_t growth = 0, uint32_t list_blocks = 0) {
    return bv_disk_heap_new(path().c_str(), "test heap", nullptr, block_size, growth, list_blocks);
  }
  bv_disk_heap* open_writable(uint32_t block_size = 4096, uint32_t growth = 0, uint32_t list_blocks = 0) {
    bv_disk_heap* heap = make(block_size, growth, list_blocks);
    EXPECT_EQ(take_error(bv_disk_heap_open(heap, nullptr)), "");
    EXPECT_TRUE(bv_disk_heap_is_writable(heap));
    return heap;
  }
  uint64_t store(bv_disk_heap* heap, const Bytes& b, uint64_t linked = 0) {
    uint64_t address = 0;
    EXPECT_EQ(take_error(bv_disk_heap_store(heap, nullptr, b.data(), b.size(), linked, &address)), "");
    return address;
  }
  void close(bv_disk_heap* heap) {
    EXPECT_EQ(take_error(bv_disk_heap_close(heap, nullptr)), "");
    bv_disk_heap_destroy(heap, nullptr);
  }
  bv_disk_heap_header header(bv_disk_heap* heap) {
    bv_disk_heap_header h;
    bv_disk_heap_get_header(heap, &h);
    return h;
  }
};

}  // namespace heaptest
