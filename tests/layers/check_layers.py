#!/usr/bin/env python3
"""Holds every layer's #include lines, and every compiler include path, to the layering rule.

    check_layers.py SOURCE_DIR [--compile-commands FILE]...

The layers, from the bottom: platform (the Windows API subset), dmft (the module), sim (the
world around it), tools (programs for people). A layer may name only itself and the layers
its rule below allows; tests/ and bench/ may reach anything. Two checks:

- Each `#include "..."` or `#include <...>` line of a layer's sources must resolve to a file
  that the layer may use. The module is stricter: its angle includes are the C++ standard
  library and the Windows SDK's header names (those our platform layer provides outside
  hvx/), so that the same sources build against the real SDK.
- With a compilation database, every folder of this tree on a layer's include path (-I,
  -isystem, -iquote, and forced -include files) must lie where the layer may look.

Exits 1 and prints one line per offence: the file and line, or the compiled source and the
flag.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import sys
from dataclasses import dataclass, field
from pathlib import Path

# What the layers above may see of the platform: its public headers, under the platform's
# names (include/), its portable helpers, their Windows form, and the SDK declarations that
# MinGW-w64 lacks (forced into every Windows compilation that uses the platform).
PLATFORM_PUBLIC = (
    "platform/include/",
    "platform/portable/",
    "platform/windows/include/",
    "platform/windows/sdk/",
)


@dataclass(frozen=True)
class Rule:
    name: str
    # Tree prefixes a source of the layer may include from. "{own}" is the layer's own folder
    # (for tools: the one tool).
    may_include: tuple[str, ...]
    # Tree prefixes that may stand on the layer's include path.
    may_look_in: tuple[str, ...]
    # Angle includes must be standard C++ or Windows SDK names.
    sdk_names_only: bool = False
    # Headers the build generates, which a quoted include may name.
    generated: tuple[str, ...] = ()


RULES = {
    "platform": Rule("platform", ("platform/",), ("platform/",)),
    "dmft": Rule(
        "dmft",
        ("dmft/",),
        ("dmft/",) + PLATFORM_PUBLIC,
        sdk_names_only=True,
        generated=("vendor/subscribertable.h",),
    ),
    "sim": Rule("sim", ("sim/",) + PLATFORM_PUBLIC, ("sim/",) + PLATFORM_PUBLIC),
    "tools": Rule(
        "tools",
        ("{own}", "sim/include/") + PLATFORM_PUBLIC,
        ("{own}", "sim/include/") + PLATFORM_PUBLIC,
    ),
}

LAYER_FOLDERS = ("platform", "dmft", "sim", "tools", "tests", "bench")

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inl", ".rc"}

# The C++ standard library's headers (C++20), the C library's under their C++ names.
STANDARD_HEADERS = set(
    """algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat
    charconv chrono cinttypes climits clocale cmath codecvt compare complex concepts
    condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib
    cstring ctime cuchar cwchar cwctype deque exception execution filesystem format
    forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
    istream iterator latch limits list locale map memory memory_resource mutex new numbers
    numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set
    shared_mutex source_location span sstream stack stdexcept stop_token streambuf string
    string_view syncstream system_error thread tuple type_traits typeindex typeinfo
    unordered_map unordered_set utility valarray variant vector version""".split()
)

INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


@dataclass
class Tree:
    root: Path
    files: list[str] = field(default_factory=list)  # tree-relative, with "/"
    file_set: set[str] = field(default_factory=set)
    by_suffix: dict[str, list[str]] = field(default_factory=dict)

    @classmethod
    def scan(cls, root: Path) -> "Tree":
        tree = cls(root)
        for layer in LAYER_FOLDERS:
            base = root / layer
            if not base.is_dir():
                continue
            for dirpath, dirnames, filenames in os.walk(base):
                dirnames[:] = sorted(d for d in dirnames if d not in ("corpus", "build"))
                for name in sorted(filenames):
                    rel = (Path(dirpath) / name).relative_to(root).as_posix()
                    tree.files.append(rel)
        tree.file_set = set(tree.files)
        for rel in tree.files:
            parts = rel.split("/")
            for i in range(1, len(parts)):
                tree.by_suffix.setdefault("/".join(parts[i:]), []).append(rel)
        return tree

    def candidates(self, including: str, name: str, quoted: bool) -> list[str]:
        """Files of the tree that `#include name` in `including` may reach: beside the
        including file first (quoted only), then any file whose path ends in `name`."""
        name = os.path.normpath(name).replace(os.sep, "/")
        found = []
        if quoted:
            beside = os.path.normpath(os.path.join(os.path.dirname(including), name))
            beside = beside.replace(os.sep, "/")
            if beside in self.file_set:
                found.append(beside)
        for rel in self.by_suffix.get(name, []):
            if rel not in found:
                found.append(rel)
        return found


def layer_of(rel: str) -> tuple[Rule, str] | None:
    """The rule for a tree-relative path and the layer's own folder, or None (tests, bench)."""
    parts = rel.split("/")
    rule = RULES.get(parts[0])
    if rule is None:
        return None
    own = parts[0] + "/"
    if rule.name == "tools" and len(parts) > 2:
        own = "/".join(parts[:2]) + "/"
    return rule, own


def allowed(prefixes: tuple[str, ...], own: str, rel: str) -> bool:
    return any(rel.startswith(p.replace("{own}", own)) for p in prefixes)


def describe(own: str, prefixes: tuple[str, ...]) -> str:
    return ", ".join(p.replace("{own}", own) for p in prefixes)


def sdk_names(tree: Tree) -> set[str]:
    prefix = "platform/include/"
    return {
        rel[len(prefix):]
        for rel in tree.files
        if rel.startswith(prefix) and not rel.startswith(prefix + "hvx/")
    }


def check_includes(tree: Tree) -> list[str]:
    problems = []
    sdk = sdk_names(tree)
    for rel in tree.files:
        if Path(rel).suffix not in SOURCE_SUFFIXES:
            continue
        placed = layer_of(rel)
        if placed is None:
            continue
        rule, own = placed
        text = (tree.root / rel).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE_LINE.match(line)
            if not match:
                continue
            quoted = match.group(1) == '"'
            name = match.group(2).strip()
            spelled = f'#include "{name}"' if quoted else f"#include <{name}>"
            where = f"{rel}:{number}: {spelled}"
            found = tree.candidates(rel, name, quoted)
            if rule.sdk_names_only and not quoted:
                if name not in STANDARD_HEADERS and name not in sdk:
                    problems.append(
                        f"{where}: {rule.name} includes only the C++ standard library "
                        f"and the Windows SDK's headers by <name>"
                    )
                continue
            if any(allowed(rule.may_include, own, f) for f in found):
                continue
            if found:
                problems.append(
                    f"{where} reaches {found[0]}: {rule.name} may include only "
                    f"{describe(own, rule.may_include)}"
                )
            elif quoted and name not in rule.generated:
                problems.append(f"{where}: no such file in {rule.name}'s reach")
    return problems


def include_flags(arguments: list[str]):
    """(flag, folder-or-file) pairs of a compile command's include path."""
    takes_value = {"-I", "-isystem", "-iquote", "-idirafter", "-include"}
    i = 0
    while i < len(arguments):
        arg = arguments[i]
        if arg in takes_value and i + 1 < len(arguments):
            yield arg, arguments[i + 1]
            i += 2
            continue
        for flag in ("-isystem", "-iquote", "-idirafter", "-include", "-I"):
            if arg.startswith(flag) and len(arg) > len(flag):
                yield flag, arg[len(flag):]
                break
        i += 1


def check_include_paths(root: Path, database: Path) -> list[str]:
    problems = []
    root = root.resolve()
    seen = set()
    for entry in json.loads(database.read_text()):
        directory = Path(entry.get("directory", "."))
        source = (directory / entry["file"]).resolve()
        try:
            rel = source.relative_to(root).as_posix()
        except ValueError:
            continue  # generated in the build tree
        placed = layer_of(rel)
        if placed is None:
            continue
        rule, own = placed
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        for flag, value in include_flags(arguments):
            target = (directory / value).resolve()
            try:
                target_rel = target.relative_to(root).as_posix()
            except ValueError:
                continue  # the system's headers
            if target_rel.split("/")[0] not in LAYER_FOLDERS:
                continue  # the build tree's generated headers
            if target.is_dir():
                target_rel += "/"
            if allowed(rule.may_look_in, own, target_rel):
                continue
            key = (rel, flag, target_rel)
            if key in seen:
                continue
            seen.add(key)
            problems.append(
                f"{rel}: {flag} {target_rel}: {rule.name} may look only in "
                f"{describe(own, rule.may_look_in)}"
            )
    return problems


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source_dir", type=Path)
    parser.add_argument("--compile-commands", type=Path, action="append", default=[])
    args = parser.parse_args(argv)
    tree = Tree.scan(args.source_dir)
    problems = check_includes(tree)
    for database in args.compile_commands:
        problems += check_include_paths(args.source_dir, database)
    for problem in problems:
        print(problem)
    checked = sum(1 for f in tree.files if layer_of(f) and Path(f).suffix in SOURCE_SUFFIXES)
    if problems:
        print(f"layers: {len(problems)} offences in {checked} files", file=sys.stderr)
        return 1
    print(f"layers: {checked} files of platform, dmft, sim and tools keep to their rules")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
