"""Reading the system's volume format out of a raw disk image on the host,
independently of the kernel: the CRC-64 of the on-disk records, the volume
header, where an LBN's bytes and metadata cell lie, the Artemis superblock,
and typing a line on a QMP keyboard.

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
