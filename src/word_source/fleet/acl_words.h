// The ACL word set: the native words through which a Forth policy reads and
// writes the access-control fields of a VM's dictionary headers (acl_ttl,
// acl_allow, acl_mode, acl_pinned). Registered in every VM as part of the
// FORTH-79 registration; what a mode means is the policy's business (the
// built-in one is the capsule "ACL.4th").
//
// Rules:
// - An execution token is used only after it proved to be a live header of
//   the calling VM's own dictionary; anything else is refused like 0, with an
//   ERROR line and the error flag, and nothing is read or written through it.
// - A pinned word keeps its fields: the setters consume their cells and change
//   nothing, and ACL-INHERIT leaves a pinned destination alone as well, so no
//   word of the set can undo a pin.
#pragma once

struct VM;
struct DictEntry;

// Pops an execution token: the live entry it names, or null after an ERROR
// line and the error flag (empty stack, 0, or not a live header of this VM).
DictEntry* acl_pop_xt(VM* vm);
// When both are given and dst is not pinned: dst takes src's mode, TTL 0 and
// allow 1.
void acl_inherit(const DictEntry* src, DictEntry* dst);
