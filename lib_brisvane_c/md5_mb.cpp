/*
 * Hashes MD5 jobs synchronously through OpenSSL's EVP calls, so a job comes back from the submit
 * that took it and flush has nothing to return. A message sent in pieces keeps its running state
 * behind the job's stream pointer, opened by HASH_FIRST and freed by HASH_LAST. That pointer and
 * the status decide which flags are accepted next.
 */
#include "lib_brisvane_c/md5_mb.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

const EVP_MD* md5_method()
{
    // Fetched once: an implicit fetch per digest would dominate small jobs.
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

void finish(MD5_HASH_CTX* ctx, EVP_MD_CTX* stream)
{
    unsigned int n = 0;
    EVP_DigestFinal_ex(stream, ctx->digest, &n);
    EVP_MD_CTX_free(stream);
    ctx->stream = nullptr;
    ctx->status = HASH_CTX_STS_COMPLETE;
}

} // namespace

void hash_ctx_init(MD5_HASH_CTX* ctx)
{
    std::memset(ctx->digest, 0, sizeof ctx->digest);
    ctx->status = HASH_CTX_STS_IDLE;
    ctx->error = HASH_CTX_ERROR_NONE;
    ctx->stream = nullptr;
}

void md5_ctx_mgr_init(MD5_HASH_CTX_MGR* mgr) { mgr->completed = 0; }

MD5_HASH_CTX* md5_ctx_mgr_submit(MD5_HASH_CTX_MGR* mgr, MD5_HASH_CTX* ctx, const void* buffer,
                                 uint32_t len, HASH_CTX_FLAG flags)
{
    ctx->error = HASH_CTX_ERROR_NONE;
    // The flags are a bit mask, FIRST (1) plus LAST (2), so 3 is the largest valid value and 4 is
    // rejected.
    if (flags > HASH_ENTIRE) {
        ctx->error = HASH_CTX_ERROR_INVALID_FLAGS;
        return ctx;
    }
    bool first = flags & HASH_FIRST;
    bool last = flags & HASH_LAST;
    // A finished job can be reused, but only by a submission with FIRST, which starts a new
    // message.
    if (ctx->status == HASH_CTX_STS_COMPLETE && !first) {
        ctx->error = HASH_CTX_ERROR_ALREADY_COMPLETED;
        return ctx;
    }
    if (first && ctx->stream) {
        ctx->error = HASH_CTX_ERROR_ALREADY_PROCESSING;
        return ctx;
    }
    if (!first && !ctx->stream) {
        ctx->error = HASH_CTX_ERROR_INVALID_FLAGS;
        return ctx;
    }

    // The message is complete in this buffer, so no stream is opened and ctx->stream stays null.
    if (first && last) {
        unsigned int n = 0;
        EVP_Digest(buffer, len, ctx->digest, &n, md5_method(), nullptr);
        ctx->status = HASH_CTX_STS_COMPLETE;
        ++mgr->completed;
        return ctx;
    }

    auto stream = static_cast<EVP_MD_CTX*>(ctx->stream);
    if (first) {
        stream = EVP_MD_CTX_new();
        EVP_DigestInit_ex(stream, md5_method(), nullptr);
        ctx->stream = stream;
    }
    EVP_DigestUpdate(stream, buffer, len);
    if (last) {
        finish(ctx, stream);
        ++mgr->completed;
    } else {
        ctx->status = HASH_CTX_STS_PROCESSING;
    }
    return ctx;
}

MD5_HASH_CTX* md5_ctx_mgr_flush(MD5_HASH_CTX_MGR*) { return nullptr; }
