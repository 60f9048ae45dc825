// The console relay: one VM pointer, null while the console serves Hera.
#include "capsule_console.h"

namespace {

constinit VM* redirect = nullptr;

}  // namespace

VM* console_redirect_vm() { return redirect; }

void console_redirect_set(VM* vm) { redirect = vm; }
