// The v4 host: the one record (V4Host) through which every engine routine
// reaches the kernel, and the engine's side of the kernel entry points.
//
// The kernel fills a V4Host once (its static arrays, nodes and callbacks),
// calls v4_bring_up, then lets the mesh run through v4_pump (idle time) and
// v4_console_line (a line for Hera, ticks until she answers). Hera is the
// node at place 0, registry id 10; the host talks to her through her port 1,
// a host port whose queues it reads and writes, and speaks as id 1. Every
// node reaches its kernel through port 0, whose device is the dispatcher
// v4_kernel_request.
//
// Rules that hold:
// - The engine reaches the record through the current host, recorded on
//   entry by v4_bring_up, v4_pump and v4_console_line; there is one.
// - Nothing here allocates: nodes born later come from the alloc_node
//   callback and go back through free_node.
// - Node values are range-checked before use and never become host pointers;
//   a request a node may not make stores error 12 into its NODE-ERROR.
// - Every bring-up failure prints one line beginning "V4: " through write.
#pragma once

#include "host/node_blocks.h"
#include "mesh/message.h"
#include "mesh/registry.h"
#include "rom/boot_host.h"

struct WordAccount;  // a node word's account (host/word_accounts.h)
struct NodePhysics;  // a place's physics record (host/physics.h)

constexpr uint32_t V4_PLACES = 16;
constexpr uint32_t V4_QUEUES = 64;
constexpr uint32_t V4_MAX_PLACES = 64;  // cell positions and opened capsules are kept for this many
constexpr uint32_t V4_NUCLEUS_MAX = 65600;
constexpr uint32_t V4_ACCOUNTS_PER_PLACE = 1024;
constexpr uint32_t V4_WORD_START_BYTES = 4096;  // one bit per node RAM address
constexpr int64_t V4_HERA_ID = 10;
constexpr uint32_t V4_HERA_CONSOLE_PORT = 1;
constexpr uint32_t V4_KERNEL_PORT = 0;
constexpr uint64_t V4_DEAD_PORT_ERROR = 18;
constexpr uint64_t V4_TICK_LIMIT = 4000000000ull;
constexpr uint64_t V4_BREAK_TICKS = 65536;
// The error a break raises in Hera: the number after the last of her error
// texts, so that she reports it as "Error 27" and ends the line as failed.
constexpr uint64_t V4_BREAK_ERROR = 27;
constexpr uint32_t V4_SLEEP_IDLE_LIMIT = 2000000;
constexpr uint32_t V4_LINE_MAX = 1024;
constexpr uint32_t V4_KERNEL_WORD_LINE_MAX = 64;
constexpr const char V4_NUCLEUS_CAPSULE[] = "v4:nucleus-64.f18";

struct V4Host {
  Place* places;
  uint32_t place_count;
  WireQueue* queues;
  uint32_t pool_size;
  RegistryEntry* registry_entries;
  NodeBlocks* blocks;          // one per place
  NodeState* system_node;      // where the ROM assembles the system
  NodeState* hera;             // always at place 0
  PortDevice* port_devices;    // one per place: the place's port-0 device
  NodeState* (*alloc_node)(uint64_t user);
  void (*free_node)(uint64_t user, NodeState* node);
  void (*on_birth)(uint64_t user, uint32_t place);
  void (*on_death)(uint64_t user, uint32_t place);
  void (*on_parity)(uint64_t user, uint32_t place, int64_t id, NodeState* node);
  V4WriteFn write;
  V4KeyFn key;  // -1 when no key waits
  // 1 when the break key was pressed since the line began (asked every
  // V4_BREAK_TICKS ticks of a console line); null: no break key.
  int32_t (*break_key)(uint64_t user);
  const char* const* kernel_words;  // numbered from 1
  uint32_t kernel_word_count;
  void (*kernel_word)(NodeState* node, uint32_t number);
  const char* const* host_capsules;  // loaded after "v4:forth79.4th"
  uint32_t host_capsule_count;
  HostMap* map;  // the writable copy
  WordAccount* word_accounts;  // place_count rows of 1024; null without accounts
  uint8_t* word_starts;        // place_count rows of 4096 bytes; null without accounts
  NodePhysics* physics;        // one per place; null without physics
  uint64_t (*clock)(uint64_t user);
  // Optional: a count that moves whenever the clock may have (the kernel's
  // heartbeat count). While it stands still and the physics has caught up
  // with the last reading, a mesh tick does not ask the clock again: the
  // reading would be the same. Null: the clock is asked every mesh tick.
  const volatile uint64_t* clock_epoch;
  uint64_t clock_epoch_seen;  // the count at the last reading
  uint64_t clock_read;        // the last reading
  void* (*alloc)(uint64_t user, uint64_t bytes);
  void (*free)(uint64_t user, void* p);
  void (*word_forgotten)(uint64_t user, uint32_t place, uint32_t account);
  uint64_t user;
  Mesh mesh;
  Registry registry;
  uint64_t physics_tick;
  uint32_t hera_place;
  uint64_t nucleus[V4_NUCLEUS_MAX];
  uint32_t nucleus_length;
  uint32_t hera_feed;  // the next nucleus word Hera's port 0 gives
  uint32_t cell_positions[V4_MAX_PLACES];  // 0 none open, else next CAPSULE-CELL index + 1
  uint32_t completions;
  uint64_t last_completion_sender;
  uint64_t last_completion_result;
  uint64_t pending_sender;  // whose late completions the drain swallows
  int32_t pending_count;
  // The bring-up's boot host (capsule lookups of the host services use it),
  // and where the engine takes its ROMs and capsules: the generated ones
  // when null.
  BootHost boot;
  const uint64_t* host_rom;
  uint32_t host_rom_words;
  const uint64_t* mesh_rom;
  uint32_t mesh_rom_words;
  const V4CapsuleImage* capsules;
};

// The current host: read on every node call and opcode by the hooks, so the
// read is inline.
extern V4Host* v4_host_current;
inline V4Host* v4_current_host() { return v4_host_current; }
void v4_set_current_host(V4Host* host);
// The ROM images the host runs: its own when given, else the generated ones.
const uint64_t* v4_host_rom_of(const V4Host* host, uint32_t* words);
const uint64_t* v4_mesh_rom_of(const V4Host* host, uint32_t* words);

// ---- Host services for nodes (host_services.cpp) --------------------------
int32_t v4_node_attach(V4Host* host, uint32_t place, NodeState* node, const uint64_t* rom, uint32_t words,
                       int32_t nucleus);
// The write handler of every port 0: serves the request on the node's stack.
int32_t v4_kernel_request(PortDevice* device, uint64_t request);
// The read handler of Hera's port 0 while she takes the nucleus.
int32_t v4_nucleus_feed(PortDevice* device, uint64_t* word);
void v4_nucleus_collect(void* host, uint64_t word);
// Registry callbacks (user is the host).
int32_t v4_node_birth(uint64_t user);
void v4_node_death(uint64_t user, uint32_t place, NodeState* node);
void v4_node_parity(uint64_t user, uint32_t place, int64_t id, NodeState* node);
void v4_accounts_reset(V4Host* host, uint32_t place, NodeState* node);
// The first "(TELL-DEFINED)" and "(TELL-FORGOTTEN)" on a node's (LATEST)
// chain; 0 for one not found.
void v4_find_tell_words(const NodeState* node, const HostMap* map, int64_t* defined, int64_t* forgotten);

// ---- Capsules for nodes (capsule_services.cpp) -----------------------------
constexpr uint32_t V4_LOAD_LINE_MAX = 24;

// The part of a text that CAPSULE-LINE still gives, and whether lines are
// kept yet (a "Block N" header starts keeping them).
struct V4OpenedRange {
  const uint8_t* at;
  const uint8_t* end;
  int32_t keep;
};

int32_t v4_capsule_open(uint64_t user, uint32_t place, const uint8_t* name, uint32_t length);
int32_t v4_capsule_cell(uint64_t user, uint32_t place, uint64_t* word);
int32_t v4_capsule_line(uint64_t user, uint32_t place, uint8_t* buffer);
int32_t v4_capsule_next_line(V4OpenedRange* range, uint8_t* buffer, uint32_t capacity);
// The text into kernel blocks; the load line ("N LOAD", N the lowest kernel
// block) into line (V4_LOAD_LINE_MAX bytes) and its length, 0 when the text
// had no blocks, -1 on failure.
int32_t v4_capsule_to_blocks(const uint8_t* text, uint64_t length, char* line);
int32_t v4_load_capsule(V4Host* host, const char* name);
// Forgets one place's open capsule (its node died), or every place's (the
// bring-up's set-up).
void v4_capsules_forget_place(uint32_t place);
void v4_capsules_forget_all();

// ---- Bring-up (bring_up.cpp) -----------------------------------------------
// The stages of v4_bring_up_hera, each 1 or 0 after printing why.
int32_t v4_bring_up(V4Host* host);
int32_t v4_bring_up_hera(V4Host* host);
int32_t v4_bring_up_system(V4Host* host);    // steps 1-3: the ROM boot and the nucleus
int32_t v4_bring_up_mesh(V4Host* host);      // steps 4-7: Hera placed, wired, fed the nucleus
int32_t v4_bring_up_identity(V4Host* host);  // steps 8-11: registry, who she is, kernel words
int32_t v4_bring_up_capsules(V4Host* host);  // steps 12-13: the Forth capsules, sealing
int32_t v4_bring_up_post(V4Host* host);      // step 14
int32_t v4_bring_up_finish(V4Host* host);    // steps 15-17: COLD, the system line, init.4th

// ---- The console line path (console_line.cpp) ------------------------------
enum V4LineResult : int32_t {
  V4_LINE_QUIT = 0,
  V4_LINE_DONE = 1,
  V4_LINE_ERROR = 2,
  V4_LINE_TOO_LONG = -1,
  V4_LINE_STOPPED = -2,
  V4_LINE_NEEDS_KEY = -3,
  V4_LINE_MORE = -4,
  V4_LINE_REFUSED = -5,
};

int32_t v4_console_line(V4Host* host, int64_t id, const char* text, uint32_t length);
// A break for node n: the error V4_BREAK_ERROR raised where it runs (or as
// the failure of the port it waits on), so that its error path ends the text
// it serves. Nothing for a node without an error path.
void v4_break_node(NodeState* n);
uint32_t v4_pump(V4Host* host);
uint32_t v4_tick(V4Host* host);
int32_t v4_has_work(V4Host* host);
int32_t v4_drain_output(V4Host* host, uint64_t* last_sender, uint64_t* last_result, uint32_t* fresh);
void v4_host_print(const char* text);
// The POST's line runner and writer (user is the host).
int32_t v4_post_run_line(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                         uint32_t* out_length);
void v4_post_write(void* user, const char* text, uint32_t length);
// The writer installed while a line's output is captured.
void v4_capture_write(const char* text, uint32_t length);
// Sends a line with its output captured into at most capacity bytes (none
// kept for 0); the line's result. The bytes written are counted in *written.
int32_t v4_console_line_captured(V4Host* host, int64_t id, const char* text, uint32_t length, uint8_t* out,
                                 uint32_t capacity, uint32_t* written);
