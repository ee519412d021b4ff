#!/usr/bin/env python3
"""Writes C++ sources embedding SPIR-V modules as constant word arrays.

  vulkan-embed.py OUT.cpp TABLE ENTRIES_FILE PIECE.cpp...

The entries file holds one entry a line: name=path#exts or name=-ext#exts.
An entry whose path is "-<extension>" was not built: it is embedded empty,
carrying the extension that glslc lacked. "exts" lists the GLSL extensions
the module needs, comma-separated (possibly none).

OUT.cpp defines the table TABLE; the word arrays go to the pieces, filled in
order with about the same number of bytes each, so that they compile in
parallel. A file is rewritten only when its text changes.
"""
import os
import struct
import sys


def fail(message):
    sys.stderr.write("vulkan-embed: " + message + "\n")
    sys.exit(1)


def read_entries(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            eq = line.find("=")
            hash_ = line.rfind("#")
            if eq <= 0 or hash_ < eq:
                fail("%s: malformed entry '%s'" % (path, line))
            entries.append((line[:eq], line[eq + 1:hash_], line[hash_ + 1:]))
    return entries


def words_text(name, spv):
    try:
        with open(spv, "rb") as f:
            data = f.read()
    except OSError as e:
        fail("%s: %s" % (spv, e.strerror))
    if len(data) == 0 or len(data) % 4 != 0:
        fail("%s: not a SPIR-V module (%d bytes)" % (spv, len(data)))
    # SPIR-V words are little-endian in the file.
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    hexed = ["0x%08xu," % w for w in words]
    rows = ["".join(hexed[i:i + 8]) for i in range(0, len(hexed), 8)]
    body = "\n    ".join(rows)
    return len(data), "extern const uint32_t %s_words[] = {\n    %s\n};\n" % (name, body)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 5:
        fail("usage: vulkan-embed.py OUT.cpp TABLE ENTRIES_FILE PIECE.cpp...")
    out, table, entries_file, pieces = argv[1], argv[2], argv[3], argv[4:]
    space = "ovra_vk_words_" + table
    head = "// Generated from the shader module list; do not edit.\n#include \"ovra-vulkan-shaders.h\"\n\n"

    arrays = []  # (name, bytes, text) of the built modules, in table order
    rows = []
    for name, path, exts in read_entries(entries_file):
        if path.startswith("-"):
            rows.append("    {\"%s\", nullptr, 0, \"%s\", \"%s\"},\n" % (name, path[1:], exts))
        else:
            size, text = words_text(name, path)
            arrays.append((name, size, text))
            rows.append("    {\"%s\", %s_words, %d, nullptr, \"%s\"},\n" % (name, name, size, exts))

    # Each piece takes modules until it holds its share of what is left.
    total = sum(a[1] for a in arrays)
    piece_texts = []
    i = 0
    for p in range(len(pieces)):
        left = len(pieces) - p
        share = total / left if left else total
        taken, body = 0, []
        while i < len(arrays) and (taken < share or p == len(pieces) - 1):
            body.append(arrays[i][2])
            taken += arrays[i][1]
            i += 1
        total -= taken
        piece_texts.append(head + "#include <stdint.h>\n\nnamespace %s {\n%s}  // namespace %s\n" %
                           (space, "".join(body), space))

    decls = "".join("extern const uint32_t %s_words[];\n" % a[0] for a in arrays)
    text = head + "extern const ovra_vk_shader_module %s[];\nextern const size_t %s_count;\n\n" % (table, table)
    text += "namespace %s {\n%s}  // namespace %s\nusing namespace %s;\n\n" % (space, decls, space, space)
    if rows:
        text += "const ovra_vk_shader_module %s[] = {\n%s};\nconst size_t %s_count = %d;\n" % (
            table, "".join(rows), table, len(rows))
    else:
        text += ("const ovra_vk_shader_module %s[1] = {{nullptr, nullptr, 0, nullptr, nullptr}};\n"
                 "const size_t %s_count = 0;\n" % (table, table))

    for path, piece in zip(pieces, piece_texts):
        write_if_changed(path, piece)
    write_if_changed(out, text)


if __name__ == "__main__":
    main(sys.argv)
