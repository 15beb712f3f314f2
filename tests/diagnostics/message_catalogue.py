#!/usr/bin/env python3
"""The message catalogue of docs/failures.md against the library's sources.

Every format the library passes to LogMessageA, LogMessageW or LogTraceW must
be a row of the catalogue in docs/failures.md, and every row must be such a format,
with the kind of line it makes: "narrow" (LogMessageA) or "wide" (LogMessageW)
debug output, or "trace" (LogTraceW, to the host's sink). A format kept in a table and passed by name is found
as the "[..." literals of the file that passes it.

    message_catalogue.py [--source DIR]     (default: the tree holding this file)
"""
import argparse
import pathlib
import re
import sys

LIBRARY_DIRS = ("allocator", "animation", "blocks", "diagnostics", "image", "platform")
LOG_FUNCTIONS = {"LogMessageA": "narrow", "LogMessageW": "wide", "LogTraceW": "trace"}
BEGIN = "<!-- message catalogue: begin -->"
END = "<!-- message catalogue: end -->"
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def tokens(text):
    """Identifiers, string literals (as ("str", value)) and punctuation, without comments."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c.isspace():
            i += 1
        elif c == '"' or c == "'":
            j, value = i + 1, []
            while j < n and text[j] != c:
                if text[j] == "\\" and j + 1 < n:
                    value.append(ESCAPES.get(text[j + 1], text[j + 1]))
                    j += 2
                else:
                    value.append(text[j])
                    j += 1
            if c == '"':
                yield ("str", "".join(value))
            i = j + 1
        elif c.isalnum() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            # An encoding prefix belongs to the literal behind it.
            if j < n and text[j] in "\"'" and word in ("L", "u", "U", "u8"):
                i = j
                continue
            yield ("id", word)
            i = j
        else:
            yield ("punct", c)
            i += 1


def source_formats(source):
    """{format: kind} of every message the library's sources write."""
    formats, problems = {}, []
    for folder in LIBRARY_DIRS:
        for path in sorted((source / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            toks = list(tokens(path.read_text(encoding="utf-8")))
            indirect = set()
            in_calls = set()
            for k, (kind, value) in enumerate(toks):
                if kind != "id" or value not in LOG_FUNCTIONS:
                    continue
                if k + 1 >= len(toks) or toks[k + 1] != ("punct", "("):
                    continue
                if k > 0 and toks[k - 1] == ("id", "void"):
                    continue  # the functions' own declarations and definitions
                j, parts = k + 2, []
                while j < len(toks) and toks[j][0] == "str":
                    parts.append(toks[j][1])
                    in_calls.add(j)
                    j += 1
                if parts:
                    formats["".join(parts)] = LOG_FUNCTIONS[value]
                else:
                    indirect.add(LOG_FUNCTIONS[value])
            if indirect:
                kind = indirect.pop() if len(indirect) == 1 else None
                named = [v for j, (t, v) in enumerate(toks) if t == "str" and j not in in_calls and v.startswith("[")]
                if not named:
                    problems.append(f"{path.relative_to(source)}: a message's format is passed by name, "
                                    "and no \"[...\" literal of the file holds it")
                for text in named:
                    formats[text] = kind
    return formats, problems


def catalogue_rows(page):
    text = page.read_text(encoding="utf-8")
    if BEGIN not in text or END not in text:
        sys.exit(f"{page}: no message catalogue between {BEGIN} and {END}")
    body = text.split(BEGIN, 1)[1].split(END, 1)[0]
    rows = {}
    for line in body.splitlines():
        match = re.match(r"\|\s*`([^`]*)`\s*\|\s*(\w+)\s*\|", line)
        if match:
            rows[match.group(1)] = match.group(2)
        elif line.startswith("|") and not re.match(r"\|\s*(Text|-+)", line):
            sys.exit(f"{page}: a catalogue row without a `format` and its kind: {line}")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[2])
    source = parser.parse_args().source
    formats, problems = source_formats(source)
    rows = catalogue_rows(source / "docs" / "failures.md")
    for text in sorted(set(formats) - set(rows)):
        problems.append(f"written by the library, missing from the catalogue: `{text}`")
    for text in sorted(set(rows) - set(formats)):
        problems.append(f"in the catalogue, written nowhere in the library: `{text}`")
    for text in sorted(set(rows) & set(formats)):
        if formats[text] is not None and rows[text] != formats[text]:
            problems.append(f"`{text}` makes a {formats[text]} line, the catalogue says {rows[text]}")
    for problem in problems:
        print(problem)
    print(f"{len(formats)} message formats in the sources, {len(rows)} in the catalogue")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
