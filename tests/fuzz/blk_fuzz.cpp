// libFuzzer harness for the block storage parsers: the input becomes the
// first bytes of a small disk image, which is then mounted as a volume (header,
// bitmap, relocation page, data pages and their metadata cells), put through
// reads, updates, flushes, relocation, runs, migration, fence access and a
// remount, and read as a GPT with partition devices and a home-blocks header.
// `make fuzz` builds it as build/fuzz/blk_fuzz; run it longer by hand, e.g.
//   build/fuzz/blk_fuzz -max_len=65537 -max_total_time=60 CORPUS_DIR
//
// Byte 0 of the input picks the image size (16 + 16 x byte blocks). When
// byte 1 is odd the image starts as a formatted volume with a few blocks
// written (made once per size, at most 1024 blocks: byte 0's low 6 bits), and the rest of the input is XORed over its
// first bytes, so that mounts get past the header's checks and the fuzzer
// works on valid metadata; otherwise the rest is laid at offset 0 of a zero
// image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_reloc.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/console/console.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/block/ramdisk.h"
#include "drevalcore/timer/timer.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace {

// The block layer allocates its entries from the kernel heap and stamps
// blocks with the monotonic clock; log lines are not printed.
bool ready() {
  static bool ok = [] {
    fake::set_counter(1000);
    timer_init(nullptr);
    klog_set_level(-1);
    return memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
  }();
  return ok;
}

constexpr uint32_t MAX_BLOCKS = 4096;
uint8_t area[BLK_RAM_AREA_MIN];
uint8_t image[MAX_BLOCKS * 1024];

void volume_run(BlockDevice* dev) {
  if (blk_subsys_init(area, sizeof area) != 0) return;
  if (blk_subsys_attach_device(dev) != 0) return;
  BlkDeviceEntry* e = blk_system_volume();
  if (!e) return;
  uint64_t first = e->first_lbn;
  uint64_t n = e->user_blocks;
  uint8_t page[4096];
  BlockMeta m;
  for (uint64_t i = 0; i < n && i < 64; i++) {
    volatile const uint8_t* p = blk_get_buffer(first + i, 0);
    if (p) (void)p[1023];
    blk_meta_get(first + i, &m);
    blk_is_allocated(first + i);
  }
  blk_fence_read(0, page);
  blk_fence_read(64, page);
  blk_format_at(first);
  for (uint64_t i = 0; i < n && i < 16; i++) {
    uint8_t* w = blk_get_buffer(first + i, 1);
    if (w) w[0] ^= 1;
    blk_update(first + i);
  }
  if (n > 8) {
    blk_relocate(first + 1, first + 7);
    blk_relocate(first + 2, first + 1);
  }
  // Runs and migration walk every triple head; small volumes keep runs fast.
  if (n <= 512) {
    const uint8_t tag[8] = {'f', 'u', 'z', 'z', 't', 'a', 'g', '0'};
    uint64_t head = 0;
    blk_run_alloc(tag, 2, &head);
    blk_run_find(tag);
    blk_migrate_hot();
  }
  blk_flush(first);
  blk_flush(0);
  blk_unallocate(first);
  blk_subsys_shutdown();
  // Mount again what the first pass left.
  if (blk_subsys_init(area, sizeof area) == 0 && blk_subsys_attach_device(dev) == 0) {
    for (uint64_t i = 0; i < n && i < 8; i++) blk_meta_get(first + i, &m);
    blk_subsys_shutdown();
  }
}

void gpt_run(BlockDevice* dev) {
  GptPartition parts[16];
  uint32_t count = 0;
  gpt_read(dev, parts, 4, &count);
  int32_t r = gpt_read(dev, parts, 16, &count);
  if (r == GPT_OK || r == GPT_TOO_MANY) {
    for (uint32_t i = 0; i < count; i++) {
      BlockDevice part{};
      PartitionDevice rec{};
      if (gpt_part_open(&part, &rec, dev, &parts[i]) != 0) continue;
      uint8_t block[1024];
      blkdev_read(&part, 0, block);
      blkdev_read(&part, part.block_count ? part.block_count - 1 : 0, block);
      BlockDeviceInfo info;
      blkdev_info(&part, &info);
      homeblocks_sig_check(&part, 4, nullptr);
    }
  }
  uint64_t last = 0;
  gpt_grow_partition(dev, GPT_TYPE_VOLUME, ~0ull, &last);
  gpt_read(dev, parts, 16, &count);
}


// A disk with 512-byte sectors over image (blocks of 1 KiB), so that the GPT
// reader looks at it; false when it cannot be opened.
bool open_disk(BlockDevice* dev, uint8_t* space, uint32_t space_size, uint32_t blocks) {
  RamDisk* rd = nullptr;
  if (ramdisk_init(space, space_size, image, blocks, 1024, 0, &rd) != 0) return false;
  static BlockDeviceOps ops = *ramdisk_ops();
  static int32_t (*info)(BlockDevice*, BlockDeviceInfo*) = ops.info;
  ops.info = [](BlockDevice* d, BlockDeviceInfo* out) {
    int32_t r = info(d, out);
    out->sector_size = 512;
    return r;
  };
  *dev = BlockDevice{};
  BlockDeviceConfig cfg = {0, 0, rd};
  return blkdev_open(dev, &ops, &cfg) == 0;
}

// A formatted volume of the given size with its first blocks written.
const std::vector<uint8_t>& formatted(uint32_t blocks) {
  static std::map<uint32_t, std::vector<uint8_t>> made;
  auto it = made.find(blocks);
  if (it != made.end()) return it->second;
  size_t bytes = static_cast<size_t>(blocks) * 1024;
  memset(image, 0, bytes);
  alignas(8) uint8_t space[64];
  BlockDevice dev{};
  if (open_disk(&dev, space, sizeof space, blocks) && blk_subsys_init(area, sizeof area) == 0 &&
      blk_subsys_attach_device(&dev) == 0) {
    if (BlkDeviceEntry* e = blk_system_volume()) {
      blk_format_at(e->first_lbn);
      for (uint64_t i = 0; i < e->user_blocks && i < 8; i++) {
        if (uint8_t* w = blk_get_buffer(e->first_lbn + i, 1)) memset(w, static_cast<int>(0x41 + i), 1024);
        blk_update(e->first_lbn + i);
      }
      blk_flush(0);
    }
    blk_subsys_shutdown();
  }
  return made.emplace(blocks, std::vector<uint8_t>(image, image + bytes)).first->second;
}

// The image the input describes (see the top of the file).
void lay(const uint8_t* data, size_t size, uint32_t blocks) {
  size_t bytes = static_cast<size_t>(blocks) * 1024;
  if (size >= 2 && (data[1] & 1)) {
    const std::vector<uint8_t>& base = formatted(blocks);
    memcpy(image, base.data(), bytes);
    size_t n = size - 2 < bytes ? size - 2 : bytes;
    for (size_t i = 0; i < n; i++) image[i] ^= data[2 + i];
  } else {
    memset(image, 0, bytes);
    size_t n = size - 1 < bytes ? size - 1 : bytes;
    memcpy(image, data + 1, n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || !ready()) return 0;
  fake::uart_clear();
  fake::advance_counter(1000);
  // 16 .. 4096 blocks; a formatted start up to 1024 (kept per size, so few).
  bool fmt = size >= 2 && (data[1] & 1);
  uint32_t blocks = 16 + static_cast<uint32_t>(fmt ? data[0] & 63 : data[0]) * 16;
  lay(data, size, blocks);

  alignas(8) uint8_t space[64];
  BlockDevice dev{};
  if (!open_disk(&dev, space, sizeof space, blocks)) return 0;
  homeblocks_sig_check(&dev, 4, nullptr);
  gpt_run(&dev);

  lay(data, size, blocks);
  volume_run(&dev);
  return 0;
}
