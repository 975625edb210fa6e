#!/usr/bin/env python3
"""hvxreg's .reg files and Wine's reg.exe read each other, names and data with non-ASCII text.

One way: hvxreg exports a key, `reg import` takes the file into a throw-away prefix,
`reg export` writes it back, hvxreg imports that into a fresh hive folder, and the values are
those hvxreg started with. The other way: `reg add` makes the values, `reg export` writes them,
hvxreg imports and exports them, `reg import` takes that in place of the key, and `reg export`
then writes the very bytes it wrote the first time.

Exits with 77 (skipped) when Wine is not installed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

KEY = "HKCU\\Software\\Halvex\\Austausch"
SUBKEY = KEY + "\\Unterschlüssel"
# (key, reg arguments after the key) for the values of both directions.
VALUES = [
    (KEY, ["/v", "Kamera-Größe", "/d", "Grüße €"]),
    (KEY, ["/ve", "/d", "Vorgabe ä"]),
    (KEY, ["/v", "Zähler", "/t", "REG_DWORD", "/d", "0x12345678"]),
    (KEY, ["/v", "Liste", "/t", "REG_MULTI_SZ", "/d", "eins\\0zwei €"]),
    (KEY, ["/v", "Roh", "/t", "REG_BINARY", "/d", "00ff7f80"]),
    (SUBKEY, ["/v", "Ort", "/d", "Köln"]),
]


def find_wine():
    if os.environ.get("HVX_WINE"):
        return os.environ["HVX_WINE"]
    return shutil.which("wine64") or (
        "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else None)


def values_by_key(text):
    """The .reg text's keys, each with its value lines sorted: reg.exe lists values by name,
    the layer in the order they were written."""
    keys = {}
    lines = []
    for line in text.replace("\\\n  ", "").splitlines():
        if line.startswith("["):
            lines = keys.setdefault(line, [])
        elif line:
            lines.append(line)
    return {key: sorted(lines) for key, lines in keys.items()}


class Exchange:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        # Wine reads its command line in the locale's character set.
        self.env = dict(os.environ, LC_ALL="C.UTF-8")

    def run(self, command, **env):
        for attempt in range(2):
            result = subprocess.run(command, env=dict(self.env, **env), capture_output=True,
                                    text=True, timeout=600)
            # Wine now and then fails to start at all (wine-run's status 2): once more.
            if result.returncode != 2 or "could not set the prefix up" not in result.stderr:
                break
        if result.returncode != 0:
            sys.exit(f"{' '.join(command)} failed ({result.returncode}):\n"
                     f"{result.stdout}{result.stderr}")
        return result.stdout

    def hvxreg(self, hives, *words):
        return self.run([self.args.hvxreg, *words], HVX_REGISTRY_DIR=hives)

    def reg(self, *words):
        return self.run([self.args.wine_run, "--prefix", self.prefix, "reg", *words])

    def path(self, name):
        return os.path.join(self.work, name)

    def windows_path(self, name):
        return "Z:" + self.path(name).replace("/", "\\")

    # What a hive folder holds below KEY, as UTF-8 .reg text: names, types and bytes.
    def dump(self, hives, name):
        self.hvxreg(hives, "export", KEY, self.path(name), "/y", "--utf8")
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def hvxreg_to_wine_and_back(self):
        start = self.path("hives-start")
        for key, words in VALUES:
            self.hvxreg(start, "add", key, *words, "/f")
        expected = self.dump(start, "start.reg")
        for text in ['"Kamera-Größe"="Grüße €"', '@="Vorgabe ä"', '"Zähler"=dword:12345678',
                     '"Roh"=hex:00,ff,7f,80', '[HKEY_CURRENT_USER\\Software\\Halvex\\Austausch'
                     '\\Unterschlüssel]\n"Ort"="Köln"']:
            if text not in expected:
                sys.exit(f"hvxreg's own export lacks {text!r}:\n{expected}")
        self.hvxreg(start, "export", KEY, self.path("hvxreg.reg"), "/y")
        self.reg("import", self.windows_path("hvxreg.reg"))
        self.reg("export", KEY, self.windows_path("wine.reg"), "/y")
        back = self.path("hives-back")
        self.hvxreg(back, "import", self.path("wine.reg"))
        got = self.dump(back, "back.reg")
        if values_by_key(got) != values_by_key(expected):
            sys.exit(f"hvxreg -> reg.exe -> hvxreg changed the values:\n"
                     f"--- hvxreg wrote\n{expected}--- came back\n{got}")

    def wine_to_hvxreg_and_back(self):
        self.reg("delete", KEY, "/f")
        for key, words in VALUES:
            self.reg("add", key, *words, "/f")
        self.reg("export", KEY, self.windows_path("wine-first.reg"), "/y")
        hives = self.path("hives-from-wine")
        self.hvxreg(hives, "import", self.path("wine-first.reg"))
        shown = self.hvxreg(hives, "query", KEY, "/v", "Kamera-Größe")
        if "Kamera-Größe    REG_SZ    Grüße €" not in shown:
            sys.exit(f"hvxreg read reg.exe's file wrongly:\n{shown}")
        self.hvxreg(hives, "export", KEY, self.path("hvxreg-again.reg"), "/y")
        self.reg("delete", KEY, "/f")
        self.reg("import", self.windows_path("hvxreg-again.reg"))
        self.reg("export", KEY, self.windows_path("wine-second.reg"), "/y")
        with open(self.path("wine-first.reg"), "rb") as f:
            first = f.read()
        with open(self.path("wine-second.reg"), "rb") as f:
            second = f.read()
        if first != second:
            sys.exit("reg.exe -> hvxreg -> reg.exe changed the values:\n"
                     f"--- first\n{first.decode('utf-16')}--- second\n{second.decode('utf-16')}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--hvxreg", required=True, help="the Linux build's hvxreg")
    args = parser.parse_args()
    if find_wine() is None:
        print("Wine is not installed: skipped")
        return 77
    if not os.access(args.hvxreg, os.X_OK):
        sys.exit(f"{args.hvxreg} not found: build hvxreg in the default preset first")
    with tempfile.TemporaryDirectory(prefix="hvx-reg-exchange.") as work:
        exchange = Exchange(args, work)
        exchange.hvxreg_to_wine_and_back()
        exchange.wine_to_hvxreg_and_back()
    print("hvxreg and reg.exe exchanged the values both ways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
