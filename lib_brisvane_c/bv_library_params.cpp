/*
 * Holds the process-wide settings that describe the program and builds its version texts from
 * them. A caller initialises a record, fills in its fields and applies it; the first record with
 * intact marks is normalised into the settings and passed on to logging and file buffering, and
 * later ones are ignored. The getters read the settings directly, so they give defaults until
 * then. Nothing here locks, so the record must be applied before other threads read.
 */
#include "lib_brisvane_c/bv_library_params.h"

#include <algorithm>
#include <cstring>

#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0xD74D28C0;
constexpr uint32_t kMagic2 = 0xB04E4205;
constexpr const char* kDefaultBom = "0brisvane.bom";

// The same values that applying an unchanged record from bv_library_params_init would give, with
// the empty file name and kinds already resolved.
bv_library_params g_settings = {kMagic1, 0,  10, "0revireraz.vxf", "", "", "server", "Server", 0, "", 0, "", "",
                                2000,    0, kDefaultBom, kMagic2};
uint64_t g_applied = 0;

const char* or_default(const char* text, const char* fallback) { return text && *text ? text : fallback; }

}  // namespace

// Overwrites the whole record, so it must run before the caller sets any field.
void bv_library_params_init(bv_library_params* p) {
  if (!p) return;
  *p = bv_library_params{kMagic1, 0, 10, "", "", "", "", "", 0, "", 0, "", "", 2000, 0, kDefaultBom, kMagic2};
}

void bv_library_params_finalise(bv_library_params* p) {
  if (!p) return;
  // With the marks changed, a later apply ignores the record. Settings already copied from it are
  // not affected.
  p->magic1 = 0x28B2D73F;
  p->magic2 = 0x4FB1BDFA;
}

void bv_library_params_apply(const bv_library_params* p) {
  // A rejected record leaves g_applied at 0, so a valid one can still be applied afterwards.
  if (!p || p->magic1 != kMagic1 || p->magic2 != kMagic2 || g_applied) return;
  bv_library_params& s = g_settings;
  s.buffered_files = p->buffered_files ? 1 : 0;
  s.count = p->count == 0 ? 10 : p->count;
  // Null and empty texts both become the fallback, so the settings hold no null text and the
  // getters' results can be used unchecked.
  s.file_name = or_default(p->file_name, "0revireraz.vxf");
  s.program_name = or_default(p->program_name, "");
  s.second_program_name = or_default(p->second_program_name, "");
  s.program_kind = or_default(p->program_kind, "server");
  s.program_kind_cap = or_default(p->program_kind_cap, "Server");
  s.version = p->version;
  s.build_revision = or_default(p->build_revision, "");
  s.build_date = p->build_date;
  s.text1 = or_default(p->text1, "");
  s.text2 = or_default(p->text2, "");
  // For example 0 and 79 become 80, while 500 stays 500.
  s.number = p->number == 2000 ? 2000 : std::max<uint64_t>(p->number, 80);
  s.version_separator = p->version_separator;
  // A text equal to the default is replaced by the constant here, so the caller's copy of it need
  // not outlive the call.
  s.bom_file_name = p->bom_file_name && std::strcmp(p->bom_file_name, kDefaultBom) == 0
                        ? kDefaultBom
                        : or_default(p->bom_file_name, kDefaultBom);
  // Done after the names are normalised, so logging receives the fallback texts instead of nulls.
  low_log_set_identities(s.program_name, s.second_program_name);
  file_set_default_buffering(s.buffered_files != 0);
  ++g_applied;
}

const bv_library_params* bv_library_settings() { return &g_settings; }
uint64_t bv_library_params_applied_count() { return g_applied; }
const char* bv_library_program_name() { return g_settings.program_name; }
const char* bv_library_second_program_name() { return g_settings.second_program_name; }
const char* bv_library_program_kind() { return g_settings.program_kind; }
const char* bv_library_program_kind_cap() { return g_settings.program_kind_cap; }
char bv_library_version_separator() { return g_settings.version_separator; }
bool bv_library_buffered_files() { return g_settings.buffered_files != 0; }

void bv_library_version_text(rope* r) {
  char v[VERSION_TEXT_SIZE];
  // Stays as the text in the brackets when the build date is not valid.
  char d[40] = "<non-date>";
  if (bv_date_is_valid(g_settings.build_date)) bv_date_format(g_settings.build_date, d);
  rope_append_text(r, version_to_text(g_settings.version, v));
  rope_append_text(r, " (");
  rope_append_text(r, d);
  rope_append_text(r, ")");
  if (*g_settings.build_revision) {
    rope_append_text(r, " r");
    rope_append_text(r, g_settings.build_revision);
  }
}

rope* bv_library_version_heading(bool underline) {
  rope* r = rope_create_from_text(g_settings.program_name);
  rope_append_text(r, " ");
  bv_library_version_text(r);
  if (underline) {
    // Measured before the newline is added, so the dashes match the heading: "abc V10.2.0
    // (29-Nov-2019)" gets 25.
    size_t n = rope_length(r);
    rope_append_text(r, "\n");
    for (size_t i = 0; i < n; ++i) rope_append_char(r, '-');
  }
  return r;
}
