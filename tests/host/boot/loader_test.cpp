// The loader stage against a fake firmware: a system table whose services
// record their calls and answer as each test sets them up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drevalcore/boot/loader.h"

namespace {

// Runs loader_run on the host against a fake UEFI system table. Each test fills a FakeFirmware
// with what the firmware should hold or answer, then run() hands the tables to the loader; the f_
// functions answer from that state and record calls in it. If the loader gets as far as the kernel
// entry, fake_kernel keeps a copy of the BootInfo, which the tests inspect afterwards. Counters
// and console text add up over several runs in one test unless the test resets them.
struct FakeFirmware {
  std::u16string conout;
  int stalls = 0;
  uint64_t stall_us = 0;
  // Boot variable.
  std::string variable;
  bool variable_present = false;
  int variable_deletes = 0;
  // Config file; present == false means the open fails.
  bool cfg_present = false;
  std::string cfg;
  EfiStatus cfg_read_status = EFI_SUCCESS;
  int file_closes = 0;
  // Load options.
  std::u16string load_options;
  // Memory map and exit.
  int get_map_calls = 0, exit_calls = 0;
  EfiStatus get_map_status = EFI_SUCCESS;
  std::vector<EfiStatus> exit_answers;  // the last one repeats
  // Stack pages.
  uint64_t allocated_pages = 0;
  bool allocate_fails = false;
  // GOP.
  bool gop_present = false;
  uint32_t gop_format = 1;
  // Device path given to LocateDevicePath.
  std::vector<uint8_t> device_path;
  std::vector<uint8_t> located_path;
  // Kernel entry.
  int kernel_calls = 0;
  BootInfo seen = {};
};

// The service functions are plain function pointers without a context argument, so they reach the
// current test's state through this pointer. SetUp points it at the fixture's own member, so it is
// valid only while that test runs.
FakeFirmware* fw;

EfiSimpleTextOutput conout;
EfiBootServices bs;
EfiRuntimeServices rs;
EfiSystemTable st;
EfiLoadedImage loaded_image;
EfiSimpleFileSystem sfs;
EfiFileProtocol root_dir, cfg_file;
EfiGopModeInfo gop_info;
EfiGopMode gop_mode;
EfiGraphicsOutput gop;
std::vector<EfiConfigurationTable> config_tables;
int image_handle, device_handle;

EfiStatus f_reset(EfiSimpleTextOutput*, uint8_t) { return EFI_SUCCESS; }
EfiStatus f_output(EfiSimpleTextOutput*, const char16_t* s) {
  fw->conout += s;
  return EFI_SUCCESS;
}
// Adds up the requested microseconds without waiting, so the loader's pauses cost no test time.
EfiStatus f_stall(EfiUintn us) {
  fw->stalls++;
  fw->stall_us += us;
  return EFI_SUCCESS;
}
// The size is in and out, as in UEFI: capacity on entry, length on return. A value that does not
// fit reports the needed length and copies nothing, which is how the 600-character variable is
// turned away.
EfiStatus f_get_variable(const char16_t* name, const EfiGuid* guid, uint32_t* attr, EfiUintn* size, void* data) {
  if (std::u16string(name) != u"QuillmothBootArgs" || !efi_guid_equal(*guid, BOOT_VARS_GUID))
    return EFI_NOT_FOUND;
  if (!fw->variable_present) return EFI_NOT_FOUND;
  if (fw->variable.size() > *size) {
    *size = fw->variable.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, fw->variable.data(), fw->variable.size());
  *size = fw->variable.size();
  *attr = 7;
  return EFI_SUCCESS;
}
EfiStatus f_set_variable(const char16_t* name, const EfiGuid* guid, uint32_t attr, EfiUintn size, const void*) {
  // A write of size 0 is how UEFI deletes a variable. It counts only with attributes 7, the same
  // value f_get_variable reports; other writes are answered with success but change nothing.
  if (std::u16string(name) == u"QuillmothBootArgs" && efi_guid_equal(*guid, BOOT_VARS_GUID) && size == 0 &&
      attr == 7) {
    fw->variable_present = false;
    fw->variable_deletes++;
  }
  return EFI_SUCCESS;
}
EfiStatus f_file_read(EfiFileProtocol*, EfiUintn* size, void* buf) {
  if (fw->cfg_read_status != EFI_SUCCESS) return fw->cfg_read_status;
  // No file position is kept, so each read starts at the beginning of the text.
  EfiUintn n = fw->cfg.size() < *size ? fw->cfg.size() : *size;
  std::memcpy(buf, fw->cfg.data(), n);
  *size = n;
  return EFI_SUCCESS;
}
// Serves both the root directory and the config file, so file_closes counts the two together.
EfiStatus f_file_close(EfiFileProtocol*) {
  fw->file_closes++;
  return EFI_SUCCESS;
}
EfiStatus f_file_open(EfiFileProtocol*, EfiFileProtocol** out, const char16_t* name, uint64_t mode, uint64_t) {
  // Mode 1 is the UEFI read mode; an open that also asks for write access finds no file.
  if (!fw->cfg_present || std::u16string(name) != u"quillmoth.cfg" || mode != 1) return EFI_NOT_FOUND;
  *out = &cfg_file;
  return EFI_SUCCESS;
}
EfiStatus f_open_volume(EfiSimpleFileSystem*, EfiFileProtocol** root) {
  *root = &root_dir;
  return EFI_SUCCESS;
}
EfiStatus f_handle_protocol(EfiHandle h, const EfiGuid* g, void** out) {
  if (h == &image_handle && efi_guid_equal(*g, EFI_LOADED_IMAGE_GUID)) {
    // UEFI gives this size in bytes, hence two per char16_t; the terminator is not counted. The
    // loader therefore has to rely on the size to find the end.
    loaded_image.load_options_size = static_cast<uint32_t>(fw->load_options.size() * 2);
    loaded_image.load_options = fw->load_options.empty() ? nullptr : fw->load_options.data();
    *out = &loaded_image;
    return EFI_SUCCESS;
  }
  if (h == &device_handle && efi_guid_equal(*g, EFI_SIMPLE_FILE_SYSTEM_GUID)) {
    *out = &sfs;
    return EFI_SUCCESS;
  }
  if (h == &device_handle && efi_guid_equal(*g, EFI_DEVICE_PATH_GUID) && !fw->device_path.empty()) {
    *out = fw->device_path.data();
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
EfiStatus f_locate_device_path(const EfiGuid*, EfiDevicePath** path, EfiHandle*) {
  const auto* p = reinterpret_cast<const uint8_t*>(*path);
  // Record the copy up to and including its end node.
  size_t off = 0;
  // Each node holds its length, little-endian, in bytes 2 and 3. The walk ends at type 0x7F, so
  // the loader must close its shortened copy with an end node.
  for (;;) {
    uint16_t len = static_cast<uint16_t>(p[off + 2] | (p[off + 3] << 8));
    fw->located_path.insert(fw->located_path.end(), p + off, p + off + len);
    if (p[off] == 0x7F) break;
    off += len;
  }
  // The path is recorded but no device is ever found, so boot_disk.probed stays 0 in these tests.
  return EFI_NOT_FOUND;
}
EfiStatus f_allocate_pages(uint32_t type, uint32_t mem, EfiUintn pages, uint64_t* addr) {
  if (fw->allocate_fails || type != EFI_ALLOCATE_ANY_PAGES || mem != EFI_LOADER_DATA) return EFI_OUT_OF_RESOURCES;
  // Nothing backs the address returned below on the host; it is a marker to look for in BootInfo,
  // not memory to write to.
  fw->allocated_pages = pages;
  *addr = 0x50000000;
  return EFI_SUCCESS;
}
EfiStatus f_locate_protocol(const EfiGuid* g, void*, void** out) {
  if (!fw->gop_present || !efi_guid_equal(*g, EFI_GRAPHICS_OUTPUT_GUID)) return EFI_NOT_FOUND;
  gop_info.pixel_format = fw->gop_format;
  *out = &gop;
  return EFI_SUCCESS;
}
EfiStatus f_get_memory_map(EfiUintn* size, void* map, EfiUintn* key, EfiUintn* desc_size, uint32_t* ver) {
  // Counted before the failure check, so refused calls show up too. The count also makes the key:
  // the first map gets 1001, the second 1002.
  fw->get_map_calls++;
  if (fw->get_map_status != EFI_SUCCESS) return fw->get_map_status;
  EXPECT_EQ(*size, LOADER_MMAP_CAPACITY);
  auto* d = static_cast<uint8_t*>(map);
  std::memset(d, 0, 96);
  // One region of 1024 pages is described. The reported 96 bytes with a stride of 48 make two
  // entries, the second left all zero.
  EfiMemoryDescriptor m{EFI_CONVENTIONAL_MEMORY, 0, 0x40000000, 0, 1024, 0};
  std::memcpy(d, &m, sizeof m);
  *size = 96;
  *desc_size = 48;
  *key = 1000 + fw->get_map_calls;
  *ver = 1;
  return EFI_SUCCESS;
}
EfiStatus f_exit_boot_services(EfiHandle h, EfiUintn key) {
  EXPECT_EQ(h, &image_handle);
  // Only the key of the newest map matches, so a loader that retries without fetching the map
  // again fails here.
  EXPECT_EQ(key, static_cast<EfiUintn>(1000 + fw->get_map_calls));
  size_t i = static_cast<size_t>(fw->exit_calls++);
  if (fw->exit_answers.empty()) return EFI_SUCCESS;
  // Past the end of the list the last answer repeats, so a single entry is enough to refuse every
  // attempt.
  return fw->exit_answers[i < fw->exit_answers.size() ? i : fw->exit_answers.size() - 1];
}
// Copies the BootInfo so the test can read it after loader_run is done. Unlike a real kernel it
// returns, which lets loader_run return EFI_SUCCESS to the test.
void fake_kernel(BootInfo* bi) {
  fw->kernel_calls++;
  fw->seen = *bi;
}

class Loader : public ::testing::Test {
 protected:
  FakeFirmware f;
  // The tables are globals shared by the tests, so each is cleared before its functions are set. A
  // service not assigned here stays null; a loader change that calls a new one needs a fake for it
  // first.
  void SetUp() override {
    fw = &f;
    conout = {};
    conout.reset = f_reset;
    conout.output_string = f_output;
    bs = {};
    bs.stall = f_stall;
    bs.handle_protocol = f_handle_protocol;
    bs.locate_device_path = f_locate_device_path;
    bs.allocate_pages = f_allocate_pages;
    bs.locate_protocol = f_locate_protocol;
    bs.get_memory_map = f_get_memory_map;
    bs.exit_boot_services = f_exit_boot_services;
    rs = {};
    rs.get_variable = f_get_variable;
    rs.set_variable = f_set_variable;
    loaded_image = {};
    loaded_image.device_handle = &device_handle;
    sfs = {0, f_open_volume};
    root_dir = {};
    root_dir.open = f_file_open;
    root_dir.close = f_file_close;
    cfg_file = {};
    cfg_file.read = f_file_read;
    cfg_file.close = f_file_close;
    gop_info = {0, 800, 600, 1, {0, 0, 0, 0}, 800};
    gop_mode = {1, 0, &gop_info, sizeof gop_info, 0x7c430000, 800 * 600 * 4};
    gop = {nullptr, nullptr, nullptr, &gop_mode};
    config_tables.clear();
    st = {};
    st.con_out = &conout;
    st.boot_services = &bs;
    st.runtime_services = &rs;
  }
  // Reads the table pointer and count anew for each run, because assigning to config_tables
  // between runs may move its storage.
  EfiStatus run() {
    st.number_of_table_entries = config_tables.size();
    st.configuration_table = config_tables.data();
    return loader_run(&image_handle, &st, fake_kernel);
  }
  std::string conout_ascii() const { return std::string(f.conout.begin(), f.conout.end()); }
};

TEST_F(Loader, ProgressLinesAndCheckpointsInOrder) {
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(conout_ascii(),
            "Drevalcore UEFI Loader\r\n"
            "Loading kernel from ESP...\r\n"
            "[CKPT 001] Entered efi_main - ConOut live\r\n"
            "Collecting boot information...\r\n"
            "[CKPT 004] Command line parsed\r\n"
            "[CKPT 005] Kernel stack allocation decided\r\n"
            "[CKPT 006] Boot info collected (ACPI table located)\r\n"
            "[CKPT 007] GOP: protocol not found\r\n"
            "[CKPT 008] About to enter ExitBootServices retry loop\r\n");
  // One stall for each of the six checkpoint lines, 12 seconds in total.
  EXPECT_EQ(f.stalls, 6);
  EXPECT_EQ(f.stall_us, 12000000u);
  ASSERT_EQ(f.kernel_calls, 1);
  EXPECT_EQ(f.seen.boot_services_exited, 1);
  EXPECT_EQ(f.seen.mmap_size, 96u);
  EXPECT_EQ(f.seen.mmap_desc_size, 48u);
  EXPECT_EQ(f.seen.runtime_services, &rs);
  EXPECT_EQ(f.seen.framebuffer.base, 0u);
  EXPECT_EQ(f.seen.framebuffer.pixel_format, 3u);
  EXPECT_EQ(f.seen.boot_disk.probed, 0);
}

TEST_F(Loader, CheckpointMessageIsCutToFitTheLine) {
  std::string msg(300, 'm');
  loader_checkpoint(&st, 42, msg.c_str());
  // The prefix takes 11 characters, which leaves 178 of the 300 for the message; the line is 189
  // characters and CR LF adds 2.
  EXPECT_EQ(f.conout.size(), 189u + 2u);
  EXPECT_EQ(conout_ascii().substr(0, 11), "[CKPT 042] ");
}

TEST_F(Loader, BootVariableActsForOneStartThenConfigFileIsUsed) {
  f.variable = "system=v3";
  f.variable_present = true;
  f.cfg_present = true;
  f.cfg = "system=v4\r\n";
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(f.seen.args.system, 3u);
  EXPECT_STREQ(f.seen.args.cmdline, "system=v3");
  EXPECT_EQ(f.variable_deletes, 1);
  // The first run deleted the variable, so the second one falls through to the config file, whose
  // line end is stripped from cmdline.
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(f.seen.args.system, 4u);
  EXPECT_STREQ(f.seen.args.cmdline, "system=v4");
  EXPECT_EQ(f.variable_deletes, 1);
}

TEST_F(Loader, OverlongVariableCountsAsAbsentAndStays) {
  f.variable = std::string(600, 'a');
  f.variable_present = true;
  f.load_options = u"--doe";
  ASSERT_EQ(run(), EFI_SUCCESS);
  // A variable that could not be read must not be deleted. With no config file present either,
  // --doe can only have come from the load options.
  EXPECT_EQ(f.variable_deletes, 0);
  EXPECT_TRUE(f.variable_present);
  EXPECT_EQ(f.seen.args.doe, 1u);
}

TEST_F(Loader, ConfigOfOnlyLineEndsFallsBackToLoadOptions) {
  f.cfg_present = true;
  // Once the line ends are stripped nothing is left, and an empty config must not hide the load
  // options.
  f.cfg = "\r\n";
  f.load_options = u"--doe";
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_STREQ(f.seen.args.cmdline, "--doe");
  EXPECT_EQ(f.seen.args.doe, 1u);
}

TEST_F(Loader, ConfigFileReadErrorCountsAsAbsent) {
  char buf[512];
  f.cfg_present = true;
  f.cfg = "system=v3";
  f.cfg_read_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(loader_read_config_file(&image_handle, &bs, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(f.file_closes, 2);  // the file and the root
  f.cfg_read_status = EFI_SUCCESS;
  // The whole run of trailing line ends goes, not just one pair.
  f.cfg = "system=v3 --doe\n\r\n";
  EXPECT_EQ(loader_read_config_file(&image_handle, &bs, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "system=v3 --doe");
}

TEST_F(Loader, LoadOptionsAreCutAt511Characters) {
  f.load_options = std::u16string(700, u'k');
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(std::strlen(f.seen.args.cmdline), 511u);
}

TEST_F(Loader, StackPagesAreRecordedOrLeftZero) {
  f.load_options = u"--stack=64k";
  ASSERT_EQ(run(), EFI_SUCCESS);
  // 65536 bytes are 16 pages of 4096.
  EXPECT_EQ(f.allocated_pages, 16u);
  EXPECT_EQ(f.seen.kstack_base, 0x50000000u);
  EXPECT_EQ(f.seen.kstack_size, 65536u);
  f.load_options = u"--stack=4097";
  // When the allocation fails, base and size both stay 0 and the start still goes on, so the
  // kernel never sees a size without a base.
  f.allocate_fails = true;
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(f.seen.kstack_base, 0u);
  EXPECT_EQ(f.seen.kstack_size, 0u);
}

TEST_F(Loader, SixteenRefusedExitsStillEnterTheKernel) {
  // This status means a stale map key and is worth a retry. The loader fetches a new map each
  // time, gives up after 16 attempts and enters the kernel anyway, with boot_services_exited at 0
  // to tell it so.
  f.exit_answers = {EFI_INVALID_PARAMETER};
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(f.get_map_calls, 16);
  EXPECT_EQ(f.exit_calls, 16);
  ASSERT_EQ(f.kernel_calls, 1);
  EXPECT_EQ(f.seen.boot_services_exited, 0);
}

TEST_F(Loader, StaleKeyIsRetriedOnce) {
  f.exit_answers = {EFI_INVALID_PARAMETER, EFI_SUCCESS};
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(f.get_map_calls, 2);
  EXPECT_EQ(f.seen.boot_services_exited, 1);
}

TEST_F(Loader, MapAndExitFailuresAreReturnedToTheFirmware) {
  f.get_map_status = EFI_BUFFER_TOO_SMALL;
  EXPECT_EQ(run(), EFI_BUFFER_TOO_SMALL);
  // A failing map call is not retried, and the kernel is not entered.
  EXPECT_EQ(f.get_map_calls, 1);
  EXPECT_EQ(f.kernel_calls, 0);
  f.get_map_status = EFI_SUCCESS;
  f.get_map_calls = 0;
  // Unlike EFI_INVALID_PARAMETER, this error ends the loop at the first refusal. exit_calls needs
  // no reset, since the run above never got as far as exiting.
  f.exit_answers = {EFI_DEVICE_ERROR};
  EXPECT_EQ(run(), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.exit_calls, 1);
  EXPECT_EQ(f.kernel_calls, 0);
}

TEST_F(Loader, FramebufferFromGop) {
  f.gop_present = true;
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_NE(conout_ascii().find("[CKPT 007] GOP: linear framebuffer found\r\n"), std::string::npos);
  EXPECT_EQ(f.seen.framebuffer.base, 0x7c430000u);
  EXPECT_EQ(f.seen.framebuffer.width, 800u);
  EXPECT_EQ(f.seen.framebuffer.height, 600u);
  EXPECT_EQ(f.seen.framebuffer.pixels_per_scan_line, 800u);
  EXPECT_EQ(f.seen.framebuffer.pixel_format, 1u);
  f.conout.clear();
  // The mode still carries the base 0x7c430000, but with format 3 (BltOnly) there is no linear
  // framebuffer, so the loader must report base 0.
  f.gop_format = 3;
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_NE(conout_ascii().find("[CKPT 007] GOP: BltOnly, no linear fb\r\n"), std::string::npos);
  EXPECT_EQ(f.seen.framebuffer.base, 0u);
  EXPECT_EQ(f.seen.framebuffer.pixel_format, 3u);
}

TEST_F(Loader, ConfigurationTablePrefersAcpi20AndFindsTheDeviceTree) {
  int acpi1, acpi2, dtb;
  // The ACPI 1.0 entry comes first and the 2.0 entry last, so taking the first match would pick
  // the wrong table.
  config_tables = {{EFI_ACPI_10_TABLE_GUID, &acpi1}, {EFI_DTB_TABLE_GUID, &dtb}, {EFI_ACPI_20_TABLE_GUID, &acpi2}};
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(f.seen.acpi_rsdp, reinterpret_cast<uint64_t>(&acpi2));
  EXPECT_EQ(f.seen.dtb, reinterpret_cast<uint64_t>(&dtb));
  config_tables = {{EFI_ACPI_10_TABLE_GUID, &acpi1}};
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(f.seen.acpi_rsdp, reinterpret_cast<uint64_t>(&acpi1));
  // The device tree of the first run must not carry over into the second BootInfo.
  EXPECT_EQ(f.seen.dtb, 0u);
}

TEST_F(Loader, ProbeCopiesThePathUpToTheHardDriveNode) {
  // PciRoot-like node (type 2), Pci node (type 1), NVMe (3/23), HD (4/1), file (4/4), end.
  f.device_path = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                   1, 1, 6, 0, 0, 1,
                   3, 23, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   4, 1, 42, 0};
  // The hard drive node declares 42 bytes; its 4 header bytes are above and these 38 zeros
  // complete it.
  f.device_path.resize(f.device_path.size() + 38, 0);
  f.device_path.insert(f.device_path.end(), {0x7F, 0xFF, 4, 0});
  ASSERT_EQ(run(), EFI_SUCCESS);
  // The first three nodes take 12 + 6 + 16 = 34 bytes. The copy stops before the hard drive node
  // and gets its own end node, leaving the path of the whole disk instead of the partition.
  std::vector<uint8_t> want(f.device_path.begin(), f.device_path.begin() + 34);
  want.insert(want.end(), {0x7F, 0xFF, 4, 0});
  EXPECT_EQ(f.located_path, want);
  EXPECT_EQ(f.seen.boot_disk.probed, 0);
}

TEST_F(Loader, ProbeGivesUpWithoutAHardDriveNode) {
  f.device_path = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(f.located_path.empty());
  EXPECT_EQ(f.seen.boot_disk.probed, 0);
  EXPECT_EQ(f.seen.boot_disk.is_stick, 0);
  // The header alone takes 4 bytes, so a length of 2 cannot be a real node and the walk has to
  // stop there. This path has no end node that could stop it instead.
  f.device_path = {2, 1, 2, 0};  // node length below 4
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(f.located_path.empty());
}

TEST(BlockAdapter, InfoAndRefusedWrites) {
  BlockDevice dev = {};
  // Only the block count is set, so info must work from it alone: 100 blocks of 1024 bytes give
  // 102400.
  dev.block_count = 100;
  BlockDeviceInfo info = {};
  EXPECT_EQ(efi_blockio_ops.info(&dev, &info), 0);
  EXPECT_EQ(info.block_size, 1024u);
  EXPECT_EQ(info.sector_size, 512u);
  EXPECT_EQ(info.total_bytes, 102400u);
  EXPECT_EQ(info.read_only, 1);
  uint8_t buf[1024] = {};
  EXPECT_EQ(efi_blockio_ops.write_block(&dev, 0, buf), -2);
}

}  // namespace
