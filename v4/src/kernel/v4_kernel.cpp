// The kernel's side of v4 (see v4_kernel.h): the static storage, the host
// record and its callbacks, v4_start, the Stadium feed and the console.
//
// Two ends halt the whole machine: a bring-up that fails and a console line
// on which Hera stopped. The second flushes the block layer first, and so does
// BYE before its reset, so that no updated block of an attached disk is lost.
#include "kernel/v4_kernel.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/console/console.h"
#include "drevalcore/console/console_break.h"
#include "drevalcore/console/console_input.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/identity/mint_vorn.h"
#include "drevalcore/vm/identity/stick_service.h"
#include "engine/heartbeat.h"
#include "host/dump.h"
#include "host/physics.h"
#include "host/word_accounts.h"
#include "kernel/v4_console.h"
#include "engine/stadium.h"
#include "engine/stadium_opcodes.h"

namespace {

constexpr uint64_t BLOCK_AREA_BYTES = 2129920;
constexpr uint64_t SAMPLE_CELLS = 5500;
// One pair per word account of a place. The drain zeroes each count after handing it over, so a
// pair dropped for lack of room would be lost.
constexpr uint32_t WORD_PAIRS = 1024;

// The order matters: v4_host_kernel_word gets a word's position counted from 1, so BYE is 1 and
// VORN-SESSION? is 3.
constexpr const char* KERNEL_WORDS[] = {"BYE", "MINT-VORN", "VORN-SESSION?"};
constexpr const char* HOST_CAPSULES[] = {"v4:torvelinos.4th", "v4:centre.4th", "v4:hera.4th", "v4:physics.4th"};

constinit V4Host host = {};
constinit Place places[V4_PLACES] = {};
constinit WireQueue queues[V4_QUEUES] = {};
constinit RegistryEntry entries[V4_PLACES] = {};
constinit NodeBlocks node_blocks[V4_PLACES] = {};
constinit PortDevice devices[V4_PLACES] = {};
constinit NodeState system_node = {};
constinit NodeState hera = {};
constinit HostMap map = {};
constinit NodePhysics physics[V4_PLACES] = {};
constinit uint8_t block_area[BLOCK_AREA_BYTES] = {};

// Per place, the node ID last accepted by the Stadium feed; 0 while none is.
constinit uint64_t seen_ids[V4_PLACES] = {};
constinit uint64_t clock_start = 0;
constinit bool clock_set = false;
constinit StadiumSampleCursor sampler = {};
constinit char line_buffer[V4_CONSOLE_LINE_MAX] = {};

// About 12 KB, so it is kept static and refilled for each place; two feeds must not run at once.
struct WordCounts {
  uint32_t count;
  uint32_t ids[WORD_PAIRS];
  uint64_t counts[WORD_PAIRS];
};
constinit WordCounts collected = {};

void collect_word_count(void* user, uint32_t index, uint64_t count) {
  WordCounts* c = static_cast<WordCounts*>(user);
  if (c->count >= WORD_PAIRS) return;
  c->ids[c->count] = index;
  c->counts[c->count] = count;
  c->count++;
}

VmId hera_identity() { return node_identity(static_cast<uint64_t>(V4_HERA_ID)); }

void dump_write(void*, const char* text, uint32_t length) { v4_host_write(text, length); }

// The kernel's console: the serial line and screen, the heartbeat, this host.
int32_t io_key(void*) { return v4_host_key(); }
void io_write(void*, const char* text, uint32_t length) { v4_host_write(text, length); }
uint64_t io_ticks(void*) { return heartbeat_ticks(); }
void io_cursor(void*, int32_t shown) {
  if (shown) console_screen_cursor_on();
  else console_screen_cursor_off();
}
// Runs between key polls. With work in the mesh it pumps a fixed 4096 times before the next key is
// looked at; without work the processor sleeps until an interrupt.
void io_idle(void*, uint32_t kept) {
  // The USB scan may attach a disk; only while nothing is typed yet.
  if (kept == 0) stick_poll();
  else heartbeat_service();
  v4_feed_stadium();
  if (v4_has_work(&host)) {
    for (uint32_t i = 0; i < 4096; i++) v4_pump(&host);
  } else {
    arch_wait_for_interrupt();
  }
}
void io_feed(void*) { v4_feed_stadium(); }
// A line runs with the break key armed: Ctrl-C (serial line or keyboard)
// ends it through Hera's error path instead of the tick limit's halt.
int32_t io_send(void*, const char* text, uint32_t length) {
  // The earlier break state is put back afterwards. v4_send_line itself does not arm the key, so a
  // direct call, as in v4_start, leaves the break state as it was.
  uint32_t previous = console_break_begin();
  int32_t r = v4_send_line(text, length);
  console_break_end(previous);
  return r;
}
int32_t host_break_key(uint64_t) { return console_break_poll() ? 1 : 0; }
// The dump comes before the flush, so the nodes are printed even if the flush gets stuck.
[[noreturn]] void halt_after_dump(const char* line, uint32_t length) {
  v4_dump_nodes(line, length);
  blk_flush(0);
  arch_halt();
}
void io_stopped(void*, const char* line, uint32_t length) { halt_after_dump(line, length); }

// Positional, in the field order of V4ConsoleIo. The write and stopped members have the same type,
// so swapping them would compile and halt the machine at the first output.
constexpr V4ConsoleIo KERNEL_CONSOLE = {io_key,  io_write, io_ticks,   io_idle, io_cursor,
                                        io_feed, io_send,  io_stopped, nullptr};

void fill_host() {
  map = V4_HOST_MAP;
  host.places = places;
  host.place_count = V4_PLACES;
  host.queues = queues;
  host.pool_size = V4_QUEUES;
  host.registry_entries = entries;
  host.blocks = node_blocks;
  host.system_node = &system_node;
  host.hera = &hera;
  host.port_devices = devices;
  host.alloc_node = v4_host_alloc_node;
  host.free_node = v4_host_free_node;
  host.on_birth = nullptr;
  host.on_death = v4_host_node_died;
  host.on_parity = v4_host_birth_parity;
  host.write = v4_host_write;
  host.key = v4_host_key;
  host.break_key = host_break_key;
  host.kernel_words = KERNEL_WORDS;
  host.kernel_word_count = DV_ARRAY_COUNT(KERNEL_WORDS);
  host.kernel_word = v4_host_kernel_word;
  host.host_capsules = HOST_CAPSULES;
  host.host_capsule_count = DV_ARRAY_COUNT(HOST_CAPSULES);
  host.map = &map;
  host.physics = physics;
  host.clock = v4_host_clock;
  // The clock reads the heartbeat count and runs its deferred service, which
  // has work only after a heartbeat: the mesh asks again when the count moves.
  host.clock_epoch = &heartbeat_state()->ticks;
  // Memory is handed out zeroed, which kmalloc alone does not promise here; null is passed on when
  // there is none.
  host.alloc = [](uint64_t, uint64_t n) -> void* {
    void* p = kmalloc(n);
    if (p) rt::memset(p, 0, n);
    return p;
  };
  // v4_account_reset gives an account's release memory back through this, so that memory must come
  // from kmalloc.
  host.free = [](uint64_t, void* p) { kfree(p); };
  host.word_forgotten = v4_host_word_forgotten;
  host.user = 0;
}

// The word accounts and word-start bitmaps, or none (v4 then runs without
// word accounting).
void allocate_accounts() {
  // Both pointers are set together or both stay null, and the call hook charges nothing unless
  // both are there. At 96 bytes an account and 1024 accounts a place, the accounts take 98304
  // bytes per place.
  host.word_accounts = nullptr;
  host.word_starts = nullptr;
  uint64_t account = v4_word_account_bytes();
  uint64_t accounts_bytes = account * V4_PLACES * V4_ACCOUNTS_PER_PLACE;
  uint64_t starts_bytes = static_cast<uint64_t>(V4_PLACES) * V4_WORD_START_BYTES;
  void* a = kmalloc(accounts_bytes);
  void* s = kmalloc(starts_bytes);
  if (!a || !s) {
    if (a) kfree(a);
    if (s) kfree(s);
    console_println("Quillmoth v4: no room for the words' accounts; words are not charged");
    return;
  }
  // Zero is the empty state: an account with xt 0 is free, and a clear bit marks no word start.
  rt::memset(a, 0, accounts_bytes);
  rt::memset(s, 0, starts_bytes);
  host.word_accounts = static_cast<WordAccount*>(a);
  host.word_starts = static_cast<uint8_t*>(s);
}

}  // namespace

VmId node_identity(uint64_t id) { return VmId{V4_NODE_TAG, static_cast<uint32_t>(id)}; }

V4Host* v4_kernel_host() { return &host; }
const char* v4_line_buffer() { return line_buffer; }

NodeState* v4_host_alloc_node(uint64_t) {
  void* p = kmalloc(sizeof(NodeState));
  if (p) rt::memset(p, 0, sizeof(NodeState));
  return static_cast<NodeState*>(p);
}

void v4_host_free_node(uint64_t, NodeState* node) { kfree(node); }

// Retires the dead node's Stadium records under the ID the feed last saw. A node that was never
// fed has none, and is skipped.
void v4_host_node_died(uint64_t, uint32_t place) {
  if (place >= V4_PLACES) return;
  if (seen_ids[place] != 0) {
    VmId id = node_identity(seen_ids[place]);
    stadium_opcodes_reset(id);
    stadium_quota_retire(id, hera_identity());
    stadium_words_report(hera_identity());
  }
  // Cleared last, since the ID is needed above. The next node in this place then counts as new to
  // the feed.
  seen_ids[place] = 0;
}

void v4_host_birth_parity(uint64_t, uint32_t, int64_t id, NodeState* node) {
  char line[96];
  rt::snprintf(line, sizeof line, "PARITY:V4_BIRTH node=%lld dict_hash=0x%016llx", static_cast<long long>(id),
               static_cast<unsigned long long>(node_dict_hash(node, &map)));
  console_println(line);
}

void v4_host_write(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) console_putc(text[i]);
}

// Folds every negative result into -1. The line editor takes -2 as the end of input, so passing
// that through would end a console that must not end.
int32_t v4_host_key() {
  int32_t k = console_poll_key();
  return k < 0 ? -1 : k;
}

void v4_host_kernel_word(NodeState* node, uint32_t number) {
  if (number == 1) {
    blk_flush(0);  // updated blocks of an attached disk go out before the reset
    console_println("BYE: cold restart");
    psci_system_reset();
  }
  if (number == 2) mint_vorn();
  // VORN-SESSION? ( -- flag ): true while Vorn's stick holds the session.
  if (number == 3) node_ds_push(node, stick_session_active() ? -1 : 0);
}

// Ticks since bring-up finished, and 0 until then. The deferred heartbeat service runs first on
// every reading.
uint64_t v4_host_clock(uint64_t) {
  heartbeat_service();
  return clock_set ? heartbeat_ticks() - clock_start : 0;
}

void v4_host_word_forgotten(uint64_t, uint32_t place, uint32_t account) {
  if (place < V4_PLACES && seen_ids[place] != 0) stadium_word_evict(node_identity(seen_ids[place]), account);
}

int32_t v4_heartbeat_sample(uint64_t* out) { return stadium_conservation_sample(&sampler, SAMPLE_CELLS, out); }

void v4_start(V4DeviceStart devices_start, const BootDisk* boot_disk) {
  console_println("Quillmoth v4: Hera, born in the kernel's fabric");
  fill_host();
  // Must precede bring-up: v4_word_defined records nothing without accounts, so words defined
  // earlier would never be charged.
  allocate_accounts();
  heartbeat_set_sample_source(v4_heartbeat_sample);
  host.user = 0;
  blk_subsys_init(block_area, sizeof block_area);

  if (!v4_bring_up(&host)) {
    console_println("Quillmoth v4: not started");
    v4_dump_nodes(nullptr, 0);
    arch_halt();
  }
  // Taken only after bring-up, so the time spent there does not count.
  clock_start = heartbeat_ticks();
  clock_set = true;

  if (devices_start) {
    devices_start();
    // Has the node drop the block buffers it holds from the device start. Any answer but done
    // halts the machine; sizeof less 1 leaves out the closing zero byte.
    static constexpr char LET_GO[] = "EMPTY-BUFFERS";
    if (v4_send_line(LET_GO, sizeof LET_GO - 1) != V4_LINE_DONE) {
      console_println("Quillmoth v4: the node did not let go of POST's blocks");
      v4_dump_nodes(LET_GO, sizeof LET_GO - 1);
      arch_halt();
    }
  }
  stick_service_start(boot_disk);
  console_set_screen_routing(1);
  console_screen_use_ttf();
}

void v4_feed_stadium() { v4_feed_stadium_from(&host, seen_ids); }

// For each place with a live node, registers a new ID, then passes on its opcode counters and the
// word counts gathered since the last feed. The caller's seen array needs V4_PLACES entries,
// whatever the host's place count.
void v4_feed_stadium_from(V4Host* h, uint64_t* seen) {
  uint64_t now = heartbeat_ticks();
  for (uint32_t p = 0; p < V4_PLACES && p < h->place_count; p++) {
    NodeState* node = mesh_node_at(&h->mesh, p);
    if (!node) continue;
    int64_t id = v4_ram_cell(node, h->map->me);
    if (id <= 0) continue;
    VmId identity = node_identity(static_cast<uint64_t>(id));
    if (static_cast<uint64_t>(id) != seen[p]) {
      // An identity that already has a slot needs no birth. When the birth is refused, seen stays
      // unchanged and the counts stay undrained, so the next feed tries again and loses no calls.
      if (stadium_slot_of(identity) < 0 && stadium_quota_birth(identity, hera_identity()) != 0) continue;
      seen[p] = static_cast<uint64_t>(id);
    }
    stadium_opcode_feed(identity, node->opcode_counters, now);
    // Emptied for each place, or the previous node's pairs would be charged to this one. An
    // account with 12 undrained calls at index 7 becomes the pair (7, 12) and restarts from 0.
    collected.count = 0;
    v4_drain_word_counts(h, p, collect_word_count, &collected);
    if (collected.count) stadium_word_touch_batch(identity, collected.ids, collected.counts, collected.count, now);
  }
}

int32_t v4_read_line() { return v4_read_line_io(&KERNEL_CONSOLE, line_buffer); }

int32_t v4_send_line(const char* text, uint32_t length) { return v4_console_line(&host, V4_HERA_ID, text, length); }

void v4_console_loop() {
  // The result is ignored because io_key never reports the end of input; a stopped node halts
  // inside the step.
  for (;;) v4_console_step(&KERNEL_CONSOLE, line_buffer);
}

void v4_dump_nodes(const char* line, uint32_t length) { v4_dump_host(&host, line, length, dump_write, nullptr); }
