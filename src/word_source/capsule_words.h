// The capsule word set of Hera (registered above her fence by her bring-up).
#pragma once

struct VM;

void register_capsule_words(VM* vm);
