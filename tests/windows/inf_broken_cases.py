#!/usr/bin/env python3
"""inf-check on broken copies of the driver package's INF: each must fail, naming the line.

    inf_broken_cases.py --wine-run SCRIPT --inf-check EXE --module DLL --driver-ver D,V INF

Each case changes one thing in the real INF (a text replaced); the line the check must name
is the line of the case's marker in the broken copy. The real INF must pass beside them. All
copies are checked in one Wine run.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (name, text replaced, replacement, marker of the line named, message expected)
CASES = [
    ("unclosed section header", "[Manufacturer]", "[Manufacturer", "[Manufacturer",
     r"the setup engine refuses it \(0xE0000001, a bad section header\)"),
    ("section name too long", "[SourceDisksNames]", "[" + "S" * 300 + "]", "S" * 300,
     r"the setup engine refuses it \(0xE0000002, a section name too long\)"),
    ("copy section missing", "[QvDMFTIL.CopyFiles]", "[QvDMFTIL.Copy]",
     "CopyFiles = QvDMFTIL.CopyFiles",
     r"CopyFiles names section \[QvDMFTIL.CopyFiles\], which is missing"),
    ("registry section missing", "AddReg    = QvDMFTIL.ComServer.AddReg",
     "AddReg    = QvDMFTIL.Server.AddReg", "AddReg    = QvDMFTIL.Server.AddReg",
     r"AddReg names section \[QvDMFTIL.Server.AddReg\], which is missing"),
    ("models section missing", "[Halvex.NTamd64]", "[Halvex.NTx86]", "%Vendor% = Halvex",
     r"\[Manufacturer\] names section \[Halvex.NTamd64\], which is missing"),
    ("interface section missing", "GLOBAL, QvDMFTIL.Interface", "GLOBAL, QvDMFTIL.Iface",
     "GLOBAL, QvDMFTIL.Iface", r"AddInterface names section \[QvDMFTIL.Iface\], which is missing"),
    ("install section missing", "[QvDMFTIL_Install]\r\n", "[QvDMFTIL_Setup]\r\n",
     "%Camera.Desc% = QvDMFTIL_Install",
     r"the model names section \[QvDMFTIL_Install\], which is missing"),
    ("string missing", 'Vendor                  = "Halvex"\r\n', "", "Provider    = %Vendor%",
     r"%Vendor% is not defined in \[Strings\]"),
    ("string misspelt", "%Camera.Desc% =", "%Camera.Name% =", "%Camera.Name% =",
     r"%Camera.Name% is not defined in \[Strings\]"),
    ("another class", '"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}"',
     '"{0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804}"', r"InprocServer32,,",
     r"the class \{0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804\} is not the module's"),
    ("another file", "[QvDMFTIL.CopyFiles]\r\nQvDMFTIL.dll", "[QvDMFTIL.CopyFiles]\r\nQvDMFT.dll",
     "QvDMFT.dll", r"QvDMFT.dll is not in \[SourceDisksFiles\]"),
    ("another maker's camera", "USB\\VID_1F3C&PID_7A31&MI_00", "USB\\VID_046D&PID_0825&MI_00",
     "[Manufacturer]", r"no model has the camera's hardware id USB\\VID_1F3C&PID_7A31&MI_00"),
    ("not the driver store", "QvDMFTIL.CopyFiles = 13", "QvDMFTIL.CopyFiles = 11",
     "QvDMFTIL.CopyFiles = 11", r"QvDMFTIL.CopyFiles goes to directory id 11, not 13"),
    ("apartment threading", "ThreadingModel,, Both", "ThreadingModel,, Apartment",
     "ThreadingModel,, Apartment", r'ThreadingModel is "Apartment", not Both'),
    ("no driver store copy", "%13%\\QvDMFTIL.dll", "%13%\\QvDMFTIL64.dll", "QvDMFTIL64.dll",
     r"InprocServer32 names .*QvDMFTIL64.dll, not the module QvDMFTIL.dll"),
    ("another version", "DriverVer   = ", "DriverVer   = 01/01/2020,9.9.9.9 ; was ",
     "DriverVer   = ", r'DriverVer is "01/01/2020,9.9.9.9", not '),
    ("not an extension", "Class       = Extension", "Class       = Camera",
     "Class       = Camera", r'Class is "Camera", not Extension'),
    ("no lockdown", "PnpLockdown = 1", "PnpLockdown = 0", "PnpLockdown = 0",
     r'PnpLockdown is "0", not 1'),
    ("no catalog", "CatalogFile = QvDMFTIL.cat\r\n", "", "[Version]",
     r"\[Version\] has no CatalogFile"),
    ("interface value not a string", "HKR,, CameraDeviceMftClsid,,",
     "HKR,, CameraDeviceMftClsid, %REG_EXPAND_SZ%,", "HKR,, CameraDeviceMftClsid,",
     r"CameraDeviceMftClsid has flags 0x00020000, not a REG_SZ"),
    ("interface value missing", "HKR,, CameraDeviceMftClsid,,", "HKR,, CameraDeviceMft,,",
     "AddInterface =", r"the camera's interface section names no CameraDeviceMftClsid"),
]


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--wine-run", "--inf-check", "--module", "--driver-ver"):
        parser.add_argument(option, required=True)
    parser.add_argument("inf")
    args = parser.parse_args()

    with open(args.inf, "rb") as f:
        real = f.read().decode("ascii")
    work = tempfile.mkdtemp(prefix="hvx-inf-cases-")
    expected = {}
    problems = []
    try:
        for name, old, new, marker, message in CASES:
            if old not in real:
                problems.append(f"{name}: the INF has no {old!r} to change")
                continue
            broken = real.replace(old, new, 1)
            lines = broken.split("\r\n")
            line = next((i + 1 for i, text in enumerate(lines) if marker in text), None)
            if line is None:
                problems.append(f"{name}: no line has {marker!r}")
                continue
            path = os.path.join(work, slug(name) + ".inf")
            with open(path, "wb") as f:
                f.write(broken.encode("ascii"))
            expected[slug(name) + ".inf"] = (name, line, message)
        real_copy = os.path.join(work, "real.inf")
        shutil.copy(args.inf, real_copy)

        files = [os.path.join(work, file) for file in expected] + [real_copy]
        result = subprocess.run([args.wine_run, "--timeout", "300", args.inf_check, "--module",
                                 args.module, "--driver-ver", args.driver_ver] + files,
                                stdout=subprocess.PIPE, text=True)
        print(result.stdout, end="")
        reports = {}
        for text in result.stdout.splitlines():
            found = re.match(r"^.*\\([^\\:]+\.inf):(?:(\d+): (.*)| ok)$", text)
            if found:
                reports.setdefault(found.group(1), []).append(
                    (int(found.group(2)), found.group(3)) if found.group(2) else "ok")
        if result.returncode != 1:
            problems.append(f"inf-check answered {result.returncode}, not 1")
        if reports.get("real.inf") != ["ok"]:
            problems.append(f"the real INF: {reports.get('real.inf')}")
        for file, (name, line, message) in expected.items():
            got = reports.get(file, [])
            if not any(isinstance(r, tuple) and r[0] == line and re.search(message, r[1])
                       for r in got):
                problems.append(f"{name}: expected line {line}: {message}; got {got}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for problem in problems:
        print("inf_broken_cases:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
