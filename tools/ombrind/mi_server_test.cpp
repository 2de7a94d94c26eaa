/*
 * Checks three functions that need no running server: log_text, which cleans peer text for the
 * log, and order_keys with must_follow, which decide how requests of one connection may overlap.
 * The small builders encode real MI messages with the XDR filters into 4096-byte buffers, the form
 * order_keys takes. Tables then pair such buffers with the expected answer. No handler runs and no
 * file is touched, so paths, handles and tags here need not exist; what counts is whether two
 * requests name the same thing and whether one changes it.
 */
#include "tools/ombrind/mi_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/mi_xdr.h"

namespace ombrind {
namespace {

// What a peer sends reaches the log on one line and without terminal
// controls; other bytes, UTF-8 among them, pass as they are.
TEST(LogText, ControlBytesBecomeQuestionMarks) {
  // One control byte becomes exactly one '?', so "a\rb\tc" stays five bytes long. Space (0x20) and
  // '~' (0x7e) sit just outside the replaced ranges and pass. A hex escape swallows every hex
  // digit after it, so a new case with a digit or a to f right behind one needs a split literal.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"mallory\n2026-12-17 00:00:00 ombrind: 127.0.0.1 authenticated as alice",
       "mallory?2026-12-17 00:00:00 ombrind: 127.0.0.1 authenticated as alice"},
      {"a\rb\tc", "a?b?c"},
      {"\x1b[2Kred", "?[2Kred"},
      {"\x01\x1f \x7f~", "?? ?~"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.text), c.shown) << c.text;
  // Null can reach only the pointer overload: the string overload passes c_str(), which is never
  // null.
  EXPECT_EQ(log_text(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(log_text(std::string("x\ny")), "x?y");
}

// A request buffer as the loop thread sees it: the MI header, then the body
// that fill encodes.
std::vector<uint8_t> request(uint32_t id, const std::function<bool(XDR*)>& fill) {
  // order_keys gets a bare pointer without a length, so the buffer must have the full 4096 bytes
  // however short the message is. Bytes the body does not reach stay zero.
  std::vector<uint8_t> buf(4096, 0);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), 4096, XDR_ENCODE);
  mi_header h{0, 0, MI_DIR_REQUEST, static_cast<int32_t>(id), 0, 0};
  // The stream keeps its position, so fill writes the body right behind the header, and && skips
  // it when the header fails. A failed encoding is reported with the message id in hex, but the
  // buffer is still returned and the test goes on.
  EXPECT_TRUE(xdr_mi_header(&x, &h) && fill(&x)) << std::hex << id;
  return buf;
}

// The records hold plain char pointers because the same filters also decode into them. Encoding
// only reads the text, so a literal may be passed; such a record must never go through a decode or
// a free pass.
char* text(const char* s) { return const_cast<char*>(s); }

std::vector<uint8_t> path_message(uint32_t id, const char* path) {
  return request(id, [&](XDR* x) {
    mi_path_req r{text(path)};
    return xdr_mi_path_req(x, &r);
  });
}
// The leading 0 is by_handle: the object is named by its path and the handle is ignored.
std::vector<uint8_t> stat_path(const char* path) {
  return request(MI_STAT, [&](XDR* x) {
    mi_object o{0, text(path), 0};
    return xdr_mi_object(x, &o);
  });
}
// With by_handle set the request names an open file, so it is ordered against that handle's close
// and not against paths.
std::vector<uint8_t> stat_handle(uint64_t h) {
  return request(MI_STAT, [&](XDR* x) {
    mi_object o{1, nullptr, h};
    return xdr_mi_object(x, &o);
  });
}
std::vector<uint8_t> truncate_path(const char* path) {
  return request(MI_TRUNCATE, [&](XDR* x) {
    mi_truncate_req r{{0, text(path), 0}, 0};
    return xdr_mi_truncate_req(x, &r);
  });
}
std::vector<uint8_t> mkdir_at(const char* path) {
  return request(MI_MKDIR, [&](XDR* x) {
    mi_mkdir_req r{text(path), 0755, 0, 0};
    return xdr_mi_mkdir_req(x, &r);
  });
}
std::vector<uint8_t> rename_of(const char* from, const char* to) {
  return request(MI_RENAME, [&](XDR* x) {
    mi_rename_req r{text(from), text(to)};
    return xdr_mi_rename_req(x, &r);
  });
}
// The flags decide whether an open counts as a change of its path: in the order table two opens
// with 1 overlap, while one with 2 | 8 makes the next open wait.
std::vector<uint8_t> open_file(const char* path, uint32_t flags) {
  return request(MI_OPEN_FILE_V2, [&](XDR* x) {
    mi_open_file_req r{flags, text(path), 0644, 0, 0};
    return xdr_mi_open_file_req(x, &r);
  });
}
std::vector<uint8_t> close_file(uint64_t h) {
  return request(MI_CLOSE_FILE, [&](XDR* x) {
    mi_close_file_req r{0, h};
    return xdr_mi_close_file_req(x, &r);
  });
}
std::vector<uint8_t> fsync_of(uint64_t h) {
  return request(MI_FSYNC, [&](XDR* x) {
    mi_fsync_req r{h, 0};
    return xdr_mi_fsync_req(x, &r);
  });
}
std::vector<uint8_t> read_dir(uint64_t h) {
  return request(MI_READ_DIR, [&](XDR* x) {
    mi_read_dir_req r{h, 0, 10};
    return xdr_mi_read_dir_req(x, &r);
  });
}
std::vector<uint8_t> close_dir(uint64_t h) {
  return request(MI_CLOSE_DIR, [&](XDR* x) {
    mi_handle_req r{h};
    return xdr_mi_handle_req(x, &r);
  });
}
std::vector<uint8_t> get_extent(uint64_t h) {
  return request(MI_BFST_GET_EXTENT, [&](XDR* x) {
    mi_get_extent_req r{h, 0};
    return xdr_mi_get_extent_req(x, &r);
  });
}
// The V3 message has a body filter of its own; the other two ids share the v1 filter. Handle and
// tag are both named, so a conflict can come through either.
std::vector<uint8_t> set_extent(uint32_t id, uint64_t h, const char* tag) {
  return request(id, [&](XDR* x) {
    mi_set_extent_req r{};
    r.handle = h;
    r.tag = text(tag);
    r.length = 1;
    return id == MI_BFST_SET_EXTENT_V3 ? xdr_mi_set_extent_v3_req(x, &r) : xdr_mi_set_extent_v1_req(x, &r);
  });
}
std::vector<uint8_t> tag_message(uint32_t id, uint64_t h, const char* tag) {
  return request(id, [&](XDR* x) {
    mi_tag_req r{h, text(tag)};
    return xdr_mi_tag_req(x, &r);
  });
}
// No handler checks this credential; order_keys needs just the message id and a body that encodes,
// so the remaining fields stay zero.
std::vector<uint8_t> login() {
  return request(MI_AUTHENTICATE_CLIENT, [&](XDR* x) {
    mi_auth_credential c{};
    c.kind = MI_AUTH_KIND_DIGEST;
    c.user = text("alice");
    return xdr_mi_auth_credential(x, &c);
  });
}
// A mkdir whose path claims more bytes than the buffer holds.
std::vector<uint8_t> broken_mkdir() {
  return request(MI_MKDIR, [](XDR* x) {
    // An XDR string starts with its length word. Writing 100000 alone encodes without error, so
    // request() does not complain, but decoding fails because the buffer ends at 4096 bytes.
    uint32_t huge = 100000;
    return xdr_u_int(x, &huge);
  });
}
// Names no handle, tag or path, so nothing has to wait for it.
std::vector<uint8_t> alert() {
  return request(MI_ADMIN_ALERT, [](XDR* x) {
    mi_admin_alert_req r{};
    r.text = text("disk full");
    return xdr_mi_admin_alert_req(x, &r);
  });
}

// Which of two requests of one connection, sent one after the other, must
// wait for the first: a client that sends a file's or a name's requests
// without waiting for each reply gets them done in its order, and nothing
// else waits.
TEST(RequestOrder, LaterWaitsOnlyForWhatItTouches) {
  // Paths are compared by whole components after normalising: "generic:7:/s/./a/" and
  // "generic:/s//a" both give "ps/a", which covers "ps/a/b" but not "ps/ab". Handles carry their
  // kind, so file 5 ("f5") and directory 5 ("d5") never meet. A request that does not decode could
  // touch anything, so even a stat in another share waits for it.
  const struct {
    const char* what;
    std::vector<uint8_t> earlier, later;
    bool waits;
  } cases[] = {
      {"two stats of one path", stat_path("generic:/s//a"), stat_path("generic:/s//a"), false},
      {"mkdir, then stat of it", mkdir_at("generic:/s//a"), stat_path("generic:/s//a"), true},
      {"stat, then rmdir of it", stat_path("generic:/s//a"), path_message(MI_RMDIR, "generic:/s//a"), true},
      {"one path in two spellings", mkdir_at("generic:/s//a"), stat_path("generic:7:/s/./a/"), true},
      {"mkdir, then mkdir below it", mkdir_at("generic:/s//a"), mkdir_at("generic:/s//a/b"), true},
      {"rmdir below, then rmdir above", path_message(MI_RMDIR, "generic:/s//a/b"),
       path_message(MI_RMDIR, "generic:/s//a"), true},
      {"a name that only starts alike", mkdir_at("generic:/s//a"), mkdir_at("generic:/s//ab"), false},
      {"other names in one directory", mkdir_at("generic:/s//d/x"), path_message(MI_UNLINK, "generic:/s//d/y"), false},
      {"one name in two shares", mkdir_at("generic:/s//a"), mkdir_at("generic:/t//a"), false},
      {"rename, then stat below its target", rename_of("generic:/s//a", "generic:/s//b"), stat_path("generic:/s//b/c"),
       true},
      {"rename, then stat below its source", rename_of("generic:/s//a", "generic:/s//b"), stat_path("generic:/s//a/c"),
       true},
      {"rename, then stat elsewhere", rename_of("generic:/s//a", "generic:/s//b"), stat_path("generic:/s//c"), false},
      {"truncate by path, then listing its share", truncate_path("generic:/s//f"),
       path_message(MI_OPEN_DIR, "generic:/s//"), true},
      {"two opens without create", open_file("generic:/s//f", 1), open_file("generic:/s//f", 1), false},
      {"open with create, then open", open_file("generic:/s//f", 2 | 8), open_file("generic:/s//f", 1), true},
      {"set extent, then get extent", set_extent(MI_BFST_SET_EXTENT_V3, 5, "tag1"), get_extent(5), true},
      {"two get extents", get_extent(5), get_extent(5), false},
      {"set extent, then close", set_extent(MI_BFST_SET_EXTENT, 5, "tag1"), close_file(5), true},
      {"hold, then set extent", tag_message(MI_BFST_HOLD_TAG, 5, "tag1"), set_extent(MI_BFST_SET_EXTENT_V2, 5, "tag1"),
       true},
      {"hold, then a drop of its tag for another file", tag_message(MI_BFST_HOLD_TAG, 5, "tag1"),
       tag_message(MI_BFST_DROP_TAG, 6, "tag1"), true},
      {"holds of two files and tags", tag_message(MI_BFST_HOLD_TAG, 5, "tag1"),
       tag_message(MI_BFST_HOLD_TAG, 6, "tag2"), false},
      {"fsync, then close", fsync_of(5), close_file(5), true},
      {"stat by handle, then close", stat_handle(5), close_file(5), true},
      {"closes of two files", close_file(5), close_file(6), false},
      {"a file's close and a directory handle of the same number", close_file(5), read_dir(5), false},
      {"file handle and path", stat_handle(5), truncate_path("generic:/s//f"), false},
      {"two directory reads", read_dir(3), read_dir(3), false},
      {"directory read, then its close", read_dir(3), close_dir(3), true},
      {"login, then stat", login(), stat_path("generic:/s//a"), true},
      {"stat, then login", stat_path("generic:/s//a"), login(), true},
      {"a request that does not decode", broken_mkdir(), stat_path("generic:/t//z"), true},
      {"an alert", alert(), close_file(5), false},
  };
  for (const auto& c : cases) {
    // The keys are worked out afresh from both raw buffers, and the request sent first goes in
    // first.
    EXPECT_EQ(must_follow(order_keys(c.earlier.data()), order_keys(c.later.data())), c.waits) << c.what;
  }
}

// What the loop thread may run itself when it comes alone: names on the
// share only. Anything that reaches an open image or the pool can wait
// behind a long store, and the loop would stop serving every connection.
TEST(RequestOrder, OnlyRequestsOnNamesRunOnTheLoopThread) {
  // Changing something does not rule a request out: mkdir and rename are quick. Truncate by path
  // is not, although it names a path, because it opens the file and then runs the on_truncate
  // hook. Stat by handle goes through an open image's descriptor.
  const struct {
    const char* what;
    std::vector<uint8_t> request;
    bool quick;
  } cases[] = {
      {"stat of a path", stat_path("generic:/s//a"), true},
      {"mkdir", mkdir_at("generic:/s//a"), true},
      {"rmdir", path_message(MI_RMDIR, "generic:/s//a"), true},
      {"unlink", path_message(MI_UNLINK, "generic:/s//a"), true},
      {"rename", rename_of("generic:/s//a", "generic:/s//b"), true},
      {"stat by handle", stat_handle(5), false},
      {"truncate by path", truncate_path("generic:/s//f"), false},
      {"open", open_file("generic:/s//f", 1), false},
      {"set extent", set_extent(MI_BFST_SET_EXTENT_V3, 5, "tag1"), false},
      {"fsync", fsync_of(5), false},
      {"close", close_file(5), false},
      {"directory read", read_dir(3), false},
      {"login", login(), false},
      {"a request that does not decode", broken_mkdir(), false},
  };
  // Checks the flag alone; whether other requests are waiting is the loop's own condition and
  // plays no part here.
  for (const auto& c : cases) EXPECT_EQ(order_keys(c.request.data()).quick, c.quick) << c.what;
}

}  // namespace
}  // namespace ombrind
