// The small part of the UEFI interface the loader uses: system table, boot and
// runtime services, and the protocols it opens. Written from the UEFI
// specification's layouts; every table keeps its slots in the order the
// specification gives, since the firmware finds them by position. On AArch64 the
// UEFI calling convention is the platform's own, so no calling-convention
// attribute is needed (the host tests call their fakes natively too).
#pragma once

#include "drevalcore/rt/types.h"

// Describes the firmware's binary interface as plain structs, so that calls go through function
// pointers found in memory. Control starts at the system table, goes on to its boot or runtime
// service table, and from there to protocols: a GUID passed to handle_protocol or locate_protocol
// yields an interface pointer that the caller casts to the matching struct. Slots typed void* only
// hold their place, so that the typed ones after them keep their offsets. Boot services end once
// exit_boot_services succeeds, while runtime services stay available.
typedef uint64_t EfiStatus;
typedef void* EfiHandle;
typedef uint64_t EfiUintn;

constexpr EfiStatus EFI_SUCCESS = 0;
constexpr EfiStatus EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EfiStatus EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EfiStatus EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EfiStatus EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EfiStatus EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EfiStatus EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EfiStatus EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EfiStatus EFI_NOT_FOUND = EFI_ERROR_BIT | 14;

// Tests the top bit rather than comparing with EFI_SUCCESS, because UEFI warnings are nonzero with
// that bit clear: EFI_ERROR_BIT | 5 is an error, a plain 5 is not.
inline bool efi_error(EfiStatus s) { return (s & EFI_ERROR_BIT) != 0; }

// The first three fields are native integers and data4 is raw bytes, so on a little-endian machine
// 0x5B1B31A1 lies in memory as A1 31 1B 5B.
struct EfiGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(EfiGuid) == 16);

bool efi_guid_equal(const EfiGuid& a, const EfiGuid& b);

constexpr EfiGuid EFI_LOADED_IMAGE_GUID = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EfiGuid EFI_SIMPLE_FILE_SYSTEM_GUID = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EfiGuid EFI_DEVICE_PATH_GUID = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EfiGuid EFI_BLOCK_IO_GUID = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EfiGuid EFI_GRAPHICS_OUTPUT_GUID = {0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
// This GUID and the next two name entries of the system table's configuration table and are
// matched against vendor_guid; they are not protocols. Firmware may list both ACPI entries, and
// only the 2.0 one leads to the 64-bit XSDT.
constexpr EfiGuid EFI_ACPI_20_TABLE_GUID = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EfiGuid EFI_ACPI_10_TABLE_GUID = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EfiGuid EFI_DTB_TABLE_GUID = {0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};

struct EfiTableHeader {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(EfiTableHeader) == 24);

// Memory descriptor; the firmware's stride is the descriptor size it reports,
// which may be larger than this record.
struct EfiMemoryDescriptor {
  uint32_t type;
  // Keeps physical_start on an 8-byte boundary.
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  // Counts 4 KiB units whatever page size the processor uses: 16 pages are 64 KiB.
  uint64_t number_of_pages;
  uint64_t attribute;
};
static_assert(sizeof(EfiMemoryDescriptor) == 40);

// Firmware can report type values beyond this list, which is why the descriptor holds a plain
// uint32_t. The runtime services ranges and ACPI NVS must stay untouched after boot services end.
enum EfiMemoryType : uint32_t {
  EFI_RESERVED_MEMORY = 0,
  EFI_LOADER_CODE = 1,
  EFI_LOADER_DATA = 2,
  EFI_BOOT_SERVICES_CODE = 3,
  EFI_BOOT_SERVICES_DATA = 4,
  EFI_RUNTIME_SERVICES_CODE = 5,
  EFI_RUNTIME_SERVICES_DATA = 6,
  EFI_CONVENTIONAL_MEMORY = 7,
  EFI_UNUSABLE_MEMORY = 8,
  EFI_ACPI_RECLAIM_MEMORY = 9,
  EFI_ACPI_MEMORY_NVS = 10,
  EFI_MEMORY_MAPPED_IO = 11,
};

// Decides how allocate_pages reads *memory on entry: ignored, as the highest acceptable address,
// or as the exact address wanted.
enum EfiAllocateType : uint32_t { EFI_ALLOCATE_ANY_PAGES = 0, EFI_ALLOCATE_MAX_ADDRESS = 1, EFI_ALLOCATE_ADDRESS = 2 };

struct EfiSimpleTextOutput {
  EfiStatus (*reset)(EfiSimpleTextOutput* self, uint8_t extended_verification);
  EfiStatus (*output_string)(EfiSimpleTextOutput* self, const char16_t* text);
  void* test_string;
  void* query_mode;
  void* set_mode;
  void* set_attribute;
  void* clear_screen;
  void* set_cursor_position;
  void* enable_cursor;
  void* mode;
};

struct EfiDevicePath {
  uint8_t type;
  uint8_t sub_type;
  // Little-endian length of the whole node, these four bytes included. It is a byte pair because
  // nodes may be unaligned: {0x2C, 0x01} means 300.
  uint8_t length[2];
};
static_assert(sizeof(EfiDevicePath) == 4);

struct EfiBootServices {
  EfiTableHeader hdr;
  void* raise_tpl;
  void* restore_tpl;
  EfiStatus (*allocate_pages)(uint32_t type, uint32_t memory_type, EfiUintn pages, uint64_t* memory);
  void* free_pages;
  // map_size holds the buffer's bytes on entry and the bytes used, or needed on
  // EFI_BUFFER_TOO_SMALL, on return. Walk the entries by desc_size: with 48 reported, entry 2
  // starts at byte 96, not 80.
  EfiStatus (*get_memory_map)(EfiUintn* map_size, void* map, EfiUintn* map_key, EfiUintn* desc_size,
                              uint32_t* desc_version);
  void* allocate_pool;
  void* free_pool;
  void* create_event;
  void* set_timer;
  void* wait_for_event;
  void* signal_event;
  void* close_event;
  void* check_event;
  void* install_protocol_interface;
  void* reinstall_protocol_interface;
  void* uninstall_protocol_interface;
  EfiStatus (*handle_protocol)(EfiHandle handle, const EfiGuid* protocol, void** interface);
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  // Moves *path forward to the part that the found device did not match, so pass a copy if the
  // start is still needed.
  EfiStatus (*locate_device_path)(const EfiGuid* protocol, EfiDevicePath** path, EfiHandle* device);
  void* install_configuration_table;
  void* load_image;
  void* start_image;
  void* exit;
  void* unload_image;
  // map_key must come from the latest memory map. Any allocation in between makes it stale and the
  // call fails with EFI_INVALID_PARAMETER; the caller then has to fetch the map again and retry.
  EfiStatus (*exit_boot_services)(EfiHandle image, EfiUintn map_key);
  void* get_next_monotonic_count;
  EfiStatus (*stall)(EfiUintn microseconds);
  // The timeout is in seconds, and 0 turns the watchdog off.
  EfiStatus (*set_watchdog_timer)(EfiUintn timeout, uint64_t code, EfiUintn data_size, const char16_t* data);
  void* connect_controller;
  void* disconnect_controller;
  void* open_protocol;
  void* close_protocol;
  void* open_protocol_information;
  void* protocols_per_handle;
  void* locate_handle_buffer;
  EfiStatus (*locate_protocol)(const EfiGuid* protocol, void* registration, void** interface);
  void* install_multiple_protocol_interfaces;
  void* uninstall_multiple_protocol_interfaces;
  void* calculate_crc32;
  void* copy_mem;
  void* set_mem;
  void* create_event_ex;
};
// 24 header bytes plus 26 pointer slots put this at offset 232; a slot added or dropped before it
// stops the build.
static_assert(__builtin_offsetof(EfiBootServices, exit_boot_services) == 24 + 26 * 8);
static_assert(__builtin_offsetof(EfiBootServices, locate_protocol) == 24 + 37 * 8);

enum EfiResetType : uint32_t { EFI_RESET_COLD = 0, EFI_RESET_WARM = 1, EFI_RESET_SHUTDOWN = 2 };

struct EfiRuntimeServices {
  EfiTableHeader hdr;
  void* get_time;
  void* set_time;
  void* get_wakeup_time;
  void* set_wakeup_time;
  void* set_virtual_address_map;
  void* convert_pointer;
  EfiStatus (*get_variable)(const char16_t* name, const EfiGuid* vendor, uint32_t* attributes, EfiUintn* data_size,
                            void* data);
  void* get_next_variable_name;
  // A data_size of 0 deletes the variable when the attributes do not ask for an append.
  EfiStatus (*set_variable)(const char16_t* name, const EfiGuid* vendor, uint32_t attributes, EfiUintn data_size,
                            const void* data);
  void* get_next_high_monotonic_count;
  void (*reset_system)(uint32_t type, EfiStatus status, EfiUintn data_size, const void* data);
  void* update_capsule;
  void* query_capsule_capabilities;
  void* query_variable_info;
};
static_assert(__builtin_offsetof(EfiRuntimeServices, get_variable) == 24 + 6 * 8);
static_assert(__builtin_offsetof(EfiRuntimeServices, reset_system) == 24 + 10 * 8);

struct EfiConfigurationTable {
  EfiGuid vendor_guid;
  void* vendor_table;
};
static_assert(sizeof(EfiConfigurationTable) == 24);

struct EfiSystemTable {
  EfiTableHeader hdr;
  const char16_t* firmware_vendor;
  // Four bytes of alignment padding follow, which the offset check on boot_services takes into
  // account.
  uint32_t firmware_revision;
  EfiHandle console_in_handle;
  void* con_in;
  EfiHandle console_out_handle;
  EfiSimpleTextOutput* con_out;
  EfiHandle standard_error_handle;
  EfiSimpleTextOutput* std_err;
  EfiRuntimeServices* runtime_services;
  EfiBootServices* boot_services;
  EfiUintn number_of_table_entries;
  EfiConfigurationTable* configuration_table;
};
static_assert(__builtin_offsetof(EfiSystemTable, boot_services) == 96);

struct EfiLoadedImage {
  uint32_t revision;
  EfiHandle parent_handle;
  EfiSystemTable* system_table;
  EfiHandle device_handle;
  EfiDevicePath* file_path;
  void* reserved;
  // Counts bytes, not characters: ten UTF-16 units give 20. Do not rely on a terminating NUL.
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  void* unload;
};
static_assert(__builtin_offsetof(EfiLoadedImage, load_options_size) == 48);

struct EfiFileProtocol {
  uint64_t revision;
  EfiStatus (*open)(EfiFileProtocol* self, EfiFileProtocol** new_handle, const char16_t* name, uint64_t mode,
                    uint64_t attributes);
  EfiStatus (*close)(EfiFileProtocol* self);
  void* del;
  // size is the buffer's capacity on entry and the bytes read on return; success with 0 means end
  // of file.
  EfiStatus (*read)(EfiFileProtocol* self, EfiUintn* size, void* buffer);
  void* write;
  void* get_position;
  void* set_position;
  void* get_info;
  void* set_info;
  void* flush;
};

struct EfiSimpleFileSystem {
  uint64_t revision;
  EfiStatus (*open_volume)(EfiSimpleFileSystem* self, EfiFileProtocol** root);
};

struct EfiBlockIoMedia {
  uint32_t media_id;
  uint8_t removable_media;
  uint8_t media_present;
  uint8_t logical_partition;
  uint8_t read_only;
  uint8_t write_caching;
  uint32_t block_size;
  uint32_t io_align;
  // Address of the last block, not a count: 2047 with 512-byte blocks means 2048 blocks, or 1 MiB.
  uint64_t last_block;
};
static_assert(__builtin_offsetof(EfiBlockIoMedia, block_size) == 12);
static_assert(__builtin_offsetof(EfiBlockIoMedia, last_block) == 24);

struct EfiBlockIo {
  uint64_t revision;
  EfiBlockIoMedia* media;
  void* reset;
  // lba counts blocks of media->block_size, but size is in bytes and must be a multiple of it. The
  // buffer must also meet io_align, where 0 and 1 mean no restriction.
  EfiStatus (*read_blocks)(EfiBlockIo* self, uint32_t media_id, uint64_t lba, EfiUintn size, void* buffer);
  void* write_blocks;
  void* flush_blocks;
};

struct EfiGopModeInfo {
  uint32_t version;
  uint32_t horizontal_resolution;
  uint32_t vertical_resolution;
  uint32_t pixel_format;
  uint32_t pixel_mask[4];
  // Row stride in pixels, which can exceed the visible width: at 1376 and 4 bytes per pixel, each
  // row starts 5504 bytes after the last, even if only 1366 pixels show.
  uint32_t pixels_per_scan_line;
};
static_assert(sizeof(EfiGopModeInfo) == 36);

struct EfiGopMode {
  uint32_t max_mode;
  uint32_t mode;
  EfiGopModeInfo* info;
  EfiUintn size_of_info;
  uint64_t frame_buffer_base;
  EfiUintn frame_buffer_size;
};

struct EfiGraphicsOutput {
  void* query_mode;
  void* set_mode;
  void* blt;
  EfiGopMode* mode;
};
