// Registers the built-in codecs once per test process, as the R module's
// initialisation does.
#include <gtest/gtest.h>

#include "core/quibra_int.h"

namespace {

class BuiltinsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(qb_int_register_builtin_codecs(), QB_OK);
  }
};

const ::testing::Environment *const kBuiltins =
    ::testing::AddGlobalTestEnvironment(new BuiltinsEnvironment);

}  // namespace
