// Signature function registry and the computation object.
//
// The registry is a fixed table of 24 records indexed by function number.
// The CRC records (1 and 2) pick their processor-specific block operations
// on first lookup; all other records are constant. A computation owns its
// state and three value buffers, checked by two magic words on every call.
#include "lib_brisvane_c/signature.h"

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/objtable.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/signature_i.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Also the number under which signature_register_kinds enters the type in the object table.
constexpr uint32_t kSigMagic1 = 2943; // "sgf_mag1"
constexpr uint32_t kSigMagic2 = 9938; // "sgf_mag2"

// The position is the function number, so the order must match the SIG_ constants: sha0 at 14,
// sum1 at 20. Entries are addresses, and signature_check compares a computation's record with the
// one listed here.
const signature_implementation* const kRegistry[SIGNATURE_FUNCTION_COUNT] = {
    &sf_adler_implementation,
    &sf_crc32_implementation,
    &sf_crc32c_implementation,
    &sf_collision_implementation,
    &sf_fle_implementation,
    &sf_ipc_implementation,
    &sf_len_implementation,
    &sf_md2_implementation,
    &sf_md4_implementation,
    &sf_md5_implementation,
    &sf_partial_collision_implementation,
    &sf_playback_md5_implementation,
    &sf_random_implementation,
    &sf_chkqv1_implementation,
    &sf_sha0_implementation,
    &sf_sha1_implementation,
    &sf_snefru44_implementation,
    &sf_snefru48_implementation,
    &sf_snefru84_implementation,
    &sf_snefru88_implementation,
    &sf_sum1_implementation,
    &sf_sum2_implementation,
    &sf_sum4_implementation,
    &sf_sha256_implementation,
};

// Text needs 2 * width + 1 bytes, the last for the terminating zero. Each byte gives its high
// digit first, so 0x3F becomes "3F".
void hex_of(const uint8_t* value, uint64_t width, char* text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < width; ++i) {
        text[2 * i] = digits[value[i] >> 4];
        text[2 * i + 1] = digits[value[i] & 15];
    }
    text[2 * width] = 0;
}

void allocate(bv_signature* sig, uint32_t function);

// Owners for the self-test paths, which may stop through the assertion
// handler (in tests the handler unwinds, and nothing may leak).
using SigOwner = std::unique_ptr<bv_signature, void (*)(bv_signature*)>;
// Buffers from mem_alloc must go back through mem_free, not through the default delete of
// unique_ptr.
struct MemFree {
    void operator()(void* p) const { mem_free(p); }
};
using MemOwner = std::unique_ptr<uint8_t, MemFree>;

} // namespace

// The magic words stand at both ends, so an overwrite running in from either side is likely to
// damage one of them. The object owns state, value_a, value_b and text, while impl points to a
// shared record.
struct bv_signature {
    uint32_t magic1;
    uint32_t function;
    const signature_implementation* impl;
    void* state;
    // Bytes fed since the last reset, kept here so that it works alike for all functions.
    uint64_t count;
    // Scratch space for the hex and 32-bit results. Those calls overwrite it, which is why
    // signature_result has a buffer of its own.
    uint8_t* value_a;
    uint8_t* value_b;
    char* text;
    uint32_t magic2;
};

namespace {

// Sets everything but the magic words and frees nothing, so an object already in use must pass
// through release first. The sizes come from the record, hence the lookup precedes the
// allocations.
void allocate(bv_signature* sig, uint32_t function)
{
    sig->function = function;
    sig->impl = signature_implementation_of(function);
    sig->state = mem_alloc(sig->impl->state_size);
    sig->value_a = static_cast<uint8_t*>(mem_alloc(sig->impl->width));
    sig->value_b = static_cast<uint8_t*>(mem_alloc(sig->impl->width));
    sig->text = static_cast<char*>(mem_alloc(2 * sig->impl->width + 1));
    // Makes text a valid empty string before the first signature_hex; signature_clone copies it
    // whatever has been asked for so far.
    sig->text[0] = 0;
    sig->impl->init(sig->state);
    sig->count = 0;
}

// Frees the four buffers but not the object, so signature_change_function can fill it again at the
// same address.
void release(bv_signature* sig)
{
    mem_free(sig->state);
    mem_free(sig->value_a);
    mem_free(sig->value_b);
    mem_free(sig->text);
    sig->state = nullptr;
    sig->value_a = sig->value_b = nullptr;
    sig->text = nullptr;
}

} // namespace

void signature_register_kinds() { ot_add(kSigMagic1, "bv_signature", nullptr); }

// Maps a test number to its row in the answer tables: 0 to 16 map to themselves, 100 to 17 and 101
// to 18. The answer tables and signature_test_many's kTests follow this order.
size_t signature_answer_index(uint64_t test)
{
    if (test <= 16)
        return size_t(test);
    if (test == 100)
        return 17;
    if (test == 101)
        return 18;
    BV_FAIL("Unknown standard test %lu.", (unsigned long)test);
    return 0;
}

const char* signature_answer_from(const char* const* table, uint64_t test)
{
    return table[signature_answer_index(test)];
}

// Computations and batches get their record here rather than from kRegistry, so the CRC block
// operations are chosen before they can be called. Lookups of a width or nickname read the table
// directly, as they call no block operation.
const signature_implementation* signature_implementation_of(uint32_t function)
{
    if (function >= SIGNATURE_FUNCTION_COUNT) {
        BV_FAIL("Invalid signature function %d.\nNo implementation for signature function %d.", int(function),
                int(function));
    }
    if (function == SIG_CRC32 || function == SIG_CRC32C)
        sf_crc_choose_once();
    return kRegistry[function];
}

// Ignores case and returns the first match, or -1 for a null or unknown name. Callers must test
// for -1: converted to uint32_t it is far out of range and stops at the function assertions.
int32_t signature_function_from_nickname(const char* nickname)
{
    if (!nickname)
        return -1;
    for (uint32_t i = 0; i < SIGNATURE_FUNCTION_COUNT; ++i)
        if (strcasecmp(kRegistry[i]->nickname, nickname) == 0)
            return int32_t(i);
    return -1;
}

// The order matters: the magic words are tested before the other fields are believed, the function
// number before it indexes kRegistry, and the record's address before its own magic words are read
// through it.
void signature_check(const bv_signature* sig)
{
    BV_ASSERT(sig != nullptr, "NULL signature.");
    BV_ASSERT(sig->magic1 == kSigMagic1, "Signature mag1.");
    BV_ASSERT(sig->magic2 == kSigMagic2, "Signature mag2.");
    BV_ASSERT(sig->function < SIGNATURE_FUNCTION_COUNT, "Invalid signature function %d.", int(sig->function));
    BV_ASSERT(sig->impl == kRegistry[sig->function] && sig->impl->magic1 == SIGNATURE_IMPL_MAGIC1 &&
                  sig->impl->magic2 == SIGNATURE_IMPL_MAGIC2,
              "Signature implementation is damaged.");
}

// The number is asserted before any memory is taken, so nothing is left behind if the assertion
// handler unwinds.
bv_signature* signature_create(uint32_t function)
{
    BV_ASSERT(function < SIGNATURE_FUNCTION_COUNT, "Invalid signature function %d.", int(function));
    auto sig = static_cast<bv_signature*>(mem_alloc(sizeof(bv_signature)));
    sig->magic1 = kSigMagic1;
    sig->magic2 = kSigMagic2;
    allocate(sig, function);
    return sig;
}

// Null is rejected, unlike with free. The magic words are inverted before the memory goes back, so
// that the block no longer looks like a live computation.
void signature_destroy(bv_signature* sig)
{
    signature_check(sig);
    release(sig);
    sig->magic1 = ~kSigMagic1;
    sig->magic2 = ~kSigMagic2;
    mem_free(sig);
}

// Keeps the object's address but drops the data fed so far, and pointers obtained from
// signature_result or signature_hex become invalid. Both checks come before release, so a bad
// number leaves the old computation whole.
void signature_change_function(bv_signature* sig, uint32_t function)
{
    signature_check(sig);
    BV_ASSERT(function < SIGNATURE_FUNCTION_COUNT, "Invalid signature function %d.", int(function));
    release(sig);
    allocate(sig, function);
}

// Restarts the same function without new allocations. The value buffers keep their last results
// until the next retrieval overwrites them.
void signature_reset(bv_signature* sig)
{
    signature_check(sig);
    sig->impl->init(sig->state);
    sig->count = 0;
}

// The count moves only after the block function returns, so bytes it refused by an unwinding
// assertion are not counted.
void signature_update(bv_signature* sig, const void* data, uint64_t length)
{
    signature_check(sig);
    sig->impl->block(sig->state, static_cast<const uint8_t*>(data), length);
    sig->count += length;
}

void signature_update_byte(bv_signature* sig, uint8_t byte) { signature_update(sig, &byte, 1); }

// Feeds the high byte first whatever the host's byte order: 0x01020304 is hashed as 01 02 03 04.
void signature_update_u32(bv_signature* sig, uint32_t value)
{
    uint8_t b[4];
    en_put_be4(b, value);
    signature_update(sig, b, 4);
}

// Data fed earlier is discarded by the reset. Afterwards the computation still holds this buffer's
// data, so a plain update would continue it.
void signature_buffer(bv_signature* sig, const void* data, uint64_t length, uint8_t* output)
{
    signature_reset(sig);
    signature_update(sig, data, length);
    signature_retrieve(sig, output);
}

// Output must have room for signature_width bytes; no length is passed that could be checked.
void signature_retrieve(bv_signature* sig, uint8_t* output)
{
    signature_check(sig);
    sig->impl->retrieve(sig->state, output);
}

// The pointer belongs to the computation. Its contents last until the next signature_result, and
// it dies with signature_change_function or signature_destroy.
const uint8_t* signature_result(bv_signature* sig)
{
    signature_retrieve(sig, sig->value_b);
    return sig->value_b;
}

// For functions of four bytes or more, takes the first four as a big-endian number: a SHA-1 value
// starting DA 39 A3 EE gives 0xDA39A3EE. Overwrites value_a.
uint32_t signature_result_u32(bv_signature* sig)
{
    signature_retrieve(sig, sig->value_a);
    const uint8_t* v = sig->value_a;
    // Functions narrower than four bytes read as their value, zero-extended.
    uint32_t r = 0;
    for (uint64_t i = 0; i < 4; ++i)
        r = (r << 8) | (i < sig->impl->width ? v[i] : 0);
    return r;
}

void signature_hex_into(bv_signature* sig, char* text)
{
    signature_retrieve(sig, sig->value_a);
    hex_of(sig->value_a, sig->impl->width, text);
}

// Returns the computation's own buffer, so a second call replaces the text of the first. Use
// signature_hex_into to keep several.
const char* signature_hex(bv_signature* sig)
{
    signature_hex_into(sig, sig->text);
    return sig->text;
}

// The copy owns separate buffers, so both computations can go on independently from the same
// prefix. A record without a copy function gets a bytewise copy, so a state that owns memory or
// points into itself must supply one.
bv_signature* signature_clone(const bv_signature* sig)
{
    signature_check(sig);
    bv_signature* copy = signature_create(sig->function);
    if (sig->impl->copy)
        sig->impl->copy(sig->state, copy->state);
    else
        std::memcpy(copy->state, sig->state, sig->impl->state_size);
    copy->count = sig->count;
    std::memcpy(copy->value_a, sig->value_a, sig->impl->width);
    std::memcpy(copy->value_b, sig->value_b, sig->impl->width);
    std::memcpy(copy->text, sig->text, 2 * sig->impl->width + 1);
    return copy;
}

uint64_t signature_width(const bv_signature* sig)
{
    signature_check(sig);
    return sig->impl->width;
}

const char* signature_nickname(const bv_signature* sig)
{
    signature_check(sig);
    return sig->impl->nickname;
}

const char* signature_name(const bv_signature* sig)
{
    signature_check(sig);
    return sig->impl->name;
}

uint32_t signature_function_number(const bv_signature* sig)
{
    signature_check(sig);
    return sig->function;
}

uint64_t signature_byte_count(const bv_signature* sig)
{
    signature_check(sig);
    return sig->count;
}

// Needs no computation, so callers can size an output buffer before creating one.
uint64_t signature_output_size(uint32_t function)
{
    BV_ASSERT(function < SIGNATURE_FUNCTION_COUNT, "Invalid signature function %d.", int(function));
    return kRegistry[function]->width;
}

const char* signature_nickname_of(uint32_t function)
{
    BV_ASSERT(function < SIGNATURE_FUNCTION_COUNT, "Invalid signature function %d.", int(function));
    return kRegistry[function]->nickname;
}

// Hashes the text, then hashes the raw digest bytes, not their hex form, and returns the second
// value in hex. For SHA-1 the second pass thus reads 20 bytes rather than 40 characters.
rope* signature_rehash_text(uint32_t function, const rope* text)
{
    bv_signature* first = signature_create(function);
    bv_signature* second = signature_create(function);
    uint64_t width = signature_width(first);
    signature_update(first, rope_data_const(text), rope_length(text));
    signature_retrieve(first, first->value_a);
    signature_update(second, first->value_a, width);
    // The rope is made before second is destroyed, because signature_hex points into second's own
    // text buffer.
    rope* out = rope_create_from_text(signature_hex(second));
    signature_destroy(first);
    signature_destroy(second);
    return out;
}

// Writes one value per entry into the caller's output, which needs the function's width in bytes.
// The record is looked up before the empty batch returns, so a bad function number is reported
// even then.
void signature_many(uint32_t function, signature_batch_entry* entries, uint64_t count)
{
    const signature_implementation* impl = signature_implementation_of(function);
    if (count == 0)
        return;
    if (impl->many) {
        impl->many(entries, count);
        return;
    }
    // One computation serves the whole batch; signature_buffer resets it before each entry, so no
    // data carries over.
    bv_signature* sig = signature_create(function);
    for (uint64_t i = 0; i < count; ++i)
        signature_buffer(sig, entries[i].data, entries[i].length, entries[i].output);
    signature_destroy(sig);
}

// The message is text repeated times over; display is a printable form for error reports. All
// three texts are static, so the caller frees nothing. Test 16 repeats 10 characters 8 times,
// giving 80 bytes, more than one 64-byte block.
void signature_test_input(uint64_t test, const char** text, uint64_t* times, const char** display)
{
    static const char* const kTexts[] = {
        "",
        "1",
        "12",
        "123",
        "1234",
        "12345",
        "123456",
        "1234567",
        "12345678",
        "123456789",
        "a",
        "abc",
        "abcdefghijklmnopqrstuvwxyz",
        "message digest",
        "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "1234567890",
    };
    // Test 100's 256-byte pattern: byte i = (i * 59) mod 256.
    static const struct Pattern {
        // As 59 is odd, each byte value occurs exactly once. Byte 0 is zero and byte 5 is 295 mod
        // 256, or 39. The extra element holds a closing zero.
        char bytes[257];
        Pattern() : bytes{}
        {
            for (int i = 0; i < 256; ++i)
                bytes[i] = char((i * 59) & 0xFF);
        }
    } kPattern;
    static const char kThousandA[] =
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    if (test <= 15) {
        *text = kTexts[test];
        *times = 1;
        *display = kTexts[test];
    } else if (test == 16) {
        *text = kTexts[16];
        *times = 8;
        *display = "1234567890...";
    } else if (test == 100) {
        *text = kPattern.bytes;
        *times = 4096;
        *display = "<Test 100>";
    } else if (test == 101) {
        *text = kThousandA;
        *times = 1000;
        *display = "<Test 101>";
    } else {
        BV_FAIL("Bad test number %lu.", (unsigned long)test);
    }
}

namespace {

// The pattern of test 100 starts with a zero byte, so strlen would give 0; its length has to be
// stated.
uint64_t test_unit_length(uint64_t test, const char* text)
{
    if (test == 100)
        return 256;
    if (test == 101)
        return 1000;
    return std::strlen(text);
}

} // namespace

void signature_standard_test(bv_signature* sig, uint64_t test)
{
    const char* text;
    uint64_t times;
    const char* display;
    signature_test_input(test, &text, &times, &display);
    uint64_t unit = test_unit_length(test, text);
    signature_reset(sig);
    for (uint64_t r = 0; r < times; ++r) {
        // Short tests go in byte by byte, which exercises the handling of partial blocks; the long
        // ones go in by units, 4096 of 256 bytes for test 100.
        if (test >= 100) {
            signature_update(sig, text, unit);
        } else {
            for (uint64_t i = 0; i < unit; ++i)
                signature_update_byte(sig, uint8_t(text[i]));
        }
    }
    const char* result = signature_hex(sig);
    const char* answer = sig->impl->answer(test);
    if (strcasecmp(result, answer) != 0) {
        BV_FAIL("A standard test of a signature function failed.\n"
                "The name of the signature function was sg_\"%s\".\n"
                "The test number, input, signature, and correct signature were:\n"
                "Test    = \"%lu\"\nInput   = \"%s\"\nResult  = \"%s\"\nCorrect = \"%s\"\n"
                "Bombing the program after standard sig function test failed.",
                sig->impl->nickname, (unsigned long)test, display, result, answer);
    }
}

// Checks the batch path against the same answers as the single tests. Each message is built in
// full, since an entry takes one contiguous buffer: a million bytes for test 101.
void signature_test_many(uint32_t function)
{
    static const uint64_t kTests[SIGNATURE_TEST_COUNT] = {0, 1, 2,  3,  4,  5,  6,   7,  8, 9,
                                                          10, 11, 12, 13, 14, 15, 16, 100, 101};
    const signature_implementation* impl = signature_implementation_of(function);
    signature_batch_entry entries[SIGNATURE_TEST_COUNT];
    // Frees the buffers even when BV_FAIL unwinds. Growth of the vector moves only the owners, so
    // the pointers held in entries stay valid.
    std::vector<MemOwner> owned;
    size_t filled = 0;
    for (uint64_t test : kTests) {
        const char* text;
        uint64_t times;
        const char* display;
        signature_test_input(test, &text, &times, &display);
        uint64_t unit = test_unit_length(test, text);
        // The extra byte keeps test 0, whose message is empty, from asking for a block of zero
        // bytes.
        auto data = static_cast<uint8_t*>(mem_alloc(unit * times + 1));
        owned.emplace_back(data);
        for (uint64_t r = 0; r < times; ++r)
            std::memcpy(data + r * unit, text, unit);
        auto output = static_cast<uint8_t*>(mem_alloc(impl->width));
        owned.emplace_back(output);
        entries[filled++] = {data, unit * times, output};
    }
    BV_ASSERT(filled == SIGNATURE_TEST_COUNT, "Didn't completely fill record array.");
    signature_many(function, entries, filled);
    std::vector<char> text(2 * impl->width + 1);
    // Entry i was built from kTests[i], so the index links each output to its test number.
    for (size_t i = 0; i < filled; ++i) {
        hex_of(entries[i].output, impl->width, text.data());
        if (strcasecmp(text.data(), impl->answer(kTests[i])) != 0)
            BV_FAIL("Incorrect hash result for %s:%lu in test_sg_many().", impl->nickname,
                    (unsigned long)kTests[i]);
    }
}

namespace {

// Copy, hook and many are not checked here because they may be null; their callers test them
// before use.
void implementation_check(const signature_implementation* impl)
{
    BV_ASSERT(impl->magic1 == SIGNATURE_IMPL_MAGIC1, "Signature implementation mag1.");
    BV_ASSERT(impl->width != 0, "Signature width is zero.");
    BV_ASSERT(impl->nickname != nullptr, "Signature nickname is NULL.");
    BV_ASSERT(impl->name != nullptr, "Signature name is NULL.");
    BV_ASSERT(impl->init != nullptr, "Signature initializer function is NULL.");
    BV_ASSERT(impl->block != nullptr, "Signature block function is NULL.");
    BV_ASSERT(impl->retrieve != nullptr, "Signature retrieval function is NULL.");
    BV_ASSERT(impl->answer != nullptr, "Signature answer function is NULL.");
    BV_ASSERT(impl->magic2 == SIGNATURE_IMPL_MAGIC2, "Signature implementation mag2.");
}

} // namespace

// The record is checked before its functions are called, and its hook, if any, runs before the
// first test. Full adds the two long messages and the batch test. One computation serves all the
// single tests, so resetting is tested too.
void signature_self_test(uint32_t function, bool full)
{
    BV_ASSERT(function < SIGNATURE_FUNCTION_COUNT, "Invalid signature function %d.", int(function));
    const signature_implementation* impl = signature_implementation_of(function);
    implementation_check(impl);
    BV_ASSERT(std::strlen(impl->nickname) <= 80, "Nickname is too long.");
    BV_ASSERT(std::strlen(impl->name) <= 80, "Name is too long.");
    BV_ASSERT(impl->width <= 32, "Width is too large.");
    if (impl->hook)
        impl->hook();
    SigOwner sig(signature_create(function), signature_destroy);
    for (uint64_t t = 0; t <= 16; ++t)
        signature_standard_test(sig.get(), t);
    if (full) {
        signature_standard_test(sig.get(), 100);
        signature_standard_test(sig.get(), 101);
        signature_test_many(function);
    }
}

// Text ends at its first zero byte, so data containing zeros cannot be tested this way; an empty
// text checks the value of no data.
void signature_sanity_check(uint32_t function, const char* text, const char* expected)
{
    SigOwner sig(signature_create(function), signature_destroy);
    for (const char* p = text; *p; ++p)
        signature_update_byte(sig.get(), uint8_t(*p));
    const char* result = signature_hex(sig.get());
    if (strcasecmp(result, expected) != 0) {
        BV_FAIL("A sanity check of a signature function failed.\n"
                "Function = \"%s\"\nInput    = \"%s\"\nResult   = \"%s\"\nCorrect  = \"%s\"\n"
                "Bombing the program after signature sanity check failed.",
                sig->impl->nickname, text, result, expected);
    }
}

// Writes each unit out with its high byte first and checksums those bytes, so the expected value
// refers to the numbers in the table rather than their layout in memory.
void signature_table_checksum(const void* table, uint64_t unit_size, uint64_t unit_count, uint64_t expected,
                              const char* message)
{
    BV_ASSERT(unit_size == 1 || unit_size == 2 || unit_size == 4, "Bad unit size.");
    auto p = static_cast<const uint8_t*>(table);
    uint64_t total = unit_size * unit_count;
    auto bytes = static_cast<uint8_t*>(mem_alloc(total ? total : 1));
    for (uint64_t u = 0; u < unit_count; ++u) {
        uint32_t v = 0;
        if (unit_size == 1)
            v = p[u];
        else if (unit_size == 2)
            std::memcpy(&v, p + 2 * u, 2), v &= 0xFFFF;
        else
            std::memcpy(&v, p + 4 * u, 4);
        // For a two-byte unit 0x1234 the shifts are 8 and 0, giving 12 34.
        for (uint64_t k = 0; k < unit_size; ++k)
            bytes[u * unit_size + k] = uint8_t(v >> (8 * (unit_size - 1 - k)));
    }
    uint16_t computed = sf_fletcher16(bytes, total);
    // Freed before the comparison, so a failure that unwinds leaks nothing.
    mem_free(bytes);
    if (computed != expected) {
        BV_FAIL("Checksum failure in signature function table.\n%s\nComputed checksum is : %lu\n"
                "Correct  checksum is : %lu\nAborting program after table checksum failure.",
                message, (unsigned long)computed, (unsigned long)expected);
    }
}
