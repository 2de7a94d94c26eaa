/*
 * Converts option texts to integer bit masks and back, and looks up blocklet parsers by a 64-bit
 * key. The two masks work in opposite ways. For filter options a cleared bit marks a named filter,
 * and the names are taken from the registrar on each call; for budget operations a set bit marks a
 * named operation from a fixed table. Both option parsers store a mask before they read the text,
 * so after an error the caller holds -1 for filters or 0 for budget operations.
 */
#include "revireraz/lib/bp_option_lists.h"

#include <strings.h>

#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/pipeline/bp_filter_registrar.h"

namespace {

constexpr int32_t kBadSettings = 9;

// Names of the registered real data filters and their mask bits (none
// before the data filter module has started).
struct FilterName {
  const char* name;
  int bit;
};

std::vector<FilterName> registered_filters() {
  std::vector<FilterName> names;
  for (uint64_t i = 0; i < bp_filter_registrar_count(); ++i) {
    const bp_filter_registration* r = bp_filter_registrar_get(i);
    // The & 63 keeps the bit inside a 64-bit mask: id 65 gives bit 1. Filters that
    // bp_filter_is_real turns down cannot be named in the options.
    if (bp_filter_is_real(r->name)) names.push_back({r->name, r->id & 63});
  }
  return names;
}

constexpr bp_named_bit kBudgetOperations[] = {
    {0x1, "ClusterHeaderReads"},
    {0x2, "ClusterHeaderWrites"},
    {0x4, "IndexBucketReads"},
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool equal_ignoring_case(std::string_view a, const char* b) {
  // The lengths are compared first, since the view need not end in a zero byte and a mere
  // beginning such as "Al" must not match "All".
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

namespace {

parser_function parser_of(int64_t key) {
  // Without this range check the cast could turn a large key into a valid one: 2^32 + 1 would
  // become 1.
  if (key < INT32_MIN || key > INT32_MAX) return nullptr;
  return bv_blocklet_parser_find(static_cast<int32_t>(key));
}

}  // namespace

bool bp_settings_parser_available(int64_t key) { return parser_of(key) != nullptr; }

int64_t bp_settings_parser_key_by_name(const char* name) { return bv_blocklet_parser_key_by_name(name); }

const char* bp_settings_parser_name(int64_t key) {
  parser_function f = parser_of(key);
  return f != nullptr ? reinterpret_cast<const char*>(f(PF_OP_NAME, nullptr, nullptr, 0)) : nullptr;
}

// With two filters on bits 0 and 2, naming the second clears bit 2 and gives -5, "All" clears both
// and gives -6, and "None" leaves -1. Letter case and blanks around a name are ignored. NULL or
// empty text is refused as an unknown option.
error_stack* bp_filter_options_parse(const char* text, int64_t* mask) {
  *mask = -1;
  std::string_view whole = bp_trim_blanks(text ? text : "");
  if (equal_ignoring_case(whole, "None")) return nullptr;
  uint64_t enabled = ~uint64_t{0};
  const std::vector<FilterName> filters = registered_filters();
  if (equal_ignoring_case(whole, "All")) {
    for (size_t i = 0; i < filters.size(); ++i) enabled &= ~(uint64_t{1} << filters[i].bit);
    *mask = static_cast<int64_t>(enabled);
    return nullptr;
  }
  // Catches only a comma at the very end; an empty name between two commas is reported in the loop
  // as an unknown option.
  if (!whole.empty() && whole.back() == ',') return errstack_create(kErrUnspecified, "Missing ISV Filter option after ','.");
  std::vector<std::string_view> seen;
  std::string_view rest = whole;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view name = bp_trim_blanks(rest.substr(0, comma));
    if (name.empty()) return errstack_create(kErrUnspecified, "Unknown ISV Filter option \"\".");
    for (char c : name)
      if (blank(c)) return errstack_create(kErrUnspecified, "Missing ',' delimiter.");
    if (equal_ignoring_case(name, "All"))
      return errstack_create(kErrUnspecified, "\"All\" can only be used as a single option.");
    if (equal_ignoring_case(name, "None"))
      return errstack_create(kErrUnspecified, "\"None\" can only be used as a single option.");
    const FilterName* found = nullptr;
    for (size_t i = 0; i < filters.size(); ++i)
      if (equal_ignoring_case(name, filters[i].name)) found = &filters[i];
    if (found == nullptr)
      return errstack_create(kErrUnspecified, "Unknown ISV Filter option \"%.*s\".", static_cast<int>(name.size()),
                             name.data());
    // The registered spelling is what gets compared, so a name repeated in other letter case still
    // counts as a repeat.
    for (auto s : seen)
      if (equal_ignoring_case(s, found->name))
        return errstack_create(kErrUnspecified, "Filter \"%s\" exists more than once in the options list.",
                               found->name);
    seen.push_back(found->name);
    enabled &= ~(uint64_t{1} << found->bit);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *mask = static_cast<int64_t>(enabled);
  return nullptr;
}

std::string bp_filter_options_text(int64_t mask) {
  const std::vector<FilterName> filters = registered_filters();
  std::string text;
  size_t disabled = 0;
  for (size_t i = 0; i < filters.size(); ++i) {
    // A set bit leaves the filter out of the text: with filters on bits 0 and 2, mask -5 lists
    // only the second.
    if ((static_cast<uint64_t>(mask) >> filters[i].bit) & 1) continue;
    ++disabled;
    if (!text.empty()) text += ", ";
    text += filters[i].name;
  }
  // With no filter registered every registered filter counts as disabled.
  if (disabled == filters.size()) return "All";
  if (disabled == 0) return "None";
  return text;
}

error_stack* bp_blob_budget_operations_parse(const char* text, int64_t* mask) {
  *mask = 0;
  std::string_view whole = bp_trim_blanks(text ? text : "");
  if (equal_ignoring_case(whole, "Disabled")) return nullptr;
  // Each name stands alone between the commas: blanks around one make it
  // no name at all.
  for (std::string_view rest = whole;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    // "ClusterHeaderReads, IndexBucketReads" fails at its second piece; bp_named_bits_parse alone
    // would trim the blank and accept it.
    if (piece != bp_trim_blanks(piece))
      return errstack_create(kBadSettings, "\"%.*s\" is not the name of an operation which can be budgeted.",
                             static_cast<int>(piece.size()), piece.data());
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  uint64_t result = 0;
  bp_named_bits_error error;
  if (!bp_named_bits_parse(whole, kBudgetOperations, std::size(kBudgetOperations), &result, &error))
    return errstack_create(kBadSettings, "\"%.*s\" is not the name of an operation which can be budgeted.",
                           static_cast<int>(error.name.size()), error.name.data());
  *mask = static_cast<int64_t>(result);
  return nullptr;
}

std::string bp_blob_budget_operations_text(int64_t mask) {
  // Mask 5 gives "ClusterHeaderReads,IndexBucketReads" with no blank after the comma, so
  // bp_blob_budget_operations_parse accepts the text again.
  std::string text = bp_named_bits_text(static_cast<uint64_t>(mask), kBudgetOperations, std::size(kBudgetOperations));
  return text.empty() ? "Disabled" : text;
}

error_stack* bp_blob_budget_operations_check(int64_t mask) {
  if (mask < 0 || mask > BP_BLOB_BUDGET_OPERATIONS_ALL)
    return errstack_create(kBadSettings, "The BLOB budget mask has invalid bits set.");
  return nullptr;
}

std::string_view bp_trim_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Bits are joined with OR, so naming one twice changes nothing. Empty text fails, and the mask is
// written only on success. The name in the error is a view into the text, so it is valid only as
// long as that text is.
bool bp_named_bits_parse(std::string_view text, const bp_named_bit* table, size_t count, uint64_t* mask,
                         bp_named_bits_error* error) {
  uint64_t result = 0;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view name = bp_trim_blanks(rest.substr(0, comma));
    bool known = false;
    for (size_t i = 0; i < count && !name.empty(); ++i) {
      if (equal_ignoring_case(name, table[i].name)) {
        result |= table[i].bit;
        known = true;
        break;
      }
    }
    if (!known) {
      error->name = name;
      // True for a known name followed by a last comma, where nothing is left to read. False for
      // empty text, from which no piece was cut, and for an empty name that still has a comma
      // after it.
      error->trailing_comma = name.empty() && comma == std::string_view::npos && rest.size() != text.size();
      return false;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *mask = result;
  return true;
}

std::string bp_named_bits_text(uint64_t mask, const bp_named_bit* table, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Names come out in table order, whatever order they were parsed in, and bits outside the
    // table add nothing.
    if ((mask & table[i].bit) == 0) continue;
    if (!text.empty()) text += ',';
    text += table[i].name;
  }
  return text;
}
