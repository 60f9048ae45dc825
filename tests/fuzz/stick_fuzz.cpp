// libFuzzer harness for the stick service's recognition of a USB drive: the
// input becomes a 1 MiB drive (its first part laid from block 0, the rest
// over the drive's last blocks, where a backup GPT lies) that the service
// recognises and then detaches, as a scan does when the drive is plugged and
// pulled. Invariants: the recognition scratch is zero afterwards, a session
// opens only with a valid marker, and after the detach nothing of the drive
// is left in the block subsystem and no session is open.
// `make fuzz` builds it as build/fuzz/stick_fuzz; run it longer by hand, e.g.
//   build/fuzz/stick_fuzz -max_len=70000 -max_total_time=60 CORPUS_DIR
//
// Input: byte 0 holds flags (bit 0: stamp a GPT header and an entry array
// whose first two entries are the identity partition and a volume partition
// of 6 x byte 1 + 2 sectors, both CRCs right; bit 1: stamp the volume
// header's magic and version at the volume partition's start; bit 2: stamp
// a valid Artemis superblock where the volume partition's end puts it; bit 3:
// the machine booted from a stick with the disk GUID the GPT names); byte 1
// the volume's length; the rest is the drive content as above.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "image_drive.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_types.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "drevalcore/vm/identity/stick_marker.h"
#include "drevalcore/vm/identity/stick_service.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace {

constexpr uint32_t BLOCKS = 1024;
constexpr uint64_t BYTES = uint64_t{BLOCKS} * 1024;
constexpr uint64_t SECTORS = BYTES / 512;
uint8_t image[BYTES];
uint8_t area[BLK_RAM_AREA_MIN];

bool ready() {
  static bool ok = [] {
    fake::set_counter(1000);
    timer_init(nullptr);
    klog_set_level(-1);
    return memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
  }();
  return ok;
}

void check(bool condition) {
  if (!condition) abort();
}

uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// The volume partition's first and last LBA as the stamped entry holds them.
void volume_span(uint64_t* first, uint64_t* last) {
  const uint8_t* e = image + 1024 + 128;
  *first = get64(e + 32);
  *last = get64(e + 40);
}

void stamp(uint8_t flags, uint8_t length, BootDisk* boot) {
  if (flags & 1) {
    // The identity partition at LBA 64..255, the volume from 256 to an end
    // the input chooses (an even length, inside the usable range).
    uint8_t* id = image + 1024;
    uint8_t* vol = image + 1024 + 128;
    memcpy(id, GPT_TYPE_IDENTITY, 16);
    memcpy(vol, GPT_TYPE_VOLUME, 16);
    gpt_put_u64_le(id + 32, 64);
    gpt_put_u64_le(id + 40, 255);
    uint64_t span = uint64_t{length} * 3;
    gpt_put_u64_le(vol + 32, 256);
    gpt_put_u64_le(vol + 40, 256 + 2 * span + 1);
    uint8_t* g = image + 512;
    memcpy(g, "EFI PART", 8);
    gpt_put_u32_le(g + 8, 0x00010000);
    gpt_put_u32_le(g + 12, 92);
    gpt_put_u64_le(g + 24, 1);
    gpt_put_u64_le(g + 32, SECTORS - 1);
    gpt_put_u64_le(g + 40, 34);
    gpt_put_u64_le(g + 48, SECTORS - 34);
    gpt_put_u64_le(g + 72, 2);
    gpt_put_u32_le(g + 80, 128);
    gpt_put_u32_le(g + 84, 128);
    gpt_put_u32_le(g + 88, gpt_crc32(image + 1024, 128 * 128));
    gpt_put_u32_le(g + 16, 0);
    gpt_put_u32_le(g + 16, gpt_crc32(g, 92));
    image[510] = 0x55;
    image[511] = 0xAA;
    image[446 + 4] = 0xEE;
    if (flags & 8) {
      boot->probed = 1;
      boot->is_stick = 1;
      memcpy(boot->disk_guid, g + 56, 16);
    }
  }
  uint64_t first = 0, last = 0;
  volume_span(&first, &last);
  if (!(flags & 1) || first >= last || last >= SECTORS) return;
  if (flags & 2) {
    uint8_t* h = image + first * 512;
    gpt_put_u32_le(h, VOLUME_MAGIC);
    gpt_put_u32_le(h + 4, VOLUME_VERSION);
  }
  uint64_t pages = (last - first + 1) / 8;
  if ((flags & 4) && pages > ARTEMIS_SB_PAGES_FROM_END) {
    ArtemisSuperblock sb{};
    sb.magic = ARTEMIS_SB_MAGIC;
    sb.const_32 = 1;
    sb.crc = crc64(&sb, ARTEMIS_SB_CRC_SPAN);
    memcpy(image + first * 512 + (pages - ARTEMIS_SB_PAGES_FROM_END) * 4096, &sb, 56);
  }
}

constexpr const BlockDeviceOps& DRIVE_OPS = fuzzdrive::ImageDrive<image, BLOCKS>::OPS;

uint32_t devices_in_chain() {
  uint32_t n = 0;
  for (BlkDeviceEntry* e = blk_state()->chain; e; e = e->next)
    if (e->device) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready() || size < 2) return 0;
  uint8_t flags = data[0];
  uint8_t length = data[1];
  data += 2;
  size -= 2;
  fuzzdrive::fill_ends(image, BYTES, data, size);
  BootDisk boot{};
  stamp(flags, length, &boot);

  if (blk_subsys_init(area, sizeof area) != 0) return 0;
  stick_service_reset_for_tests();
  stick_service_start(&boot);
  StickPortContext ctx{};
  BlockDeviceConfig cfg = {1024, BLOCKS, nullptr};
  if (blkdev_open(&ctx.drive, &DRIVE_OPS, &cfg) != 0) return 0;

  stick_recognise(&ctx);
  const uint8_t* scratch = stick_key_scratch();
  for (int i = 0; i < 64; i++) check(scratch[i] == 0);
  if (stick_session_active()) check(stick_marker_copy().valid == 1 && stick_present() == 1);
  check(devices_in_chain() <= 2);

  stick_detach(&ctx);
  check(devices_in_chain() == 0);
  check(stick_present() == 0 && stick_session_active() == 0);
  stick_service_reset_for_tests();
  blk_subsys_shutdown();
  return 0;
}
