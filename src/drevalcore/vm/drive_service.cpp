// USB drive service and user-drive binding. The service polls the xHCI
// controllers, so USB devices plugged in after start-up are enumerated while
// the console waits for keys, and writes the console VM's block window back.
// Attaching mass-storage drives to the block subsystem and the identity drives
// are not built yet: no drive is attached and there is no user.
#include "drevalcore/vm/drive_service.h"

#include "drevalcore/xhci.h"
#include "word_source/block_words.h"

void usb_drive_service(VM* vm) {
  xhci_poll();
  if (vm) block_words_writeback(vm);
}

const char* wirebind_attached_name() { return nullptr; }
