#!/usr/bin/env python3
"""No test of the build keeps a time limit of its own: CTest's --timeout,
which scripts/test.sh sets from VELOTUNE_TEST_TIMEOUT, is the default that
only a test without its own TIMEOUT takes, so it reaches every test.

  test-timeout-test.py BUILD_DIR
"""
import json
import subprocess
import sys


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    listed = subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"], check=True,
                            stdout=subprocess.PIPE).stdout
    tests = json.loads(listed)["tests"]
    own = [t["name"] for t in tests for p in t.get("properties", []) if p["name"] == "TIMEOUT"]
    for name in own:
        print("FAIL: %s keeps a time limit of its own, which CTest's --timeout does not change" % name)
    if own:
        return 1
    print("ok: none of %d tests keeps a time limit of its own" % len(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
