/*
 * Keeps errors as objects with a code and a list of text lines, oldest first, all held in 256-byte
 * frames of one slab. Create and add calls format a line into a frame and hang it on a stack;
 * rendering, chaining, copying and destroying then work on the stack, and its wire text can be
 * parsed back. The slab is shared by all threads, so take_frame, give_frame and the in-use count
 * lock the package mutex. errstack_package_init must run before the first stack is made, and
 * finalising reports and frees the stacks that are left.
 */
#include "lib_brisvane_c/errstack.h"

#include <openssl/err.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_slab.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0xBBF97D80, kMagic2 = 0xC72B193F;
constexpr uint32_t kDead1 = 0x4406827F, kDead2 = 0x38D4E6C0;
constexpr uint64_t kRegionSize = 20971520;
constexpr uint64_t kFrameSize = 256;
// Lines cannot contain this, because format_line turns CR and LF into spaces; that keeps splitting
// at it unambiguous.
constexpr char kWireSeparator[] = "\n-\n";
// Stacks and their lines come from the same slab, so the object itself has to fit into one frame.
static_assert(sizeof(error_stack) <= kFrameSize);

struct Package {
  void* region = nullptr;
  mem_slab* slab = nullptr;
  bv_mutex mutex{};
  uint64_t high_water = 0;
  std::atomic<bool> warned{false};  // read and set outside the mutex
  bool initialised = false;
};
Package g_pkg;

void* take_frame() {
  BV_ASSERT(g_pkg.initialised, "errstack package not initialised.");
  bv_mutex_lock(&g_pkg.mutex);
  void* frame = mem_slab_alloc(g_pkg.slab, 1);
  uint64_t in_use = mem_slab_allocated_frames(g_pkg.slab);
  bv_mutex_unlock(&g_pkg.mutex);
  // The warning needs an exact hit of the mark, and exchange lets a single caller through, so it
  // is printed once per initialisation. Logging after the unlock keeps other threads from waiting
  // for it.
  if (in_use == g_pkg.high_water && !g_pkg.warned.exchange(true)) {
    low_log_print(BV_LOG_WARNING, low_log_library_identity(), "Error stack high water mark hit: %lu.",
                  static_cast<unsigned long>(in_use));
  }
  if (frame == nullptr) BV_FAIL("Error stack memory exhausted.");
  return frame;
}

void give_frame(void* frame) {
  bv_mutex_lock(&g_pkg.mutex);
  mem_slab_free(g_pkg.slab, frame);
  bv_mutex_unlock(&g_pkg.mutex);
}

// Formats one line into a fresh frame: cut at 255 characters with "...",
// every run of CR/LF becomes one space.
char* format_line(const char* format, va_list args) {
  auto* line = static_cast<char*>(take_frame());
  // Returns the length the full text would have: 255 fits together with its terminator, 256 or
  // more has been cut. A null format gives an empty line.
  int n = vsnprintf(line, kFrameSize, format != nullptr ? format : "", args);
  if (n < 0) {
    BV_FAIL("Printf return error.");
    line[0] = '\0';
    return line;
  }
  // Overwrites the characters 252 to 254; the terminator that vsnprintf put at 255 stays.
  if (static_cast<size_t>(n) > kFrameSize - 1) memcpy(line + 252, "...", 3);
  // Squeezes in place. out never passes in, because a run of any length shrinks to one space:
  // "a\r\n\nb" becomes "a b".
  char* out = line;
  for (const char* in = line; *in != '\0';) {
    if (*in == '\r' || *in == '\n') {
      while (*in == '\r' || *in == '\n') ++in;
      *out++ = ' ';
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return line;
}

char* format_line_f(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* format_line_f(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* line = format_line(format, args);
  va_end(args);
  return line;
}

// Takes over first_line, which must come from take_frame. The stack needs a frame of its own, so a
// stack of three lines holds four frames.
error_stack* make_stack(int32_t code, char* first_line) {
  auto* s = static_cast<error_stack*>(take_frame());
  memset(s, 0, sizeof *s);
  s->magic1 = kMagic1;
  s->code = code;
  s->count = 1;
  s->lines[0] = first_line;
  s->text = nullptr;
  s->magic2 = kMagic2;
  return s;
}

// Takes over line: when the stack is full, the frame is given back before the failure is reported,
// so it does not leak.
void add_line(error_stack* stack, char* line) {
  errstack_check(stack);
  if (stack->count >= kErrstackMaxLines) {
    give_frame(line);
    BV_FAIL("Error stack full!");
    return;
  }
  stack->lines[stack->count++] = line;
}

// Puts the system's text first and the caller's line second. The display layouts start with the
// newest line, so for ENOENT the caller's message comes on top with the system's reason below it.
error_stack* from_errno_va(int e, const char* format, va_list args) {
  error_stack* s = make_stack(bv_error_code_from_errno(e), format_line_f("%s.", bv_error_text(e)));
  add_line(s, format_line(format, args));
  return s;
}

}  // namespace

void errstack_check(const error_stack* stack) {
  BV_ASSERT(stack != nullptr, "Error stack is NULL.");
  BV_ASSERT(stack->magic1 == kMagic1, "Error stack magic1.");
  BV_ASSERT(stack->magic2 == kMagic2, "Error stack magic2.");
  BV_ASSERT(stack->count <= kErrstackMaxLines, "Error stack too deep.");
}

void errstack_check_kind(const void* object) { errstack_check(static_cast<const error_stack*>(object)); }

error_stack* errstack_create_va(int32_t code, const char* format, va_list args) {
  return make_stack(code, format_line(format, args));
}

error_stack* errstack_create(int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_stack* s = errstack_create_va(code, format, args);
  va_end(args);
  return s;
}

const char* errstack_add_va(error_stack* stack, const char* format, va_list args) {
  errstack_check(stack);
  char* line = format_line(format, args);
  add_line(stack, line);
  return line;
}

const char* errstack_add(error_stack* stack, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* line = errstack_add_va(stack, format, args);
  va_end(args);
  return line;
}

error_stack* errstack_create_or_add(error_stack* stack, int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (stack == nullptr) {
    stack = errstack_create_va(code, format, args);
  } else {
    errstack_add_va(stack, format, args);
  }
  va_end(args);
  return stack;
}

error_stack* errstack_from_errno_va(int errno_value, const char* format, va_list args) {
  return from_errno_va(errno_value, format, args);
}

error_stack* errstack_from_errno(const char* format, ...) {
  int e = bv_errno_get();
  va_list args;
  va_start(args, format);
  error_stack* s = from_errno_va(e, format, args);
  va_end(args);
  return s;
}

error_stack* errstack_from_last_errno(const char* format, ...) {
  // Saved before anything else runs, because taking a frame or formatting could change errno.
  int e = errno;
  va_list args;
  va_start(args, format);
  error_stack* s = from_errno_va(e, format, args);
  va_end(args);
  return s;
}

error_stack* errstack_from_errno_value(int errno_value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_stack* s = from_errno_va(errno_value, format, args);
  va_end(args);
  return s;
}

// Here the tag comes first and the system's text second, the reverse of from_errno_va, so the
// display layouts show the system's text on top.
error_stack* errstack_internal_reference_code(int errno_value, const char* tag) {
  error_stack* s = make_stack(bv_error_code_from_errno(errno_value), format_line_f("Internal reference %s.", tag));
  add_line(s, format_line_f("%s.", bv_error_text(errno_value)));
  return s;
}

error_stack* errstack_internal_reference_code2(int errno_value, const char* tag) {
  return errstack_internal_reference_code(errno_value, tag);
}

error_stack* errstack_internal_reference(const char* tag) { return errstack_internal_reference_code(errno, tag); }

// Lines go through "%s", so a percent sign in them is copied and not taken as a format. The
// rendered text is not copied.
error_stack* errstack_copy(const error_stack* stack) {
  errstack_check(stack);
  error_stack* s = make_stack(stack->code, format_line_f("%s", stack->lines[0]));
  for (uint64_t i = 1; i < stack->count; ++i) add_line(s, format_line_f("%s", stack->lines[i]));
  return s;
}

int32_t errstack_code(const error_stack* stack) {
  errstack_check(stack);
  return stack->code;
}

int32_t errstack_code_or_zero(const error_stack* stack) { return stack == nullptr ? 0 : errstack_code(stack); }

void errstack_set_code(error_stack* stack, int32_t code) {
  errstack_check(stack);
  stack->code = code;
}

uint64_t errstack_line_count(const error_stack* stack) {
  errstack_check(stack);
  return stack->count;
}

const char* errstack_line(const error_stack* stack, uint64_t index) {
  errstack_check(stack);
  BV_ASSERT(index < stack->count, "Error stack line out of range.");
  return stack->lines[index];
}

bool errstack_equal(const error_stack* a, const error_stack* b) {
  errstack_check(a);
  errstack_check(b);
  if (a->code != b->code || a->count != b->count) return false;
  for (uint64_t i = 0; i < a->count; ++i) {
    if (strcmp(a->lines[i], b->lines[i]) != 0) return false;
  }
  return true;
}

// Owns both arguments from here on: the first error wins and the second is destroyed. Either may
// be null, and two nulls give null.
error_stack* errstack_chain(error_stack* first, error_stack* second) {
  if (first == nullptr) return second;
  if (second != nullptr) errstack_destroy(second);
  return first;
}

// Keeps a unless only b has the code. With code 7, a of 5 and b of 7 return b; when both or
// neither have 7, a is kept. The other stack is destroyed.
error_stack* errstack_chain_prefer_code(error_stack* a, error_stack* b, int32_t code) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (errstack_code(a) != code && errstack_code(b) == code) {
    errstack_destroy(a);
    return b;
  }
  errstack_destroy(b);
  return a;
}

// Keeps a unless a has the code and b does not. With code 7, a of 7 and b of 5 return b; two
// stacks of code 7 return a.
error_stack* errstack_chain_except_code(error_stack* a, error_stack* b, int32_t code) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (errstack_code(a) == code && errstack_code(b) != code) {
    errstack_destroy(a);
    return b;
  }
  errstack_destroy(b);
  return a;
}

void errstack_destroy(error_stack* stack) {
  errstack_check(stack);
  // Both marks are spoiled before the frame goes back, so a stale pointer fails errstack_check as
  // long as the frame has not been reused as a stack.
  stack->magic1 = kDead1;
  for (uint64_t i = 0; i < stack->count; ++i) give_frame(stack->lines[i]);
  if (stack->text != nullptr) rope_destroy(stack->text);
  stack->text = nullptr;
  stack->magic2 = kDead2;
  give_frame(stack);
}

size_t errstack_text_capacity(int layout) {
  return layout >= kErrstackDisplay && layout <= kErrstackDisplayOpen ? kErrstackTextCapacity : 0;
}

void errstack_render(const error_stack* stack, char* buffer, size_t capacity, size_t* out_length, int layout) {
  errstack_check(stack);
  if (buffer == nullptr) {
    BV_FAIL("NULL buffer.");
    return;
  }
  if (out_length == nullptr) {
    BV_FAIL("NULL stored pointer.");
    return;
  }
  if (layout < kErrstackDisplay || layout > kErrstackDisplayOpen) {
    BV_FAIL("Unknown error stack text format.");
    *out_length = 0;
    if (capacity > 0) buffer[0] = '\0';
    return;
  }
  if (capacity == 0) {
    *out_length = 0;
    return;
  }
  const size_t limit = capacity - 1;
  size_t pos = 0;
  bool cut_inside = false;  // room ran out in a line or its indentation
  auto put = [&](const char* text, size_t n) -> bool {
    size_t fit = n <= limit - pos ? n : limit - pos;
    memcpy(buffer + pos, text, fit);
    pos += fit;
    return fit == n;
  };
  const bool indented = layout == kErrstackDisplay || layout == kErrstackDisplayOpen;
  const char* sep = layout == kErrstackWire ? kWireSeparator : layout == kErrstackSingleLine ? " " : "\n";
  const size_t sep_len = strlen(sep);
  static const char kSpaces[] = "                                                  ";
  for (uint64_t k = 0; k < stack->count; ++k) {
    // The wire layout starts with the oldest line, so that parsing restores the order; the others
    // go from newest to oldest. With three lines they take indexes 2, 1, 0.
    uint64_t idx = layout == kErrstackWire ? k : stack->count - 1 - k;
    const char* line = stack->lines[idx];
    if (strchr(line, '\n') != nullptr) {
      BV_FAIL("Newline character found in error stack entry.");
    }
    if (k > 0) {
      if (pos + sep_len > limit) break;  // a separator is written whole or not at all
      put(sep, sep_len);
      if (indented) {
        // The second line printed is indented by 5 spaces, the third by 7, the fourth by 9.
        // kSpaces has to be at least as long as the deepest indent.
        size_t indent = 5 + 2 * (k - 1);
        if (!put(kSpaces, indent)) {
          cut_inside = true;
          break;
        }
      }
    }
    if (!put(line, strlen(line))) {
      cut_inside = true;
      break;
    }
  }
  // A text cut inside a line gets no newline; one that ends with a whole line gets it only if a
  // byte is left before the terminator.
  if (layout == kErrstackDisplay && !cut_inside && pos < limit) buffer[pos++] = '\n';
  buffer[pos] = '\0';
  *out_length = pos;
}

// The returned text belongs to the stack and lasts until the next call for this stack or its
// destruction, because the same rope is reused.
const char* errstack_to_text(error_stack* stack, int layout) {
  errstack_check(stack);
  if (stack->text == nullptr) {
    stack->text = rope_create(0);
  } else {
    rope_clear(stack->text);
  }
  size_t capacity = errstack_text_capacity(layout);
  if (capacity == 0) {
    BV_FAIL("Unknown error stack text format.");
    return rope_data(stack->text);
  }
  rope_set_length(stack->text, capacity);
  size_t length = 0;
  errstack_render(stack, rope_data(stack->text), capacity, &length, layout);
  rope_truncate(stack->text, length);
  return rope_data(stack->text);
}

error_stack* errstack_from_text(int layout, const char* text) {
  if (layout == kErrstackDisplay || layout == kErrstackSingleLine || layout == kErrstackDisplayOpen) {
    BV_FAIL("Unimplemented deserialisation.");
    return nullptr;
  }
  if (layout != kErrstackWire) {
    BV_FAIL("Unknown error stack text format.");
    return nullptr;
  }
  if (text == nullptr) text = "";
  const size_t sep_len = strlen(kWireSeparator);
  error_stack* stack = nullptr;
  const char* piece = text;
  for (;;) {
    const char* end = strstr(piece, kWireSeparator);
    size_t n = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
    // True when exactly one more line fits. Folding is needed only if a separator with text behind
    // it follows; a last piece or a trailing separator is added as usual.
    bool last_slot = stack != nullptr && stack->count == kErrstackMaxLines - 1;
    if (last_slot && end != nullptr && end[sep_len] != '\0') {
      // The text comes from a peer: more pieces than a stack holds are
      // folded into the last line (cut at its length) instead of asserting.
      char folded[kFrameSize + 8];
      size_t used = 0;
      // Each separator becomes one space. The buffer takes up to 263 characters, more than the 255
      // a line can hold, so format_line marks the cut with "...".
      for (const char* p = piece; *p != '\0' && used < sizeof folded - 1;) {
        if (strncmp(p, kWireSeparator, sep_len) == 0) {
          folded[used++] = ' ';
          p += sep_len;
        } else {
          folded[used++] = *p++;
        }
      }
      folded[used] = '\0';
      add_line(stack, format_line_f("%s", folded));
      break;
    }
    if (stack == nullptr) {
      // Wire text carries lines only, so the code starts as kErrUnspecified. Null or empty text
      // also comes here and makes one empty line.
      stack = make_stack(kErrUnspecified, format_line_f("%.*s", static_cast<int>(n), piece));
    } else {
      add_line(stack, format_line_f("%.*s", static_cast<int>(n), piece));
    }
    if (end == nullptr) break;
    piece = end + sep_len;
    if (*piece == '\0') break;  // a separator at the very end adds no line
  }
  return stack;
}

void errstack_print(error_stack* stack) { fputs(errstack_to_text(stack, kErrstackDisplay), stderr); }

void errstack_package_init() {
  if (g_pkg.initialised) {
    BV_FAIL("errstack package already initialised.");
    return;
  }
  g_pkg.region = mem_alloc(kRegionSize);
  memset(g_pkg.region, 0, kRegionSize);
  g_pkg.slab = mem_slab_create(g_pkg.region, kRegionSize, kFrameSize);
  g_pkg.mutex.magic1 = 0;
  bv_mutex_initialise(&g_pkg.mutex, "errstack", kBvMutexRankNone);
  g_pkg.high_water = static_cast<uint64_t>(static_cast<float>(mem_slab_frame_count(g_pkg.slab)) * 0.9f);
  g_pkg.warned.store(false);
  g_pkg.initialised = true;
}

bool errstack_package_is_initialised() { return g_pkg.initialised; }

void errstack_package_finalise() {
  if (!g_pkg.initialised) return;
  if (g_pkg.slab != nullptr) {
    // Has to come before the frames are freed, as it reads them. This part runs without the mutex,
    // so no other thread may be using error stacks any more.
    es_leak_dump();
    while (void* frame = mem_slab_next_allocated(g_pkg.slab, nullptr)) mem_slab_free(g_pkg.slab, frame);
    mem_slab_destroy(g_pkg.slab, nullptr);
    g_pkg.slab = nullptr;
    mem_free(g_pkg.region);
    g_pkg.region = nullptr;
  }
  bv_mutex_finalise(&g_pkg.mutex);
  g_pkg.initialised = false;
}

uint64_t errstack_frames_in_use() {
  bv_mutex_lock(&g_pkg.mutex);
  uint64_t n = mem_slab_allocated_frames(g_pkg.slab);
  bv_mutex_unlock(&g_pkg.mutex);
  return n;
}

uint64_t errstack_memory_in_use() { return errstack_frames_in_use() * kFrameSize; }

bool es_leak_dump() {
  bool found = false;
  for (void* frame = mem_slab_next_allocated(g_pkg.slab, nullptr); frame != nullptr;
       frame = mem_slab_next_allocated(g_pkg.slab, frame)) {
    auto* s = static_cast<error_stack*>(frame);
    // Frames also hold plain lines; just those with both marks are taken as stacks.
    if (s->magic1 != kMagic1 || s->magic2 != kMagic2) continue;
    found = true;
    low_log_print(BV_LOG_WARNING, low_log_error_identity(),
                  "AN ERROR STACK LEAK HAS OCCURRED\n================================\nes_leak_dump: Dumping errstack\n%s",
                  errstack_to_text(s, kErrstackDisplay));
  }
  return found;
}

int32_t bv_error_code_from_errno(int e) {
  switch (e) {
    case 0: return kErrNone;
    case ENOENT: return kErrNoEntry;
    case ENOMEM: return kErrNoMemory;
    case EFAULT:
    case EINVAL: return kErrInvalid;
    case EEXIST: return kErrExists;
    case ENOSPC: return kErrNoSpace;
    case EPIPE:
    case ECONNRESET: return kErrPipe;
    default: return kErrOs;
  }
}

const char* bv_error_text(int e) {
  if (e == kErrFailurePoint) return "Failure point triggered";
  // One buffer per thread, so the text has to be used or copied before the same thread asks again.
  thread_local char buffer[256];
  const char* text = strerror_r(e, buffer, sizeof buffer);
  if (text == nullptr) return "<<OS did not provide an error message>>";
  if (text[0] == '\0') return "<<OS returned an empty error message>>";
  return text;
}

int bv_errno_get() { return errno; }
int bv_errno_read() { return errno; }
void bv_errno_set(int e) { errno = e; }
void bv_errno_set2(int e) { errno = e; }
void bv_errno_clear() { errno = 0; }
void bv_errno_set_zero() { errno = 0; }

void bv_ssl_error_to_errstack(error_stack* stack) {
  errstack_check(stack);
  char text[256];
  // ERR_get_error removes the oldest entry of this thread's OpenSSL queue, so one call adds one
  // line and later entries stay queued.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  errstack_add(stack, "%s", text);
}
