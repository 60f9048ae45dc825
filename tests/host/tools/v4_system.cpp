// v4-system: the whole v4 system booted natively, with Hera's console on
// standard input and output (the development loop of the node system).
//
//   v4-system [--plain] [--debug] [--heap-mib=N] < session.fs
//
// It boots as the kernel's v4 start does: the block layer over a RAM area,
// the ROM assembling the node system from the image's sources, Hera's
// bring-up (nucleus, kernel words, capsules, POST, COLD, init.4th), the block
// chain set up anew with the RAM drive and "EMPTY-BUFFERS" sent to Hera.
// Then each input line is echoed after the prompt by the v4 line editor, sent
// to Hera and answered as the v4 console answers it. The mesh runs inside
// each line and, before each read, until nothing is left to run; while no
// key has come the console's idle passes run.
//
// The heartbeat runs as the kernel's timer drives it, from the wall clock:
// a tick whenever its (adapting) interval has passed, then the deferred
// service, which samples the Stadium (set up and fed from the nodes as the
// kernel does). The physics clock is heartbeat ticks since the bring-up.
//
// Exit status: 0 when the input ended (or BYE ran), 1 when v4 did not start
// or Hera stopped on a fault (after the dump). --plain leaves out the colour
// codes; --debug shows the kernel's debug log lines (the heartbeat's fits
// among them); --heap-mib sets the kernel heap, 64 to 192 MiB (192; the
// Stadium takes a hundredth of it, so a small heap samples it faster).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/block/ramdrive.h"
#include "engine/heartbeat.h"
#include "engine/stadium.h"
#include "engine/stadium_opcodes.h"
#include "engine/stadium_session.h"
#include "engine/stadium_words.h"
#include "fakes/fake_mmio.h"
#include "host/dump.h"
#include "host/physics.h"
#include "fixtures/v4_host_arrays.h"
#include "host/v4_host.h"
#include "host/word_accounts.h"
#include "kernel/v4_console.h"
#include "kernel/v4_kernel.h"
#include "fixtures/memmap_builder.h"

namespace {

constexpr uint32_t PUMP_LIMIT = 1000000;  // background work run before a read

bool plain = false;
V4Host* the_host = nullptr;
uint64_t seen_ids[V4_PLACES] = {};

// Standard output, without ESC [ ... letter sequences when plain.
void out(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) {
    if (plain && text[i] == '\x1b' && i + 1 < length && text[i + 1] == '[') {
      uint32_t j = i + 2;
      while (j < length && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) j++;
      i = j;
      continue;
    }
    std::fputc(text[i], stdout);
  }
}

// What the kernel side printed (log lines of the block layer) goes out too.
void flush_kernel_console() {
  std::string& uart = fake::uart_output();
  std::string text;
  for (char c : uart)
    if (c != '\r') text.push_back(c);
  uart.clear();
  out(text.data(), static_cast<uint32_t>(text.size()));
  std::fflush(stdout);
}

void say(const char* text) { out(text, static_cast<uint32_t>(std::strlen(text))); }

void dump_write(void*, const char* text, uint32_t length) { out(text, length); }

[[noreturn]] void stop(const char* line, uint32_t length) {
  v4_dump_host(the_host, line, length, dump_write, nullptr);
  flush_kernel_console();
  std::exit(1);
}

// A byte of standard input within timeout_ms (-1: wait): -1 none yet, -2
// the input ended.
int32_t read_key(int timeout_ms) {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  unsigned char c;
  return read(0, &c, 1) == 1 ? c : -2;
}

// Hera's key prompt reads standard input too; when it has ended there is no
// key to give her.
int32_t hera_key() {
  int32_t c = read_key(-1);
  if (c == -2) {
    say("\nv4-system: input ended while Hera waits for a key\n");
    std::fflush(stdout);
    std::exit(0);
  }
  return c;
}

void kernel_word(NodeState*, uint32_t number) {
  if (number == 1) {
    say("BYE: cold restart\n");
    std::fflush(stdout);
    std::exit(0);
  }
  if (number == 2) say("MINT-VORN: the stick mint is not available\n");
}

int32_t io_key(void*) {
  // Nodes that can still run do so before the console waits.
  for (uint32_t i = 0; i < PUMP_LIMIT && v4_has_work(the_host); i++) v4_pump(the_host);
  flush_kernel_console();
  return read_key(5);
}
void io_write(void*, const char* text, uint32_t length) { out(text, length); }
uint64_t io_ticks(void*) { return heartbeat_ticks(); }
void io_idle(void*, uint32_t) {
  v4_feed_stadium_from(the_host, seen_ids);
  v4_pump(the_host);
}
void io_cursor(void*, int32_t) {}
void io_feed(void*) {
  v4_feed_stadium_from(the_host, seen_ids);
  flush_kernel_console();
}
int32_t io_send(void*, const char* text, uint32_t length) {
  return v4_console_line(the_host, V4_HERA_ID, text, length);
}
void io_stopped(void*, const char* line, uint32_t length) { stop(line, length); }

struct Storage : v4test::V4HostArrays, v4test::V4AccountArrays {
  std::vector<uint8_t> area = std::vector<uint8_t>(RAMDRIVE_AREA_SIZE);
  std::vector<uint8_t> drive = std::vector<uint8_t>(RAMDRIVE_BUFFER_SIZE);
};

// The heartbeat's timer: a tick each time the interval has passed since the
// last one (at most 100 at once: a long stall does not come back as a
// burst), armed once the bring-up succeeded.
bool clock_set = false;
uint64_t clock_start = 0;
std::chrono::steady_clock::time_point next_beat;
void heartbeat_timer() {
  if (!clock_set) return;
  auto now = std::chrono::steady_clock::now();
  for (uint32_t k = 0; k < 100 && now >= next_beat; k++) {
    heartbeat_tick();
    next_beat += std::chrono::nanoseconds(heartbeat_interval_ns());
  }
  if (now >= next_beat) next_beat = now + std::chrono::nanoseconds(heartbeat_interval_ns());
}

// The physics clock, as the kernel's: the heartbeat's deferred work, then
// heartbeat ticks since the bring-up succeeded, 0 before.
uint64_t physics_clock(uint64_t) {
  heartbeat_timer();
  heartbeat_service();
  return clock_set ? heartbeat_ticks() - clock_start : 0;
}

// Nodes born at the console, kept where the leak check at exit still finds
// them (a plain array: no destructor runs before that check).
constexpr uint32_t BORN_MAX = 64;
NodeState* born[BORN_MAX] = {};

NodeState* alloc_node(uint64_t) {
  for (NodeState*& slot : born)
    if (!slot) return slot = new NodeState();
  return nullptr;  // no room: the birth is refused
}

void free_node(uint64_t, NodeState* n) {
  for (NodeState*& slot : born)
    if (slot == n) slot = nullptr;
  delete n;
}

constexpr const char* KERNEL_WORDS[] = {"BYE", "MINT-VORN"};
constexpr const char* HOST_CAPSULES[] = {"v4:torvelinos.4th", "v4:centre.4th", "v4:hera.4th", "v4:physics.4th"};

void fill(V4Host* h, Storage* s) {
  s->V4HostArrays::attach(h);
  s->V4AccountArrays::attach(h);
  h->alloc_node = alloc_node;
  h->free_node = free_node;
  h->on_parity = [](uint64_t, uint32_t, int64_t id, NodeState* n) {
    char line[96];
    std::snprintf(line, sizeof line, "PARITY:V4_BIRTH node=%lld dict_hash=0x%016llx\n", static_cast<long long>(id),
                  static_cast<unsigned long long>(node_dict_hash(n, the_host->map)));
    say(line);
  };
  h->write = out;
  h->key = hera_key;
  h->kernel_words = KERNEL_WORDS;
  h->kernel_word_count = 2;
  h->kernel_word = kernel_word;
  h->host_capsules = HOST_CAPSULES;
  h->host_capsule_count = 4;
  h->clock = physics_clock;
  h->alloc = [](uint64_t, uint64_t n) -> void* { return std::calloc(1, n); };
  h->free = [](uint64_t, void* p) { std::free(p); };
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  uint64_t heap_mib = 192;
  for (int i = 1; i < argc; i++) {
    char* end = nullptr;
    bool heap = std::strncmp(argv[i], "--heap-mib=", 11) == 0;
    if (heap) heap_mib = std::strtoull(argv[i] + 11, &end, 10);
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (std::strcmp(argv[i], "--debug") == 0) {
      debug = true;
    } else if (heap && *end == 0 && heap_mib >= 64 && heap_mib <= 192) {
      // the heap's size in MiB
    } else {
      std::fprintf(stderr, "usage: %s [--plain] [--debug] [--heap-mib=64..192] < input\n", argv[0]);
      return 2;
    }
  }
  if (!memtest::kernel_heap_over_low_ram(256ull << 20, heap_mib << 20)) {
    std::fprintf(stderr, "v4-system: cannot set up the kernel heap\n");
    return 1;
  }
  console_serial_init(0);
  klog_set_level(debug ? LOG_DEBUG : LOG_WARN);
  heartbeat_init(0, 100);
  // The Stadium belongs to Hera's node, as at the kernel's v4 start.
  VmId hera = node_identity(static_cast<uint64_t>(V4_HERA_ID));
  stadium_init(hera);
  session_table_init();
  stadium_seat_first_patron(hera, "Hera");
  stadium_words_init();
  stadium_blocks_init();
  stadium_opcodes_init();

  auto host = std::make_unique<V4Host>();
  auto storage = std::make_unique<Storage>();
  the_host = host.get();
  fill(host.get(), storage.get());

  say("Quillmoth v4: Hera, born in the kernel's fabric\n");
  heartbeat_set_sample_source(v4_heartbeat_sample);
  blk_subsys_init(storage->area.data(), storage->area.size());
  if (!v4_bring_up(host.get())) {
    say("Quillmoth v4: not started\n");
    stop(nullptr, 0);
  }
  clock_start = heartbeat_ticks();
  clock_set = true;
  next_beat = std::chrono::steady_clock::now() + std::chrono::nanoseconds(heartbeat_interval_ns());
  // The device start: the block chain anew with the RAM drive.
  std::vector<uint8_t> area(RAMDRIVE_AREA_SIZE), drive(RAMDRIVE_BUFFER_SIZE);
  if (capsule_ramdrive_register(nullptr, area.data(), area.size(), drive.data()) != 0) {
    say("Quillmoth v4: the block chain could not be set up\n");
    return 1;
  }
  static constexpr char LET_GO[] = "EMPTY-BUFFERS";
  if (v4_console_line(host.get(), V4_HERA_ID, LET_GO, sizeof LET_GO - 1) != V4_LINE_DONE) {
    say("Quillmoth v4: the node did not let go of POST's blocks\n");
    stop(LET_GO, sizeof LET_GO - 1);
  }
  flush_kernel_console();

  const V4ConsoleIo io = {io_key, io_write, io_ticks, io_idle, io_cursor, io_feed, io_send, io_stopped, nullptr};
  static char line[V4_CONSOLE_LINE_MAX];
  while (v4_console_step(&io, line)) {
  }
  say("\n");
  flush_kernel_console();
  return 0;
}
