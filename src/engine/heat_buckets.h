// Heat-sorted lookup: the heat percentiles a VM keeps, the reordering of the
// shared first-character index by heat (hottest first), the heat-aware lookup
// and the heartbeat's once-a-second choice of lookup strategy.
//
// The bucket search picks the newest visible match of the whole bucket, so the
// order of a bucket changes only how it is scanned, never what a lookup finds:
// both strategies return the same entry. The index is shared by all VMs and is
// rebuilt in chain order whenever another VM's chain is looked up, so a
// reordering lasts until the next rebuild. A reorganisation first brings the
// index up to date for its own VM, so it never reads a header that a FORGET
// or a teardown (of any VM) freed since the last build.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;

constexpr uint32_t LOOKUP_NAIVE = 0;
constexpr uint32_t LOOKUP_HEAT_AWARE = 1;
// Heats read from LATEST toward older entries for the percentiles.
constexpr uint32_t HEAT_PERCENTILE_SAMPLES = 1024;
// The tuning runs at most once per this much monotonic time.
constexpr uint64_t LOOKUP_TUNE_INTERVAL_NS = 1000000000ull;
// Rolling-window change counts above this choose the heat-aware lookup.
constexpr uint64_t LOOKUP_DIVERSITY_THRESHOLD = 70;

// Comparators for the runtime library's sort: two int64_t heats ascending,
// and two DictEntry pointers by execution heat, hotter first.
int32_t dict_cmp_heat_asc(const void* a, const void* b);
int32_t dict_cmp_heat_desc(const void* a, const void* b);

// Recomputes the VM's p25, p50 and p75 over the heats of its newest 1024
// entries (all 0 for an empty chain).
void dict_heat_percentiles(VM* vm);
// Sorts every bucket of the shared index by heat, hottest first, keeping the
// order of equal heats; stamps the VM's time of the last reorganisation.
void dict_reorganize_buckets_by_heat(VM* vm);
// The lookup of strategy 1: the newest visible entry of that name in the
// first-character bucket, or null (also for a null VM or name, or length 0).
DictEntry* dict_lookup_heat_aware(VM* vm, const char* name, uint64_t len);
// The heartbeat's step: at most once per second, percentiles, reorganisation
// and the strategy from the rolling window's diversity.
void dict_tune_lookup_strategy(VM* vm);
