// CRC-32 and CRC-32C signature functions (numbers 1 and 2).
//
// Both keep the running standard CRC as state. Their block operations start
// as the table method and are switched once, on the first lookup or one-call
// use, to the processor's faster equivalent: ISA-L's folding CRC-32 when SSE and
// PCLMULQDQ are present, the CRC32 instruction for CRC-32C with SSE4.2. Every
// choice gives identical values; racing first lookups store the same values.
#include "lib_brisvane_c/sf_crc.h"

#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/low_misc.h"
#include "lib_brisvane_c/signature_i.h"

#include <isa-l/crc.h>

#include <array>
#include <mutex>
#include <cstring>

namespace {

// Computes two reflected CRCs behind one state layout, a single 32-bit running value. A one-call
// buffer function first makes sure the block function was chosen, then runs init and block through
// the implementation record, so it uses the same code as the record's users. The two update
// functions skip the records and always use the tables. The CRC-32C signature is the complement of
// the running value, which is applied only on output and never stored.
constexpr uint32_t kPolyCrc32 = 0xEDB88320u;
constexpr uint32_t kPolyCrc32c = 0x82F63B78u;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 holds the effect of one byte; table k holds that of the same byte followed by k zero
// bytes. For n = 0x80, seven shifts bring the bit down to 1 and the eighth yields the polynomial
// itself, so t[0][0x80] == poly.
constexpr CrcTables make_tables(uint32_t poly)
{
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    // Needs table 0 complete, since the low byte of an entry may index any slot of it. k must
    // rise, because each table is derived from the one before.
    for (uint32_t n = 0; n < 256; ++n)
        for (size_t k = 1; k < 8; ++k)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

// Built at compile time, so no start-up step or lock is needed before use; 8 KiB for each
// polynomial.
constexpr CrcTables kCrc32Tables = make_tables(kPolyCrc32);
constexpr CrcTables kCrc32cTables = make_tables(kPolyCrc32c);

// Assembles the word byte by byte, so neither host byte order nor alignment affects the result.
inline uint32_t load_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Table method: single bytes to alignment, eight bytes per step, single bytes
// for the tail; complemented on entry and exit.
uint32_t crc_tables(const CrcTables& t, uint32_t crc, const uint8_t* p, uint64_t n)
{
    // The complement here undoes the one on return, so a returned CRC can be passed back in to
    // continue the stream. With n == 0 the input value comes back unchanged.
    crc = ~crc;
    while (n && (reinterpret_cast<uintptr_t>(p) & 3)) {
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
        --n;
    }
    while (n >= 8) {
        // The old CRC is absorbed entirely by the first four bytes, so no shifted remainder is
        // carried over. The first byte has seven more after it in the step and so uses table 7;
        // the last uses table 0.
        uint32_t a = load_le32(p) ^ crc;
        uint32_t b = load_le32(p + 4);
        crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
              t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

struct CrcState {
    uint32_t crc;
};

void crc_init(void* state) { static_cast<CrcState*>(state)->crc = 0; }

void crc32_block_table(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<CrcState*>(state);
    s->crc = crc_tables(kCrc32Tables, s->crc, data, length);
}

void crc32_block_isal(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<CrcState*>(state);
    // ISA-L takes lengths in 64-bit, but keep pieces modest anyway.
    while (length) {
        uint64_t piece = length > (1u << 30) ? (1u << 30) : length;
        // crc32_gzip_refl complements on entry and exit as crc_tables does, so both leave the same
        // value in the state.
        s->crc = crc32_gzip_refl(s->crc, data, piece);
        data += piece;
        length -= piece;
    }
}

void crc32c_block_table(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<CrcState*>(state);
    s->crc = crc_tables(kCrc32cTables, s->crc, data, length);
}

void crc32c_block_hw(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<CrcState*>(state);
    if (length == 0)
        return;
    // A single feed must fit in 32 bits here; unlike the ISA-L path, this one does not split it.
    BV_ASSERT(length <= 0xFFFFFFFFull, "CRC32C length too long.");
    s->crc = bv_crc32c_hw(data, length, s->crc);
}

void crc32_retrieve(void* state, uint8_t* out) { en_put_be4(out, static_cast<CrcState*>(state)->crc); }

// For "123456789" the state holds the standard 0xE3069283 and the output is 1CF96D7C; empty input
// gives FFFFFFFF.
void crc32c_retrieve(void* state, uint8_t* out) { en_put_be4(out, ~static_cast<CrcState*>(state)->crc); }

// Known-answer check on a 56-byte text, without its terminating zero. It goes through
// sf_crc32_buffer and so tests the block function actually chosen for this processor.
void crc32_hook()
{
    static const char text[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    uint32_t crc = sf_crc32_buffer(text, sizeof text - 1);
    if (crc != 0x171A3F5Fu) {
        char got[9];
        std::snprintf(got, sizeof got, "%08X", crc);
        BV_FAIL("CRC %s does not match expected %s.", got, "171A3F5F");
    }
}

void crc32c_hook() {}

// answers:crc32
const char* const kCrc32Answers[SIGNATURE_TEST_COUNT] = {
    "00000000",
    "83DCEFB7",
    "4F5344CD",
    "884863D2",
    "9BE3E0A3",
    "CBF53A1C",
    "0972D361",
    "5003699F",
    "9AE0DAAF",
    "CBF43926",
    "E8B7BE43",
    "352441C2",
    "4C2750BD",
    "20159D7F",
    "171A3F5F",
    "1FC2E6D2",
    "7CA94A72",
    "87FAFB7A",
    "DC25BFBC",
};

// answers:crc32c
const char* const kCrc32cAnswers[SIGNATURE_TEST_COUNT] = {
    "FFFFFFFF",
    "6F0A661C",
    "8CAA3B9F",
    "EF84D04D",
    "09C50B11",
    "E72EDCCA",
    "BECA8E79",
    "EDBD6815",
    "9F787F65",
    "1CF96D7C",
    "3E2FBCCF",
    "C9B4C048",
    "611910DA",
    "FD42862F",
    "F8ECDA0A",
    "5DBA2A82",
    "B885987E",
    "83B29979",
    "BC901DBF",
};

const char* crc32_answer(uint64_t test) { return signature_answer_from(kCrc32Answers, test); }
const char* crc32c_answer(uint64_t test) { return signature_answer_from(kCrc32cAnswers, test); }

std::once_flag g_chosen;

} // namespace

// Not const, unlike the other signature records, because the choice replaces block. It starts with
// the table function, so the record works before any choice.
signature_implementation sf_crc32_implementation = {
    SIGNATURE_IMPL_MAGIC1, 4, sizeof(CrcState), "crc32", "crc32: CRC32 algorithm.",
    crc_init, nullptr, crc32_block_table, crc32_retrieve, crc32_answer, crc32_hook, nullptr,
    SIGNATURE_IMPL_MAGIC2,
};

signature_implementation sf_crc32c_implementation = {
    SIGNATURE_IMPL_MAGIC1, 4, sizeof(CrcState), "crc32c", "crc32c: CRC32 Castagnoli algorithm.",
    crc_init, nullptr, crc32c_block_table, crc32c_retrieve, crc32c_answer, crc32c_hook, nullptr,
    SIGNATURE_IMPL_MAGIC2,
};

// Both feature bits are required. The table function is assigned explicitly otherwise, so a later
// call with fewer features switches back.
void sf_crc32_choose(uint64_t features)
{
    if ((features & 0x2) && (features & 0x800))
        sf_crc32_implementation.block = crc32_block_isal;
    else
        sf_crc32_implementation.block = crc32_block_table;
}

void sf_crc32c_choose(uint64_t features)
{
    sf_crc32c_implementation.block = (features & 0x40) ? crc32c_block_hw : crc32c_block_table;
}

void sf_crc_choose_once()
{
    // Once per process, so that no thread reads a record while another
    // writes it; every choice computes the same values.
    std::call_once(g_chosen, [] {
        uint64_t features = bv_cpu_features();
        sf_crc32_choose(features);
        sf_crc32c_choose(features);
    });
}

uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length)
{
    if (!data)
        return 0;
    return crc_tables(kCrc32Tables, crc, static_cast<const uint8_t*>(data), length);
}

uint32_t crc32c_update(uint32_t crc, const void* data, uint64_t length)
{
    if (!data)
        return 0;
    return crc_tables(kCrc32cTables, crc, static_cast<const uint8_t*>(data), length);
}

uint32_t sf_crc32_buffer(const void* data, uint64_t length)
{
    // Must come before block is read from the record, or this call could race with another
    // thread's first choice.
    sf_crc_choose_once();
    CrcState s;
    sf_crc32_implementation.init(&s);
    sf_crc32_implementation.block(&s, static_cast<const uint8_t*>(data), length);
    return s.crc;
}

uint32_t sf_crc32c_buffer(const void* data, uint64_t length)
{
    sf_crc_choose_once();
    CrcState s;
    sf_crc32c_implementation.init(&s);
    sf_crc32c_implementation.block(&s, static_cast<const uint8_t*>(data), length);
    // Complemented to match crc32c_retrieve. crc32c_update returns the plain CRC, so the two
    // differ for the same bytes.
    return ~s.crc;
}
