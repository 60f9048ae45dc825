// Bounds of the kernel's code in the loaded image.
//
// The firmware loads the PE headers together with the sections, so the section
// table is read in memory at __ImageBase (placed by the linker at the image's
// start). The kernel's code is the span of the executable sections: from the
// lowest start to the highest end (start + virtual size).
#include "drevalcore/hal/hal.h"

extern "C" const uint8_t __ImageBase[];

namespace {

// PE/COFF layout, offsets in bytes.
constexpr uint32_t kDosPeOffset = 0x3C;         // u32: offset of "PE\0\0"
constexpr uint32_t kCoffSectionCount = 4 + 2;   // u16, from the signature
constexpr uint32_t kCoffOptHeaderSize = 4 + 16; // u16, from the signature
constexpr uint32_t kCoffHeaderEnd = 4 + 20;     // signature + file header
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSectVirtualSize = 8;        // u32
constexpr uint32_t kSectVirtualAddress = 12;    // u32
constexpr uint32_t kSectCharacteristics = 36;   // u32
constexpr uint32_t kScnMemExecute = 0x20000000;

uint32_t rd16(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint32_t rd32(const uint8_t* p) { return rd16(p) | rd16(p + 2) << 16; }

struct Span {
  uint64_t start, end;
};

Span code_span() {
  const uint8_t* pe = __ImageBase + rd32(__ImageBase + kDosPeOffset);
  uint32_t count = rd16(pe + kCoffSectionCount);
  const uint8_t* sect = pe + kCoffHeaderEnd + rd16(pe + kCoffOptHeaderSize);
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint32_t i = 0; i < count; i++, sect += kSectionHeaderSize) {
    if (!(rd32(sect + kSectCharacteristics) & kScnMemExecute)) continue;
    uint64_t va = rd32(sect + kSectVirtualAddress);
    uint64_t end = va + rd32(sect + kSectVirtualSize);
    if (va < lo) lo = va;
    if (end > hi) hi = end;
  }
  uint64_t base = reinterpret_cast<uint64_t>(__ImageBase);
  if (hi == 0) return Span{base, base};
  return Span{base + lo, base + hi};
}

}  // namespace

uint64_t kernel_text_start() { return code_span().start; }
uint64_t kernel_text_end() { return code_span().end; }
