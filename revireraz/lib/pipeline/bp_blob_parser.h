// The BLOB parser: turns the byte stream of one BLOB being stored into
// parsed blocklets. It keeps the stream coordinates across the store's
// successive writes, holding back the last blocklet of each write so that
// it is cut again together with the following bytes; with a filter type
// other than 1 it runs the data filters over the stream, takes the backup
// format's meta-data out of the bytes that are cut, and hands that out as
// meta-data blocklets (runs of serialised meta-data records, see
// bp_meta_data.h); and it asks an optional pattern matcher whether a
// blocklet is one repeated byte.
//
// Calling order per write:
//   bp_blob_parser_set_offset (optional; a different offset is a seek and
//   restarts the filters), bp_blob_parser_parse, bp_blob_parser_next until
//   it returns false, bp_blob_parser_get_parsed_length; the caller then
//   drops that many bytes from the front of its buffer, appends the next
//   write's bytes and parses again with the kept bytes as carried bytes.
//   The last write is parsed with final set; a final parse with no new
//   bytes cuts what is carried.
//
// Blocklets handed out point into the caller's buffer or the parser's own
// staging and meta-data blocks; they stay valid until the next parse.
//
// States: idle (after create, or after next returned false) and parsing
// (after parse). A parse while parsing, a blocklet of no unfiltered length
// and a parsed length beyond the buffer are broken invariants that stop the
// process; locations a filter reports that do not fit are logged at level
// 3 ("No data loss occurred.") and dropped. Thread rule: one thread at a
// time (the store's).
#pragma once

#include <cstdint>

struct blocklet_parser;
struct bp_blob_parser;
struct bv_crew;
struct bp_parsed_blocklet;
struct bp_pattern_blocklet_matcher;
struct bp_settings_t;
struct bv_log;
struct bv_scanner_match;
struct error_stack;

inline constexpr uint32_t BP_BLOB_PARSER_MAGIC1 = 0xE4761C9Au;
inline constexpr uint32_t BP_BLOB_PARSER_MAGIC2 = 0x88D534BAu;
inline constexpr uint32_t BP_BLOB_PARSER_DEAD1 = 0x1B89E365u;
inline constexpr uint32_t BP_BLOB_PARSER_DEAD2 = 0x772ACB45u;

// Size of the header of a serialised meta-data record.
inline constexpr uint64_t BP_BLOB_PARSER_RECORD_HEADER = 19;

// A new parser for one BLOB. settings (the store's, or a connection's
// copy of the server's) give the maximum blocklet length, the minimum
// filter blocklet length and the hash function; parser (the cutter's
// parser object), matcher (may be NULL), log (may be NULL) and settings are
// borrowed and must outlive the parser. filter_type: 1 none, 3 detect, 4
// random, or a filter's own type; options (may be NULL) go to the filters.
// Filtering needs room for a record header in a blocklet: with a maximum
// blocklet length below 20 the stream is not filtered. On failure (code
// 10009) *out stays NULL. Destroy with bp_blob_parser_destroy.
[[nodiscard]] error_stack* bp_blob_parser_create(const bp_settings_t* settings, blocklet_parser* parser,
                                                 const bp_pattern_blocklet_matcher* matcher, bool check_data,
                                                 bv_log* log, uint32_t filter_type, const char* options,
                                                 bp_blob_parser** out);
void bp_blob_parser_destroy(bp_blob_parser* p);
// Hashes the blocklets of each parse on `count` threads of the parser's
// own while the caller's thread cuts (0: on the caller's thread, as
// created); the blocklets and hashes handed out are the same. Only while
// no parse is under way. On failure (code 10009) the parser stays as it
// was.
[[nodiscard]] error_stack* bp_blob_parser_set_hash_threads(bp_blob_parser* p, uint32_t count);
// Marks the cut candidates of large buffers on `crew` (borrowed: it must
// outlive the parser or be replaced; NULL: the caller's thread scans as it
// cuts, as created) before they are cut; the blocklets are the same. The
// crew runs marking jobs from the parsing thread only. Only while no parse
// is under way.
void bp_blob_parser_use_crew(bp_blob_parser* p, bv_crew* crew);
// Cut candidates marked ahead, for the buffers a store hands over while
// the one before is cut: bits for data[0, length) made by
// bp_blob_parser_mark, used by the next parse where its scans fall inside
// them (the carried bytes before them are scanned as usual). Borrowed until
// that parse is fed (bp_blob_parser_parse returns). A parser that cannot cut
// from marks ignores them. Only while no parse is under way.
void bp_blob_parser_use_marks(bp_blob_parser* p, const uint8_t* data, uint64_t length, const uint64_t* bits);
// Words of a candidate bitmap for `length` bytes.
inline uint64_t bp_blob_parser_mark_words(uint64_t length) { return (length + 63) / 64; }
// Marks the cut candidates of data[0, length) for `parser` into `bits`
// (bp_blob_parser_mark_words of them), in pieces on `crew` (owned by the
// calling thread) or, with none, on this thread. The parser must be able to
// cut from marks and be prepared (bv_blocklet_parser_can_mark,
// bv_blocklet_parser_prepare); it is only read, so it may be cutting
// another buffer on another thread meanwhile.
void bp_blob_parser_mark(bv_crew* crew, const blocklet_parser* parser, const uint8_t* data, uint64_t length,
                         uint64_t* bits);

// The detecting filter's header matches of one buffer, found ahead
// (bp_blob_parser_look_ahead) for the parse that takes the buffer; reused
// from buffer to buffer. NULL when there is no memory. Destroy with
// bp_header_matches_destroy.
struct bp_header_matches;
[[nodiscard]] bp_header_matches* bp_header_matches_create();
void bp_header_matches_destroy(bp_header_matches* h);
// The matches of the last look-ahead in order (borrowed until the next
// one); false when they did not all fit (or none were searched).
bool bp_header_matches_found(const bp_header_matches* h, const bv_scanner_match** found, uint64_t* count);
// Whether the parser runs the data filters (then header matches found
// ahead can serve it).
bool bp_blob_parser_filters(const bp_blob_parser* p);
// What a store does to a buffer it hands over, in one job on `crew` (as
// bp_blob_parser_mark): marks its cut candidates into `bits` (NULL: none;
// else `parser` as for bp_blob_parser_mark) and finds the detecting
// filter's header matches into `headers` (NULL: none). Matches beyond what
// `headers` has room for leave it unusable, and the parse searches as usual.
void bp_blob_parser_look_ahead(bv_crew* crew, const blocklet_parser* parser, const uint8_t* data, uint64_t length,
                               uint64_t* bits, bp_header_matches* headers);
// Header matches found ahead for the next parse's new bytes data[0,
// length): its filter takes them instead of searching where they serve
// (the same locations either way). Borrowed until the parse is fed. Only
// while no parse is under way.
void bp_blob_parser_use_headers(bp_blob_parser* p, const uint8_t* data, uint64_t length,
                                const bp_header_matches* headers);
void bp_blob_parser_check(const bp_blob_parser* p);

// Starts a parse of buffer[0, carried + added): carried bytes that an
// earlier parse did not consume, then added new ones. The buffer is
// borrowed until the parse ends. Fails only when the staging buffer cannot
// be had (the parser stays idle then).
[[nodiscard]] error_stack* bp_blob_parser_parse(bp_blob_parser* p, const uint8_t* buffer, uint64_t carried,
                                                uint64_t added, bool final);
// The next blocklet of this parse into *out: meta-data blocklets first,
// then the data blocklets in stream order. false (and *out zeroed) ends
// the parse.
bool bp_blob_parser_next(bp_blob_parser* p, bp_parsed_blocklet* out);
// Bytes of the buffer that the blocklets handed out in the last parse
// stand for (meta-data included); the rest is to be carried.
uint64_t bp_blob_parser_get_parsed_length(bp_blob_parser* p);

// Stream offset of the end of the data fed so far.
void bp_blob_parser_set_offset(bp_blob_parser* p, uint64_t offset);
uint64_t bp_blob_parser_get_offset(const bp_blob_parser* p);
uint64_t bp_blob_parser_get_highest_offset(bp_blob_parser* p);
// The filter type of the first meta-data record made; 1 until then.
uint32_t bp_blob_parser_get_filter_type(const bp_blob_parser* p);
void bp_blob_parser_wait(bp_blob_parser* p);

// What a store reserves in its buffer for carried bytes: 3L - 38 and
// 2L - 38 for a maximum blocklet length L of at least 20, else L and 0.
void bp_blob_parser_get_carry_sizes(const bp_settings_t* settings, uint64_t* first, uint64_t* second);
