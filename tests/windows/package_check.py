#!/usr/bin/env python3
"""The driver package as a camera maker receives it: made by CPack, unpacked, and checked.

    package_check.py --cpack CPACK --config CPackConfig.cmake --name QvDMFTIL-V-win64
                     --version A.B.C.D --wine-run SCRIPT --inf-check EXE
                     --pe-check CMAKE OBJDUMP PDBUTIL HvxCheckPeImage.cmake

The ZIP holds exactly the package's files in one folder named after it; the INF's DriverVer,
the DLL's version resource and the version of the build agree; Wine's setup engine opens,
walks and accepts the unpacked INF against the unpacked DLL; and the unpacked PDB is the one
the unpacked DLL's debug directory names.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

FILES = {"QvDMFTIL.dll", "QvDMFTIL.inf", "QvDMFTIL.pdb", "hvxtrace.exe", "INSTALL.txt"}

# VS_FIXEDFILEINFO begins with its signature; the file version follows the structure version.
FIXED_FILE_INFO = struct.Struct("<IIIIII")
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


def resource_version(dll):
    """The file and product version of the DLL's version resource, as A.B.C.D strings."""
    with open(dll, "rb") as f:
        image = f.read()
    at = image.find(struct.pack("<I", FIXED_FILE_INFO_SIGNATURE))
    if at < 0:
        return None, None
    _, _, file_ms, file_ls, product_ms, product_ls = FIXED_FILE_INFO.unpack_from(image, at)

    def four(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    return four(file_ms, file_ls), four(product_ms, product_ls)


def driver_ver(inf):
    with open(inf, "rb") as f:
        text = f.read().decode("ascii")
    found = re.search(r"^DriverVer\s*=\s*(\S+)\s*$", text, re.MULTILINE)
    return found.group(1) if found else None


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cpack", "--config", "--name", "--version", "--wine-run", "--inf-check"):
        parser.add_argument(option, required=True)
    parser.add_argument("--pe-check", nargs=4, required=True,
                        metavar=("CMAKE", "OBJDUMP", "PDBUTIL", "SCRIPT"))
    args = parser.parse_args()
    problems = []

    with tempfile.TemporaryDirectory(prefix="hvx-package-") as work:
        made = subprocess.run([args.cpack, "--config", args.config, "-B", work],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        archive = os.path.join(work, args.name + ".zip")
        if made.returncode != 0 or not os.path.isfile(archive):
            print(made.stdout)
            print(f"package_check: cpack made no {args.name}.zip")
            return 1
        with zipfile.ZipFile(archive) as package:
            names = {n for n in package.namelist() if not n.endswith("/")}
            expected = {f"{args.name}/{f}" for f in FILES}
            for name in sorted(names - expected):
                problems.append(f"the package holds {name}, which it should not")
            for name in sorted(expected - names):
                problems.append(f"the package lacks {name}")
            package.extractall(os.path.join(work, "unpacked"))
        folder = os.path.join(work, "unpacked", args.name)
        dll = os.path.join(folder, "QvDMFTIL.dll")
        inf = os.path.join(folder, "QvDMFTIL.inf")
        pdb = os.path.join(folder, "QvDMFTIL.pdb")
        if problems:
            for problem in problems:
                print("package_check:", problem)
            return 1

        ver = driver_ver(inf)
        inf_version = ver.split(",")[1] if ver and "," in ver else None
        file_version, product_version = resource_version(dll)
        for what, value in (("the INF's DriverVer", inf_version),
                            ("the DLL's file version", file_version),
                            ("the DLL's product version", product_version)):
            if value != args.version:
                problems.append(f"{what} is {value}, not the build's {args.version}")

        checked = subprocess.run([args.wine_run, "--timeout", "300", args.inf_check, "--module",
                                  dll, "--driver-ver", ver or "", inf],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if checked.returncode != 0 or not re.search(r"QvDMFTIL\.inf: ok\r?$", checked.stdout,
                                                    re.MULTILINE):
            print(checked.stdout, end="")
            problems.append(f"the setup engine's check of the unpacked INF answered "
                            f"{checked.returncode}")

        cmake, objdump, pdbutil, script = args.pe_check
        symbols = subprocess.run([cmake, f"-DOBJDUMP={objdump}", f"-DIMAGE={dll}",
                                  f"-DPDB={pdb}", f"-DPDBUTIL={pdbutil}", "-P", script],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if symbols.returncode != 0:
            print(symbols.stdout, end="")
            problems.append("the unpacked PDB is not the one the unpacked DLL names")

    for problem in problems:
        print("package_check:", problem)
    if not problems:
        print(f"package_check: {args.name}.zip holds {len(FILES)} files; version "
              f"{args.version} throughout; the INF installs; the PDB matches")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
