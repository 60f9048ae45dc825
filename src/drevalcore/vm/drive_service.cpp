// USB drive service and user-drive binding. The service polls the xHCI
// controllers, so USB devices plugged in after start-up are enumerated while
// the console waits for keys; it turns each newly configured mass-storage
// device into a BlockDevice, checks it for a home-blocks header and asks
// Artemis, the storage VM, to attach it to the block subsystem; it detaches
// drives whose port went away; and it writes the console VM's block window
// back. The identity drives are not built yet: there is no user.
//
// Rules that hold:
// - Per controller index (at most 8) the service keeps max_slots + 1
//   BlockDevice records indexed by slot id, each with its marks; they come
//   from the kernel heap and are never freed, because the block subsystem may
//   still hold a record's address.
// - A slot's removal is taken before its new device, so a drive that came back
//   on the same slot id is opened only after the old one was detached.
// - The attach request is a Forth line interpreted in Hera. Its S" strings are
//   laid at Hera's HERE, so it is sent only while Hera compiles nothing and no
//   line is being interpreted (a definition left open between console lines,
//   or a KEY wait inside a line, would get the strings in its body); until then
//   it waits in the slot's marks. Hera's error and abort flags are kept, and a
//   request that fails leaves nothing on her data stack.
#include "drevalcore/vm/drive_service.h"

#include "drevalcore/blk_subsys.h"
#include "drevalcore/blkio_usb.h"
#include "drevalcore/homeblocks.h"
#include "drevalcore/kheap.h"
#include "drevalcore/log.h"
#include "drevalcore/rt.h"
#include "drevalcore/xhci.h"
#include "hera_boot.h"
#include "vm.h"
#include "vm_interpret_state.h"
#include "word_source/block_words.h"

namespace {

constexpr uint32_t USB_DRIVE_HEADER_BLOCK = 4;  // the home-blocks header's first 1 KiB block
constexpr uint64_t USB_DRIVE_REQUEST_MAX = 96;

// The marks of one slot's drive.
struct UsbDriveMark {
  uint8_t pending;      // 1 from the attach request until Artemis's answer
  uint8_t request_due;  // 1 while the request waits for Hera to be free
};

// The drives of one controller, indexed by slot id (index 0 unused).
struct UsbDriveSlots {
  BlockDevice* drives;
  UsbDriveMark* marks;
  uint32_t entries;
};

constinit UsbDriveSlots usb_drive_slots[XHCI_MAX_CONTROLLERS] = {};
alignas(8) constinit uint8_t header_page[HOMEBLOCKS_HEADER_SIZE] = {};

// Makes sure the arrays hold every slot id of the controller; false when they
// are missing and cannot be made (the entry is then left as it was).
bool drive_slots_ready(UsbDriveSlots* e, uint32_t max_slots) {
  uint32_t n = max_slots + 1;
  if (e->drives && e->entries >= n) return true;
  auto* drives = static_cast<BlockDevice*>(kmalloc_aligned(n * sizeof(BlockDevice), 64));
  auto* marks = static_cast<UsbDriveMark*>(kmalloc_aligned(n * sizeof(UsbDriveMark), 64));
  if (!drives || !marks) return false;  // what was taken stays allocated
  rt::memset(drives, 0, n * sizeof(BlockDevice));
  rt::memset(marks, 0, n * sizeof(UsbDriveMark));
  e->drives = drives;
  e->marks = marks;
  e->entries = n;
  return true;
}

void log_header_check(int32_t result) {
  switch (result) {
    case HOMEBLOCKS_OK:
      log_message(LOG_DEBUG, "xhci: USB drive recognized as a home-blocks drive");
      break;
    case HOMEBLOCKS_BAD_MAGIC:
      log_message(LOG_DEBUG, "xhci: USB drive not recognized (blank or foreign media) -- read-only general use only");
      break;
    case HOMEBLOCKS_BAD_VERSION:
      log_message(LOG_WARN,
                  "xhci: USB drive has a home-blocks header of an unrecognized version -- read-only general use only");
      break;
    case HOMEBLOCKS_BAD_CRC:
      log_message(LOG_WARN,
                  "xhci: USB drive has a home-blocks header that fails its checksum (corrupt or tampered) -- "
                  "read-only general use only");
      break;
    default:
      log_message(LOG_ERROR, "xhci: USB drive signature check failed to read the device -- read-only general use only");
      break;
  }
}

bool hera_free_for_requests(const VM* hera) { return hera && !hera->compile_flag && vm_interpret_nesting() == 0; }

// Asks Artemis, through Hera, to attach the drive to the block subsystem.
void request_attach(VM* hera, BlockDevice* dev) {
  char line[USB_DRIVE_REQUEST_MAX];
  int32_t n = rt::snprintf(line, sizeof line, "S\" %llu HERA-BLK-ATTACH-REQ\" S\" Artemis\" VM-EXEC",
                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dev)));
  if (n < 1 || n > static_cast<int32_t>(USB_DRIVE_REQUEST_MAX - 1)) return;
  uint32_t error = hera->error, abort = hera->abort_flag;
  int32_t depth = hera->dsp;
  hera->error = 0;
  hera->abort_flag = 0;
  vm_interpret(hera, line);
  if ((hera->error || hera->abort_flag) && hera->dsp > depth) hera->dsp = depth;
  hera->error = error;
  hera->abort_flag = abort;
}

void service_controller(XhciController* c, UsbDriveSlots* e) {
  if (!c || !drive_slots_ready(e, c->max_slots)) return;
  for (uint32_t j = 1; j <= c->max_slots; j++) {
    XhciSlot* s = xhci_slot(c, j);
    if (!s) continue;
    if (s->msc_removed) {
      s->msc_removed = 0;
      blk_subsys_detach_device(&e->drives[j]);
    }
    if (s->msc_new) {
      s->msc_new = 0;
      BlockDevice* dev = &e->drives[j];
      if (blkio_usb_attach(dev, c, j) == 0) {  // on failure the driver has said why
        log_header_check(homeblocks_sig_check(dev, USB_DRIVE_HEADER_BLOCK, header_page));
        e->marks[j].pending = 1;
        e->marks[j].request_due = 1;
      }
    }
    VM* hera = vm_hera();
    if (e->marks[j].request_due && hera_free_for_requests(hera)) {
      e->marks[j].request_due = 0;
      request_attach(hera, &e->drives[j]);
    }
  }
}

}  // namespace

void usb_drive_service(VM* vm) {
  xhci_poll();
  uint32_t count = xhci_controller_count();
  for (uint32_t i = 0; i < count && i < XHCI_MAX_CONTROLLERS; i++)
    service_controller(xhci_controller_get(i), &usb_drive_slots[i]);
  if (vm) block_words_writeback(vm);
}

bool usb_drive_attach_pending() {
  for (const UsbDriveSlots& e : usb_drive_slots)
    for (uint32_t j = 1; e.marks && j < e.entries; j++)
      if (e.marks[j].pending) return true;
  return false;
}

const char* wirebind_attached_name() { return nullptr; }

#if defined(DREVALCORE_HOST)
void usb_drive_service_reset_for_tests() {
  for (UsbDriveSlots& e : usb_drive_slots) e = UsbDriveSlots{};
}
#endif
