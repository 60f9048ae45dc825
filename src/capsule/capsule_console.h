// The capsule console relay: the VM that the console serves instead of Hera
// (set by USE, cleared by KILL and EJECT).
#pragma once

struct VM;

// The VM the console currently relays its lines to, or null.
VM* console_redirect_vm();
// Relays the console's lines to vm from now on; null serves Hera again.
void console_redirect_set(VM* vm);
