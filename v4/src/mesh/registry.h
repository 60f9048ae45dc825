// The registry of nodes and the fabric requests -6 to -18.
//
// Every placed node of the system has an entry: its id, its parent's id and
// its place. A node asks its kernel for a service by storing a request number
// into port 0; the port-0 dispatcher hands -6..-18 to mesh_fabric_request,
// which serves them on the node's own data stack: arguments popped, results
// pushed. The rights rule: a node may wire, unwire and report on itself and
// its own children; only the owner place (Hera's) may sleep, wake and kill.
// A refusal stores error 12 into the node's NODE-ERROR, which raises fault 5
// in it.
//
// Rules that hold:
// - Place and port numbers from a node that are negative or too large name no
//   place or port; byte addresses are checked against 0..0x1FFFF before any
//   cell is touched; node values never become host pointers.
// - The callbacks belong to the kernel; any of them may be null.
#pragma once

#include "mesh.h"

// Every request number a node can store into port 0.
enum KernelRequest : int32_t {
  REQ_BLOCK = -1,
  REQ_BUFFER = -2,
  REQ_UPDATE = -3,
  REQ_SAVE_BUFFERS = -4,
  REQ_EMPTY_BUFFERS = -5,
  REQ_NODE_ME = -6,
  REQ_NODE_BORN = -7,
  REQ_NODE_WIRE = -8,
  REQ_NODE_UNWIRE = -9,
  REQ_NODE_SLEEP = -10,
  REQ_NODE_WAKE = -11,
  REQ_NODE_KILL = -12,
  REQ_NODE_PARITY = -13,
  REQ_CAPSULE_OPEN = -14,
  REQ_CAPSULE_CELL = -15,
  REQ_CAPSULE_LINE = -16,
  REQ_NODE_CHILD = -17,
  REQ_NODE_PLACE = -18,
  REQ_TELL_DEFINED = -19,
  REQ_TELL_FORGOTTEN = -20,
  REQ_PHYSICS_FIRST = -21,  // FREEZE-WORD ...
  REQ_PHYSICS_LAST = -42,   // ... L8-HOLD
  REQ_KERNEL_BYE = 1,
  REQ_KERNEL_MINT_VORN = 2,
};

// Stored into NODE-ERROR for a refused request ("Argument out of range").
constexpr int64_t REQ_REFUSED_ERROR = 12;
constexpr uint32_t CAPSULE_NAME_MAX = 64;
constexpr uint32_t CAPSULE_LINE_MAX = 64;
constexpr int64_t NODE_BYTE_ADDR_END = 0x20000;  // byte addresses: four to a cell

struct RegistryEntry {
  int64_t id;  // 0: a free entry
  uint64_t parent;  // 0 for Hera
  uint32_t place;
};

struct Registry {
  Mesh* mesh;
  RegistryEntry* entries;
  uint32_t count;
  uint32_t owner_place;  // the only place allowed to sleep, wake and kill
  // Places a new node and returns its place, or a negative number.
  int32_t (*birth)(uint64_t user);
  // A node was taken out of the mesh; its memory is the callee's.
  void (*death)(uint64_t user, uint32_t place, NodeState* node);
  // Non-zero when the capsule was opened for that place.
  int32_t (*capsule_open)(uint64_t user, uint32_t place, const uint8_t* name, uint32_t length);
  // Non-zero when a cell was given.
  int32_t (*capsule_cell)(uint64_t user, uint32_t place, uint64_t* cell);
  // Fills 64 bytes; the line's length, or -1 at the end.
  int32_t (*capsule_line)(uint64_t user, uint32_t place, uint8_t* buffer);
  // A parent reports its newborn child.
  void (*parity)(uint64_t user, uint32_t place, int64_t id, NodeState* node);
  uint64_t user;
};

// Sets the mesh, the entry table (cleared) and the owner; no callbacks.
void mesh_registry_init(Registry* registry, Mesh* mesh, RegistryEntry* entries, uint32_t count,
                        uint32_t owner_place);
// 1, or 0 when the id is 0 or less, already present, or no entry is free.
int32_t mesh_registry_add(Registry* registry, int64_t id, uint32_t place, uint64_t parent);
RegistryEntry* mesh_registry_find(const Registry* registry, int64_t id);
RegistryEntry* mesh_registry_at_place(const Registry* registry, uint32_t place);
int32_t mesh_may_act_on(const Registry* registry, const RegistryEntry* caller, uint32_t target_place);
// 1 when the request was one of -6..-18 and the place holds a node (served
// or refused), else 0.
int32_t mesh_fabric_request(Registry* registry, uint32_t place, int64_t request);
void mesh_tell_gone(Registry* registry, int64_t killed_id);
