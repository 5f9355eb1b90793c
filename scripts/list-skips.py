#!/usr/bin/env python3
"""Lists the tests CTest's last run skipped, each with the reason it gave.

CTest's summary names a skipped test but not why it skipped, and --output-on-failure shows
nothing of a test that did not fail; the reason (GoogleTest's GTEST_SKIP message) is only in
the run's log. Usage: list-skips.py [BUILD_DIR] (default: the current folder)."""

import os
import re
import sys

BLOCK_START = re.compile(r"^\d+/\d+ Testing: (.+)$")
SKIP_LINE = re.compile(r"^.*:\d+: Skipped$")
SKIPPED_MARK = re.compile(r"^\[  SKIPPED \] (\S+) \(")


def skips(log_text):
    """(test name, reason) for every skipped test, in the log's order; a test the run repeated
    counts once, with the reason of its last run."""
    found = {}
    name = None
    output = None
    reason_of_block = None
    for line in log_text.splitlines():
        if output is not None:
            if line == "<end of output>":
                reason_of_block = reason_in(output)
                output = None
            else:
                output.append(line)
            continue
        start = BLOCK_START.match(line)
        if start:
            name, reason_of_block = start.group(1), None
            found.pop(name, None)
        elif name is not None and line == "Output:":
            output = []
        # After the output: CTest says why a test that did not fail counts as skipped.
        elif name is not None and line.startswith(("Skip regular expression found", "Skip return code")):
            found[name] = reason_of_block or "(no reason given)"
    return list(found.items())


def reason_in(lines):
    """GoogleTest prints "<file>:<line>: Skipped", the message, then "[  SKIPPED ] <test>"."""
    for i, line in enumerate(lines):
        if not SKIP_LINE.match(line):
            continue
        message = []
        for after in lines[i + 1:]:
            if SKIPPED_MARK.match(after):
                break
            message.append(after)
        text = " ".join(part.strip() for part in message if part.strip())
        return text or None
    return None


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "."
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as error:
        print(f"no test log to read skips from: {error}", file=sys.stderr)
        return 0
    found = skips(text)
    if not found:
        return 0
    print(f"\n{len(found)} skipped:")
    width = max(len(name) for name, _ in found)
    for name, reason in found:
        print(f"  {name.ljust(width)}  {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
