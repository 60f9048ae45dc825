// USB drive attach service. The service polls the xHCI controllers, so USB
// drives plugged in after start-up are enumerated while the console waits for
// keys; it turns each newly configured mass-storage device into a BlockDevice,
// checks it for a home-blocks header (and, on a blank drive, for an Artemis
// superblock) and asks Artemis, the storage VM, to attach it to the block
// subsystem. Artemis answers Hera with a kernel-Zedaru message of type 9 whose
// text ends in BLK-ATTACH-ACK, which completes the attach here. The service
// also detaches drives whose port went away, writes the console VM's block
// window back, runs a hot-block migration step while no attach is pending,
// and delivers one kernel-Zedaru message to Hera.
//
// Rules that hold:
// - Per controller index (at most 8) the service keeps max_slots + 1
//   BlockDevice records indexed by slot id, each with its pending entry; they
//   come from the kernel heap and are never freed, because the block
//   subsystem may still hold a record's address.
// - A slot's removal is taken before its new device, so a drive that came back
//   on the same slot id is opened only after the old one was detached. A
//   removed drive that newer drives follow is retired in the block space
//   (its range reserved, never reached again), so its record can be reused.
// - The attach request is a Forth line interpreted in Hera. Its S" strings are
//   laid at Hera's HERE, so it is sent only while Hera compiles nothing and no
//   line is being interpreted (a definition left open between console lines,
//   or a KEY wait inside a line, would get the strings in its body); until then
//   it waits in the slot's pending entry. Hera's error and abort flags are
//   kept, and a request that fails leaves nothing on her data stack.
// - BLK-ATTACH-ACK acts only on a drive record of this service whose entry is
//   pending, so a stale or forged reply attaches nothing.
#include "drive_service.h"

#include "drevalcore/block/blk_reloc.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/usb/blkio_usb.h"
#include "drevalcore/console/console.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "vorn.h"
#include "wirebind.h"
#include "drevalcore/usb/xhci.h"
#include "hera/console_repl.h"
#include "hera/hera_boot.h"
#include "forth/vm.h"
#include "forth/vm_interpret_state.h"
#include "word_source/block/block_words.h"

namespace {

constexpr uint32_t USB_DRIVE_HEADER_BLOCK = 4;  // the home-blocks header's first 1 KiB block
constexpr uint64_t USB_DRIVE_REQUEST_MAX = 96;

// The attach state of one slot's drive.
struct UsbAttachPending {
  uint32_t pending;      // 1 from the attach request until Artemis's answer
  uint32_t request_due;  // 1 while the request waits for Hera to be free
  int32_t header_result;
  uint32_t own_disk;  // the drive carries a valid Artemis superblock
  uint8_t header[HOMEBLOCKS_HEADER_SIZE];
};

// The drives of one controller, indexed by slot id (index 0 unused).
struct UsbAttachSlots {
  BlockDevice* drives;
  UsbAttachPending* pending;
  uint32_t entries;
};

constinit UsbAttachSlots usb_attach_slots[XHCI_MAX_CONTROLLERS] = {};

struct ServiceState {
  BlockDevice* home_drive;
  int32_t home_recognised;
  BlockDevice* last_attached;
  BlockDevice* own_disk;
  int32_t delivery_busy;
};
constinit ServiceState service = {};
alignas(8) constinit uint8_t home_header[HOMEBLOCKS_HEADER_SIZE] = {};
alignas(8) constinit uint8_t check_page[HOMEBLOCKS_HEADER_SIZE] = {};

// Makes sure the arrays hold every slot id of the controller; false when they
// are missing and cannot be made (the entry is then left as it was).
bool attach_slots_ready(UsbAttachSlots* e, uint32_t max_slots) {
  uint32_t n = max_slots + 1;
  if (e->drives && e->entries >= n) return true;
  auto* drives = static_cast<BlockDevice*>(kmalloc_aligned(n * sizeof(BlockDevice), 64));
  auto* pending = static_cast<UsbAttachPending*>(kmalloc_aligned(n * sizeof(UsbAttachPending), 64));
  if (!drives || !pending) return false;  // what was taken stays allocated
  rt::memset(drives, 0, n * sizeof(BlockDevice));
  rt::memset(pending, 0, n * sizeof(UsbAttachPending));
  e->drives = drives;
  e->pending = pending;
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

// A new drive on slot j: open it, classify it, and mark its request due.
void take_new_drive(XhciController* c, UsbAttachSlots* e, uint32_t j) {
  BlockDevice* dev = &e->drives[j];
  if (blkio_usb_attach(dev, c, j) != 0) return;  // the driver has said why
  UsbAttachPending* p = &e->pending[j];
  int32_t result = homeblocks_sig_check(dev, USB_DRIVE_HEADER_BLOCK, p->header);
  log_header_check(result);
  if (result == HOMEBLOCKS_OK) {
    service.home_drive = dev;
    service.home_recognised = 1;
    rt::memcpy(home_header, p->header, sizeof home_header);
  }
  p->own_disk = 0;
  if (result == HOMEBLOCKS_BAD_MAGIC && artemis_superblock_check(dev, check_page) == 0) {
    log_message(LOG_DEBUG, "xhci: USB drive recognized as Artemis's own disk");
    p->own_disk = 1;
  }
  p->header_result = result;
  p->pending = 1;
  p->request_due = 1;
}

void take_removed_drive(UsbAttachSlots* e, uint32_t j) {
  BlockDevice* dev = &e->drives[j];
  // Retired rather than left behind when newer drives follow it: the block
  // space never reaches the record again, which the slot's next drive reuses.
  blk_subsys_retire_device(dev);
  e->pending[j].pending = 0;
  e->pending[j].request_due = 0;
  if (service.home_drive == dev) {
    service.home_drive = nullptr;
    service.home_recognised = 0;
  }
  if (service.last_attached == dev) service.last_attached = nullptr;
  wirebind_device_gone(dev);
  vorn_session_end(vm_hera(), dev);
}

void service_controller(XhciController* c, UsbAttachSlots* e) {
  if (!c || !attach_slots_ready(e, c->max_slots)) return;
  for (uint32_t j = 1; j <= c->max_slots; j++) {
    XhciSlot* s = xhci_slot(c, j);
    if (!s) continue;
    if (s->msc_removed) {
      s->msc_removed = 0;
      take_removed_drive(e, j);
    }
    if (s->msc_new) {
      s->msc_new = 0;
      take_new_drive(c, e, j);
    }
    VM* hera = vm_hera();
    if (e->pending[j].request_due && hera_free_for_requests(hera)) {
      e->pending[j].request_due = 0;
      request_attach(hera, &e->drives[j]);
    }
  }
}

// One kernel-Zedaru delivery to Hera, never from inside another.
void deliver_to_hera() {
  if (console_hera_line_active() || service.delivery_busy) return;
  service.delivery_busy = 1;
  VM* current = vm_current();
  if (current) vm_preempt_point(current);
  VM* hera = vm_hera();
  if (hera && (!current || current == hera)) kh_deliver(hera);
  service.delivery_busy = 0;
}

// The pending entry of a drive record of this service, or null.
UsbAttachPending* find_pending(uint64_t dev, XhciSlot** slot, BlockDevice** drive) {
  uint32_t count = xhci_controller_count();
  for (uint32_t i = 0; i < XHCI_MAX_CONTROLLERS && i < count; i++) {
    UsbAttachSlots& e = usb_attach_slots[i];
    for (uint32_t j = 1; e.drives && j < e.entries; j++) {
      if (reinterpret_cast<uintptr_t>(&e.drives[j]) != dev) continue;
      *slot = xhci_slot(xhci_controller_get(i), j);
      *drive = &e.drives[j];
      return &e.pending[j];
    }
  }
  return nullptr;
}

}  // namespace

void usb_drive_service(VM* vm) {
  uint64_t written = console_chars_written();
  console_request_newline();
  xhci_poll();
  uint32_t count = xhci_controller_count();
  for (uint32_t i = 0; i < count && i < XHCI_MAX_CONTROLLERS; i++)
    service_controller(xhci_controller_get(i), &usb_attach_slots[i]);
  if (vm) block_words_writeback(vm);
  if (!usb_drive_attach_pending()) blk_migrate_hot();
  wirebind_check_space();
  wirebind_sweep_dead();
  deliver_to_hera();
  if (console_chars_written() == written) console_cancel_newline();
}

bool usb_drive_attach_pending() {
  for (const UsbAttachSlots& e : usb_attach_slots)
    for (uint32_t j = 1; e.pending && j < e.entries; j++)
      if (e.pending[j].pending) return true;
  return false;
}

int32_t usb_drive_attach_complete(uint64_t dev, int32_t ok) {
  XhciSlot* slot = nullptr;
  BlockDevice* drive = nullptr;
  UsbAttachPending* p = find_pending(dev, &slot, &drive);
  if (!p || !p->pending) return -1;
  p->pending = 0;
  p->request_due = 0;
  if (!ok) {
    log_message(LOG_ERROR, "xhci: USB MSC block-subsystem attach failed");
    return 0;
  }
  if (slot) slot->msc_attached = 1;
  service.last_attached = drive;
  return 1;
}

void usb_drive_attach_identity(uint64_t dev, VM* hera) {
  XhciSlot* slot = nullptr;
  BlockDevice* drive = nullptr;
  UsbAttachPending* p = find_pending(dev, &slot, &drive);
  if (!p) return;
  if (p->own_disk) {
    service.own_disk = drive;
    log_message(LOG_INFO, "xhci: Artemis's own disk attached via USB-MSC");
    vorn_root_key_load(hera);
  }
  vorn_on_attach(drive, p->header_result, p->header, hera);
  if (p->header_result == HOMEBLOCKS_OK) wirebind_attach(drive, p->header, hera);
}

BlockDevice* usb_home_drive() { return service.home_recognised ? service.home_drive : nullptr; }
const uint8_t* usb_home_header() { return service.home_recognised ? home_header : nullptr; }
BlockDevice* usb_attached_drive() { return service.last_attached; }
BlockDevice* usb_own_disk_drive() { return service.own_disk; }

#if defined(DREVALCORE_HOST)
void usb_drive_service_reset_for_tests() {
  for (UsbAttachSlots& e : usb_attach_slots) e = UsbAttachSlots{};
  service = ServiceState{};
}

BlockDevice* usb_drive_record_for_tests(uint32_t i, uint32_t slot) {
  if (i >= XHCI_MAX_CONTROLLERS) return nullptr;
  UsbAttachSlots& e = usb_attach_slots[i];
  return e.drives && slot > 0 && slot < e.entries ? &e.drives[slot] : nullptr;
}
#endif
