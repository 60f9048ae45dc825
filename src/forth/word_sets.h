// The registrars of the FORTH-79 word sets, in the master order in which
// register_forth79_words runs them (see word_registry.cpp). Each lives in
// src/word_source/<room>/<set>_words.cpp and registers its words with
// vm_register_word in the order its set documents.
#pragma once

struct VM;

void register_stack_words(VM* vm);              // 1
void register_return_stack_words(VM* vm);       // 2
void register_memory_words(VM* vm);             // 3
void register_arithmetic_words(VM* vm);         // 4
void register_logical_words(VM* vm);            // 5
void register_mixed_arithmetic_words(VM* vm);   // 6
void register_double_words(VM* vm);             // 7
void register_number_output_words(VM* vm);      // 8
void register_string_words(VM* vm);             // 9
void register_terminal_io_words(VM* vm);        // 10
void register_block_words(VM* vm);              // 11
void register_dictionary_space_words(VM* vm);   // 12
void register_dictionary_words(VM* vm);         // 13
void register_vocabulary_words(VM* vm);         // 14, ends the FORTH vocabulary
void register_system_words(VM* vm);             // 15
void register_editor_words(VM* vm);             // 16
void register_defining_words(VM* vm);           // 17
void register_control_words(VM* vm);            // 18
void register_quillmoth_words(VM* vm);          // 19
void register_acl_words(VM* vm);                // 20
void register_physics_diagnostic_words(VM* vm); // 21
void register_pipelining_words(VM* vm);         // 22
void register_physics_freeze_words(VM* vm);     // 23
void register_heat_optimization_words(VM* vm);  // 24
void register_log_words(VM* vm);                // 25
void register_q48_words(VM* vm);                // 26
void register_inference_words(VM* vm);          // 27
void register_defer_words(VM* vm);              // 28
void keyboard_words_register(VM* vm);           // 29
void register_ttf_words(VM* vm);                // 30
void register_scroll_words(VM* vm);             // 31
void register_heartbeat_words(VM* vm);          // 32
void register_blk_attach_words(VM* vm);         // 33

// The four thermal demonstration words; no start-up path calls it.
void register_physics_demo_words(VM* vm);
