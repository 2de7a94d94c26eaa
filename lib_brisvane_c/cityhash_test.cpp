/*
 * Compares CityHash64 with fixed expected values for eight texts, then checks that the raw-byte
 * wrapper returns the same value and that bytes beyond the given length play no part in it.
 */
#include "lib_brisvane_c/cityhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Published CityHash v1.1 outputs; the lengths reach every code path
// (0-16, 17-32, 33-64 and the 64-byte chunk loop).
TEST(CityHash64, PublishedValues)
{
    struct Case {
        const char* text;
        uint64_t value;
    };
    const Case cases[] = {
        {"", 0x9ae16a3b2f90404fULL},
        {"abc", 2640714258260161385ULL},
        {"abcd", 1897425971756105985ULL},
        {"abcdefg", 4341691227789030229ULL},
        {"abcefghijklmn", 2219442073233419101ULL},
        {"abcdefghijklmnopqrs", uint64_t(-7582989256905268791LL)},
        {"abcdefghijklmnopqrstuvwxyzabcefghijklmn", 2649092397580160289ULL},
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
         4095282343956748170ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CityHash64(c.text, std::strlen(c.text)), c.value) << '"' << c.text << '"';
}

TEST(CityHash64, RawBytesEntryAgreesAndReadsOnlyItsRange)
{
    // The bytes past len must not influence the value.
    std::string a = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!";
    std::string b = a;
    // The strings now differ in their last byte alone, which lies outside each range hashed below.
    b.back() = '?';
    // a has 73 bytes, so the longest length is 72: it passes 64 and still stops just before the
    // changed byte.
    for (size_t len : {size_t(0), size_t(5), size_t(31), size_t(64), a.size() - 1}) {
        EXPECT_EQ(cityhash64(a.data(), len), CityHash64(b.data(), len)) << len;
    }
}

} // namespace
