// Multi-buffer MD5 job manager with the shape of ISA-L crypto's MD5 context
// manager (init, submit, flush; jobs handed back when complete). ISA-L crypto
// is not packaged here, so each submitted job is hashed at once with
// OpenSSL's MD5 and handed back completed by the same submit; callers written
// against the lane-parallel manager (which may hand back another job, or
// none until flush) work unchanged.
//
// A manager and its jobs belong to one thread. Jobs are caller-owned.
#pragma once

#include <cstdint>

enum HASH_CTX_FLAG : uint32_t {
    HASH_UPDATE = 0,
    HASH_FIRST = 1,
    HASH_LAST = 2,
    HASH_ENTIRE = 3,
};

enum HASH_CTX_STS : uint32_t {
    HASH_CTX_STS_IDLE = 0,
    HASH_CTX_STS_PROCESSING = 1,
    HASH_CTX_STS_LAST = 2,
    HASH_CTX_STS_COMPLETE = 4,
};

enum HASH_CTX_ERROR : int32_t {
    HASH_CTX_ERROR_NONE = 0,
    HASH_CTX_ERROR_INVALID_FLAGS = -1,
    HASH_CTX_ERROR_ALREADY_PROCESSING = -2,
    HASH_CTX_ERROR_ALREADY_COMPLETED = -3,
};

struct MD5_HASH_CTX {
    uint8_t digest[16]; // valid once status is HASH_CTX_STS_COMPLETE
    HASH_CTX_STS status;
    HASH_CTX_ERROR error;
    void* user_data;
    void* stream; // internal: open streaming computation between FIRST and LAST
};

struct MD5_HASH_CTX_MGR {
    uint64_t completed; // jobs handed back completed since init
};

// Puts a job in the idle state (no open computation).
void hash_ctx_init(MD5_HASH_CTX* ctx);
void md5_ctx_mgr_init(MD5_HASH_CTX_MGR* mgr);
// Submits len bytes of a job: HASH_ENTIRE hashes them as a whole message;
// FIRST, UPDATE and LAST stream a message over several submissions. Returns
// the job when it is complete, or when this submission has been consumed
// (status IDLE), or with error set for a bad flag or state.
MD5_HASH_CTX* md5_ctx_mgr_submit(MD5_HASH_CTX_MGR* mgr, MD5_HASH_CTX* ctx, const void* buffer,
                                 uint32_t len, HASH_CTX_FLAG flags);
// Hands back a job still in flight, or none when all are done.
MD5_HASH_CTX* md5_ctx_mgr_flush(MD5_HASH_CTX_MGR* mgr);
