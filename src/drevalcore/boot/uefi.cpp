// Small helpers over the UEFI definitions.
#include "drevalcore/boot/uefi.h"

bool efi_guid_equal(const EfiGuid& a, const EfiGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; i++)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}
