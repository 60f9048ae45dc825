// mkstick: builds an image of the superuser's stick for the tests: a GPT disk
// with the identity partition and the volume partition, a formatted volume
// with an Artemis superblock at fence page 64, and a blank identity
// partition. It runs the system's own GPT, volume and Artemis code over the
// image file, so the image is what the system itself would write.
//
//   mkstick OUT.img [DISK_MIB [IDENTITY_MIB [VOLUME_MIB]]]   build (96 16 64)
//   mkstick --check IMG                                        read back
//
// The image file is made sparse at DISK_MIB. GUIDs and the Artemis volume id
// come from /dev/urandom. --check prints what it finds and exits 0 only when
// the image holds both partitions, a volume header, a valid superblock and a
// blank identity partition. Exit status 1 on any error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_types.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/virtio/rng.h"
#include "drevalcore/virtio/virtio.h"
#include "drevalcore/virtio/virtio_rng.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "drevalcore/vm/identity/stick_image.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fakes/fake_pci.h"
#include "fixtures/memmap_builder.h"

namespace {

// The image file as a block device of 1 KiB blocks.
struct FileDisk {
  BlockDevice dev{};
  int fd = -1;
  uint32_t blocks = 0;

  static FileDisk* of(BlockDevice* d) { return static_cast<FileDisk*>(d->priv); }
  static int32_t op_open(BlockDevice* d, const BlockDeviceConfig* c) {
    d->priv = c->priv;
    return 0;
  }
  static int32_t op_close(BlockDevice*) { return 0; }
  static int32_t op_read(BlockDevice* d, uint32_t b, void* buf) {
    return pread(of(d)->fd, buf, 1024, static_cast<off_t>(b) * 1024) == 1024 ? 0 : BLKDEV_EIO;
  }
  static int32_t op_write(BlockDevice* d, uint32_t b, const void* buf) {
    return pwrite(of(d)->fd, buf, 1024, static_cast<off_t>(b) * 1024) == 1024 ? 0 : BLKDEV_EIO;
  }
  static int32_t op_flush(BlockDevice* d) { return fsync(of(d)->fd) == 0 ? 0 : BLKDEV_EIO; }
  static int32_t op_info(BlockDevice* d, BlockDeviceInfo* out) {
    out->block_size = 1024;
    out->block_count = of(d)->blocks;
    out->sector_size = 512;
    out->total_bytes = static_cast<uint64_t>(of(d)->blocks) * 1024;
    out->read_only = 0;
    return 0;
  }
  bool open(const char* path, uint64_t create_bytes) {
    fd = ::open(path, create_bytes ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY, 0644);
    if (fd < 0) return false;
    if (create_bytes && ftruncate(fd, static_cast<off_t>(create_bytes)) != 0) return false;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || size / 1024 > 0xFFFFFFFFll) return false;
    blocks = static_cast<uint32_t>(size / 1024);
    static const BlockDeviceOps ops = {op_open, op_close, op_read, op_write, op_flush, op_info};
    BlockDeviceConfig cfg = {1024, blocks, this};
    return blkdev_open(&dev, &ops, &cfg) == 0;
  }
  ~FileDisk() {
    if (fd >= 0) ::close(fd);
  }
};

// An entropy source for the portable code: a virtio-rng on the fake PCI bus
// that answers from /dev/urandom.
struct UrandomRng {
  fakepci::Acpi acpi;
  fakepci::Ecam ecam;
  fakepci::VirtioDevice dev;
  FILE* f;
  UrandomRng() : dev(ecam, 5, VIRTIO_RNG_DEVICE_ID, {}), f(std::fopen("/dev/urandom", "rb")) {
    fakepci::attach(acpi, ecam);
    dev.on_notify = [this] {
      uint16_t head;
      while (dev.pop_avail(&head)) {
        VirtqDesc d = dev.desc_at(head);
        size_t got = f ? std::fread(dev.buffer<uint8_t>(d), 1, d.len, f) : 0;
        dev.push_used(head, static_cast<uint32_t>(got));
      }
    };
  }
  ~UrandomRng() {
    if (f) std::fclose(f);
  }
};

bool init_runtime(std::vector<uint8_t>& area) {
  if (!memtest::kernel_heap_over_low_ram(128ull << 20, 64ull << 20)) return false;
  console_serial_init(0);
  klog_set_level(LOG_ERROR);
  fake::set_counter(1000000);
  timer_init(nullptr);
  area.assign(BLK_RAM_AREA_MIN, 0);
  return blk_subsys_init(area.data(), area.size()) == 0;
}

uint64_t mib(const char* s) { return std::strtoull(s, nullptr, 10) << 20; }

int build(int argc, char** argv) {
  uint64_t disk = argc > 2 ? mib(argv[2]) : 96ull << 20;
  uint64_t identity = argc > 3 ? mib(argv[3]) : 16ull << 20;
  uint64_t volume = argc > 4 ? mib(argv[4]) : 64ull << 20;
  std::vector<uint8_t> area;
  if (!init_runtime(area)) return std::fprintf(stderr, "mkstick: no kernel heap\n"), 1;
  UrandomRng rng;
  if (rng_init() != 0) return std::fprintf(stderr, "mkstick: no entropy\n"), 1;
  FileDisk f;
  if (!f.open(argv[1], disk)) return std::fprintf(stderr, "mkstick: cannot create %s\n", argv[1]), 1;
  int32_t r = stick_image_build(&f.dev, identity / 512, volume / 512);
  if (r != STICK_IMAGE_OK) return std::fprintf(stderr, "mkstick: building the image failed (%d)\n", r), 1;
  std::printf("mkstick: %s: %llu MiB, identity %llu MiB, volume %llu MiB\n", argv[1],
              static_cast<unsigned long long>(disk >> 20), static_cast<unsigned long long>(identity >> 20),
              static_cast<unsigned long long>(volume >> 20));
  return 0;
}

int check(const char* path) {
  std::vector<uint8_t> area;
  if (!init_runtime(area)) return 1;
  FileDisk f;
  if (!f.open(path, 0)) return std::fprintf(stderr, "mkstick: cannot open %s\n", path), 1;
  GptPartition parts[16];
  uint32_t n = 0;
  int32_t g = gpt_read(&f.dev, parts, 16, &n);
  int32_t vi = g == GPT_OK ? gpt_find_type(parts, n, GPT_TYPE_VOLUME) : -1;
  int32_t ii = g == GPT_OK ? gpt_find_type(parts, n, GPT_TYPE_IDENTITY) : -1;
  std::printf("gpt %d, %u partitions, identity %d, volume %d\n", g, n, ii, vi);
  if (vi < 0 || ii < 0) return 1;
  BlockDevice volume{}, identity{};
  PartitionDevice vr{}, ir{};
  if (gpt_part_open(&volume, &vr, &f.dev, &parts[vi]) != 0 || gpt_part_open(&identity, &ir, &f.dev, &parts[ii]) != 0)
    return 1;
  uint8_t block[1024];
  bool volume_header = blkdev_read(&volume, 0, block) == 0 && std::memcmp(block, "TMLQ", 4) == 0;
  int32_t sb = artemis_superblock_check(&volume, nullptr);
  int32_t hb = homeblocks_sig_check(&identity, 4, nullptr);
  std::printf("volume header %s, artemis superblock %d, identity header %d\n", volume_header ? "yes" : "no", sb, hb);
  return volume_header && sb == 0 && hb == HOMEBLOCKS_BAD_MAGIC ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2]);
  if (argc >= 2 && argc <= 5 && argv[1][0] != '-') return build(argc, argv);
  std::fprintf(stderr, "usage: mkstick OUT.img [DISK_MIB [IDENTITY_MIB [VOLUME_MIB]]] | mkstick --check IMG\n");
  return 1;
}
