// Environment variables set for one test and restored when it ends.
#pragma once

#include "support/scoped_env.h"

namespace pelmisto::pmx::testing {

using pelmisto::test_support::ScopedEnv;

}  // namespace pelmisto::pmx::testing
