#!/usr/bin/python3
"""Reads object files of the file-system store with struct, independently of the C++ reader.

For each path prints one JSON object: the header fields, whether the reserved bytes and the
block padding are zero, the metadata rows (csv module) and the data in hex."""
import csv
import io
import json
import struct
import sys

HEADER = struct.Struct(">4s3s17s")
BLOCK = 2048


def read(path):
    with open(path, "rb") as f:
        raw = f.read()
    magic, version, reserved = HEADER.unpack_from(raw, 0)
    (block,) = struct.unpack_from("%ds" % BLOCK, raw, HEADER.size)
    # The text ends with the closing "#" after the last row's line feed; the zero padding follows.
    text = block.rstrip(b"\0")
    if not text.endswith(b"\n#"):
        raise ValueError("%s: metadata block does not end in a line feed and '#'" % path)
    text_end = len(text)
    rows = list(csv.reader(io.StringIO(text[:-1].decode("utf-8"), newline="")))
    data = raw[HEADER.size + BLOCK:]
    return {
        "magic": magic.hex(),
        "version": version.hex(),
        "reserved_zero": reserved == bytes(17),
        "text_length": len(text),
        "padding_zero": block[text_end:] == bytes(BLOCK - text_end),
        "rows": rows,
        "data_hex": data.hex(),
    }


if __name__ == "__main__":
    json.dump([read(p) for p in sys.argv[1:]], sys.stdout)
