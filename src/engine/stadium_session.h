// Stadium sessions: for one VM identity, its parent, its name, the Stadium
// cell of its patron and whether that patron is pinned.
//
// One record per Stadium quota slot, made right after the Stadium; a record,
// once registered, stays for the life of the system (also after its VM
// dies). An identity has at most one session. The caller of session_register
// stores the patron cell into the record's cell field; session_set_pinned
// then pins or unpins that cell, which the Stadium never evicts while pinned.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

constexpr uint32_t STADIUM_SESSION_NAME_MAX = 63;

struct StadiumSession {
  VmId identity;         // vm_id_none() while free
  uint32_t pinned;       // 1 or 0
  uint32_t pad;          // 0
  VmId parent;           // the VM that bore it (the root's own id for patron zero)
  char name[64];         // at most 63 characters and a NUL
  uint8_t reserved[40];  // 0
  int64_t cell;          // the patron cell, -1 none
};

// Creates the table from the Stadium's slot count; 0, or -1 when the slot
// count is 0 or the table cannot be allocated.
int32_t session_table_init();
// The identity's record, or null.
StadiumSession* session_find(VmId id);
// Registers id with its parent and name (cut to 63 characters, null gives
// ""); the record (cell -1, unpinned), or null for a duplicate or a full table.
StadiumSession* session_register(VmId id, VmId parent, const char* name);
// Sets the session's pin and that of its patron cell while the cell is still
// the identity's resident; nothing without a session.
void session_set_pinned(VmId id, int32_t flag);
// The pinned flag, 0 without a session.
int32_t session_is_pinned(VmId id);
