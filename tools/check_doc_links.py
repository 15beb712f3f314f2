#!/usr/bin/env python3
"""Every relative link of README.md, CHANGELOG.md and docs/*.md names a file
of the tree and, with a #fragment, a heading of that page (its anchor as
GitHub makes it: lower case, punctuation dropped, spaces as hyphens).
Fenced blocks are skipped. Exits 1 listing the broken links."""

import argparse
import re
import sys
from pathlib import Path

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(page):
    found = set()
    for line in page.read_text(encoding="utf-8").splitlines():
        m = re.match(r"#{1,6} (.*)", line)
        if m:
            text = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower())
            found.add(text.replace(" ", "-"))
    return found


def broken_links(root):
    pages = [root / "README.md", root / "CHANGELOG.md"] + sorted((root / "docs").glob("*.md"))
    broken = []
    for page in pages:
        fenced = False
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
            if fenced:
                continue
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, fragment = target.partition("#")
                linked = (page.parent / path).resolve() if path else page
                where = "%s:%d: %s" % (page.relative_to(root), number, target)
                if not linked.exists():
                    broken.append(where + " (no such file)")
                elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                    broken.append(where + " (no such heading)")
    return broken


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    broken = broken_links(parser.parse_args().source.resolve())
    for line in broken:
        print(line)
    if broken:
        sys.exit(1)
    print("every link of the README, the changelog and docs/ leads somewhere")


if __name__ == "__main__":
    main()
