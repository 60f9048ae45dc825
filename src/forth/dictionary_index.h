// The shared first-character index behind vm_find_word.
//
// One index serves every VM of the system: 256 buckets of DictEntry pointers
// (oldest first), rebuilt whenever it was built for another VM or another
// chain. Freeing any header invalidates it (dict_index_reset), so it never
// holds a freed entry and a new header at a reused address never passes for
// the chain it was built for.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;

struct DictBucket {
  DictEntry** items;
  uint64_t count;
  uint64_t capacity;
};

// Brings the index up to date for the VM and returns the name's bucket, or null
// when it is empty.
DictBucket* dict_index_bucket(VM* vm, const char* name, uint64_t len);
// Bucket c of the index as it stands, not brought up to date: a caller that
// reads its entries refreshes the index for its VM first, so that no bucket
// still holds a header freed since the last build.
DictBucket* dict_index_bucket_at(uint8_t c);
// The newest visible entry of the bucket with that name, or null.
DictEntry* dict_bucket_search(const DictBucket* bucket, const char* name, uint64_t len);
DictEntry* dict_newer_of(DictEntry* a, DictEntry* b);
void dict_index_refresh(VM* vm);
void dict_index_rebuild(VM* vm);
int32_t dict_bucket_reserve(DictBucket* bucket, uint64_t n);
// Forgets the built-for mark: the next lookup rebuilds.
void dict_index_reset();
// Frees every bucket array.
void dict_index_free();
