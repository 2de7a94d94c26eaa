/*
 * Limits how many read and write operations may be done in relation to the bytes processed. A
 * budget starts with one allowance, and bp_blob_budget_add_bytes credits another for each further
 * window of bytes begun. Callers ask with the check functions, which change nothing, and charge
 * with the spend and checkout functions, which do not ask again, so a budget can go below zero.
 * Only operations whose bit is in the mask are limited or charged. The object also serves as a
 * bp::BlobBudget, whose methods forward to the same functions.
 */
#include "revireraz/lib/pipeline/bp_blob_budget.h"

#include <limits>
#include <unordered_set>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_option_lists.h"
#include "revireraz/lib/bp_settings.h"

namespace {

constexpr uint32_t kMagic1 = 0x868b1dc5, kMagic2 = 0xd8240786;
constexpr uint32_t kDead1 = 0x7974e23a, kDead2 = 0x27dbf879;
constexpr int64_t kUnlimited = -1;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Cost {
  int64_t read, write;
};
// Indexed by operation number: 0 and 2 cost one read, 1 costs one write.
constexpr Cost kCosts[] = {{1, 0}, {0, 1}, {1, 0}};

// Overflow needs both operands to have the same sign, so the sign of b alone tells which end was
// passed: kMin plus -1 stays kMin.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kMax : kMin;
}

}  // namespace

struct bp_blob_budget final : public bp::BlobBudget {
  uint32_t magic1 = kMagic1;
  int64_t window = 0;
  int64_t read_allowance = kUnlimited;
  int64_t write_allowance = kUnlimited;
  uint64_t bytes = 0;
  // Starts at 1 because the first window's allowance is already in the budgets at creation.
  uint64_t steps = 1;
  int64_t read_budget = kUnlimited;
  int64_t write_budget = kUnlimited;
  std::unordered_set<uint32_t> clusters;  // charged for a header write
  uint32_t mask = 0;
  uint32_t magic2 = kMagic2;

  bool check_operation(uint32_t kind) override { return bp_blob_budget_check_operation(this, kind); }
  void spend_operation(uint32_t kind) override { bp_blob_budget_spend_operation(this, kind); }
  bool check_cluster(uint32_t cluster) override { return bp_blob_budget_check_cluster(this, cluster); }
};

namespace {

// Keeps the number within the three entries of kCosts before it is used as an index or shift.
void check_operation_number(uint32_t operation) {
  if (operation > 2) BV_FAIL("Not a valid BLOB budget operation: %d.", static_cast<int>(operation));
}

// Tests the allowance, not the budget, for unlimited, since spend() lowers the budget of an
// unlimited side too, from -1 to -2 and on. Both sides are tested even at cost 0, so a limited
// read budget that is below zero also refuses operation 1.
bool allowed(const bp_blob_budget* b, uint32_t operation) {
  if ((b->mask & (1u << operation)) == 0) return true;
  const Cost& cost = kCosts[operation];
  if (b->read_allowance != kUnlimited && b->read_budget < cost.read) return false;
  if (b->write_allowance != kUnlimited && b->write_budget < cost.write) return false;
  return true;
}

void spend(bp_blob_budget* b, uint32_t operation) {
  if ((b->mask & (1u << operation)) == 0) return;
  const Cost& cost = kCosts[operation];
  b->write_budget = add_saturating(b->write_budget, -cost.write);
  b->read_budget = add_saturating(b->read_budget, -cost.read);
}

// Credits `steps` more windows of an allowance (an unlimited one is never
// counted down, so it needs no credit).
int64_t credit(int64_t budget, int64_t allowance, uint64_t steps) {
  if (allowance == kUnlimited) return budget;
  int64_t amount = 0;
  // The range test comes first, as steps above kMax would turn negative in the cast. A product too
  // large to hold yields the highest budget.
  if (steps > static_cast<uint64_t>(kMax) || __builtin_mul_overflow(static_cast<int64_t>(steps), allowance, &amount))
    return kMax;
  return add_saturating(budget, amount);
}

}  // namespace

bp_blob_budget* bp_blob_budget_create(int64_t window, int64_t read_allowance, int64_t write_allowance, uint32_t mask) {
  if (window <= 0) BV_FAIL("BLOB budget window must be above 0.");
  if (mask > BP_BLOB_BUDGET_OPERATIONS_ALL) BV_FAIL("Invalid BLOB budget mask.");
  auto* b = new bp_blob_budget();
  b->window = window;
  b->read_allowance = read_allowance;
  b->write_allowance = write_allowance;
  b->read_budget = read_allowance;
  b->write_budget = write_allowance;
  b->mask = mask;
  return b;
}

bp_blob_budget* bp_blob_budget_create_from_settings(const bp_settings_t* settings) {
  return bp_blob_budget_create(bp_settings_get_int(settings, 111), bp_settings_get_int(settings, 112),
                               bp_settings_get_int(settings, 113),
                               static_cast<uint32_t>(bp_settings_get_int(settings, 110)));
}

// The empty mask alone lets every operation pass uncharged, whatever the other values.
bp_blob_budget* bp_blob_budget_create_unlimited() { return bp_blob_budget_create(kMax, kUnlimited, kUnlimited, 0); }

void bp_blob_budget_check(const bp_blob_budget* budget) {
  if (budget == nullptr) BV_FAIL("BLOB Budget is NULL.");
  if (budget->magic1 != kMagic1) BV_FAIL("BLOB Budget MAG1.");
  if (budget->magic2 != kMagic2) BV_FAIL("BLOB Budget MAG2.");
}

void bp_blob_budget_destroy(bp_blob_budget* budget) {
  bp_blob_budget_check(budget);
  budget->magic1 = kDead1;
  budget->magic2 = kDead2;
  delete budget;
}

// Returns the same object under its interface type, so the pointer is valid only until
// bp_blob_budget_destroy.
bp::BlobBudget* bp_blob_budget_port(bp_blob_budget* budget) {
  bp_blob_budget_check(budget);
  return budget;
}

// A NULL budget means no limit and is ignored. The byte total stops at its maximum instead of
// wrapping, which would make due fall back.
void bp_blob_budget_add_bytes(bp_blob_budget* b, uint64_t bytes) {
  if (b == nullptr) return;
  bp_blob_budget_check(b);
  b->bytes = bytes > std::numeric_limits<uint64_t>::max() - b->bytes ? std::numeric_limits<uint64_t>::max()
                                                                      : b->bytes + bytes;
  const uint64_t window = static_cast<uint64_t>(b->window);
  // Rounds up without adding to bytes, which could overflow. With a window of 100, 100 bytes give
  // 1 and no credit, 101 give 2, and 250 give 3, so two allowances are added if steps was still 1.
  const uint64_t due = b->bytes / window + (b->bytes % window != 0 ? 1 : 0);
  if (due <= b->steps) return;
  b->write_budget = credit(b->write_budget, b->write_allowance, due - b->steps);
  b->read_budget = credit(b->read_budget, b->read_allowance, due - b->steps);
  b->steps = due;
}

// The operation is validated before the NULL test, so a wrong number stops the process even
// without a budget.
bool bp_blob_budget_check_operation(const bp_blob_budget* b, uint32_t operation) {
  if (operation == BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES) BV_FAIL("This function is not for cluster header writes.");
  check_operation_number(operation);
  if (b == nullptr) return true;
  bp_blob_budget_check(b);
  return allowed(b, operation);
}

void bp_blob_budget_spend_operation(bp_blob_budget* b, uint32_t operation) {
  if (operation == BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES) BV_FAIL("This function is not for cluster header writes.");
  check_operation_number(operation);
  if (b == nullptr) return;
  bp_blob_budget_check(b);
  spend(b, operation);
}

// A cluster already checked out passes even when the budget is used up, because its header write
// has been charged and is not charged again.
bool bp_blob_budget_check_cluster(const bp_blob_budget* b, uint32_t cluster) {
  if (b == nullptr) return true;
  bp_blob_budget_check(b);
  return allowed(b, BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES) || b->clusters.count(cluster) != 0;
}

// Charges a cluster on its first insertion only. Once the set is full, further clusters are
// neither recorded nor charged, which bounds its memory. Unlike the checks, this does not accept a
// NULL budget.
void bp_blob_budget_checkout_cluster(bp_blob_budget* b, uint32_t cluster) {
  bp_blob_budget_check(b);
  if (b->clusters.size() >= BP_BLOB_BUDGET_MAX_CHECKED_OUT) return;
  if (b->clusters.insert(cluster).second) spend(b, BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
}

uint64_t bp_blob_budget_checkout_count(const bp_blob_budget* b) {
  bp_blob_budget_check(b);
  return b->clusters.size();
}

// Can be negative: after overspending, or for an unlimited side, which starts at -1.
int64_t bp_blob_budget_get_read_budget(const bp_blob_budget* b) {
  bp_blob_budget_check(b);
  return b->read_budget;
}

int64_t bp_blob_budget_get_write_budget(const bp_blob_budget* b) {
  bp_blob_budget_check(b);
  return b->write_budget;
}

std::string bp_blob_budget_mask_to_text(uint32_t mask) {
  if (mask > BP_BLOB_BUDGET_OPERATIONS_ALL) BV_FAIL("Invalid BLOB budget mask.");
  return bp_blob_budget_operations_text(mask);
}

// The mask is written only on success; on failure it keeps its old value and the error goes to the
// caller.
error_stack* bp_blob_budget_mask_from_text(const char* text, uint32_t* mask) {
  int64_t value = 0;
  error_stack* e = bp_blob_budget_operations_parse(text, &value);
  if (e == nullptr) *mask = static_cast<uint32_t>(value);
  return e;
}

error_stack* bp_blob_budget_validate_mask(int64_t mask) { return bp_blob_budget_operations_check(mask); }
