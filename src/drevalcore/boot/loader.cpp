// UEFI loader stage: boot text, boot-disk probe, firmware tables, memory map and
// the exit from boot services. Runs once, single-threaded, in firmware context.
// Only the firmware's function tables are called, so the host tests drive it
// with a fake system table.
#include "drevalcore/boot/loader.h"

#include "drevalcore/boot/bootargs.h"
#include "drevalcore/block/gpt.h"

namespace {

// Static, because entry receives a pointer to it and may go on using it after loader_run's own
// stack frame no longer matters.
constinit BootInfo boot_info = {};
// Holds the memory map that boot_info.mmap_addr points at, so it has to outlive the exit from boot
// services. The 8-byte alignment suits the 64-bit fields of the firmware's descriptors.
alignas(8) constinit uint8_t loader_mmap[LOADER_MMAP_CAPACITY] = {};
constinit char loader_boot_text[BOOTARGS_CMDLINE_SIZE] = {};
constinit uint8_t loader_boot_path[512] = {};
// One 1024-byte block. The page alignment is what lets loader_probe_boot_disk accept a disk with
// an io_align of up to 4096; lowering one means lowering the other.
alignas(4096) constinit uint8_t loader_bounce_buffer[1024] = {};
constinit EfiBlockIo* loader_blockio = nullptr;
constinit BlockDevice loader_boot_device = {};

// Exit state of the retry loop.
constinit EfiUintn exit_map_capacity = 0;
constinit EfiUintn exit_map_key = 0;
// The firmware's descriptor stride. It may be larger than the descriptor structure, so a walk over
// the map has to step by this value, which is passed on as mmap_desc_size.
constinit EfiUintn exit_desc_size = 0;
constinit uint32_t exit_desc_version = 0;
constinit uint8_t exit_done = 0;

// Widens at most 127 characters to UTF-16 and cuts off the rest, which leaves the last of the 128
// units for the NUL. The cast through uint8_t keeps bytes above 0x7F from being sign-extended.
void out_ascii(EfiSystemTable* st, const char* s) {
  if (!st || !st->con_out || !st->con_out->output_string) return;
  char16_t buf[128];
  uint32_t n = 0;
  while (*s && n < 127) buf[n++] = static_cast<uint8_t>(*s++);
  buf[n] = 0;
  st->con_out->output_string(st->con_out, buf);
}

void zero(void* p, uint64_t n) {
  auto* b = static_cast<uint8_t*>(p);
  for (uint64_t i = 0; i < n; i++) b[i] = 0;
}

// The length is stored as two bytes, low byte first, and counts the 4-byte node header: bytes
// 0x2A, 0x00 give 42.
uint16_t node_length(const EfiDevicePath* n) {
  return static_cast<uint16_t>(n->length[0] | (n->length[1] << 8));
}

// One-shot boot text from the UEFI variable; deleted at once when used.
bool read_boot_variable(EfiRuntimeServices* rs, char* buf) {
  if (!rs || !rs->get_variable) return false;
  uint32_t attr = 0;
  EfiUintn size = BOOTARGS_CMDLINE_SIZE - 1;
  EfiStatus s = rs->get_variable(u"QuillmothBootArgs", &BOOT_VARS_GUID, &attr, &size, buf);
  // A value that does not fit in the buffer is an error here too. It is then not deleted, and
  // loader_run goes on to the next source of boot text.
  if (efi_error(s) || size == 0) {
    buf[0] = 0;
    return false;
  }
  if (size > BOOTARGS_CMDLINE_SIZE - 1) size = BOOTARGS_CMDLINE_SIZE - 1;
  buf[size] = 0;
  // Setting a variable with size 0 deletes it, so the text applies to a single boot. The result is
  // ignored, and the text is used even if the deletion fails.
  if (rs->set_variable) rs->set_variable(u"QuillmothBootArgs", &BOOT_VARS_GUID, BOOT_VARS_ATTRIBUTES, 0, nullptr);
  return true;
}

// Low bytes of the image's UTF-16 load options.
void read_load_options(EfiHandle image, EfiBootServices* bs, char* buf) {
  buf[0] = 0;
  if (!bs || !bs->handle_protocol) return;
  EfiLoadedImage* li = nullptr;
  if (efi_error(bs->handle_protocol(image, &EFI_LOADED_IMAGE_GUID, reinterpret_cast<void**>(&li))) || !li) return;
  if (li->load_options_size == 0 || !li->load_options) return;
  const auto* units = static_cast<const char16_t*>(li->load_options);
  // The size is in bytes, so an odd trailing byte is dropped: 7 bytes give 3 units. The options
  // need not end in a NUL, which is why the loop is bounded by this count as well.
  uint32_t max_units = li->load_options_size / 2;
  uint32_t n = 0;
  for (uint32_t i = 0; i < max_units && n < BOOTARGS_CMDLINE_SIZE - 1; i++) {
    if (units[i] == 0) break;
    buf[n++] = static_cast<char>(units[i] & 0xFF);
  }
  buf[n] = 0;
}

void collect_config_tables(EfiSystemTable* st, BootInfo* bi) {
  const EfiConfigurationTable* t = st->configuration_table;
  EfiUintn n = t ? st->number_of_table_entries : 0;
  uint64_t acpi1 = 0;
  bool have_acpi1 = false;
  for (EfiUintn i = 0; i < n; i++) {
    if (efi_guid_equal(t[i].vendor_guid, EFI_ACPI_20_TABLE_GUID)) {
      bi->acpi_rsdp = reinterpret_cast<uint64_t>(t[i].vendor_table);
      break;
    }
    if (!have_acpi1 && efi_guid_equal(t[i].vendor_guid, EFI_ACPI_10_TABLE_GUID)) {
      acpi1 = reinterpret_cast<uint64_t>(t[i].vendor_table);
      have_acpi1 = true;
    }
  }
  if (bi->acpi_rsdp == 0) bi->acpi_rsdp = acpi1;
  for (EfiUintn i = 0; i < n; i++) {
    if (efi_guid_equal(t[i].vendor_guid, EFI_DTB_TABLE_GUID)) {
      bi->dtb = reinterpret_cast<uint64_t>(t[i].vendor_table);
      break;
    }
  }
}

// The returned text is the message of checkpoint 7 and the only report of the outcome. On both
// failure paths fb is left untouched, so the caller's defaults remain.
const char* collect_framebuffer(EfiBootServices* bs, FramebufferInfo* fb) {
  EfiGraphicsOutput* gop = nullptr;
  if (!bs->locate_protocol ||
      efi_error(bs->locate_protocol(&EFI_GRAPHICS_OUTPUT_GUID, nullptr, reinterpret_cast<void**>(&gop))) || !gop ||
      !gop->mode || !gop->mode->info)
    return "GOP: protocol not found";
  const EfiGopModeInfo* info = gop->mode->info;
  // Format 3 means the mode can be drawn to only through firmware calls, which end with boot
  // services, so there is no address to hand on.
  if (info->pixel_format == 3) return "GOP: BltOnly, no linear fb";
  fb->base = gop->mode->frame_buffer_base;
  fb->size = gop->mode->frame_buffer_size;
  fb->width = info->horizontal_resolution;
  fb->height = info->vertical_resolution;
  fb->pixels_per_scan_line = info->pixels_per_scan_line;
  fb->pixel_format = info->pixel_format;
  return "GOP: linear framebuffer found";
}

int32_t efi_blockio_open(BlockDevice*, const BlockDeviceConfig*) { return 0; }
int32_t efi_blockio_close(BlockDevice*) { return 0; }

int32_t efi_blockio_read_block(BlockDevice*, uint32_t block, void* buf) {
  EfiBlockIo* bio = loader_blockio;
  if (!bio || !bio->read_blocks || !bio->media || !buf) return BLKDEV_EIO;
  // A block is two 512-byte sectors, so block 3 starts at sector 6. The cast comes before the
  // multiplication so that high block numbers do not wrap in 32 bits. The read goes to the bounce
  // buffer because buf need not meet the disk's io_align.
  EfiStatus s = bio->read_blocks(bio, bio->media->media_id, static_cast<uint64_t>(block) * 2, 1024,
                                 loader_bounce_buffer);
  if (efi_error(s)) return BLKDEV_EIO;
  auto* d = static_cast<uint8_t*>(buf);
  for (int i = 0; i < 1024; i++) d[i] = loader_bounce_buffer[i];
  return 0;
}

// The adapter is read-only: writes are refused here and efi_blockio_info reports read_only as 1.
int32_t efi_blockio_write_block(BlockDevice*, uint32_t, const void*) { return BLKDEV_EREFUSED; }
int32_t efi_blockio_flush(BlockDevice*) { return 0; }

int32_t efi_blockio_info(BlockDevice* dev, BlockDeviceInfo* out) {
  if (!out) return BLKDEV_EARG;
  out->block_size = 1024;
  out->block_count = dev ? dev->block_count : 0;
  out->sector_size = 512;
  out->total_bytes = static_cast<uint64_t>(out->block_count) * 1024;
  out->read_only = 1;
  return 0;
}

}  // namespace

const BlockDeviceOps efi_blockio_ops = {efi_blockio_open,        efi_blockio_close, efi_blockio_read_block,
                                        efi_blockio_write_block, efi_blockio_flush, efi_blockio_info};

BootInfo* loader_boot_info() { return &boot_info; }

// Prints "[CKPT nnn] message" and then stalls. The number is the last three decimal digits of n,
// so 7 prints as 007 and 1234 as 234. It needs boot services, so it can't be used after the exit.
void loader_checkpoint(EfiSystemTable* st, uint32_t n, const char* msg) {
  char16_t line[192];
  uint32_t len = 0;
  const char* head = "[CKPT ";
  while (*head) line[len++] = static_cast<uint8_t>(*head++);
  line[len++] = static_cast<char16_t>('0' + (n / 100) % 10);
  line[len++] = static_cast<char16_t>('0' + (n / 10) % 10);
  line[len++] = static_cast<char16_t>('0' + n % 10);
  line[len++] = ']';
  line[len++] = ' ';
  while (msg && *msg && len < 189) line[len++] = static_cast<uint8_t>(*msg++);
  // The loop above stops at 189 at the latest, so CR, LF and the NUL land at 189, 190 and 191, the
  // last slots of the line.
  line[len++] = '\r';
  line[len++] = '\n';
  line[len] = 0;
  if (st && st->con_out && st->con_out->output_string) st->con_out->output_string(st->con_out, line);
  if (st && st->boot_services && st->boot_services->stall) st->boot_services->stall(LOADER_CHECKPOINT_STALL_US);
}

// Returns 1 only if some text is left after trimming. A missing, unreadable or empty file, or one
// holding just line ends, gives 0 and an empty buffer, so the caller can try its next source.
int32_t loader_read_config_file(EfiHandle image, EfiBootServices* bs, char* buf, uint64_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  if (!bs || !bs->handle_protocol) return 0;
  EfiLoadedImage* li = nullptr;
  // The loaded image names the device it came from, so the file is looked up on the same volume as
  // the loader.
  if (efi_error(bs->handle_protocol(image, &EFI_LOADED_IMAGE_GUID, reinterpret_cast<void**>(&li))) || !li) return 0;
  EfiSimpleFileSystem* fs = nullptr;
  if (efi_error(bs->handle_protocol(li->device_handle, &EFI_SIMPLE_FILE_SYSTEM_GUID, reinterpret_cast<void**>(&fs))) ||
      !fs || !fs->open_volume)
    return 0;
  EfiFileProtocol* root = nullptr;
  if (efi_error(fs->open_volume(fs, &root)) || !root || !root->open) return 0;
  EfiFileProtocol* file = nullptr;
  if (efi_error(root->open(root, &file, u"quillmoth.cfg", 1, 0)) || !file) {
    if (root->close) root->close(root);
    return 0;
  }
  // In: the room for text, with one byte kept for the NUL. Out: the bytes actually read. A longer
  // file is cut at that size without an error.
  EfiUintn n = size - 1;
  EfiStatus s = file->read ? file->read(file, &n, buf) : EFI_UNSUPPORTED;
  if (file->close) file->close(file);
  if (root->close) root->close(root);
  if (efi_error(s)) {
    buf[0] = 0;
    return 0;
  }
  if (n > size - 1) n = size - 1;
  buf[n] = 0;
  uint64_t len = 0;
  while (len < n && buf[len]) len++;  // the text ends at its first NUL
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = 0;
  return len > 0 ? 1 : 0;
}

// Reports through out, which is zeroed first: every early return therefore reads as "not probed".
// The steps are loaded image, its device path, the path of the whole disk, that disk's block I/O,
// and last the GPT.
void loader_probe_boot_disk(EfiHandle image, EfiBootServices* bs, BootDisk* out) {
  if (!out) return;
  zero(out, sizeof *out);
  loader_blockio = nullptr;
  if (!bs || !bs->handle_protocol || !bs->locate_device_path) return;
  EfiLoadedImage* li = nullptr;
  if (efi_error(bs->handle_protocol(image, &EFI_LOADED_IMAGE_GUID, reinterpret_cast<void**>(&li))) || !li) return;
  EfiDevicePath* node = nullptr;
  if (efi_error(bs->handle_protocol(li->device_handle, &EFI_DEVICE_PATH_GUID, reinterpret_cast<void**>(&node))) ||
      !node)
    return;

  // Copy the path up to the hard-drive node: that prefix names the whole disk.
  uint64_t copied = 0;
  for (;;) {
    if (node->type == 0x7F) return;  // not loaded from a partition
    uint16_t len = node_length(node);
    // A node is never shorter than its own header. A length of 0 would also keep this loop on the
    // same node forever.
    if (len < 4) return;
    if (node->type == 4 && node->sub_type == 1) break;
    // The extra 4 bytes keep room for the end node written after the loop.
    if (copied + len + 4 > sizeof loader_boot_path) return;
    const auto* src = reinterpret_cast<const uint8_t*>(node);
    for (uint16_t i = 0; i < len; i++) loader_boot_path[copied + i] = src[i];
    copied += len;
    node = reinterpret_cast<EfiDevicePath*>(reinterpret_cast<uintptr_t>(node) + len);
  }
  const uint8_t end_node[4] = {0x7F, 0xFF, 0x04, 0x00};
  for (int i = 0; i < 4; i++) loader_boot_path[copied + i] = end_node[i];

  // The call moves rest past the part of the path it could match. Only if rest then stands at the
  // end node was the whole path matched; otherwise the handle belongs to a parent device.
  EfiDevicePath* rest = reinterpret_cast<EfiDevicePath*>(loader_boot_path);
  EfiHandle disk = nullptr;
  if (efi_error(bs->locate_device_path(&EFI_BLOCK_IO_GUID, &rest, &disk)) || !disk || !rest || rest->type != 0x7F)
    return;
  EfiBlockIo* bio = nullptr;
  if (efi_error(bs->handle_protocol(disk, &EFI_BLOCK_IO_GUID, reinterpret_cast<void**>(&bio))) || !bio ||
      !bio->media)
    return;
  const EfiBlockIoMedia* m = bio->media;
  // The adapter counts in 512-byte sectors from the start of the disk, so partitions and other
  // sector sizes are turned away, as are drives without a medium.
  if (m->logical_partition || !m->media_present || m->block_size != 512 || m->io_align > 4096) return;
  // Must be set before the device is opened and read, because efi_blockio_read_block finds the
  // firmware interface only through this pointer.
  loader_blockio = bio;

  uint64_t blocks = m->last_block / 2 + (m->last_block & 1);  // (LastBlock + 1) / 2 without overflow
  // The block count is 32 bits wide, so larger disks are capped at 0xFFFFFFFF blocks of 1024 bytes
  // instead of wrapping to a small number.
  BlockDeviceConfig cfg = {1024, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks), nullptr};
  if (blkdev_open(&loader_boot_device, &efi_blockio_ops, &cfg) != 0) return;

  // The adapter reaches the firmware, so it is closed again before boot
  // services are left: no later code can use it.
  GptPartition parts[16];
  uint32_t count = 0;
  if (gpt_read(&loader_boot_device, parts, 16, &count) == GPT_OK) {
    out->probed = 1;
    gpt_disk_guid(out->disk_guid);
    // Both partition types must be among the entries read; one alone does not make the disk a
    // stick.
    out->is_stick = (gpt_find_type(parts, count, GPT_TYPE_IDENTITY) >= 0 &&
                     gpt_find_type(parts, count, GPT_TYPE_VOLUME) >= 0)
                        ? 1
                        : 0;
  }
  blkdev_close(&loader_boot_device);
  loader_blockio = nullptr;
}

// Returns an error only before entry is called. The exit state and boot_info are reset first, so a
// second call, as in the host tests, starts afresh.
EfiStatus loader_run(EfiHandle image, EfiSystemTable* st, KernelEntry entry) {
  exit_map_capacity = LOADER_MMAP_CAPACITY;
  exit_map_key = 0;
  exit_desc_size = 0;
  exit_desc_version = 0;
  exit_done = 0;
  zero(&boot_info, sizeof boot_info);
  if (!st || !st->boot_services) return EFI_INVALID_PARAMETER;
  EfiBootServices* bs = st->boot_services;

  if (st->con_out && st->con_out->reset) st->con_out->reset(st->con_out, 0);
  out_ascii(st, "Drevalcore UEFI Loader\r\n");
  out_ascii(st, "Loading kernel from ESP...\r\n");
  loader_checkpoint(st, 1, "Entered efi_main - ConOut live");
  out_ascii(st, "Collecting boot information...\r\n");

  zero(loader_boot_text, sizeof loader_boot_text);
  // The first source with text wins: the one-shot variable, then the config file, then the load
  // options. The last may leave the buffer empty, and the empty text is parsed like any other.
  if (!read_boot_variable(st->runtime_services, loader_boot_text) &&
      !loader_read_config_file(image, bs, loader_boot_text, sizeof loader_boot_text))
    read_load_options(image, bs, loader_boot_text);
  bootargs_parse(loader_boot_text, &boot_info.args);
  loader_checkpoint(st, 4, "Command line parsed");

  boot_info.kstack_base = 0;
  boot_info.kstack_size = 0;
  uint64_t stack = boot_info.args.stack_size;
  if (stack != 0 && bs->allocate_pages) {
    // Rounds up to whole pages: a stack_size of 10000 gives 2 + 1 = 3 pages, so kstack_size
    // becomes 12288. If the allocation fails, base and size both stay 0.
    uint64_t pages = stack / 4096 + (stack % 4096 ? 1 : 0);
    uint64_t addr = 0;
    if (!efi_error(bs->allocate_pages(EFI_ALLOCATE_ANY_PAGES, EFI_LOADER_DATA, pages, &addr))) {
      boot_info.kstack_base = addr;
      boot_info.kstack_size = pages * 4096;
    }
  }
  loader_checkpoint(st, 5, "Kernel stack allocation decided");

  loader_probe_boot_disk(image, bs, &boot_info.boot_disk);

  boot_info.runtime_services = st->runtime_services;
  boot_info.acpi_rsdp = 0;
  boot_info.dtb = 0;
  boot_info.framebuffer = FramebufferInfo{0, 0, 0, 0, 0, 3};
  collect_config_tables(st, &boot_info);
  loader_checkpoint(st, 6, "Boot info collected (ACPI table located)");

  loader_checkpoint(st, 7, collect_framebuffer(bs, &boot_info.framebuffer));
  loader_checkpoint(st, 8, "About to enter ExitBootServices retry loop");

  // The map goes into a fixed buffer, so nothing allocates between
  // GetMemoryMap and ExitBootServices.
  if (!bs->get_memory_map || !bs->exit_boot_services) return EFI_UNSUPPORTED;
  for (uint32_t attempt = 0; attempt < LOADER_EXIT_TRIES; attempt++) {
    // Reset on each attempt, because the call overwrites it with the size of the map it returned.
    EfiUintn map_size = exit_map_capacity;
    EfiStatus s = bs->get_memory_map(&map_size, loader_mmap, &exit_map_key, &exit_desc_size, &exit_desc_version);
    if (efi_error(s)) return s;
    boot_info.mmap_addr = reinterpret_cast<uint64_t>(loader_mmap);
    boot_info.mmap_size = map_size;
    boot_info.mmap_desc_size = exit_desc_size;
    boot_info.runtime_services = st->runtime_services;
    // The key fits only the latest map. If the map has changed since, the firmware answers
    // EFI_INVALID_PARAMETER and the loop fetches a new one. A failed exit may already have shut
    // down part of the firmware, so nothing is printed in this loop.
    s = bs->exit_boot_services(image, exit_map_key);
    if (s == EFI_SUCCESS) {
      exit_done = 1;
      break;
    }
    if (s != EFI_INVALID_PARAMETER) return s;
  }
  // Stays 0 when every attempt was turned down for a stale key. Entry is called in that case too,
  // and this field is how it can tell.
  boot_info.boot_services_exited = exit_done;

  if (entry) entry(&boot_info);
  return EFI_SUCCESS;
}
