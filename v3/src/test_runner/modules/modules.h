// The suite's modules: each table module's table and runner, and the ACL
// module's hand-written runner.
#pragma once

#include "test_runner/test_common.h"

// Declares the modules' tables and runners so that other files can reach them. In C++ a const
// object at namespace scope is private to its file unless an extern declaration comes first, so a
// module file must include this header before it defines its table. The runners share the one
// shape, a VM pointer in and nothing back, that test_run_suite calls through a module's runner
// pointer.
extern const TestTable stack_words_table;
extern const TestTable return_stack_words_table;
extern const TestTable memory_words_table;
extern const TestTable arithmetic_words_table;
extern const TestTable logical_words_table;
extern const TestTable mixed_arithmetic_words_table;
extern const TestTable double_words_table;
extern const TestTable format_words_table;
extern const TestTable string_words_table;
extern const TestTable io_words_table;
extern const TestTable block_words_table;
extern const TestTable dictionary_words_table;
extern const TestTable dictionary_manipulation_words_table;
extern const TestTable vocabulary_words_table;
extern const TestTable system_words_table;
extern const TestTable defining_words_table;
extern const TestTable control_words_table;
extern const TestTable quillmoth_words_table;
extern const TestTable mama_forth_words_table;
extern const TestTable q48_words_table;
extern const TestTable inference_words_table;
extern const TestTable physics_freeze_words_table;

void run_stack_words_test(VM* vm);
void run_return_stack_words_test(VM* vm);
void run_memory_words_test(VM* vm);
void run_arithmetic_words_test(VM* vm);
void run_logical_words_test(VM* vm);
void run_mixed_arithmetic_words_test(VM* vm);
void run_double_words_test(VM* vm);
void run_format_words_test(VM* vm);
void run_string_words_test(VM* vm);
void run_io_words_test(VM* vm);
void run_block_words_test(VM* vm);
void run_dictionary_words_test(VM* vm);
void run_dictionary_manipulation_words_test(VM* vm);
void run_vocabulary_words_test(VM* vm);
void run_system_words_test(VM* vm);
// This name ends in tests where the other runners end in test; a definition under the singular
// name would not satisfy this declaration at link time.
void run_defining_words_tests(VM* vm);
void run_control_words_test(VM* vm);
void run_quillmoth_words_test(VM* vm);
// No table is declared above for this module, so it can be run through this function but not
// through test_run_table with a table from here.
void run_acl_words_test(VM* vm);
void run_mama_forth_words_test(VM* vm);
void run_q48_words_test(VM* vm);
void run_inference_words_test(VM* vm);
void run_physics_freeze_words_test(VM* vm);
