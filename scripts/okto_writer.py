#!/usr/bin/python3
"""Writes okto model files for tests and fixtures (no program uses this).

    from okto_writer import OktoWriter
    w = OktoWriter()
    w.add_str("general.architecture", "demo")
    w.add_u32("demo.block_count", 2)
    w.add_array("demo.tokens", ["a", "b"], "str")
    w.add_tensor("w", numpy.ones((2, 4), dtype=numpy.float32))   # ne = (4, 2)
    w.write("demo.okto")

Values are little-endian; a string is a u64 byte count and the bytes. Tensor
data follows the metadata, each tensor padded to the alignment (32, or the
u32 "general.alignment" set with set_alignment) counted from the magic.
"""

import struct
import sys

# Value type ids and their struct codes; None for the variable-size ones.
VALUE_TYPES = {
    "u8": (0, "<B"), "i8": (1, "<b"), "u16": (2, "<H"), "i16": (3, "<h"),
    "u32": (4, "<I"), "i32": (5, "<i"), "f32": (6, "<f"), "bool": (7, "<B"),
    "str": (8, None), "arr": (9, None), "u64": (10, "<Q"), "i64": (11, "<q"),
    "f64": (12, "<d"),
}

# Tensor element types for NumPy dtypes (the plain ones; quantised data goes through add_tensor_raw).
TENSOR_TYPES = {
    "float32": 0, "float16": 1, "int8": 24, "int16": 25, "int32": 26, "int64": 27, "float64": 28,
}


def _string(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return struct.pack("<Q", len(data)) + data


def _value(type_name, value):
    tid, code = VALUE_TYPES[type_name]
    if type_name == "str":
        return _string(value)
    if code is None:
        raise ValueError("no scalar encoding for type '%s'" % type_name)
    if type_name == "bool":
        value = 1 if value else 0
    return struct.pack(code, value)


class OktoWriter:
    def __init__(self, version=3):
        self.version = version
        self.alignment = 32
        self._kv = []       # encoded pairs
        self._tensors = []  # (name, type id, ne, data bytes)

    # ---- key/value pairs ----

    def add(self, key, type_name, value):
        tid = VALUE_TYPES[type_name][0]
        self._kv.append(_string(key) + struct.pack("<I", tid) + _value(type_name, value))
        return self

    def add_array(self, key, values, elem_type):
        body = struct.pack("<IQ", VALUE_TYPES[elem_type][0], len(values))
        body += b"".join(_value(elem_type, v) for v in values)
        self._kv.append(_string(key) + struct.pack("<I", VALUE_TYPES["arr"][0]) + body)
        return self

    def set_alignment(self, alignment):
        self.alignment = alignment
        return self.add("general.alignment", "u32", alignment)

    def __getattr__(self, name):
        # add_u8, add_i32, add_str, ...: add() with the type in the name.
        if name.startswith("add_") and name[4:] in VALUE_TYPES:
            return lambda key, value: self.add(key, name[4:], value)
        raise AttributeError(name)

    # ---- tensors ----

    def add_tensor(self, name, array):
        """A NumPy array; ne lists its dimensions innermost first (the reverse of its shape)."""
        dtype = str(array.dtype)
        if dtype not in TENSOR_TYPES:
            raise ValueError("no tensor type for dtype %s" % dtype)
        ne = tuple(reversed(array.shape))
        return self.add_tensor_raw(name, TENSOR_TYPES[dtype], ne, array.astype(array.dtype.newbyteorder("<")).tobytes())

    def add_tensor_raw(self, name, type_id, ne, data):
        self._tensors.append((name, type_id, tuple(ne), bytes(data)))
        return self

    # ---- output ----

    def _pad(self, size):
        return (self.alignment - size % self.alignment) % self.alignment

    def to_bytes(self):
        out = bytearray(b"OKTO")
        out += struct.pack("<Iqq", self.version, len(self._tensors), len(self._kv))
        for kv in self._kv:
            out += kv
        offset = 0
        for name, tid, ne, data in self._tensors:
            out += _string(name) + struct.pack("<I", len(ne))
            out += b"".join(struct.pack("<q", d) for d in ne)
            out += struct.pack("<iQ", tid, offset)
            offset += len(data) + self._pad(len(data))
        if self._tensors:
            out += bytes(self._pad(len(out)))
            for _, _, _, data in self._tensors:
                out += data + bytes(self._pad(len(data)))
        return bytes(out)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.to_bytes())


if __name__ == "__main__":
    # A module, not a program: --help (wherever it stands) shows how to use it.
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__.strip())
        sys.exit(0)
    word = " (not %s)" % sys.argv[1] if len(sys.argv) > 1 else ""
    print("%s: a module to import OktoWriter from, not a program to run%s (--help shows how)" % (sys.argv[0], word),
          file=sys.stderr)
    sys.exit(2)
