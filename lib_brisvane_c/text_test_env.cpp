// Brings up the foundation core once for every test of this program.
#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

class CoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { bv_test_core_init(); }
};

::testing::Environment* const kCore = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

}  // namespace
