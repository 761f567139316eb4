#!/usr/bin/env python3
"""Makes docs/example.png: the shipped 16-bit example's raw frame 2, the dark image, the direct
image and dralvex's corrected frame 2 (a2.tif), side by side, each stretched to its own 1st-99th
percentile and shown at twice its size.

Regenerate after building (cmake -S . -B build && cmake --build build -j2) with:
    python3 docs/make_figure.py [path/to/dralvex]
Needs only the Python standard library."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")


def read_vorna(path):
    data = open(path, "rb").read()
    comment, width, height = struct.unpack_from("<HHH", data, 2)
    start = 64 + comment
    return width, height, list(struct.unpack_from(f"<{width * height}H", data, start))


def read_his_frame(path, index):
    data = open(path, "rb").read()
    at = 0
    for _ in range(index + 1):
        comment, width, height = struct.unpack_from("<Hhh", data, at + 2)
        samples_at = at + 64 + comment
        at = samples_at + 2 * width * height
    return width, height, list(struct.unpack_from(f"<{width * height}H", data, samples_at))


def read_tiff(path):
    """Reads an uncompressed 16-bit little-endian TIFF through its strip table."""
    data = open(path, "rb").read()
    assert data[:4] == b"II*\0"
    ifd = struct.unpack_from("<I", data, 4)[0]
    entries = {}
    for k in range(struct.unpack_from("<H", data, ifd)[0]):
        tag, kind, count, value = struct.unpack_from("<HHII", data, ifd + 2 + 12 * k)
        size = {3: 2, 4: 4}.get(kind, 1)
        fmt = {3: "H", 4: "I"}.get(kind, "B")
        if count * size <= 4:
            values = struct.unpack_from(f"<{count}{fmt}", data, ifd + 10 + 12 * k)
        else:
            values = struct.unpack_from(f"<{count}{fmt}", data, value)
        entries[tag] = values
    width, height = entries[256][0], entries[257][0]
    pixels = bytearray()
    for offset, length in zip(entries[273], entries[279]):
        pixels += data[offset:offset + length]
    return width, height, list(struct.unpack(f"<{width * height}H", bytes(pixels)))


def stretch(values):
    ordered = sorted(values)
    lo = ordered[len(ordered) // 100]
    hi = ordered[len(ordered) * 99 // 100]
    span = max(hi - lo, 1)
    return [min(255, max(0, (v - lo) * 255 // span)) for v in values]


def write_png(path, width, height, rows):
    raw = b"".join(b"\0" + bytes(row) for row in rows)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def main():
    dralvex = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "driver", "dralvex")
    base = os.path.join(EXAMPLES, "sample16_")
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([dralvex, base + "sequence.his", base + "dark.img", base + "direct.img"],
                       cwd=out, check=True, stdout=subprocess.DEVNULL)
        corrected = read_tiff(os.path.join(out, "a2.tif"))
    panels = [read_his_frame(base + "sequence.his", 1), read_vorna(base + "dark.img"),
              read_vorna(base + "direct.img"), corrected]
    width, height = panels[0][0], panels[0][1]
    scale, gap = 2, 8
    images = [stretch(p[2]) for p in panels]
    total = len(images) * width * scale + (len(images) - 1) * gap
    rows = []
    for y in range(height * scale):
        row = []
        for k, image in enumerate(images):
            if k:
                row += [255] * gap
            line = image[(y // scale) * width:(y // scale + 1) * width]
            row += [v for v in line for _ in range(scale)]
        rows.append(row)
    write_png(os.path.join(ROOT, "docs", "example.png"), total, height * scale, rows)


if __name__ == "__main__":
    main()
