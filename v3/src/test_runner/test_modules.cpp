// The suite's module table, in suite order. No test module is built yet, so
// the table holds only its end row and the suite reports empty totals.
#include "test_common.h"

const TestModule test_modules[] = {
    {nullptr, nullptr},
};
