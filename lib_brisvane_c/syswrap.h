// Thin wrappers through which the engine reaches files, threads and
// synchronisation objects: each calls the foundation operation, returns its
// error stack (NULL on success), adds a line naming the file or action on
// the failure paths that have one, and counts the operation in an optional
// I/O statistics object (NULL: nothing is counted). The context argument
// is passed through unused and the third argument is ignored. Creation
// failures become error stacks with code 50010. No state; the counters are
// atomic, so one statistics object may be shared by threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/filetype.h"

struct bv_file;
struct bv_file_parallel;
struct bv_io_stat;
struct bv_mutex;
struct condition;
struct error_stack;
struct mutex_shared;
struct mutex_variable;
struct rope;

constexpr int32_t SYS_CREATION_CODE = 50010;

error_stack* sys_file_open(bv_io_stat* st, void* ctx, void* ign, const char* path, uint32_t flags, bv_file** out);
error_stack* sys_file_close(bv_io_stat* st, void* ctx, void* ign, bv_file* file);
error_stack* sys_file_read(bv_io_stat* st, void* ctx, void* ign, bv_file* file, void* buffer, size_t size,
                           size_t* bytes);
error_stack* sys_file_write(bv_io_stat* st, void* ctx, void* ign, bv_file* file, const void* data, size_t length);
// The same as sys_file_write (a second entry of the same operation).
error_stack* sys_file_write_core(bv_io_stat* st, void* ctx, void* ign, bv_file* file, const void* data,
                                 size_t length);
error_stack* sys_file_seek(bv_io_stat* st, void* ctx, void* ign, bv_file* file, int64_t offset, int origin);
error_stack* sys_file_length(bv_io_stat* st, void* ctx, void* ign, bv_file* file, uint64_t* out);
error_stack* sys_file_flush(bv_io_stat* st, void* ctx, void* ign, bv_file* file);
error_stack* sys_file_sync(bv_io_stat* st, void* ctx, void* ign, bv_file* file);
error_stack* sys_file_lock(bv_io_stat* st, void* ctx, void* ign, bv_file* file, int* result);
error_stack* sys_file_unlock(bv_io_stat* st, void* ctx, void* ign, bv_file* file);
error_stack* sys_file_set_length_and_close(bv_io_stat* st, void* ctx, void* ign, bv_file* file, uint64_t length);
error_stack* sys_file_save(bv_io_stat* st, void* ctx, void* ign, const char* path, uint32_t mode, const void* data,
                           size_t length, int64_t* bytes);
error_stack* sys_file_load(bv_io_stat* st, void* ctx, void* ign, const char* path, size_t size, void* buffer,
                           size_t* bytes);
error_stack* sys_file_exists(bv_io_stat* st, void* ctx, void* ign, const char* path, bool* exists);
error_stack* sys_file_size(bv_io_stat* st, void* ctx, void* ign, const char* path, uint64_t* size);
error_stack* sys_file_allocated_size(bv_io_stat* st, void* ctx, void* ign, const char* path, uint64_t* size);
error_stack* sys_file_delete(bv_io_stat* st, void* ctx, void* ign, const char* path, size_t length, ft_k kind);
error_stack* sys_file_create_allocated(bv_io_stat* st, void* ctx, void* ign, const char* path, uint64_t length,
                                       ft_k kind, bool expand, bool zero);
error_stack* sys_path_create(bv_io_stat* st, void* ctx, void* ign, const char* path, ft_k kind);
error_stack* sys_path_rename(bv_io_stat* st, void* ctx, void* ign, const char* from, const char* to, ft_k kind);
error_stack* sys_directory_exists(bv_io_stat* st, void* ctx, void* ign, const char* path, bool* exists);
// Total size of the regular files below path (made absolute first).
error_stack* sys_directory_tree_size(bv_io_stat* st, void* ctx, void* ign, const char* path, uint64_t* bytes);
error_stack* sys_directory_create(bv_io_stat* st, void* ctx, void* ign, const rope* path);

error_stack* sys_parallel_file_open(bv_io_stat* st, void* ctx, void* ign, const char* path, uint32_t flags,
                                    bv_file_parallel** out);
error_stack* sys_parallel_file_close(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file);
error_stack* sys_parallel_file_read_at(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file, void* buffer,
                                       uint64_t offset, size_t size, size_t* bytes);
error_stack* sys_parallel_file_write_at(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file,
                                        const void* data, uint64_t offset, size_t length);
error_stack* sys_parallel_file_zero_range(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file,
                                         uint64_t offset, uint64_t length, bool extend, uint64_t* new_length);
error_stack* sys_parallel_file_set_length(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file,
                                          uint64_t length, uint64_t change);
error_stack* sys_parallel_file_rename(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file,
                                      const char* path);
error_stack* sys_parallel_file_length(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file, uint64_t* out);
error_stack* sys_parallel_file_flush(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file);
error_stack* sys_parallel_file_sync(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file);
error_stack* sys_parallel_file_extend_allocation(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file,
                                                 uint64_t new_size, uint64_t old_size);
error_stack* sys_parallel_file_release_allocation(bv_io_stat* st, void* ctx, void* ign, bv_file_parallel* file,
                                                  uint64_t new_size, uint64_t old_size);

// The thread's name: at most 15 letters, digits or underscores.
error_stack* sys_thread_launch(void* st, void* ctx, void* ign, bv_thread_fn fn, void* arg, const char* name,
                               bv_thread** out);
error_stack* sys_condition_create(void* st, void* ctx, void* ign, bv_mutex* mutex, condition** out);
error_stack* sys_shared_mutex_create(void* st, void* ctx, void* ign, const char* name, mutex_shared** out);
error_stack* sys_mutex_variable_create(void* st, void* ctx, void* ign, uint64_t value, const char* name,
                                       mutex_variable** out);
bool sys_md5_verify(const void* data, size_t length, const uint8_t digest[16]);
void* sys_mem_alloc(size_t n);
void sys_mem_free(void* p);
error_stack* sys_check_termination();
