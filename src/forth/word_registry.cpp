// Registration of native words and the FORTH-79 master list.
//
// register_forth79_words runs the 33 registrars once per VM, from vm_init, in
// a fixed order. Stable word ids are handed out in creation order, so this
// order fixes every built-in word's id (DROP is 0) and which of two namesakes
// is older; the entries of sets 1 to 14 form the FORTH vocabulary's chain.
#include "vm.h"
#include "forth/word_sets.h"

void vm_register_word(VM* vm, const char* name, WordHandler handler) {
  if (!vm || !name) return;
  uint64_t len = 0;
  while (name[len]) len++;
  if (vm_create_word(vm, name, len, handler))
    VM_TRACE("Registered word: %s", name);
  else
    log_message(LOG_ERROR, "Failed to register word: %s", name);
}

void vm_register_immediate(VM* vm, const char* name, WordHandler handler) {
  DictEntry* before = vm ? vm->latest : nullptr;
  vm_register_word(vm, name, handler);
  if (vm && vm->latest != before) vm_make_immediate(vm);
}

void vm_register_inline(VM* vm, const char* name, WordHandler handler, InnerOp op) {
  DictEntry* before = vm ? vm->latest : nullptr;
  vm_register_word(vm, name, handler);
  if (vm && vm->latest != before && vm->latest->handler == handler) vm->latest->inner_op = op;
}

void register_forth79_words(VM* vm) {
  using Registrar = void (*)(VM*);
  static constexpr Registrar kMasterOrder[] = {
      register_stack_words,
      register_return_stack_words,
      register_memory_words,
      register_arithmetic_words,
      register_logical_words,
      register_mixed_arithmetic_words,
      register_double_words,
      register_number_output_words,
      register_string_words,
      register_terminal_io_words,
      register_block_words,
      register_dictionary_space_words,
      register_dictionary_words,
      register_vocabulary_words,
      register_system_words,
      register_editor_words,
      register_defining_words,
      register_control_words,
      register_quillmoth_words,
      register_acl_words,
      register_physics_diagnostic_words,
      register_pipelining_words,
      register_physics_freeze_words,
      register_heat_optimization_words,
      register_log_words,
      register_q48_words,
      register_inference_words,
      register_defer_words,
      keyboard_words_register,
      register_ttf_words,
      register_scroll_words,
      register_heartbeat_words,
      register_blk_attach_words,
  };
  static_assert(sizeof(kMasterOrder) / sizeof(kMasterOrder[0]) == 33, "33 word sets");
  log_message(LOG_INFO, "Registering FORTH-79 Standard word set...");
  for (Registrar r : kMasterOrder) r(vm);
  log_message(LOG_INFO, "FORTH-79 Standard word set registration complete");
}
