// Console input of the runtime library: lines and keys from the console's
// VM, which is the VM the console relays to, else Hera. The stream argument
// is ignored.
#include "capsule/capsule_console.h"
#include "hera/console_repl.h"
#include "drevalcore/rt/rt.h"
#include "hera/hera_boot.h"

namespace rt {

static VM* console_vm() {
  VM* vm = console_redirect_vm();
  return vm ? vm : vm_hera();
}

char* fgets(char* buf, int32_t n, Stream* stream) {
  if (!buf || n < 1) return nullptr;
  console_read_line(buf, static_cast<uint64_t>(n), console_vm(), false);
  return buf;
}

int32_t getchar() { return console_read_key(); }
int32_t getc(Stream* stream) { return getchar(); }
int32_t fgetc(Stream* stream) { return getchar(); }
int32_t kbhit() { return console_key_available() ? 1 : 0; }

}  // namespace rt
