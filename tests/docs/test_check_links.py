#!/usr/bin/env python3
"""The link check itself: it reports what points nowhere and only that."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402

OTHER = """# Other page

## Using the bridge with a real board
## The flash-mode stub (firmware/flash-stub/)
## Updating the board's firmware
## `--read` and `--verify`
## Limits
## Limits

```
# a comment in a code block
```
"""

# (what the README says, the targets reported broken)
CASES = [
    ("[a](docs/other.md) [b](docs/other.md#limits) [c](#top) [d](https://example.com/x#y)\n\n# Top\n", []),
    ("[a](docs/missing.md)", ["docs/missing.md"]),
    ("[a](docs/other.md#no-such-heading)", ["docs/other.md#no-such-heading"]),
    ("[a](#nowhere)", ["#nowhere"]),
    # GitHub's anchors: lower case, punctuation dropped, blanks to hyphens, code spans' text kept
    ("[a](docs/other.md#using-the-bridge-with-a-real-board)"
     " [b](docs/other.md#the-flash-mode-stub-firmwareflash-stub)"
     " [c](docs/other.md#updating-the-boards-firmware) [d](docs/other.md#--read-and---verify)", []),
    ("[a](docs/other.md#Limits) [b](docs/other.md#updating-the-board's-firmware)",
     ["docs/other.md#Limits", "docs/other.md#updating-the-board's-firmware"]),
    # a second heading of the same text is -1; there is no third
    ("[a](docs/other.md#limits-1) [b](docs/other.md#limits-2)", ["docs/other.md#limits-2"]),
    # a comment line in a code block is no heading
    ("[a](docs/other.md#a-comment-in-a-code-block)", ["docs/other.md#a-comment-in-a-code-block"]),
    # links in code blocks and code spans are not links; one whose text runs over a line is
    ("```\n[a](docs/missing.md)\n```\n`[b](missing.md)`\n[the\nother](docs/gone.md)", ["docs/gone.md"]),
    ("[a](scripts/demo) [b](docs/) [c](scripts/demo#x) [d](docs/#x)",
     ["scripts/demo#x", "docs/#x"]),
]


class LinkCheck(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "docs"))
        os.makedirs(os.path.join(self.root, "scripts"))
        with open(os.path.join(self.root, "docs", "other.md"), "w", encoding="utf-8") as f:
            f.write(OTHER)
        with open(os.path.join(self.root, "scripts", "demo"), "w") as f:
            f.write("#!/bin/sh\n")

    def readme(self, text):
        path = os.path.join(self.root, "README.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_cases(self):
        for text, broken in CASES:
            with self.subTest(text=text):
                found = [target for _, target, _ in check_links.broken_links(self.readme(text))]
                self.assertEqual(found, broken)

    def test_line_numbers_and_status(self):
        self.readme("# Title\n\n```\nx\n```\n\nsee [the\npage](docs/gone.md#x)\n")
        self.assertEqual([(n, t) for n, t, _ in check_links.broken_links(
            os.path.join(self.root, "README.md"))], [(8, "docs/gone.md#x")])
        self.assertEqual(check_links.main(["check_links.py", self.root]), 1)
        self.readme("[fine](docs/other.md#limits)\n")
        self.assertEqual(check_links.main(["check_links.py", self.root]), 0)


if __name__ == "__main__":
    unittest.main()
