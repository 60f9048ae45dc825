// The contract checks of the suite. No check is built yet, so none runs and
// none can be violated: the count stays 0.
#include "test_contract.h"

void test_contract_reset() {}

int32_t test_contract_violations() { return 0; }
