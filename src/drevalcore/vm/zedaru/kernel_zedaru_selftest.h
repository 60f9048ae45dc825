// Kernel-Zedaru start-up self-tests: the v3 start-up proves the message
// transport, its heat ledger and its channels with synthetic identities
// {0, n} before the console opens.
//
// The start-up calls kh_selftest_alloc_release right after the Stadium quota
// grant self-test, and kh_selftests_after_births once Zizode and Artemis are
// born and have switch-signal slots. Each test prints its title, then "PASS",
// "FAIL" or a "SKIPPED (...)" notice, and answers the same as a verdict.
//
// Rules: a test gives its synthetic senders Stadium quota from Hera; the ids
// keep their quota slots afterwards, so a second run in the same system is
// refused its grants. A failed check only changes the verdict: the test then
// skips its further sending, delivering and closing steps, but it always gives
// back message slots it holds itself, channels it took only to fill the table
// and messages left waiting for its synthetic receivers. Nothing here stops
// the start-up.
#pragma once

#include "drevalcore/rt/types.h"

enum KhSelftestVerdict : int32_t {
  KH_SELFTEST_PASS = 0,
  KH_SELFTEST_FAIL = 1,
  KH_SELFTEST_SKIPPED = 2,
};

// Holds, releases, decays and audits message slots for {0, 3}.
KhSelftestVerdict kh_selftest_alloc_release();
// Hera, Zizode and Artemis are registered members of channel 0.
KhSelftestVerdict kh_selftest_common_channel();
// A channel opened, joined, left and closed by {0, 5}.
KhSelftestVerdict kh_selftest_private_topic();
// {0, 7} publishes to three subscribers, whose queues are drained.
KhSelftestVerdict kh_selftest_publish();
// A message published to the VM "Zedaru" waits through a VM-EXEC and is
// delivered once; skipped without a live Zedaru.
KhSelftestVerdict kh_selftest_drain();
// Single-slot limits and a 3,000-byte text in chunks from {0, 13} to {0, 14}.
KhSelftestVerdict kh_selftest_chunk();
// Channel negotiation between {0, 15} and {0, 16}, also with every id taken.
KhSelftestVerdict kh_selftest_negotiation();
// Hera's and Zedaru's ZEDARU-CHANNEL-OPEN? answers; skipped without both.
KhSelftestVerdict kh_selftest_channel_policy();
// The seven tests after the births, in the start-up's order.
void kh_selftests_after_births();
