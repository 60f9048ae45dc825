// xHCI driver. Not built yet: there is no controller to poll and no keyboard.
#include "drevalcore/xhci.h"

void xhci_poll() {}
int32_t xhci_keyboard_present() { return 0; }
