// Block layer throughput over a file-backed volume image, in blocks per
// second: cache hits, sequential and random reads, updates (with the
// write-backs that eviction causes) and a full flush, beside the raw 1 KiB
// pwrite and pread speed of the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <random>

#include "fixtures/blk_fixture.h"

namespace {

using blktest::HostDisk;

// The benchmarks share one volume, built by the first call of volume(), so cached pages and block
// contents carry over from one to the next. The raw pair goes straight to the file descriptor,
// while the others reach blocks through blk_get_buffer, with LBNs counted from the volume's first,
// and skip themselves if setup stopped early. Writes go through update(), and blk_flush(0) then
// carries what is still dirty to the file.
constexpr uint32_t DISK_BLOCKS = 65536;  // 64 MiB

// Setup stops at the first step that fails and leaves ok false. Attaching comes before the range
// query, which supplies the first LBN that formatting needs.
struct Volume {
  std::vector<uint8_t> area = std::vector<uint8_t>(BLK_RAM_AREA_MIN, 0);
  std::string path = "/tmp/drevalcore_blk_bench.img";
  HostDisk disk;
  uint32_t first = 0;
  uint32_t count = 0;
  bool ok = false;

  Volume() {
    if (!blktest::kernel_heap_ready()) return;
    unlink(path.c_str());
    if (!disk.open_file(path, DISK_BLOCKS)) return;
    if (blk_subsys_init(area.data(), area.size()) != 0) return;
    klog_set_level(LOG_ERROR);
    if (blk_subsys_attach_device(&disk.dev) != 0) return;
    if (blk_device_range(&disk.dev, &first, &count) != 0) return;
    ok = blk_format_at(first) == 0;
  }
  ~Volume() { unlink(path.c_str()); }
};

Volume& volume() {
  static Volume v;
  return v;
}

std::vector<uint32_t> random_lbns(uint32_t n) {
  std::mt19937 rng(12345);
  std::vector<uint32_t> out(n);
  // The fixed seed gives both random benchmarks the same LBN list. Callers must check ok first:
  // count is 0 until setup fills it, and the remainder would divide by zero.
  for (auto& x : out) x = volume().first + rng() % volume().count;
  return out;
}

void BM_RawFilePwrite(benchmark::State& state) {
  Volume& v = volume();
  uint8_t block[1024] = {1};
  uint64_t i = 0;
  for (auto _ : state) {
    // The offset wraps after the last block: i = 65535 writes at 67107840, and i = 65536 is back
    // at 0.
    benchmark::DoNotOptimize(pwrite(v.disk.fd, block, 1024, static_cast<off_t>((i++ % DISK_BLOCKS) * 1024)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawFilePread(benchmark::State& state) {
  Volume& v = volume();
  uint8_t block[1024];
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pread(v.disk.fd, block, 1024, static_cast<off_t>((i++ % DISK_BLOCKS) * 1024)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheHitRead(benchmark::State& state) {
  Volume& v = volume();
  if (!v.ok) return state.SkipWithError("no volume");
  uint64_t i = 0;
  for (auto _ : state) {
    // At three blocks a page, 24 blocks cover 8 pages only if the first one starts a page. A
    // shifted start would touch 9, one more than the cache has slots.
    const uint8_t* p = blk_get_buffer(v.first + 1 + (i++ % 24), 0);  // 8 pages: always cached
    benchmark::DoNotOptimize(p[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SequentialRead(benchmark::State& state) {
  Volume& v = volume();
  if (!v.ok) return state.SkipWithError("no volume");
  uint64_t i = 0;
  for (auto _ : state) {
    const uint8_t* p = blk_get_buffer(v.first + (i++ % v.count), 0);
    benchmark::DoNotOptimize(p[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RandomRead(benchmark::State& state) {
  Volume& v = volume();
  if (!v.ok) return state.SkipWithError("no volume");
  // Drawn before the loop so that the generator is not timed; 65536 entries let the mask 0xFFFF
  // wrap the index.
  auto lbns = random_lbns(1 << 16);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint8_t* p = blk_get_buffer(lbns[i++ & 0xFFFF], 0);
    benchmark::DoNotOptimize(p[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

// The buffer is filled at once, because a later page load may reuse it, and blk_update comes last
// so that its CRC covers the new bytes. A block without a buffer is skipped silently.
void update(uint64_t lbn, uint8_t seed) {
  uint8_t* p = blk_get_buffer(lbn, 1);
  if (!p) return;
  std::memset(p, seed, 1024);
  blk_update(lbn);
}

void BM_SequentialUpdate(benchmark::State& state) {
  Volume& v = volume();
  if (!v.ok) return state.SkipWithError("no volume");
  uint64_t i = 0;
  for (auto _ : state) update(v.first + (i % v.count), static_cast<uint8_t>(i)), i++;
  // Runs after timing has ended, so the pages still dirty are not counted; write-backs forced by
  // eviction inside the loop are.
  blk_flush(0);
  state.SetItemsProcessed(state.iterations());
}

void BM_RandomUpdate(benchmark::State& state) {
  Volume& v = volume();
  if (!v.ok) return state.SkipWithError("no volume");
  auto lbns = random_lbns(1 << 16);
  uint64_t i = 0;
  for (auto _ : state) update(lbns[i & 0xFFFF], static_cast<uint8_t>(i)), i++;
  blk_flush(0);
  state.SetItemsProcessed(state.iterations());
}

// 24 updated blocks (the whole cache dirty), then a full flush: pages and bitmap.
void BM_UpdateAndFlush(benchmark::State& state) {
  Volume& v = volume();
  if (!v.ok) return state.SkipWithError("no volume");
  uint64_t i = 0;
  for (auto _ : state) {
    // Adding i changes each block's fill byte from one pass to the next.
    for (uint32_t k = 0; k < 24; k++) update(v.first + 1 + k, static_cast<uint8_t>(i + k));
    benchmark::DoNotOptimize(blk_flush(0));
    i++;
  }
  state.SetItemsProcessed(state.iterations() * 24);
}

BENCHMARK(BM_RawFilePwrite);
BENCHMARK(BM_RawFilePread);
BENCHMARK(BM_CacheHitRead);
BENCHMARK(BM_SequentialRead);
BENCHMARK(BM_RandomRead);
BENCHMARK(BM_SequentialUpdate);
BENCHMARK(BM_RandomUpdate);
BENCHMARK(BM_UpdateAndFlush);

}  // namespace

BENCHMARK_MAIN();
