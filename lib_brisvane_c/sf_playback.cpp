// Playback MD5 (function 11): MD5 that answers the hash a mocklet carries
// instead of hashing it, so a recorded workload replays its blocklet hashes.
// While the playback switch is on, mocklet bytes are hashed anyway so that
// playback costs the processor time of the recorded run.
#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/signature_i.h"

#include <cstring>

const char* sf_md5_answer(uint64_t test);

namespace {

struct PlaybackState {
    uint8_t played[16];
    bool played_back;
    const signature_implementation* md5;
    sf_md5_ctx ctx;
};

void pb_init(void* state)
{
    auto s = static_cast<PlaybackState*>(state);
    s->md5 = &sf_md5_implementation;
    sf_md5_init(&s->ctx);
    s->played_back = false;
    std::memset(s->played, 0, sizeof s->played);
}

void pb_block(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<PlaybackState*>(state);
    bool mock = bv_mocklet_hash(data, length, s->played, 16);
    s->played_back = mock;
    if (!mock || bv_mocklet_playback_switch())
        sf_md5_update(&s->ctx, data, length);
}

void pb_retrieve(void* state, uint8_t* out)
{
    auto s = static_cast<PlaybackState*>(state);
    if (s->played_back) {
        std::memcpy(out, s->played, 16);
        return;
    }
    sf_md5_ctx copy = s->ctx;
    sf_md5_final(&copy, out);
}

void pb_many(signature_batch_entry* entries, uint64_t count)
{
    signature_many(SIG_MD5, entries, count);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t hash[16];
        if (bv_mocklet_hash(entries[i].data, entries[i].length, hash, 16))
            std::memcpy(entries[i].output, hash, 16);
    }
}

} // namespace

const signature_implementation sf_playback_md5_implementation = {
    SIGNATURE_IMPL_MAGIC1, 16, sizeof(PlaybackState), "Playback_MD5", "Playback_MD5",
    pb_init, nullptr, pb_block, pb_retrieve, sf_md5_answer, nullptr, pb_many, SIGNATURE_IMPL_MAGIC2,
};
