// Who the program is, handed to the foundation library once before it is
// initialised: names and kinds for log components, headings and help texts,
// its version and build, the version separator and the default buffering
// of files. The first valid application wins for the life of the process;
// afterwards the settings are only read (no lock needed).
#pragma once

#include <cstdint>

#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/version.h"

struct rope;

struct bv_library_params {
  uint32_t magic1;
  uint32_t buffered_files;  // non-zero: files without a buffering hint are buffered
  uint64_t count;           // 0 or 10 mean 10
  const char* file_name;    // "" means "0revireraz.vxf"
  const char* program_name;
  const char* second_program_name;
  const char* program_kind;      // lower case; "" means "server"
  const char* program_kind_cap;  // "" means "Server"
  bv_version_t version;
  const char* build_revision;
  bv_datetime_t build_date;
  const char* text1;
  const char* text2;
  uint64_t number;  // 2000 stays, anything else is raised to at least 80
  char version_separator;  // 0: none
  const char* bom_file_name;
  uint32_t magic2;
};

// Defaults; a NULL record is ignored.
void bv_library_params_init(bv_library_params* p);
// Poisons the magic words; a NULL record is ignored.
void bv_library_params_finalise(bv_library_params* p);
// Copies a valid record into the process settings, unless one was applied
// before. Texts are kept by reference: they must outlive the process use.
void bv_library_params_apply(const bv_library_params* p);

// The process settings (defaults until a record was applied).
const bv_library_params* bv_library_settings();
uint64_t bv_library_params_applied_count();
const char* bv_library_program_name();
const char* bv_library_second_program_name();
const char* bv_library_program_kind();
const char* bv_library_program_kind_cap();
char bv_library_version_separator();
bool bv_library_buffered_files();

// Appends "V10.2.0 (29-Nov-2019) r1234" to r.
void bv_library_version_text(rope* r);
// New rope "name version", with a newline and a "-" underline when asked.
rope* bv_library_version_heading(bool underline);
