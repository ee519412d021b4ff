#!/usr/bin/env python3
"""No test of the build keeps a time limit of its own: CTest's --timeout,
which scripts/test.sh sets from VELOTUNE_TEST_TIMEOUT, is the default that
only a test without its own TIMEOUT takes, so it reaches every test.

The list is read from a copy of the build's test files: CTest run in the
build folder itself writes the folder's Testing/Temporary/LastTest.log anew,
and the suite running this test would lose its own log.

  test-timeout-test.py BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def log_file(build):
    """The identity of the suite's log in the build folder, or None."""
    try:
        st = os.stat(os.path.join(build, "Testing", "Temporary", "LastTest.log"))
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    log_before = log_file(build)
    with tempfile.TemporaryDirectory() as copy:
        # The test files name their programs and the files they include by
        # full paths; only the folders they list are relative.
        for folder, _, files in os.walk(build):
            if "CTestTestfile.cmake" in files:
                into = os.path.join(copy, os.path.relpath(folder, build))
                os.makedirs(into, exist_ok=True)
                shutil.copy(os.path.join(folder, "CTestTestfile.cmake"), into)
        listed = subprocess.run(["ctest", "--test-dir", copy, "--show-only=json-v1"], check=True,
                                stdout=subprocess.PIPE).stdout
    tests = json.loads(listed)["tests"]
    failed = False
    if log_file(build) != log_before:
        print("FAIL: listing the tests replaced %s/Testing/Temporary/LastTest.log" % build)
        failed = True
    own = [t["name"] for t in tests for p in t.get("properties", []) if p["name"] == "TIMEOUT"]
    for name in own:
        print("FAIL: %s keeps a time limit of its own, which CTest's --timeout does not change" % name)
    if own or failed:
        return 1
    print("ok: none of %d tests keeps a time limit of its own" % len(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
