#!/usr/bin/env python3
"""Checks the relative links of the README and the pages in docs/: every link to a file must
name one that exists, and every #anchor must name a heading of the page it points into.

    check_links.py ROOT [FILE...]      (default: ROOT/README.md and ROOT/docs/*.md)

Anchors are made from headings as GitHub makes them: lower case, punctuation other than '-'
and '_' removed, each blank a '-', and a second heading of the same text gets '-1'. Headings
and links inside fenced code blocks and code spans do not count. Prints one line per broken
link and exits 1 when there is any."""
import glob
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if m:
            if fence is None:
                fence = m.group(1)
            elif m.group(1) == fence:
                fence = None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)   # a link's text stays
    text = re.sub(r"<[^>]+>", "", text)                     # inline HTML goes
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    found = set()
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def blank(m):
    """The match with every character but line ends made a blank, so line numbers stay."""
    return re.sub(r"[^\n]", " ", m.group(0))


def broken_links(path):
    """(line number, target, reason) for every relative link of PATH that points nowhere."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = dict(prose_lines(text))
    prose = "\n".join(lines.get(n, "") for n in range(1, text.count("\n") + 2))
    prose = CODE_SPAN.sub(blank, prose)
    problems = []
    cache = {}
    for m in LINK.finditer(prose):   # a link's text may run over a line end
        number = prose.count("\n", 0, m.start(1)) + 1
        target = m.group(1)
        if not target or SCHEME.match(target):
            continue
        file_part, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not os.path.exists(dest):
            problems.append((number, target, "no such file"))
            continue
        if not anchor:
            continue
        if os.path.isdir(dest) or not dest.endswith(".md"):
            problems.append((number, target, "an anchor into a file that is not a page"))
            continue
        if dest not in cache:
            with open(dest, encoding="utf-8") as f:
                cache[dest] = anchors(f.read())
        if anchor not in cache[dest]:
            problems.append((number, target, "no heading with this anchor"))
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    files = argv[2:] or [os.path.join(root, "README.md")] + sorted(
        glob.glob(os.path.join(root, "docs", "*.md")))
    count = 0
    for path in files:
        for number, target, reason in broken_links(path):
            print(f"{os.path.relpath(path, root)}:{number}: ({target}): {reason}")
            count += 1
    if count:
        print(f"{count} broken link(s)", file=sys.stderr)
        return 1
    print(f"{len(files)} pages, every relative link points somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
