#!/usr/bin/env python3
"""Writes the fuzz seed corpus: small valid and broken calibration images, HIS sequences and
whole-run inputs (two u16 lengths, dark, direct, sequence). Run from anywhere; rewrites
fuzz/corpus/ next to this script."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def vorna(width, height, comment=b"", samples=None, ident=b"IM"):
    samples = samples if samples is not None else [(i * 977) & 0xFFFF for i in range(width * height)]
    head = ident + struct.pack("<HHH", len(comment), width, height) + bytes(56)
    return head + comment + b"".join(struct.pack("<H", v) for v in samples)


def his_frame(width, height, pixel_type, count, comment=b"", values=None):
    n = width * height
    values = values if values is not None else [(i * 4099) & 0xFFF for i in range(n)]
    head = b"IM" + struct.pack("<HhhHHhIHH", len(comment), width, height, 0, 0, pixel_type, count, 0, 0)
    head += bytes(64 - len(head))
    if pixel_type == 2:
        body = b"".join(struct.pack("<H", v) for v in values)
    elif pixel_type == 6:
        out = bytearray()
        for i in range(0, n - 1, 2):
            a, b = values[i], values[i + 1]
            out += bytes([a >> 4, ((a & 15) << 4) | (b >> 8), b & 255])
        if n % 2:
            out.append(values[-1] >> 4)
        body = bytes(out)
    else:
        body = b""
    return head + comment + body


def his(width, height, pixel_type, frames, count=None, comment=b"c"):
    count = frames if count is None else count
    return b"".join(his_frame(width, height, pixel_type, count, comment) for _ in range(frames))


def main():
    root = os.path.join(HERE, "corpus")
    shutil.rmtree(root, ignore_errors=True)
    images = {
        "valid_4x2": vorna(4, 2, b"abc"),
        "empty_plane": vorna(0, 3),
        "short_samples": vorna(3, 3)[:-1],
        "short_comment": vorna(2, 2, b"comment")[:68],
        "short_header": vorna(2, 2)[:40],
        "not_im": vorna(2, 2, ident=b"MI"),
        "wide_unsigned": vorna(40000, 0),
    }
    sequences = {
        "valid16_3frames": his(4, 2, 2, 3),
        "valid12_odd": his(3, 3, 6, 2),
        "other_type": his(3, 2, 9, 2),
        "zero_frames": his(4, 2, 2, 1, count=0),
        "short_frame": his(4, 2, 2, 3)[:-5],
        "announces_more": his(4, 2, 2, 2, count=5),
        "negative_width": his_frame(-3, 2, 2, 1),
        "type_change": his_frame(4, 2, 2, 2) + his_frame(4, 2, 6, 2),
        "swapped_shape": his_frame(4, 2, 2, 2) + his_frame(2, 4, 2, 2),
        "huge_count": his(2, 2, 2, 1, count=0xFFFF),
    }
    runs = {
        "run16": (vorna(4, 2), vorna(4, 2, samples=[60000] * 8), his(4, 2, 2, 3)),
        "run12": (vorna(3, 3, samples=[100] * 9), vorna(3, 3, samples=[4000] * 9), his(3, 3, 6, 2)),
        "small_planes": (vorna(2, 2), vorna(2, 2), his(4, 2, 2, 1)),
        "truncated": (vorna(4, 2), vorna(4, 2), his(4, 2, 2, 3)[:150]),
        # Frames of 16 pixels and more reach the vector loops, tails included.
        "run16_vector": (vorna(8, 4, samples=[(i * 37) % 300 for i in range(32)]),
                         vorna(8, 4, samples=[3000 + i * 101 for i in range(32)]), his(8, 4, 2, 2)),
        "run12_vector_odd": (vorna(9, 5, samples=[50] * 45), vorna(9, 5, samples=[4000] * 45),
                             his(9, 5, 6, 2)),
        "run16_zero_denominators": (vorna(17, 3, samples=[(i * 13) % 200 for i in range(51)]),
                                    vorna(17, 3, samples=[(i * 13) % 200 if i % 3 == 0 else 2000
                                                          for i in range(51)]),
                                    his(17, 3, 2, 2)),
        "run12_dark_above_direct": (vorna(16, 2, samples=[65535] * 32),
                                    vorna(16, 2, samples=[65530 - i for i in range(32)]),
                                    his(16, 2, 6, 1)),
    }
    # Kernel inputs: samples, dark and direct planes of n pixels each (n = size / 6).
    kernels = {
        "planes_1": struct.pack("<3H", 7, 1, 3),
        "planes_17": b"".join(struct.pack("<H", v) for v in
                              list(range(0, 17 * 4000, 4000)) + [100] * 17 + [100 + i for i in range(17)]),
        "planes_40_random": bytes((i * 7919 + 13) % 256 for i in range(240)),
        "planes_65": bytes((i * 104729 + 7) % 256 for i in range(390)),
    }
    for kind, items in (("vorna", images), ("his", sequences), ("kernels", kernels)):
        os.makedirs(os.path.join(root, kind))
        for name, data in items.items():
            with open(os.path.join(root, kind, name), "wb") as f:
                f.write(data)
    os.makedirs(os.path.join(root, "run"))
    for name, (dark, direct, seq) in runs.items():
        with open(os.path.join(root, "run", name), "wb") as f:
            f.write(struct.pack("<HH", len(dark), len(direct)) + dark + direct + seq)


if __name__ == "__main__":
    main()
