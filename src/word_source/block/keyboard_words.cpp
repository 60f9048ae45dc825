// The keyboard word set: KBD-SCAN KBD-DEBUG VKBD-EVENT VKBD-DEBUG KEY-EVENT ALT+TAB.
//
// A program reads the key events that normally feed the console: VKBD-EVENT
// takes the oldest event of the virtio-input ring with its raw value (1 press,
// 0 release, 2 repeat); KEY-EVENT takes the next event of every keyboard (USB
// first) with its press state. An event taken here is gone: the console never
// sees it. Both push a single 0 when nothing waits. Pushes go through vm_push,
// whose overflow error is the words' only failure.
#include "drevalcore/console/console.h"
#include "drevalcore/console/kbd.h"
#include "drevalcore/virtio/virtio_input.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr Cell TRUE_FLAG = -1;

void w_kbd_scan(VM* vm) { vm_push(vm, 0); }

void w_kbd_debug(VM* vm) {
  vm_push(vm, 0);
  vm_push(vm, 0);
}

void w_vkbd_event(VM* vm) {
  uint16_t code = 0;
  int32_t value = 0;
  if (!virtio_input_get_key(&code, &value)) return vm_push(vm, 0);
  vm_push(vm, code);
  vm_push(vm, value);
  vm_push(vm, TRUE_FLAG);
}

void w_vkbd_debug(VM* vm) { vm_push(vm, virtio_input_irq_count()); }

void w_key_event(VM* vm) {
  uint16_t code = 0;
  int32_t pressed = 0;
  if (!kbd_next_event(&code, &pressed)) return vm_push(vm, 0);
  vm_push(vm, code);
  vm_push(vm, pressed);
  vm_push(vm, TRUE_FLAG);
}

void w_alt_tab(VM*) { console_screen_toggle_view(); }

}  // namespace

void keyboard_words_register(VM* vm) {
  vm_register_word(vm, "KBD-SCAN", w_kbd_scan);
  vm_register_word(vm, "KBD-DEBUG", w_kbd_debug);
  vm_register_word(vm, "VKBD-EVENT", w_vkbd_event);
  vm_register_word(vm, "VKBD-DEBUG", w_vkbd_debug);
  vm_register_word(vm, "KEY-EVENT", w_key_event);
  vm_register_word(vm, "ALT+TAB", w_alt_tab);
}
