// Volume format of a disk attached to the block subsystem: geometry, the
// default header of a blank disk, mount, format, header-page and fence-page
// access.
//
// Mount (run by attach) accepts a header with the magic, version 2, a
// non-zero BAM and a geometry that fits the device; anything else is attached
// unformatted with the default geometry and is not written until formatted.
// Format writes zeros over the BAM and relocation pages, then the header and
// the BAM, and flushes; on any failed write it answers -3 and the disk stays
// unformatted. Fence pages (the last 128 pages, counted from the end) are
// reached only on the system volume, for the identity and log records.
#pragma once

#include "blk_types.h"

// BAM pages for a device of n pages: 1 when n <= 2, else (3n + 32764) >> 15.
uint32_t blk_bam_pages_for(uint64_t pages);
// Minimum page count the default header sizes its BAM for (0 unless set).
void blk_set_bam_floor(uint64_t pages);
// BAM bits and total user blocks from pages, BAM, relocation and fence pages;
// the free count is not touched.
void blk_geometry_compute(VolumeHeader* h);
int32_t blk_geometry_update(VolumeHeader* h);  // -1 for null

// Builds the default header in the entry and sets its user blocks, base page
// and free count (the entry's device_blocks and first_lbn must be set).
void blk_volume_default_header(BlkDeviceEntry* e);
int32_t blk_volume_mount(BlkDeviceEntry* e);
int32_t blk_volume_format(BlkDeviceEntry* e);
// Formats the unformatted disk whose range holds the LBN (no relocation).
int32_t blk_format_at(uint64_t lbn);

// Header page access (4096-byte buffers).
int32_t blk_header_read(BlkDeviceEntry* e, void* page);  // unreadable blocks read as zeros
void blk_header_copy_in(VolumeHeader* image, const void* page);
void blk_header_to_page(const VolumeHeader* image, void* page);
int32_t blk_header_write(BlkDeviceEntry* e, const void* page);  // -3 at the first failing block
int32_t blk_get_system_header(void* page);
int32_t blk_set_system_header(const void* page);

// Fence page i (0 = the device's last page) of the system volume.
int32_t blk_fence_read(uint32_t i, void* page);
int32_t blk_fence_write(uint32_t i, const void* page);

// ---- Inside the block layer ------------------------------------------------
// Reads the 4 device blocks from first_block into buf; a block beyond the
// device or one that cannot be read is zero-filled. Answers how many were.
uint32_t blk_dev_read_page(BlkDeviceEntry* e, uint64_t first_block, uint8_t* buf);
// Writes the 4 device blocks from first_block; -3 at the first block beyond
// the device or the first failing write.
int32_t blk_dev_write_page(BlkDeviceEntry* e, uint64_t first_block, const uint8_t* buf);
