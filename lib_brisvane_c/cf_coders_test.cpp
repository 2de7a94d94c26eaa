#include "lib_brisvane_c/compress_coders.h"

#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/cf_rlc.h"
#include "lib_brisvane_c/cf_toofast.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class Coders : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bv_test_core_init(); }
};

Bytes rlc(const Bytes& src, uint64_t capacity, bool* ok)
{
    Bytes out(capacity);
    uint64_t n = 0;
    *ok = cf_rlc_compress(src.data(), src.size(), out.data(), capacity, &n);
    out.resize(n);
    return out;
}

TEST_F(Coders, RlcGoldenBodies)
{
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {Bytes(300, 0x41), {0xFF, 0x41, 0xFF, 0xFF, 0x41, 0x2D}},
        {{0x41, 0x41, 0x42}, {0x41, 0x41, 0x42}},
        {{0xFF}, {0xFF, 0xFF, 0x01}},
        {{7, 7, 7, 1}, {0xFF, 7, 3, 1}},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(rlc(c.in, 100, &ok), c.out);
        EXPECT_TRUE(ok);
        // One byte too small fails; decoding gives the input back.
        rlc(c.in, c.out.size() - 1, &ok);
        EXPECT_FALSE(ok);
        Bytes back(c.in.size());
        uint64_t produced = 0;
        EXPECT_TRUE(cf_rlc_decompress(c.out.data(), c.out.size(), back.data(), back.size(), &produced));
        EXPECT_EQ(produced, c.in.size());
        EXPECT_EQ(back, c.in);
    }
    bool ok = true;
    rlc(Bytes(), 10, &ok);
    EXPECT_FALSE(ok);
    uint8_t cut[] = {0x41, 0xFF, 0x41};
    uint8_t out[10];
    uint64_t produced = 0;
    EXPECT_FALSE(cf_rlc_decompress(cut, sizeof cut, out, sizeof out, &produced));
    uint8_t over[] = {0xFF, 0x41, 20};
    EXPECT_FALSE(cf_rlc_decompress(over, sizeof over, out, sizeof out, &produced));
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Notation for the expected bodies: count literal bytes c that start a new
// group, written as groups of eight, each led by a zero copy-mask byte.
Bytes literal_groups(uint8_t c, size_t count)
{
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        if (i % 8 == 0)
            out.push_back(0x00);
        out.push_back(c);
    }
    return out;
}

TEST_F(Coders, LzjbGoldenAndProperties)
{
    // Bodies worked out by hand from the hash ((x0 + 13) ^ (x1 - 13) ^ x2)
    // & 1023 and the rule that the last 65 source bytes are literals. Each
    // short head is followed by a run of 'z' that must stay literal: a
    // match tried in the tail would find the run at distance 1.
    const Bytes z = {'z'};
    struct Case {
        const char* name;
        Bytes in;
        Bytes body;
    };
    const Case cases[] = {
        // A literal, one 66-byte match at distance 1, three tail literals.
        {"run of one byte", Bytes(70, 'a'), {0x02, 'a', 0xFC, 0x01, 'a', 'a', 'a'}},
        // "ABC" and "BBB" share hash 56: "BBB" takes the slot, so the second
        // "ABC" finds "BBB" three bytes back and stays a literal.
        {"colliding groups", cat({{'A', 'B', 'C', 'B', 'B', 'B', 'A', 'B', 'C'}, Bytes(63, 'z')}),
         cat({{0x00, 'A', 'B', 'C', 'B', 'B', 'B', 'A', 'B'}, {0x00, 'C'}, Bytes(7, 'z'),
              literal_groups('z', 56)})},
        // "DEF" takes another slot: the second "ABC" is a 3-byte match at
        // distance 6 (item 7 of the first group, mask 0x40).
        {"distinct groups", cat({{'A', 'B', 'C', 'D', 'E', 'F', 'A', 'B', 'C'}, Bytes(63, 'z')}),
         cat({{0x40, 'A', 'B', 'C', 'D', 'E', 'F', 0x00, 0x06, 'z'}, literal_groups('z', 62)})},
        // A 0x00 C hashes to 1022 (x1 - 13 is negative, its bits 8 and 9
        // count) and A B 0x85 to 254: equal in the low eight bits only.
        {"groups apart in bits 8 and 9",
         cat({{'A', 0x00, 'C', 'A', 'B', 0x85, 'A', 0x00, 'C'}, Bytes(63, 'z')}),
         cat({{0x40, 'A', 0x00, 'C', 'A', 'B', 0x85, 0x00, 0x06, 'z'}, literal_groups('z', 62)})},
        // A 0x0D C and A 0x0F A both hash to 13, through the middle byte.
        {"groups colliding through the middle byte",
         cat({{'A', 0x0D, 'C', 'A', 0x0F, 'A', 'A', 0x0D, 'C'}, Bytes(63, 'z')}),
         cat({{0x00, 'A', 0x0D, 'C', 'A', 0x0F, 'A', 'A', 0x0D}, {0x00, 'C'}, Bytes(7, 'z'),
              literal_groups('z', 56)})},
        // 70 bytes: position 4 (= n - 66) is the last where a match is
        // tried; "PQR" there matches at distance 4 (item 5, mask 0x10).
        {"match at the last position tried", cat({{'P', 'Q', 'R', 'S', 'P', 'Q', 'R'}, Bytes(63, 'z')}),
         cat({{0x10, 'P', 'Q', 'R', 'S', 0x00, 0x04, 'z', 'z', 'z'}, literal_groups('z', 60)})},
        // The same "PQR" one position later lies in the last 65 bytes.
        {"match one position into the tail",
         cat({{'P', 'Q', 'R', 'S', 'T', 'P', 'Q', 'R'}, Bytes(62, 'z')}),
         cat({{0x00, 'P', 'Q', 'R', 'S', 'T', 'P', 'Q', 'R'}, literal_groups('z', 62)})},
    };
    bool gave_up = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(200);
        uint64_t n = lzjb_compress(c.in.data(), c.in.size(), out.data(), out.size(), &gave_up);
        EXPECT_FALSE(gave_up);
        out.resize(n);
        EXPECT_EQ(out, c.body);
        // The decoder reads the hand-written body back; its room exceeds
        // the body so that the body is decoded, not taken as stored data.
        Bytes back(std::max(c.in.size(), c.body.size() + 1));
        EXPECT_EQ(lzjb_decompress(c.body.data(), c.body.size(), back.data(), back.size()), c.in.size());
        back.resize(c.in.size());
        EXPECT_EQ(back, c.in);
    }

    // At most 66 bytes: all literals, a mask byte per eight.
    Bytes short_in(20);
    for (size_t i = 0; i < short_in.size(); ++i)
        short_in[i] = uint8_t(i % 2);
    Bytes s(100);
    EXPECT_EQ(lzjb_compress(short_in.data(), short_in.size(), s.data(), s.size(), &gave_up), 23u);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[9], 0);
    EXPECT_EQ(s[18], 0);

    Bytes thousand(1000);
    for (size_t i = 0; i < thousand.size(); ++i)
        thousand[i] = uint8_t("abc"[i % 3]);
    Bytes body(1000);
    uint64_t len = 0;
    ASSERT_TRUE(cf_lzjb_compress(thousand.data(), thousand.size(), body.data(), body.size(), &len));
    Bytes back(1000);
    uint64_t produced = 0;
    EXPECT_TRUE(cf_lzjb_decompress(body.data(), len, back.data(), back.size(), &produced));
    EXPECT_EQ(produced, 1000u);
    EXPECT_EQ(back, thousand);

    // A body at least as long as the capacity is stored data.
    uint8_t stored[] = {9, 8, 7, 6, 5};
    uint8_t dst[4];
    EXPECT_EQ(lzjb_decompress(stored, sizeof stored, dst, sizeof dst), 4u);
    EXPECT_EQ(dst[3], 6);
    // A match reaching before the output, or of distance 0, stops decoding.
    uint8_t bad[] = {0x02, 'x', 0x00, 0x05, 'y'};
    uint8_t dst2[50];
    EXPECT_EQ(lzjb_decompress(bad, sizeof bad, dst2, sizeof dst2), 1u);
    uint8_t zero_d[] = {0x02, 'x', 0x00, 0x00};
    EXPECT_EQ(lzjb_decompress(zero_d, sizeof zero_d, dst2, sizeof dst2), 1u);

    EXPECT_EQ(lzjb_checksum(nullptr, 0), 0u);
    uint8_t one_two[] = {1, 2};
    EXPECT_EQ(lzjb_checksum(one_two, 2), 0x80000002u);
}

TEST_F(Coders, LzjbNeverWritesPastItsCapacity)
{
    std::mt19937 rng(5);
    Bytes src(5000);
    for (auto& b : src)
        b = uint8_t(rng() % 4);
    for (uint64_t cap = 0; cap < 600; cap += 7) {
        Bytes out(cap); // exact size, so ASan sees any overrun
        uint64_t len = 0;
        if (cf_lzjb_compress(src.data(), src.size(), out.data(), cap, &len)) {
            EXPECT_LT(len, cap);
            Bytes back(src.size());
            uint64_t produced = 0;
            cf_lzjb_decompress(out.data(), len, back.data(), back.size(), &produced);
            EXPECT_EQ(back, src);
        }
    }
}

// An LZJB item written by hand: a literal (length 0) or a match.
struct LzjbItem {
    unsigned length;
    unsigned distance;
    uint8_t literal;
};

LzjbItem lit(uint8_t c) { return {0, 0, c}; }
LzjbItem match(unsigned length, unsigned distance) { return {length, distance, 0}; }

Bytes lzjb_body(const std::vector<LzjbItem>& items)
{
    Bytes body;
    size_t mask_at = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i % 8 == 0) {
            mask_at = body.size();
            body.push_back(0);
        }
        const LzjbItem& it = items[i];
        if (it.length == 0) {
            body.push_back(it.literal);
            continue;
        }
        body[mask_at] |= uint8_t(1u << (i % 8));
        body.push_back(uint8_t(((it.length - 3) << 2) | (it.distance >> 8)));
        body.push_back(uint8_t(it.distance & 0xFF));
    }
    return body;
}

// What the items stand for: a match of distance d repeats the d bytes
// before it as a pattern; a distance of 0 or one reaching before the first
// byte ends the data.
Bytes lzjb_meaning(const std::vector<LzjbItem>& items)
{
    Bytes out;
    for (const LzjbItem& it : items) {
        if (it.length == 0) {
            out.push_back(it.literal);
            continue;
        }
        if (it.distance == 0 || it.distance > out.size())
            break;
        size_t start = out.size() - it.distance;
        for (unsigned i = 0; i < it.length; ++i)
            out.push_back(out[start + i % it.distance]);
    }
    return out;
}

TEST_F(Coders, LzjbDecodesEveryMatchShapeAtEveryDistanceFromTheEnds)
{
    // Each program follows a lead of 16 distinct literals (and 16 matches
    // of 66 bytes, so that every distance reaches data) and is followed by k
    // matches of 66 bytes (a short body for a long output): as k falls, its
    // items are met ever nearer the end of the room.
    struct Program {
        const char* name;
        std::vector<LzjbItem> items;
    };
    std::vector<Program> programs;
    for (unsigned d : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 1023u})
        for (unsigned len : {3u, 8u, 15u, 16u, 17u, 33u, 66u})
            programs.push_back({"one match", {match(len, d), lit('.'), match(len, d)}});
    programs.push_back({"literal runs of 1 to 9 between matches",
                        {lit('a'), match(3, 2), lit('b'), lit('c'), match(4, 17), lit('d'), lit('e'), lit('f'),
                         lit('g'), lit('h'), lit('i'), lit('j'), lit('k'), lit('l'), match(66, 40), lit('m')}});
    programs.push_back({"a whole group of literals, then matches", {lit('1'), lit('2'), lit('3'), lit('4'), lit('5'),
                                                                    lit('6'), lit('7'), lit('8'), match(66, 8),
                                                                    match(66, 66), match(3, 1), match(4, 4)}});
    programs.push_back({"eight matches in one group", std::vector<LzjbItem>(8, match(66, 3))});
    programs.push_back({"distance 0 ends the data", {lit('x'), match(3, 1), match(3, 0), lit('y'), match(66, 1)}});
    programs.push_back({"distance before the first byte", {lit('x'), match(66, 1), match(5, 1023), lit('y')}});

    for (const Program& p : programs) {
        for (unsigned lead : {0u, 16u}) {
            for (unsigned k = 0; k <= 12; ++k) {
                std::vector<LzjbItem> items;
                for (uint8_t c = 0; c < 16; ++c)
                    items.push_back(lit(uint8_t(0x40 + c)));
                items.insert(items.end(), lead, match(66, 16));
                items.insert(items.end(), p.items.begin(), p.items.end());
                items.insert(items.end(), k, match(66, 1));
                const Bytes body = lzjb_body(items);
                const Bytes plain = lzjb_meaning(items);
                // Room exactly as long as the data, one byte short of it (the
                // last item is cut), and to spare (the body runs out first,
                // or a damaged item ends the data).
                for (uint64_t room : {plain.size(), plain.size() - 1, plain.size() + 2000}) {
                    if (body.size() >= room)
                        continue; // stored data, not decoded
                    SCOPED_TRACE(testing::Message() << p.name << " lead=" << lead << " k=" << k << " room=" << room);
                    Bytes exact_body(body); // exact sizes, so ASan sees any stray access
                    Bytes out(room);
                    uint64_t produced = 0;
                    EXPECT_TRUE(
                        cf_lzjb_decompress(exact_body.data(), exact_body.size(), out.data(), room, &produced));
                    ASSERT_EQ(produced, std::min<uint64_t>(room, plain.size()));
                    EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(produced), plain.begin()));
                }
            }
        }
    }
}

TEST_F(Coders, LzjbSplitDecodeGivesTheWholeDecodeWithItsHeadApart)
{
    // Matches that read back into the head (the first four bytes), across
    // its end and just after it, met in the first group (item by item) and
    // after whole groups (the wide path), plus the ends of the data.
    struct Program {
        const char* name;
        std::vector<LzjbItem> items;
    };
    std::vector<Program> programs;
    auto lead = [](unsigned groups) {
        std::vector<LzjbItem> items;
        for (uint8_t c = 0; c < 16; ++c)
            items.push_back(lit(uint8_t(0x40 + c)));
        items.insert(items.end(), groups, match(66, 16));
        return items;
    };
    for (unsigned groups : {0u, 3u, 15u}) {
        const unsigned out = 16 + 66 * groups; // bytes before the match
        for (unsigned from : {0u, 1u, 3u, 4u, 5u})
            for (unsigned len : {3u, 5u, 16u, 17u, 66u}) {
                std::vector<LzjbItem> items = lead(groups);
                items.push_back(match(len, out - from));
                items.insert(items.end(), 20, match(66, 9));
                programs.push_back({"reads back to the head", items});
            }
    }
    programs.push_back({"matches inside the head", {lit('a'), match(3, 1), lit('b'), match(8, 2), match(66, 3)}});
    programs.push_back({"head of literals only", {lit('a'), lit('b'), lit('c')}});
    programs.push_back({"distance 0 in the head", {lit('x'), match(3, 0), lit('y')}});
    {
        std::vector<LzjbItem> items = lead(15);
        items.push_back(match(4, 1023)); // reaches before the first byte
        items.push_back(lit('z'));
        programs.push_back({"distance before the first byte after whole groups", items});
    }

    for (const Program& p : programs) {
        const Bytes body = lzjb_body(p.items);
        const Bytes plain = lzjb_meaning(p.items);
        for (uint64_t head_length : {0u, 1u, 4u, 8u}) {
            for (uint64_t room : {plain.size(), plain.size() - 1, plain.size() + 700, uint64_t(body.size())}) {
                if (room == 0 || room < head_length)
                    continue;
                SCOPED_TRACE(testing::Message() << p.name << " head=" << head_length << " room=" << room
                                                << " body=" << body.size());
                Bytes exact_body(body); // exact sizes, so ASan sees any stray access
                Bytes head(head_length), rest(room - head_length);
                const uint64_t produced =
                    lzjb_decompress_split(exact_body.data(), exact_body.size(), head.data(), head_length,
                                          rest.data(), room);
                Bytes whole(room);
                ASSERT_EQ(produced, lzjb_decompress(exact_body.data(), exact_body.size(), whole.data(), room));
                Bytes joined(head);
                joined.insert(joined.end(), rest.begin(), rest.end());
                const Bytes& expected = body.size() >= room ? body : plain;
                ASSERT_EQ(produced, std::min<uint64_t>(room, expected.size()));
                EXPECT_TRUE(std::equal(joined.begin(), joined.begin() + long(produced), expected.begin()));
            }
        }
    }
}

TEST_F(Coders, GzipStreamsAreZlibStreams)
{
    Bytes src(5000);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint8_t(i % 251 % 17);
    for (int level : {-1, 1}) {
        Bytes body(6000);
        uint64_t len = 0;
        ASSERT_TRUE(cf_gzip_compress(level, src.data(), src.size(), body.data(), body.size(), &len));
        Bytes back(src.size());
        uLongf back_len = back.size();
        ASSERT_EQ(uncompress(back.data(), &back_len, body.data(), len), Z_OK);
        EXPECT_EQ(back, src);
        uint64_t produced = 0;
        std::fill(back.begin(), back.end(), 0);
        EXPECT_TRUE(cf_gzip_decompress(body.data(), len, back.data(), back.size(), &produced));
        EXPECT_EQ(back, src);
        EXPECT_FALSE(cf_gzip_compress(level, src.data(), src.size(), body.data(), 10, &len));
    }
}

TEST_F(Coders, Bzip2RoundTripAndSizeMismatch)
{
    Bytes src(10000, 'b');
    Bytes body(12000);
    uint64_t len = 0;
    ASSERT_TRUE(cf_bzip2_compress(src.data(), src.size(), body.data(), body.size(), &len));
    Bytes back(src.size());
    uint64_t produced = 0;
    EXPECT_TRUE(cf_bzip2_decompress(body.data(), len, back.data(), back.size(), &produced));
    EXPECT_EQ(back, src);
    Bytes bigger(src.size() + 10);
    EXPECT_FALSE(cf_bzip2_decompress(body.data(), len, bigger.data(), bigger.size(), &produced));
}

Bytes toofast(bv_toofast_encoder enc, const Bytes& in, uint64_t capacity, bool* ok)
{
    Bytes out(capacity);
    bv_toofast_state st;
    bv_toofast_state_init(&st, out.data(), capacity, in.size());
    *ok = enc(&st, in.data(), in.size());
    out.resize(*ok ? bv_toofast_output_length(&st) : 0);
    return out;
}

TEST_F(Coders, ToofastGoldenBodiesFromEveryEncoder)
{
    const bv_toofast_encoder encoders[] = {bv_toofast_encode_generic, bv_toofast_encode_ssse3,
                                           bv_toofast_encode_sse41, bv_toofast_encode_sse41_popcnt};
    Bytes one_to_eight = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes twice = one_to_eight;
    twice.insert(twice.end(), one_to_eight.begin(), one_to_eight.end());
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {{}, {}},
        {Bytes(8, 0), {0x00}},
        {one_to_eight, {0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
        {twice, {0xFF, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2}},
    };
    for (auto enc : encoders) {
        for (const auto& c : cases) {
            bool ok = false;
            EXPECT_EQ(toofast(enc, c.in, 64, &ok), c.out);
            EXPECT_TRUE(ok);
        }
    }
    // Larger inputs: all four bodies identical and decodable.
    std::mt19937 rng(9);
    for (size_t n : {size_t(15), size_t(16), size_t(17), size_t(31), size_t(33), size_t(1000), size_t(4099)}) {
        Bytes in(n);
        for (size_t i = 0; i < n; ++i)
            in[i] = uint8_t(i % 7 == 0 ? rng() : i % 5);
        bool ok = false;
        Bytes first = toofast(encoders[0], in, cf_toofast_bound(n), &ok);
        ASSERT_TRUE(ok);
        for (auto enc : encoders)
            EXPECT_EQ(toofast(enc, in, cf_toofast_bound(n), &ok), first) << n;
        Bytes back(n);
        uint64_t produced = 0;
        EXPECT_TRUE(cf_toofast_decompress(first.data(), first.size(), back.data(), n, &produced));
        EXPECT_EQ(back, in);
        // One byte short of the literals fails to decode.
        if (!first.empty()) {
            EXPECT_FALSE(cf_toofast_decompress(first.data(), first.size() - 1, back.data(), n, &produced)) << n;
        }
    }
    bool ok = true;
    toofast(encoders[0], Bytes(100, 1), 12, &ok); // below ceil(100 / 8) = 13
    EXPECT_FALSE(ok);
    EXPECT_EQ(bv_toofast_choose_encoder(0), bv_toofast_encode_generic);
    EXPECT_EQ(bv_toofast_choose_encoder(0x18), bv_toofast_encode_ssse3);
    EXPECT_EQ(bv_toofast_choose_encoder(0x38), bv_toofast_encode_sse41);
    EXPECT_EQ(bv_toofast_choose_encoder(0xB8), bv_toofast_encode_sse41_popcnt);
}

TEST_F(Coders, MockletsAndPlayback)
{
    uint8_t hash[16];
    for (int i = 0; i < 16; ++i)
        hash[i] = uint8_t(i);
    // A record: 4-byte length, then a 4096-byte mocklet recording 1000
    // compressed bytes.
    Bytes record(4 + 4096);
    record[0] = 0x00;
    record[1] = 0x10; // 4096 little-endian
    bv_mocklet_write(4096, 1000, 16, hash, record.data() + 4);
    Bytes form(2000);
    uint64_t len = 0;
    ASSERT_TRUE(bv_mocklet_compress(record.data(), record.size(), form.data(), form.size(), true, &len));
    EXPECT_EQ(len, 12u + 4 + 1000);
    Bytes back(record.size());
    uint64_t out = 0;
    ASSERT_TRUE(bv_mocklet_compress(form.data(), len, back.data(), back.size(), false, &out));
    EXPECT_EQ(out, record.size());
    EXPECT_EQ(back, record);
    // The playback coder passes the same form through.
    Bytes body(record.size());
    ASSERT_TRUE(cf_playback_compress(10, record.data(), record.size(), body.data(), body.size(), &len));
    EXPECT_EQ(len, 1016u);
    uint64_t produced = 0;
    std::fill(back.begin(), back.end(), 0);
    EXPECT_TRUE(cf_playback_decompress(10, body.data(), len, back.data(), back.size(), &produced));
    EXPECT_EQ(back, record);
    // A record whose mocklet length differs from the record length.
    record[1] = 0x0F;
    record.resize(4 + 0x0F00);
    EXPECT_FALSE(bv_mocklet_compress(record.data(), record.size(), form.data(), form.size(), true, &len));

    bool matched = false;
    uint8_t three[] = {0x44, 0xD4, 0x47};
    EXPECT_EQ(bv_mocklet_probe(three, 3, &matched), 3u);
    EXPECT_TRUE(matched);
    uint8_t seven[] = {0x44, 0xD4, 0x47, 0xE5, 9, 9, 9};
    EXPECT_EQ(bv_mocklet_probe(seven, 7, &matched), 7u);
    Bytes m(64);
    bv_mocklet_write(64, 0xFFFFFFFFu, 16, hash, m.data());
    m[13] = 33;
    EXPECT_FALSE(bv_mocklet_is_header(m.data(), m.size()));
    m[13] = 16;
    uint8_t got[16];
    EXPECT_TRUE(bv_mocklet_hash(m.data(), 64, got, 16));
    EXPECT_FALSE(bv_mocklet_hash(m.data(), 63, got, 16));
    EXPECT_BV_ASSERT(bv_mocklet_write(20, 0xFFFFFFFFu, 16, hash, m.data()), "Playback blocklet is too small.");
    EXPECT_BV_ASSERT(bv_mocklet_write(64, 20, 16, hash, m.data()), "Compressed playback blocklet is too small.");
    EXPECT_BV_ASSERT(cf_playback_compress(8, m.data(), 1, body.data(), 10, &len),
                     "Unknown playback compression type specified.");
    EXPECT_STREQ(cf_playback_name(8), "Playback LZ");
}

} // namespace
