#!/usr/bin/env python3
"""Fails when a file under bridge/ other than the hub itself and the composition root reaches
the hub's header, directly or through the headers it includes.

Usage: hub_includes.py SOURCE_ROOT
"""

import pathlib
import re
import sys

HUB = "bridge/zorvihub.h"
# The hub's own files and the one place that builds it and hands the tasks their parts.
ALLOWED = {"bridge/zorvihub.h", "bridge/zorvihub.cpp", "bridge/app.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def includes(root, path):
    """The project files `path` (relative to root) includes, resolved as the compiler does:
    next to the including file first, then from the source root."""
    found = []
    for name in INCLUDE.findall((root / path).read_text(encoding="utf-8", errors="replace")):
        for base in ((root / path).parent, root):
            candidate = (base / name).resolve()
            if candidate.is_file() and root in candidate.parents:
                found.append(candidate.relative_to(root).as_posix())
                break
    return found


def chain_to_hub(root, start):
    """The include chain from `start` to the hub's header, or None when it is not reached."""
    seen = {start}
    queue = [[start]]
    while queue:
        chain = queue.pop(0)
        for nxt in includes(root, chain[-1]):
            if nxt == HUB:
                return chain + [nxt]
            if nxt not in seen:
                seen.add(nxt)
                queue.append(chain + [nxt])
    return None


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    files = sorted(p.relative_to(root).as_posix()
                   for p in (root / "bridge").rglob("*") if p.suffix in (".h", ".cpp"))
    # The check itself must see the hub's own includes, or it would pass on any tree.
    if HUB not in files or chain_to_hub(root, "bridge/zorvihub.cpp") is None:
        print(f"cannot find {HUB} being included by bridge/zorvihub.cpp under {root}")
        return 2
    bad = []
    for f in files:
        if f in ALLOWED:
            continue
        chain = chain_to_hub(root, f)
        if chain:
            bad.append(" -> ".join(chain))
    for line in bad:
        print(f"reaches the hub's header: {line}")
    if bad:
        print("Tasks take the narrow parts they use (bridge/hub/); only "
              + ", ".join(sorted(ALLOWED)) + " may include the hub.")
        return 1
    print(f"{len(files) - len(ALLOWED)} files under bridge/ do not reach {HUB}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
