#!/usr/bin/env python3
"""Checks the README's list of the variables the workers obey against the
variables the sources read.

Every environment read of the libraries and the workers is found: a call of
a reading function with a literal name, or a read through a name held in a
variable in one of the few places listed below (each with the names it
covers, which must stand in its file). Each name found must stand in the
README's section "Variables the workers obey" in a row of the worker that
reads it (by the folder it is read in), and every name the section lists
must be read somewhere, so the list cannot drift either way.

  worker-variables-test.py [ROOT]   check the tree at ROOT (default: this clone)
"""
import os
import re
import sys

SECTION = "## Variables the workers obey"
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
SKIP_DIRS = {"tests", "bench", "tools", "fuzz", "platform"}

# Folder, and the words one of which the worker column of a name read there
# must hold: the tensor library runs in both workers, the model library in
# the language-model worker, the common library in its drafter's option
# parse (its downloads in no worker).
FOLDERS = [
    ("murel/ovra/src", ("both", "DiT", "LM")),
    ("murel/src", ("both", "LM")),
    ("workers/lm", ("LM",)),
    ("workers/dit", ("DiT",)),
    ("murel/common", ("LM", "neither")),
]

# Functions that read the variable named by their first (and, for
# env_either, second) argument.
READERS = ["getenv", "secure_getenv", "ovra_plat_getenv", "ovra_vk_env_set", "ovra_vk_env_u64", "ovra_vk_env_u32",
           "env_int", "env_utf8", "env", "env_either", "common_getenv_string", "common_getenv_is_set",
           "user_folder", "windows_folder", "set_env"]
LITERAL = re.compile(r'\b(?:std::)?(' + "|".join(READERS) + r')\(\s*"([A-Za-z_][A-Za-z0-9_]*)"'
                     r'(?:\s*,\s*"([A-Za-z_][A-Za-z0-9_]*)")?')
ANY = re.compile(r'\b(?:std::)?(getenv|secure_getenv|ovra_plat_getenv|common_getenv_string|common_getenv_is_set)'
                 r'\(\s*((?:[^(),"]|\([^()]*\))+)[,)]')

# Reads through a name in a variable: file, the argument's text, and the
# literal names it stands for (found in that file). Helpers whose callers
# pass literals cover no names of their own.
INDIRECT = {
    ("murel/ovra/src/ovra-vulkan/ovra-vulkan-rules.cpp", "name"): [],
    ("murel/src/murel-graph.cpp", "name"): [],
    ("murel/src/murel-kv-cache.cpp", "name"): [],
    ("murel/src/murel-moe-cache.cpp", "name"): [],
    ("murel/common/common-sysinfo.cpp", "name"): [],
    ("murel/common/common-fs.cpp", "name"): [],
    ("murel/common/http.cpp", "upper"): [],
    ("murel/common/http.cpp", "lower"): [],
    # The option table's variable names (set_env) and their MUREL_ARG_NO_ twins.
    ("murel/common/arg.cpp", "neg.c_str()"): [],
    ("murel/common/arg.cpp", "negated_env_name().c_str()"): [],
    ("murel/common/arg.cpp", "env"): [],
    # The drafter's settings: the read rows' variables and their negated
    # twins, and the folders of the option files.
    ("workers/lm/settings.cpp", "e.c_str()"): [],
    ("workers/lm/settings.cpp", "n.c_str()"): [],
    ("workers/lm/settings.cpp", "variable"): ["PROGRAMDATA", "APPDATA", "XDG_CONFIG_HOME", "HOME"],
    # The hub cache's folders, tried in this order.
    ("murel/common/hf-cache.cpp", "s.var"): ["HF_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "USERPROFILE", "HOME"],
}
# Names the README gives as a pattern.
PATTERNS = [("MUREL_ARG_", "MUREL_ARG_…")]
# A name read in the sources only by a test seam compiled into test builds.
IGNORED = {"COMMON_TEST_VAR", "MUREL_TEST_LONG"}


def sources(root, folder):
    for base, dirs, files in os.walk(os.path.join(root, folder)):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for f in sorted(files):
            if f.endswith(SUFFIXES):
                path = os.path.join(base, f)
                yield os.path.relpath(path, root).replace(os.sep, "/"), open(path, encoding="utf-8").read()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def read_names(root):
    """{name: set of folders}, and the problems found."""
    names, problems, used = {}, [], set()
    for folder, _ in FOLDERS:
        for rel, text in sources(root, folder):
            code = strip_comments(text)
            for m in LITERAL.finditer(code):
                for name in (m.group(2), m.group(3)):
                    if name and name not in IGNORED:
                        names.setdefault(name, set()).add(folder)
            for m in ANY.finditer(code):
                arg = m.group(2).strip()
                if arg.startswith("const "):  # the reader's own declaration
                    continue
                key = (rel, arg)
                if key not in INDIRECT:
                    problems.append('%s: %s(%s) reads a variable the list cannot see: add it to INDIRECT in %s'
                                    % (rel, m.group(1), arg, os.path.basename(__file__)))
                    continue
                used.add(key)
                for name in INDIRECT[key]:
                    if '"%s"' % name not in code:
                        problems.append("%s: INDIRECT names %s, which the file does not hold" % (rel, name))
                    names.setdefault(name, set()).add(folder)
    for key in sorted(set(INDIRECT) - used):
        problems.append("INDIRECT entry %s | %s matches no read" % key)
    return names, problems


def readme_rows(root):
    """{name: set of worker columns} of the README's section."""
    text = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    start = text.find("\n" + SECTION + "\n")
    if start < 0:
        return None
    end = text.find("\n## ", start + 1)
    rows = {}
    for line in text[start:end if end >= 0 else len(text)].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("| `") else []
        if len(cells) < 3:
            continue
        for name in re.findall(r"`([A-Za-z_][A-Za-z0-9_]*(?:…)?)`", cells[0]):
            rows.setdefault(name, set()).add(cells[1])
    return rows


def check(root):
    names, problems = read_names(root)
    rows = readme_rows(root)
    if rows is None:
        return ["README.md has no section %r" % SECTION]
    listed = set()
    for name, folders in sorted(names.items()):
        shown = name
        for prefix, pattern in PATTERNS:
            if name.startswith(prefix):
                shown = pattern
        listed.add(shown)
        if shown not in rows:
            problems.append("%s is read (%s) but the README does not list it" % (name, ", ".join(sorted(folders))))
            continue
        for folder in folders:
            allowed = dict(FOLDERS)[folder]
            if not any(word in cell for cell in rows[shown] for word in allowed):
                problems.append("%s is read in %s, but the README lists it for %s" %
                                (name, folder, ", ".join(sorted(rows[shown]))))
    for name in sorted(set(rows) - listed):
        problems.append("the README lists %s, which no source reads" % name)
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("the README lists every variable the workers read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
