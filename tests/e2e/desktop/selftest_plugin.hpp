#pragma once
// The test build's own plugin: the pages report to the test through standard output, and ask
// for a long channel stream.
#include "main/run.hpp"

namespace selftest {

program::RunExtras extras();

}  // namespace selftest
