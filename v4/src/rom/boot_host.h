// The ROM boot: one node, the system node, is given the host ROM (an
// assembler of the node source notation written in node code) and is fed the
// node system's sixteen "v4:sys:" sources through its console; the ROM
// assembles them into the node's RAM and jumps into what it assembled.
//
// Callers fill a BootHost and call v4_rom_boot once; it answers 1 when the
// system was assembled and sleeps waiting for its first message (wire
// operation 8), else 0 after printing why through the host's write callback.
// The node's RAM is then the system that the bring-up serialises into the
// nucleus of every other node.
//
// While it runs, the system node is on the single-node fabric: its port 1 is
// the host port (a host in-queue and out-queue), no other port has queues.
//
// Rules that hold:
// - Every failure prints one line beginning "V4: " and answers 0; nothing
//   is retried.
// - ROM word counts come from the ROM image in use (the generated one unless
//   the host names another); nothing here spells them.
// - Node values are only used after range checks; the node's RAM is read
//   through checked accessors, never a node value as a host pointer.
#pragma once

#include "drevalcore/capsule/capsule.h"
#include "host/node_blocks.h"
#include "mesh/mesh.h"

struct PostCase;

typedef void (*V4WriteFn)(const char* text, uint32_t length);
typedef int32_t (*V4KeyFn)();

// A capsule image to look capsules up in: the generated image's tables, or a
// test's own.
struct V4CapsuleImage {
  const CapsuleDirectory* dir;
  const CapsuleDescriptor* descs;
  const CapsuleName* names;
  const CapsuleSignature* sigs;
  const uint8_t* arena;
};

struct BootHost {
  NodeState* node;     // the system node
  NodeHooks* hooks;    // its hooks; the instruction count is printed after the assembly
  uint64_t* counters;  // its 32 opcode counters
  HostMap* map;        // writable: the image record is written into it
  V4WriteFn write;
  V4KeyFn key;  // the next key, -1 none, -2 no keyboard at all
  const char* const* kernel_word_names;
  uint32_t kernel_word_count;
  void (*kernel_word)(NodeState* node, uint32_t number);
  int32_t (*extra_request)(uint64_t user, NodeState* node, int64_t request);
  uint64_t user;
  const char* const* capsule_names;
  uint32_t capsule_count;
  // Where the boot takes its ROM and its capsules: the generated ROM and
  // capsule image when null.
  const uint64_t* rom;
  uint32_t rom_words;
  const V4CapsuleImage* capsules;
  // Node steps the ROM boot took: to assemble the system, and in all (the
  // start included). Written by v4_rom_assemble_system; read by nothing on
  // the boot path (the benchmarks report them).
  uint64_t assembly_steps;
  uint64_t steps;
  // The POST cases the standalone host runs: the built-in table when null.
  const PostCase* post_cases;
  uint32_t post_count;
};

constexpr uint32_t V4_SYSTEM_SOURCE_COUNT = 16;
extern const char* const V4_SYSTEM_SOURCES[V4_SYSTEM_SOURCE_COUNT];

constexpr uint64_t V4_ASSEMBLY_STEP_LIMIT = 400000000ull;
constexpr uint64_t V4_START_STEP_LIMIT = 4000000000ull;
constexpr uint32_t V4_ROM_ERROR_POLL = 1024;  // steps between looks at (FAILED)
constexpr uint8_t V4_SOURCE_END = 0x1C;       // FS, after each source's "\n"
constexpr uint8_t V4_TEXT_END = 0x04;         // EOT, after the last source

// The text of a code the ROM leaves in (FAILED) (rom/rom_errors.h); "an error the ROM has no words for" outside 1..26.
const char* v4_rom_error_text(int64_t code);

// ---- ROM boot (rom_boot.cpp) ---------------------------------------------
int32_t v4_rom_boot(BootHost* host);
int32_t v4_rom_assemble_system(BootHost* host);

// ---- Capsules, ROM and printing (boot_support.cpp) -----------------------
// The payload of the named capsule after its checks, with its descriptor;
// null after printing why. Only an invalid signature refuses: the other
// signature answers are printed and the capsule is used.
const uint8_t* v4_capsule_find(const BootHost* host, const char* name, const CapsuleDescriptor** desc);
// v4_capsule_find, with the payload's length, capsule id and hash.
const uint8_t* v4_capsule_payload(const BootHost* host, const char* name, uint64_t* length, uint64_t* id,
                                  uint64_t* hash);
// The capsule image the host looks in.
const V4CapsuleImage* v4_capsule_image(const BootHost* host);
// The ROM the host boots: its words and count.
const uint64_t* v4_boot_rom(const BootHost* host, uint32_t* words);
// FNV-1a 64 over the generated host ROM's words; v4_rom_hash_of over any.
uint64_t v4_rom_hash();
uint64_t v4_rom_hash_of(const uint64_t* words, uint32_t count);
// The words on the (LATEST) chain.
uint32_t v4_word_count(const NodeState* node, const HostMap* map);
// Printing through a write callback: a NUL-terminated text, an unsigned
// decimal, "0x" and 16 lower-case hex digits, a signed decimal.
void v4_print(V4WriteFn write, const char* text);
void v4_print_u32(V4WriteFn write, uint32_t n);
void v4_print_hex64(V4WriteFn write, uint64_t v);
void v4_print_i64(V4WriteFn write, int64_t v);
// A RAM cell of the node, 0 outside RAM (no memory-mapped effects).
int64_t v4_ram_cell(const NodeState* node, int64_t addr);

// ---- Single-node fabric (solo_fabric.cpp) ---------------------------------
// The host port's two queues and the system node's block buffers.
WireQueue* v4_solo_in_queue();
WireQueue* v4_solo_out_queue();
NodeBlocks* v4_solo_blocks();
uint32_t v4_solo_step(BootHost* host);
// The step, then the pending wire operation's result; 1 when none is pending.
uint32_t v4_solo_tick(BootHost* host);
// 1 when the pending operation was answered, 0 while a sleep stays pending.
uint32_t v4_solo_wire_op(BootHost* host);

// ---- Standalone host (solo_host.cpp) --------------------------------------
// One node booted without a mesh: the ROM boot, the kernel words, the
// capsules ("v4:forth79.4th", then the host's list), the seal, the POST over
// the host's cases, COLD, then "PARITY:V4_SYSTEM ...", "PARITY:OK" and
// "POST: PASSED" and 1; any failure prints why, "PARITY:FAIL" and
// "POST: FAILED" and answers 0. Nothing on the system's boot path calls it.
int32_t v4_solo_boot(BootHost* host);
// A capsule written into kernel blocks and LOADed by the node, then its
// "PARITY:V4_CAPSULE" line; 1, or 0 after printing why.
int32_t v4_solo_load_capsule(BootHost* host, const char* name);
// Sends a line to the node and runs it until its end message: its result
// (0 QUIT, 1 completed, 2 error), or -1 too long, -2 stopped or stuck, -3 it
// reads a key and there is no keyboard, -4 it waits for another line, -5 no
// room in the queue. Output goes into out (every byte counted in
// *out_length, the first capacity kept), or with no out to the write
// callback.
int32_t v4_solo_run(BootHost* host, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                    uint32_t* out_length);
