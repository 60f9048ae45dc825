"""Screen pictures for the boot tests: binary PPM in, PNG out, region compares.

    img = ppm.read_ppm(vm.screendump(vm.path("screen.ppm")))
    ppm.write_png("build/host/artifacts/screen.png", img)
    frac = ppm.diff_fraction(img, reference, (0, 0, 800, 144))

An Image is (width, height, pixels), pixels being width * height * 3 bytes of
RGB, rows top to bottom. Standard library only (zlib and struct). read_ppm
takes the binary "P6" form with a maximum value of 255, as QEMU's screendump
and the screen-render tool write it; anything else raises ValueError.
"""

import struct
import zlib
from collections import namedtuple

Image = namedtuple("Image", "width height pixels")


def _ppm_tokens(data, count):
    """The first count header tokens of a PPM and the offset after them."""
    tokens = []
    i = 0
    while len(tokens) < count:
        while i < len(data) and data[i:i + 1].isspace():
            i += 1
        if i < len(data) and data[i:i + 1] == b"#":
            while i < len(data) and data[i:i + 1] not in (b"\n", b"\r"):
                i += 1
            continue
        start = i
        while i < len(data) and not data[i:i + 1].isspace() and data[i:i + 1] != b"#":
            i += 1
        if start == i:
            raise ValueError("PPM header ends early")
        tokens.append(data[start:i])
    # Exactly one whitespace byte separates the header from the pixels.
    if i >= len(data) or not data[i:i + 1].isspace():
        raise ValueError("PPM header not followed by whitespace")
    return tokens, i + 1


def parse_ppm(data):
    """An Image from the bytes of a binary PPM."""
    tokens, off = _ppm_tokens(data, 4)
    if tokens[0] != b"P6":
        raise ValueError("not a binary PPM (P6)")
    try:
        width, height, maxval = (int(t) for t in tokens[1:])
    except ValueError:
        raise ValueError("PPM size or maximum is not a number")
    if width <= 0 or height <= 0 or maxval != 255:
        raise ValueError("PPM %dx%d with maximum %d not supported" % (width, height, maxval))
    size = width * height * 3
    if len(data) - off < size:
        raise ValueError("PPM pixel data short: %d of %d bytes" % (len(data) - off, size))
    return Image(width, height, bytes(data[off:off + size]))


def read_ppm(path):
    with open(path, "rb") as f:
        return parse_ppm(f.read())


def _chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def png_bytes(img):
    """The image as an 8-bit RGB PNG (filter 0 on every row)."""
    stride = img.width * 3
    raw = bytearray()
    for y in range(img.height):
        raw.append(0)
        raw += img.pixels[y * stride:(y + 1) * stride]
    header = struct.pack(">IIBBBBB", img.width, img.height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b""))


def write_png(path, img):
    with open(path, "wb") as f:
        f.write(png_bytes(img))
    return path


def crop(img, box):
    """The part of img inside box = (x, y, w, h), which must lie inside it."""
    x, y, w, h = box
    if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > img.width or y + h > img.height:
        raise ValueError("box %r outside a %dx%d image" % (box, img.width, img.height))
    rows = [img.pixels[((y + r) * img.width + x) * 3:((y + r) * img.width + x + w) * 3]
            for r in range(h)]
    return Image(w, h, b"".join(rows))


def count_differing(a, b, box):
    """Pixels inside box whose colours differ between a and b (same size)."""
    if (a.width, a.height) != (b.width, b.height):
        raise ValueError("images differ in size: %dx%d and %dx%d"
                         % (a.width, a.height, b.width, b.height))
    ca, cb = crop(a, box).pixels, crop(b, box).pixels
    if ca == cb:
        return 0
    n = 0
    for i in range(0, len(ca), 3):
        if ca[i:i + 3] != cb[i:i + 3]:
            n += 1
    return n


def diff_fraction(a, b, box):
    """Share (0..1) of the pixels inside box that differ between a and b."""
    return count_differing(a, b, box) / float(box[2] * box[3])


def count_not(img, box, rgb):
    """Pixels inside box whose colour is not rgb (an (r, g, b) tuple)."""
    c = crop(img, box).pixels
    want = bytes(rgb)
    return sum(1 for i in range(0, len(c), 3) if c[i:i + 3] != want)


def colours(img, box):
    """The set of (r, g, b) colours inside box."""
    c = crop(img, box).pixels
    return {tuple(c[i:i + 3]) for i in range(0, len(c), 3)}
