"""Reading the system's volume format out of a raw disk image on the host,
independently of the kernel: the CRC-64 of the on-disk records, the volume
header, where an LBN's bytes and metadata cell lie, the Artemis superblock
and log ring, and typing a line on a QMP keyboard.

    crc64(b"123456789") == 0xB86883E6FA710A9F
    vol = Volume(open(path, "rb").read(), first_lbn=3072)
    data, meta = vol.block(3100)
"""

import struct

PAGE = 4096
BLOCK = 1024
META_AREA = 3072
META_CELL = 341
VOLUME_MAGIC = b"TMLQ"
META_MAGIC = b"CVRD_KLB"
ARTEMIS_MAGIC = b"ARTM"


def _table():
    poly = 0x42F0E1EBA9EA3693
    t = []
    for i in range(256):
        a = i
        for _ in range(8):
            a = (a >> 1) ^ poly if a & 1 else a >> 1
        t.append(a)
    return t


_TABLE = _table()


def crc64(data):
    """The system's CRC-64: the normal polynomial run through a right-shifting
    table, register all ones at the start, result complemented."""
    crc = 0xFFFFFFFFFFFFFFFF
    for b in data:
        crc = _TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


class Volume:
    """A disk image holding a volume whose first LBN is first_lbn."""

    def __init__(self, image, first_lbn):
        self.image = image
        self.first_lbn = first_lbn
        self.magic = image[0:4]
        self.version, = struct.unpack_from("<I", image, 4)
        self.bam_start, self.bam_pages, self.base_page = struct.unpack_from("<III", image, 0x58)

    def place(self, lbn):
        """(byte offset of the block, byte offset of its metadata cell, user index)."""
        u = lbn - self.first_lbn + 32
        page = (self.base_page + u // 3) * PAGE
        return page + (u % 3) * BLOCK, page + META_AREA + (u % 3) * META_CELL, u

    def block(self, lbn):
        """(the block's 1024 bytes, its metadata as a dict)."""
        at, cell, _ = self.place(lbn)
        crc, magic, created, modified = struct.unpack_from("<Q8sQQ", self.image, cell)
        return self.image[at:at + BLOCK], {"crc": crc, "magic": magic, "created": created,
                                             "modified": modified}

    def allocated(self, lbn):
        """The block's bit in the allocation bitmap."""
        _, _, u = self.place(lbn)
        byte = self.image[self.bam_start * PAGE + u // 8]
        return (byte >> (u % 8)) & 1


def artemis_superblock(image):
    """The 4 KiB page at fence page 64 (device page pages - 65)."""
    at = (len(image) // PAGE - 65) * PAGE
    return image[at:at + PAGE]


def artemis_superblock_valid(page):
    crc, = struct.unpack_from("<Q", page, 48)
    return page[0:4] == ARTEMIS_MAGIC and page[4] == 0 and crc == crc64(page[0:48])


LOG_RING_MAGIC = b"LGLG"
LOG_RING_HEADER_PAGE = 65
LOG_RING_PAGES = range(65, 98)  # the header and the record pages


def fence_offset(image, i):
    """Byte offset of fence page i (0 is the disk's last page)."""
    return (len(image) // PAGE - 1 - i) * PAGE


def log_ring(image):
    """The Artemis log ring read from the fence pages: None without a valid
    header, else a dict with pages, oldest, next, count and the records
    newest first, each (tag, level, text, crc_ok)."""
    h = image[fence_offset(image, LOG_RING_HEADER_PAGE):][:PAGE]
    pages, oldest, nxt, count, crc = struct.unpack_from("<IIIIQ", h, 8)
    if h[0:4] != LOG_RING_MAGIC or h[4] != 0 or crc != crc64(h[0:24]) or not 4 <= pages <= 32:
        return None
    capacity = pages * 4
    if oldest >= capacity or nxt >= capacity or count > capacity:
        return None
    records = []
    for n in range(count):
        i = (nxt + capacity - n - 1) % capacity
        at = fence_offset(image, 66 + i // 4) + (i % 4) * BLOCK
        rec = image[at:at + BLOCK]
        length, level = struct.unpack_from("<HB", rec, 8)
        tag = rec[11:27].split(b"\0", 1)[0].decode("utf-8", "replace")
        text = rec[27:27 + min(length, 997)].decode("utf-8", "replace")
        slot, = struct.unpack_from("<Q", h, 32 + 8 * i)
        records.append((tag, level, text, slot == crc64(rec)))
    return {"pages": pages, "oldest": oldest, "next": nxt, "count": count, "records": records}


def without_log_ring(image):
    """The image with the log ring's fence pages zeroed: what a boot may
    change on a disk just by logging."""
    out = bytearray(image)
    for i in LOG_RING_PAGES:
        at = fence_offset(image, i)
        out[at:at + PAGE] = bytes(PAGE)
    return bytes(out)


# QEMU key names (qcodes) for the characters a test types.
_QCODE = {" ": "spc", ".": "dot", "-": "minus", "=": "equal", "\n": "ret"}
_SHIFTED = {"+": "equal", "_": "minus", "!": "1", "@": "2", "*": "8"}


def qcodes(ch):
    """The keys pressed together for one character."""
    if ch.isdigit() or ("a" <= ch <= "z"):
        keys = [ch]
    elif "A" <= ch <= "Z":
        keys = ["shift", ch.lower()]
    elif ch in _SHIFTED:
        keys = ["shift", _SHIFTED[ch]]
    else:
        keys = [_QCODE[ch]]
    return [{"type": "qcode", "data": k} for k in keys]


def type_keys(vm, text, hold_ms=30):
    """Types text and Enter on the machine's keyboard through QMP send-key."""
    for ch in text + "\n":
        vm.qmp("send-key", keys=qcodes(ch), **{"hold-time": hold_ms})
