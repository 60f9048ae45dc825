// The superuser-stick service (see stick_service.h).
#include "stick_service.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_types.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/console/console.h"
#include "drevalcore/console/console_input.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/usb/blkio_usb.h"
#include "drevalcore/usb/xhci.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "engine/heartbeat.h"
#include "mint_vorn.h"
#include "stick_growth.h"
#include "stick_marker.h"
#include "vorn.h"

namespace {

// Turns drives found behind the xHCI controllers into an attached volume and an open session.
// stick_poll leads to stick_scan, which hands each new drive to stick_recognise; there it is taken
// as the system's stick, checked as the replacement, or set aside in one of the pointers of the
// shared state. The partition table, key scratch and page buffers are static and reused for the
// next drive, so their contents must be used before another drive is read. The state's context
// pointers stay usable because the port arrays never move once allocated.
constexpr uint32_t HEADER_BLOCK = 4;  // group 1, the home-blocks header
constexpr uint32_t BLOCKS_PER_PAGE = 4;

struct PortArray {
  StickPortContext* contexts;
  uint32_t length;
};

// root_key comes from the marker when the volume is taken and from the public key when a session
// opens, and it outlives the session. installed is set only while seed holds a session's seed.
struct IdentityKeys {
  uint8_t root_key[32];
  uint32_t root_loaded;
  uint8_t seed[32];
  uint8_t public_key[32];
  uint32_t installed;
};

struct ServiceState {
  BootDisk boot;
  uint64_t last_scan;
  uint32_t volume_attached;
  uint32_t session_active;
  BlockDevice* session_identity;
  // The drive whose replacement identity is attached and opened the session.
  StickPortContext* replacement_context;
  // An identity-only drive that arrived before the volume. It cannot be judged until the marker
  // has been read, so take_system_stick comes back to it.
  StickPortContext* replacement_candidate;
  // The drive caught by a scan while waiting is set; it stays here until it is parked, recognised
  // or pulled.
  StickPortContext* pending;
  // The last readable drive that was turned down, kept so that stick_wait_new_drive can offer it
  // without a replug.
  StickPortContext* parked;
  uint32_t waiting;
  uint32_t stick_wanted;
  IdentityKeys keys;
};

constinit XhciController controllers[XHCI_MAX_CONTROLLERS] = {};
constinit PortArray ports[XHCI_MAX_CONTROLLERS] = {};
constinit ServiceState state = {};
// Bytes 0 to 31 hold the seed and bytes 32 to 63 the public key.
alignas(8) constinit uint8_t key_scratch[64] = {};
alignas(8) constinit uint8_t header_page[HOMEBLOCKS_HEADER_SIZE] = {};
alignas(8) constinit uint8_t volume_page[BLK_PAGE_SIZE] = {};
constinit GptPartition parts[STICK_GPT_CAPACITY] = {};
constinit uint32_t part_count = 0;
#if defined(DREVALCORE_HOST)
typedef void (*WaitHook)();
constinit WaitHook wait_hook = nullptr;
#endif

// The volatile access keeps the compiler from dropping writes to memory that is not read again.
void wipe(void* p, uint64_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (uint64_t i = 0; i < n; i++) b[i] = 0;
}

void wait_for_interrupt() {
#if defined(DREVALCORE_HOST)
  if (wait_hook) {
    wait_hook();
    return;
  }
#endif
  arch_wait_for_interrupt();
}

int32_t read_gpt(StickPortContext* ctx) {
  // Cleared first so that the previous drive's entries cannot be matched when this read fails.
  part_count = 0;
  return gpt_read(&ctx->drive, parts, STICK_GPT_CAPACITY, &part_count);
}

bool has_type(const uint8_t* type) { return gpt_find_type(parts, part_count, type) >= 0; }

int32_t open_partition(StickPortContext* ctx, const uint8_t* type, BlockDevice* dev, PartitionDevice* record) {
  int32_t i = gpt_find_type(parts, part_count, type);
  return i >= 0 ? gpt_part_open(dev, record, &ctx->drive, &parts[i]) : -1;
}

void retire(BlockDevice** attached) {
  if (*attached) blk_subsys_retire_device(*attached);
  *attached = nullptr;
}

// The next drive in the same slot reuses this context, so a pointer left behind would silently
// come to mean a different drive.
void forget_context(StickPortContext* ctx) {
  if (state.replacement_context == ctx) state.replacement_context = nullptr;
  if (state.pending == ctx) state.pending = nullptr;
  if (state.parked == ctx) state.parked = nullptr;
  if (state.replacement_candidate == ctx) state.replacement_candidate = nullptr;
}

void not_this_stick(StickPortContext* ctx, int32_t gpt) {
  console_println("USB: a drive that is not this system's stick -- not used");
  if (gpt != GPT_UNREADABLE) state.parked = ctx;
}

// Copies both keys, since callers pass key_scratch, which is wiped soon after. The identity
// pointer is kept so that stick_detach can tell whether the pulled drive carried the session.
void session_open(BlockDevice* identity, const uint8_t* seed, const uint8_t* public_key, const char* message) {
  console_set_tag_name("Hera");
  console_set_tag_user_fn(stick_prompt_name);
  console_set_screen_routing(1);
  console_screen_use_ttf();
  console_println(message);
  rt::memcpy(state.keys.seed, seed, 32);
  rt::memcpy(state.keys.public_key, public_key, 32);
  state.keys.installed = 1;
  rt::memcpy(state.keys.root_key, public_key, 32);
  state.keys.root_loaded = 1;
  state.session_identity = identity;
  state.session_active = 1;
}

// The volume keeps the size its header gives when its growth failed: the
// block layer places the fence at the device's end, and the fence pages are
// still at the old end.
void keep_old_volume_size(StickPortContext* ctx) {
  if (stick_page_io(&ctx->volume, 0, volume_page, 0) != 0) return;
  const auto* h = reinterpret_cast<const VolumeHeader*>(volume_page);
  if (h->magic != VOLUME_MAGIC) return;
  // A header of 1000 pages gives 4000 blocks; on a partition of 8000 blocks both counts below drop
  // to 4000. A volume that already reaches the device's end, or a header giving zero, changes
  // nothing.
  uint64_t blocks = h->pages * BLOCKS_PER_PAGE;
  if (blocks == 0 || blocks >= ctx->volume.block_count) return;
  ctx->volume_record.block_count = static_cast<uint32_t>(blocks);
  ctx->volume.block_count = static_cast<uint32_t>(blocks);
}

// Expects the table last read to be this drive's. A 1 means the drive was dealt with, even if its
// key was wrong or the attach failed; a 0 means there was no replacement to compare with or no
// identity partition to open, and the caller then treats the drive as foreign.
int32_t verify_replacement(StickPortContext* ctx) {
  GenesisSession g = stick_marker_copy();
  if (!g.valid || !g.has_replacement || !has_type(GPT_TYPE_IDENTITY)) return 0;
  if (open_partition(ctx, GPT_TYPE_IDENTITY, &ctx->identity, &ctx->identity_record) != 0) return 0;
  int32_t rc = homeblocks_sig_check(&ctx->identity, HEADER_BLOCK, header_page);
  if (!vorn_identity_check(&ctx->identity, rc, header_page, g.replacement_key, key_scratch, key_scratch + 32)) {
    console_println("Vorn: not this system's Vorn stick -- not used");
    return 1;
  }
  if (blk_subsys_attach_device(&ctx->identity) != 0) {
    console_println("xhci: USB MSC block-subsystem attach failed");
    wipe(key_scratch, sizeof key_scratch);
    return 1;
  }
  ctx->identity_attached = &ctx->identity;
  state.replacement_context = ctx;
  state.stick_wanted = 0;
  session_open(&ctx->identity, key_scratch, key_scratch + 32, "Vorn: identity confirmed from attached thumbdrive");
  wipe(key_scratch, 32);
  return 1;
}

// The marker is written only after the new identity has been read back, so it never names a key
// that the stick failed to return. The in-memory copy and the session follow once the marker has
// been flushed.
int32_t genesis_mint(BlockDevice* identity, BlockDevice* volume) {
  uint32_t first = 0, count = 0;
  if (blk_device_range(volume, &first, &count) != 0 || blk_format_at(first) != 0 ||
      vorn_genesis_mint(identity, key_scratch, key_scratch + 32) != 0) {
    console_println("Vorn: genesis mint failed");
    return 0;
  }
  uint8_t seed[32];
  int32_t rc = homeblocks_sig_check(identity, HEADER_BLOCK, header_page);
  // The seed is read into its own buffer, because key_scratch must keep the minted one for the
  // comparison.
  bool read_back = vorn_identity_check(identity, rc, header_page, key_scratch + 32, seed, nullptr) &&
                   rt::memcmp(seed, key_scratch, 32) == 0;
  wipe(seed, sizeof seed);
  if (!read_back) {
    console_println("Vorn: genesis mint failed -- not read back");
    return 0;
  }
  GenesisSession g = {};
  g.valid = 1;
  rt::memcpy(g.genesis_key, key_scratch + 32, 32);
  if (stick_marker_write(&g) != 0 || blkdev_flush(volume) != BLKDEV_OK) {
    GenesisSession none = {};
    stick_marker_store(&none);
    console_println("Vorn: genesis marker write failed -- headless");
    return 0;
  }
  stick_marker_store(&g);
  session_open(identity, key_scratch, key_scratch + 32, "Vorn: genesis minted onto attached thumbdrive");
  return 1;
}

// Needs the table just read, since neither the types nor the disk GUID are tied to a drive here.
// After a boot from a stick only that disk's GUID counts; otherwise the first drive with both
// partitions is accepted, and others are refused while a volume is attached.
int32_t expected_disk() {
  if (!has_type(GPT_TYPE_IDENTITY) || !has_type(GPT_TYPE_VOLUME)) return 0;
  if (!state.boot.is_stick) return state.volume_attached ? 0 : 1;
  uint8_t guid[16];
  gpt_disk_guid(guid);
  return rt::memcmp(guid, state.boot.disk_guid, 16) == 0 ? 1 : 0;
}

// This system's stick, its GPT just read.
int32_t take_system_stick(StickPortContext* ctx) {
  if (stick_grow_gpt(&ctx->drive, parts, &part_count) != 0) {
    console_println("GPT: the stick's grown table does not read back");
    return 1;
  }
  // Opened only after the table growth, which may have read parts again with a later end for the
  // volume.
  if (open_partition(ctx, GPT_TYPE_VOLUME, &ctx->volume, &ctx->volume_record) != 0 ||
      open_partition(ctx, GPT_TYPE_IDENTITY, &ctx->identity, &ctx->identity_record) != 0) {
    console_println("GPT: the stick's partitions are not on 1 KiB blocks -- not used");
    return 1;
  }
  // The volume has to reach its final size before the attach below, and the signature check must
  // look for the fence pages where the growth left them.
  int32_t grown = stick_volume_grow(&ctx->volume);
  if (grown == 1) {
    console_println("Artemis: grown to fill the stick");
  } else if (grown < 0) {
    console_println("Artemis: the stick's volume could not be grown");
    keep_old_volume_size(ctx);
  }
  if (artemis_superblock_check(&ctx->volume, nullptr) != ARTEMIS_SB_VALID) {
    console_println("Artemis: the stick's signature is bad -- not used");
    return 1;
  }
  if (blk_subsys_attach_device(&ctx->volume) != 0) {
    console_println("Artemis: the stick's partition could not be attached");
    // This 0 travels up to scan_controller, which then does not mark the slot as attached.
    return 0;
  }
  ctx->volume_attached = &ctx->volume;
  state.volume_attached = 1;
  console_println("Artemis: the stick's partition attached");

  GenesisSession g = {};
  // The result can be ignored: a failed read leaves the session cleared, so valid is 0, the stored
  // copy is reset and root_loaded becomes 0.
  stick_marker_read(&g);
  stick_marker_store(&g);
  rt::memcpy(state.keys.root_key, g.genesis_key, 32);
  state.keys.root_loaded = g.valid;

  int32_t rc = homeblocks_sig_check(&ctx->identity, HEADER_BLOCK, header_page);
  if (blk_subsys_attach_device(&ctx->identity) != 0) {
    console_println("xhci: USB MSC block-subsystem attach failed");
  } else {
    ctx->identity_attached = &ctx->identity;
  }
  if (state.session_active) return 1;
  if (g.valid) {
    if (!vorn_identity_check(&ctx->identity, rc, header_page, g.genesis_key, key_scratch, key_scratch + 32)) return 1;
    if (!g.has_replacement) {
      session_open(&ctx->identity, key_scratch, key_scratch + 32, "Vorn: identity confirmed from attached thumbdrive");
      return 1;
    }
    // The old stick: only the replacement opens the session now.
    wipe(key_scratch, sizeof key_scratch);
    state.stick_wanted = 1;
    StickPortContext* kept = state.replacement_candidate;
    state.replacement_candidate = nullptr;
    if (kept) {
      // Reading this table replaces the system stick's entries in parts, which is harmless only
      // because nothing below needs them.
      int32_t r = read_gpt(kept);
      if (r != GPT_OK || !verify_replacement(kept)) not_this_stick(kept, r);
    }
    return 1;
  }
  // Reached only without a valid marker. A header whose magic is right but which fails another
  // check is not minted over, and neither is a partition that is not blank.
  if (rc == HOMEBLOCKS_BAD_MAGIC && vorn_drive_blank(&ctx->identity)) genesis_mint(&ctx->identity, &ctx->volume);
  return 1;
}

int32_t recognise_drive(StickPortContext* ctx) {
  ctx->identity_attached = nullptr;
  ctx->volume_attached = nullptr;
  int32_t r = read_gpt(ctx);
  // Tested before the refusals below, so that during a wait even a drive with a damaged or foreign
  // table becomes the pending one. This system's own stick is still taken normally, and a second
  // new drive does not displace the first.
  if (state.waiting && !state.pending && r != GPT_UNREADABLE && (r != GPT_OK || !expected_disk())) {
    state.pending = ctx;
    return 1;
  }
  if (r == GPT_TOO_MANY) {
    console_println("GPT: a USB drive has more than 16 partitions -- not used");
    return 1;
  }
  if (r == GPT_INVALID) {
    console_println("GPT: a USB drive has a damaged partition table -- not used");
    return 1;
  }
  if (r == GPT_UNREADABLE) {
    console_println("GPT: a USB drive could not be read -- not used");
    return 1;
  }
  if (r == GPT_OK && expected_disk()) return take_system_stick(ctx);
  if (r == GPT_OK && has_type(GPT_TYPE_IDENTITY) && !has_type(GPT_TYPE_VOLUME)) {
    // Without the volume there is no marker to compare with, so the drive is held back without a
    // message.
    if (!state.volume_attached) {
      state.replacement_candidate = ctx;
      return 1;
    }
    if (verify_replacement(ctx)) return 1;
  }
  not_this_stick(ctx, r);
  return 1;
}

PortArray* ports_of(uint32_t i, const XhciController* c) {
  PortArray* p = &ports[i];
  void* array = p->contexts;
  // Slot ids start at 1, so 32 slots need 33 records and record 0 stays unused. If a controller
  // later reports more slots than were allocated, the length test below fails and it is not
  // scanned.
  p->length = stick_port_array_grow(&array, p->length, c->max_slots + 1, sizeof(StickPortContext));
  p->contexts = static_cast<StickPortContext*>(array);
  return p->contexts && p->length >= c->max_slots + 1 ? p : nullptr;
}

void scan_controller(uint32_t i, XhciController* c) {
  if (!c) return;
  PortArray* p = ports_of(i, c);
  if (!p) return;
  for (uint32_t j = 1; j <= c->max_slots; j++) {
    XhciSlot* s = xhci_slot(c, j);
    // A removal first: the slot id may already carry the next drive.
    if (s && s->msc_removed) {
      s->msc_removed = 0;
      stick_detach(&p->contexts[j]);
    }
  }
  // Arrivals wait until every removal on this controller is done. If a stick moves from slot 5 to
  // slot 2, a single pass would meet slot 2 first, while the old volume still counted as attached.
  for (uint32_t j = 1; j <= c->max_slots; j++) {
    XhciSlot* s = xhci_slot(c, j);
    if (!s || !s->msc_new) continue;
    // Cleared before the attempt, so a drive that fails to attach is not retried on each scan.
    s->msc_new = 0;
    StickPortContext* ctx = &p->contexts[j];
    if (blkio_usb_attach(&ctx->drive, c, j) == 0 && stick_recognise(ctx)) s->msc_attached = 1;
  }
}

int32_t read_key() {
  int32_t k = console_poll_key();
  return k < 0 ? -1 : k;
}

int32_t io_wait_drive(void*, BlockDevice** drive, uint64_t* bytes) { return stick_wait_new_drive(drive, bytes); }
int32_t io_read_line(void*, char* buffer, uint64_t size) { return mint_vorn_read_line(buffer, size); }
void io_park(void*) { stick_pending_park(); }
void io_recognise(void*) { stick_recognise_pending(); }
int32_t io_session_open(void*) { return stick_session_active(); }

constexpr MintVornIo SERVICE_IO = {io_wait_drive, io_read_line, io_park, io_recognise, io_session_open, nullptr};

}  // namespace

uint32_t stick_port_array_grow(void** array, uint32_t length, uint32_t n, uint64_t record_size) {
  if (!array) return 0;
  // An existing array is never resized, whatever n is, because the service state holds pointers
  // into its records.
  if (*array) return length;
  // The division keeps n x record_size from wrapping to a small allocation.
  if (n == 0 || record_size == 0 || record_size > ~0ull / n) return 0;
  void* p = kmalloc_aligned(n * record_size, 64);
  if (!p) return 0;
  rt::memset(p, 0, n * record_size);
  *array = p;
  return n;
}

void stick_service_start(const BootDisk* boot_disk) {
  state.boot = boot_disk ? *boot_disk : BootDisk{};
  for (uint32_t i = 0; i < XHCI_MAX_CONTROLLERS; i++) {
    int32_t r = xhci_probe(&controllers[i], i);
    // A 1 ends the search; any other nonzero result skips only this index.
    if (r == 1) break;
    if (r == 0) xhci_init(&controllers[i]);
  }
  console_println("Starting heartbeat...");
  timer_arm();
  arch_irq_enable();
  console_println("Heartbeat running.");
  state.last_scan = heartbeat_ticks();
}

void stick_poll() {
  heartbeat_service();
  uint64_t now = heartbeat_ticks();
  // The first scan comes 100 ticks after the start: with last_scan at 250, tick 349 returns here
  // and tick 350 scans.
  if (now - state.last_scan < STICK_SCAN_TICKS) return;
  state.last_scan = now;
  stick_scan();
}

void stick_scan_now() {
  state.last_scan = heartbeat_ticks();
  stick_scan();
}

void stick_scan() {
  uint64_t written = console_chars_written();
  console_request_newline();
  xhci_poll();
  uint32_t count = xhci_controller_count();
  for (uint32_t i = 0; i < count && i < XHCI_MAX_CONTROLLERS; i++) scan_controller(i, xhci_controller_get(i));
  // When nothing was printed the requested newline is withdrawn, so an idle scan leaves the input
  // line as it was.
  if (console_chars_written() == written) console_cancel_newline();
}

// The wipe here covers every way out of recognise_drive, which is why the early returns below it
// may leave keys in the scratch.
int32_t stick_recognise(StickPortContext* ctx) {
  if (!ctx) return 0;
  int32_t r = recognise_drive(ctx);
  wipe(key_scratch, sizeof key_scratch);
  return r;
}

void stick_detach(StickPortContext* ctx) {
  if (!ctx) return;
  StickPortContext* r = state.replacement_context;
  // The stick with the volume is leaving while the replacement sits in another port. The
  // replacement is retired first and becomes the candidate again, so that it can be verified
  // without a replug when the volume returns.
  if (ctx->volume_attached && r && r != ctx) {
    // The replacement's identity cannot serve without the volume.
    state.replacement_context = nullptr;
    if (r->identity_attached && r->identity_attached == state.session_identity) stick_session_end();
    retire(&r->identity_attached);
    state.replacement_candidate = r;
  }
  forget_context(ctx);
  // False if the session already ended above, so it is not ended twice.
  bool session_here = state.session_active && state.session_identity == &ctx->identity;
  // Identity first: it was attached after the volume.
  retire(&ctx->identity_attached);
  if (ctx->volume_attached) {
    retire(&ctx->volume_attached);
    state.volume_attached = 0;
    state.stick_wanted = 0;
    GenesisSession none = {};
    stick_marker_store(&none);
  }
  blkdev_close(&ctx->drive);
  if (session_here) {
    stick_session_end();
    // Only the replacement left and the volume is still here, so the session can open again when
    // that stick returns. If the volume went too, the marker copy was cleared above and nothing is
    // wanted.
    if (state.volume_attached && stick_marker_copy().has_replacement) state.stick_wanted = 1;
  }
}

// Ends only the session: the volume and the identity stay attached unless the caller retires them.
void stick_session_end() {
  state.session_active = 0;
  state.session_identity = nullptr;
  wipe(state.keys.seed, sizeof state.keys.seed);
  state.keys.installed = 0;
  console_println("Vorn: session ended -- reattach to re-authenticate");
}

const char* stick_prompt_name() { return state.session_active ? "vorn" : nullptr; }
int32_t stick_present() { return state.volume_attached ? 1 : 0; }
int32_t stick_session_active() { return state.session_active ? 1 : 0; }
int32_t stick_wanted() { return state.stick_wanted ? 1 : 0; }
const uint8_t* stick_key_scratch() { return key_scratch; }

// Begins with the parked drive, so one that was turned down earlier is returned at once unless the
// first poll finds it pulled. While waiting is set, recognise_drive puts new drives into pending.
// The wait ends with 0 when the volume goes away or a key is pressed, and that key is consumed.
int32_t stick_wait_new_drive(BlockDevice** drive, uint64_t* bytes) {
  state.pending = state.parked;
  state.parked = nullptr;
  state.waiting = 1;
  int32_t got = 0;
  for (;;) {
    stick_poll();
    if (state.pending) {
      got = 1;
      break;
    }
    if (!state.volume_attached || read_key() >= 0) break;
    wait_for_interrupt();
  }
  state.waiting = 0;
  if (got) {
    if (drive) *drive = &state.pending->drive;
    // Widened before the multiplication: 7,000,000 blocks are 7,168,000,000 bytes, more than 32
    // bits hold.
    if (bytes) *bytes = static_cast<uint64_t>(state.pending->drive.block_count) * 1024;
  }
  return got;
}

void stick_pending_park() {
  if (!state.pending) return;
  state.parked = state.pending;
  state.pending = nullptr;
}

int32_t stick_has_pending_drive() { return state.pending ? 1 : 0; }

void stick_recognise_pending() {
  StickPortContext* ctx = state.pending;
  // Cleared first, since recognition may park the same drive and it must not be in both places.
  state.pending = nullptr;
  if (ctx) stick_recognise(ctx);
}

int32_t mint_vorn_read_line(char* buffer, uint64_t size) {
  if (!buffer || size == 0) return 0;
  uint64_t n = 0;
  for (;;) {
    int32_t k = read_key();
    if (k < 0) {
      // Gives up once the volume or the pending drive is gone; the poll below is what notices a
      // pull while no key arrives.
      if (!state.volume_attached || !state.pending) return 0;
      stick_poll();
      wait_for_interrupt();
      continue;
    }
    // On an empty line a backspace falls through and matches no later branch, so it is ignored.
    if ((k == 8 || k == 127) && n > 0) {
      console_print("\b \b");
      n--;
    } else if (k == '\r' || k == '\n') {
      console_putc('\n');
      buffer[n] = 0;
      return 1;
    } else if (k >= 32 && k <= 126 && n + 1 < size) {
      // One byte is kept for the terminator: a buffer of 4 takes three characters, and further
      // ones are dropped without an echo.
      buffer[n++] = static_cast<char>(k);
      console_putc(static_cast<char>(k));
    }
  }
}

const MintVornIo* stick_mint_vorn_io() { return &SERVICE_IO; }

#if defined(DREVALCORE_HOST)
void stick_service_reset_for_tests() {
  for (PortArray& p : ports) p = PortArray{};
  for (XhciController& c : controllers) c = XhciController{};
  state = ServiceState{};
  GenesisSession none = {};
  stick_marker_store(&none);
  wipe(key_scratch, sizeof key_scratch);
  wait_hook = nullptr;
}

void stick_set_wait_hook_for_tests(void (*hook)()) { wait_hook = hook; }
#endif
