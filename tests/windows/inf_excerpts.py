#!/usr/bin/env python3
"""The INF the documents show is the driver package's INF, not a second copy.

    inf_excerpts.py INF DOCUMENT...

A fenced block after the line "<!-- INF: package/QvDMFTIL.inf.in -->" must be that file as
it stands; after "<!-- INF excerpt: package/QvDMFTIL.inf.in -->", whole sections of it, each
as in the file (its header, its lines, without the blank lines that end it). Each difference
is printed with the document's line. The comparison is also run on each excerpt with one of its
lines changed, which it must find.
"""
import re
import sys

MARK = re.compile(r"^<!-- INF( excerpt)?: (\S+) -->$")


def sections(lines):
    """{header: lines from the header to the next one, trailing blank lines dropped}."""
    out = {}
    current = None
    for line in lines:
        if line.startswith("["):
            current = line
            out[current] = [line]
        elif current is not None:
            out[current].append(line)
    for body in out.values():
        while body and not body[-1].strip():
            body.pop()
    return out


def blocks(text):
    """(line of the block's first line, whole or excerpt, file named, the block's lines)."""
    lines = text.split("\n")
    for index, line in enumerate(lines):
        mark = MARK.match(line)
        if not mark:
            continue
        if index + 1 >= len(lines) or not lines[index + 1].startswith("```"):
            yield index + 1, mark.group(1) is None, mark.group(2), None
            continue
        end = next((i for i in range(index + 2, len(lines)) if lines[i].startswith("```")), None)
        yield index + 3, mark.group(1) is None, mark.group(2), lines[index + 2:end]


def differences(inf_lines, whole, block, first_line):
    if whole:
        for offset in range(max(len(block), len(inf_lines))):
            shown = block[offset] if offset < len(block) else "<end>"
            real = inf_lines[offset] if offset < len(inf_lines) else "<end>"
            if shown != real:
                yield first_line + offset, f"shows {shown!r}, the file has {real!r}"
        return
    real = sections(inf_lines)
    for header, body in sections(block).items():
        line = first_line + block.index(header)
        if header not in real:
            yield line, f"section {header} is not in the file"
        elif body != real[header]:
            yield line, f"section {header} differs from the file's"
    if block and not block[0].startswith("["):
        yield first_line, "an excerpt must start with a section header"


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    inf_path = sys.argv[1]
    with open(inf_path, encoding="ascii") as f:
        inf_lines = f.read().rstrip("\n").split("\n")
    problems = 0
    for document in sys.argv[2:]:
        with open(document, encoding="utf-8") as f:
            found = list(blocks(f.read()))
        if not found:
            print(f"{document}: shows no marked INF")
            problems += 1
        for first_line, whole, named, block in found:
            if block is None:
                print(f"{document}:{first_line}: the mark is not followed by a fenced block")
                problems += 1
                continue
            if not inf_path.replace("\\", "/").endswith(named):
                print(f"{document}:{first_line}: names {named}, not {inf_path}")
                problems += 1
            for line, what in differences(inf_lines, whole, block, first_line):
                print(f"{document}:{line}: {what}")
                problems += 1
            # The comparison must see a change to the block's last line.
            changed = block[:-1] + [block[-1] + " ; changed"]
            if not list(differences(inf_lines, whole, changed, first_line)):
                print(f"{document}:{first_line}: a changed line went unnoticed")
                problems += 1
        print(f"{document}: {len(found)} INF block(s) checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
