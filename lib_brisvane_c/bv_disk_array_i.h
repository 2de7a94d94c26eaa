// Disk array internals shared with the disk array buffers, which read and
// write member files directly and spread the work over the array's queue.
#pragma once

#include <cstdint>

struct bv_array_file;
struct bv_array_file_queue;
struct bv_disk_array;
struct bv_io_stat;
struct error_stack;

bv_array_file* bv_disk_array_member(const bv_disk_array* array, uint32_t file);
// NULL with one member file.
bv_array_file_queue* bv_disk_array_queue(const bv_disk_array* array);
// Grows the member files' reserve so that the array covers block.
[[nodiscard]] error_stack* bv_disk_array_grow_to_cover(bv_disk_array* array, bv_io_stat* stat, uint64_t block);
// Block count := the sum of the member files' whole blocks.
void bv_disk_array_recount(bv_disk_array* array);
