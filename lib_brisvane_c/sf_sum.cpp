// Byte sums (functions 20, 21, 22): one 64-bit sum of all bytes; the value is
// its low 8, 16 or 32 bits, big-endian.
#include "lib_brisvane_c/signature_i.h"

namespace {

// Shared by the three widths, which differ only in retrieval. Should the sum wrap at 2^64, its low
// 32 bits are still right, as unsigned arithmetic drops only higher bits.
struct SumState {
    uint64_t sum;
};

void sum_init(void* state) { static_cast<SumState*>(state)->sum = 0; }

// The sum goes on from the stored one, so the way a message is split over calls does not matter. A
// length of zero reads nothing and changes nothing.
void sum_block(void* state, const uint8_t* data, uint64_t length)
{
    uint64_t sum = static_cast<SumState*>(state)->sum;
    for (uint64_t i = 0; i < length; ++i)
        sum += data[i];
    static_cast<SumState*>(state)->sum = sum;
}

// The conversion keeps the low 8 bits: "123456" sums to 309, or 0x135, and gives 35.
void sum1_retrieve(void* state, uint8_t* out) { out[0] = uint8_t(static_cast<SumState*>(state)->sum); }

// The high byte goes first, written by shifts so that the host's byte order plays no part: 0x135
// gives 01 35.
void sum2_retrieve(void* state, uint8_t* out)
{
    uint64_t sum = static_cast<SumState*>(state)->sum;
    out[0] = uint8_t(sum >> 8);
    out[1] = uint8_t(sum);
}

void sum4_retrieve(void* state, uint8_t* out) { en_put_be4(out, uint32_t(static_cast<SumState*>(state)->sum)); }

// answers:sum1
const char* const kSum1Answers[SIGNATURE_TEST_COUNT] = {
    "00",
    "31",
    "63",
    "96",
    "CA",
    "FF",
    "35",
    "6C",
    "A4",
    "DD",
    "61",
    "26",
    "1F",
    "85",
    "F8",
    "0B",
    "68",
    "00",
    "40",
};
// answers:sum2
const char* const kSum2Answers[SIGNATURE_TEST_COUNT] = {
    "0000",
    "0031",
    "0063",
    "0096",
    "00CA",
    "00FF",
    "0135",
    "016C",
    "01A4",
    "01DD",
    "0061",
    "0126",
    "0B1F",
    "0585",
    "16F8",
    "150B",
    "1068",
    "0000",
    "1A40",
};
// answers:sum4
const char* const kSum4Answers[SIGNATURE_TEST_COUNT] = {
    "00000000",
    "00000031",
    "00000063",
    "00000096",
    "000000CA",
    "000000FF",
    "00000135",
    "0000016C",
    "000001A4",
    "000001DD",
    "00000061",
    "00000126",
    "00000B1F",
    "00000585",
    "000016F8",
    "0000150B",
    "00001068",
    "07F80000",
    "05C81A40",
};

// The three tables list the same sums cut to different widths, so a changed test input needs a new
// answer in each.
const char* sum1_answer(uint64_t t) { return signature_answer_from(kSum1Answers, t); }
const char* sum2_answer(uint64_t t) { return signature_answer_from(kSum2Answers, t); }
const char* sum4_answer(uint64_t t) { return signature_answer_from(kSum4Answers, t); }

} // namespace

// The three records share sum_init and sum_block; the width here must equal the number of bytes
// the retrieve function writes, because callers size their output by it.
const signature_implementation sf_sum1_implementation = {
    SIGNATURE_IMPL_MAGIC1, 1, sizeof(SumState), "sum1", "sum1: Sum of bytes mod 2^8.",
    sum_init, nullptr, sum_block, sum1_retrieve, sum1_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
const signature_implementation sf_sum2_implementation = {
    SIGNATURE_IMPL_MAGIC1, 2, sizeof(SumState), "sum2", "sum2: Sum of bytes mod 2^16.",
    sum_init, nullptr, sum_block, sum2_retrieve, sum2_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
const signature_implementation sf_sum4_implementation = {
    SIGNATURE_IMPL_MAGIC1, 4, sizeof(SumState), "sum4", "sum4: Sum of bytes mod 2^32.",
    sum_init, nullptr, sum_block, sum4_retrieve, sum4_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
