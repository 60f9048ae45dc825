// Runtimes of the words that the defining and DEFER word sets create; other
// sets compare handlers against them (FORGET, SEE, IS).
#pragma once

struct VM;

void create_runtime(VM* vm);    // CREATE child: pushes its data-field address
void variable_runtime(VM* vm);  // VARIABLE: pushes its cell's VM address
void constant_runtime(VM* vm);  // CONSTANT: pushes its value
void does_rt(VM* vm);           // laid by DOES>: patches LATEST into a DOES> child
void dodoes(VM* vm);            // DOES> child: pushes its data, runs the DOES> body
void defer_runtime(VM* vm);     // DEFER word: runs its target
