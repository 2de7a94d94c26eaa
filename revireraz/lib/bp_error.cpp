#include "revireraz/lib/bp_error.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"

#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/version.h"

#ifndef BP_BUILD_REVISION
#define BP_BUILD_REVISION ""
#endif

namespace {
const bv_version_t kVersion = version_make(0, 10, 2, 0);
constexpr bv_datetime_t kReleaseDate = 0xC6B60000;  // 27 November 2019
constexpr const char* kEdition = "Developer";
}  // namespace

bool bp_error_requires_rollback(int32_t code) {
  return code == 6 || code == 11 || code == 16 || (code >= 10013 && code <= 10017);
}

bool bp_error_is_invalid(int32_t code) { return code == BP_ERR_NETWORK; }

bool bp_error_is_revireraz_code(int32_t code) { return code >= 10000; }

error_stack* bp_error_create_not_supported(const char* site, const char* detail) {
  error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #%s.", site);
  errstack_add(e, "%s", detail);
  errstack_add(e, "This operation is not supported.");
  return e;
}

error_stack* bp_param_check_block_size(int64_t size) {
  if (size >= 512 && size <= 262144 && size % 512 == 0) return nullptr;
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "The value %ld is not a multiple of %d between %lu and %s.", (long)size,
                         512, 512UL, "256K");
}

const char* bp_revision_text() { return BP_BUILD_REVISION; }

uint32_t bp_revision_number() {
  const char* text = bp_revision_text();
  if (*text == '\0') return 0;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(value);
}

bp_program_stamp bp_running_program_stamp() {
  bp_program_stamp stamp;
  stamp.version = kVersion;
  stamp.date = kReleaseDate;
  stamp.revision = bp_revision_number();
  return stamp;
}

int bp_misc_compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

void bp_misc_add_to_words(void* buffer, uint64_t bytes, uint16_t value) {
  if (value == 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  for (uint64_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t word;
    std::memcpy(&word, p + i, 2);
    word = static_cast<uint16_t>(word + value);
    std::memcpy(p + i, &word, 2);
  }
}

bool bp_misc_merge_ranges(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2, uint64_t gap,
                          uint64_t* start, uint64_t* length) {
  uint64_t end1 = start1 + length1;
  uint64_t end2 = start2 + length2;
  if (start2 <= end1 + gap && start1 <= end2 + gap) {
    *start = start1 < start2 ? start1 : start2;
    *length = (end1 > end2 ? end1 : end2) - *start;
    return true;
  }
  *start = start1;
  *length = length1;
  return false;
}

uint32_t bp_misc_add_capped(uint32_t count, uint32_t addition, uint32_t limit) {
  uint32_t sum = count + addition;
  if (sum < count || sum >= limit) return limit;
  return sum;
}

void bp_param_get(bv_library_params* params) {
  if (params == nullptr) BV_FAIL("p_param is NULL.");
  bv_library_params_init(params);
  params->program_name = "Revireraz";
  params->second_program_name = "Revireraz";
  params->program_kind = "server";
  params->program_kind_cap = "Server";
  params->version = kVersion;
  params->build_revision = bp_revision_text();
  params->build_date = kReleaseDate;
  params->text1 = kEdition;
  params->count = 10;
  params->number = 2000;
  params->version_separator = '.';
  params->file_name = "0revireraz.vxf";
  params->bom_file_name = "0revireraz.bom";
  params->buffered_files = 0;
}

std::string bp_build_stamp() {
  char version[64];
  char date[32];
  version_to_text_with(kVersion, '.', version);
  bv_date_format(kReleaseDate, date);
  std::string stamp = std::string(version) + " (" + date + ")";
  if (*bp_revision_text() != '\0') stamp += std::string(" r") + bp_revision_text();
  return stamp;
}

std::string bp_version_line() {
  const char* product = bv_library_program_name();
  if (product == nullptr || *product == '\0') product = "Revireraz";
  return std::string(product) + " " + kEdition + " " + bp_build_stamp();
}
