// MINT-VORN: not built in this tree.
#include "mint_vorn.h"

#include "drevalcore/console/console.h"

int32_t mint_vorn() {
  console_println("MINT-VORN: the stick mint is not available");
  return -1;
}
