#include "common/pgnbfst.h"

#include <gtest/gtest.h>

#include "common/com_util.h"

namespace {

TEST(PgnBfst, ResultCodesMapToMiStatuses) {
  struct Case {
    uint32_t code;
    int32_t status;
  } cases[] = {
      {0, 0},
      {21902541, MI_STS_ENOSPC},    {47323392, MI_STS_ECONNECT},  {56033408, MI_STS_ENOSPC},
      {129302778, MI_STS_EPROTO},   {158083499, MI_STS_EAUTH},    {166155565, MI_STS_EABORT},
      {169615846, MI_STS_EINIT},    {229336895, MI_STS_ECONNECT}, {243315379, MI_STS_EFNOTFOUND},
      {266368101, MI_STS_EMALLOC},  {1, MI_STS_EINTERNAL},        {251089380, MI_STS_EINTERNAL},
  };
  for (const Case& c : cases) EXPECT_EQ(map_bfst_error(c.code), c.status) << c.code;
}

TEST(PgnBfst, InitialiseOnceThenFinalise) {
  ASSERT_EQ(pgnbfst_api_initialize_gp("BFST_DLV"), 0);
  EXPECT_NE(pgnbfst_api_initialize_gp("BFST_DLV"), 0);  // already initialised: logged and mapped
  EXPECT_EQ(pgnbfst_api_finalize_gp(), 0);
}

}  // namespace
