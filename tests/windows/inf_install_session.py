#!/usr/bin/env python3
"""The driver package's INF installed by the platform's setup engine, and a camera session that
finds the module only through what the INF wrote.

    inf_install_session.py --wine-run SCRIPT --inf-check EXE --session EXE --module DLL
                           --driver-ver DATE,VERSION --profile JSON INF

In one throw-away Wine prefix: a session on a camera whose profile writes nothing into its
device interface key runs without a device transform; inf-check then opens, walks and installs
the INF (the module copied, its class registered, the class named in the camera's device
interface key); the same session then finds the module through that key, activates it without
registering it, and streams every frame through it. The session program runs from a folder of
its own, without the module beside it, so what it loads is the INF's copy.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

MODULE_CLSID = "{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}"


def run(command, echo=True):
    print("$", " ".join(command), flush=True)
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if echo:
        print(result.stdout, end="", flush=True)
    return result


def session(args, prefix, program):
    result = run([args.wine_run, "--timeout", "300", "--prefix", prefix, program,
                  "--profile", args.profile, "--frames", "30", "--json"], echo=False)
    try:
        report = json.loads(result.stdout)
    except json.JSONDecodeError:
        print(result.stdout, end="")
        return result.returncode, None
    print(f"device transform {report['device_transform']}, module {report['module']}, "
          f"result {report['result']['ok']}")
    return result.returncode, report


def main():
    parser = argparse.ArgumentParser()
    for option in ("--wine-run", "--inf-check", "--session", "--module", "--driver-ver",
                   "--profile"):
        parser.add_argument(option, required=True)
    parser.add_argument("inf")
    args = parser.parse_args()

    problems = []
    work = tempfile.mkdtemp(prefix="hvx-inf-")
    try:
        prefix = os.path.join(work, "prefix")
        alone = os.path.join(work, "session")
        os.makedirs(alone)
        program = os.path.join(alone, os.path.basename(args.session))
        shutil.copy(args.session, program)

        status, before = session(args, prefix, program)
        if before is None or status != 0:
            problems.append(f"the session before the installation failed (status {status})")
        elif not before["device_transform"]["none"] or before["module"]["loaded"]:
            problems.append("before the installation the session found a device transform: "
                            "the profile or the prefix named one")

        installed = run([args.wine_run, "--timeout", "300", "--prefix", prefix, args.inf_check,
                         "--module", args.module, "--driver-ver", args.driver_ver, "--install",
                         args.inf])
        if installed.returncode != 0:
            problems.append(f"inf-check --install failed (status {installed.returncode})")
        else:
            status, after = session(args, prefix, program)
            if after is None:
                problems.append(f"the session after the installation gave no report "
                                f"(status {status})")
            else:
                transform = after["device_transform"]
                if transform["clsid"] != MODULE_CLSID or transform["none"]:
                    problems.append(f"the camera's device interface named {transform}")
                module = after["module"]
                if module["registered_by_run"] or not module["loaded"] or not module["unloaded"]:
                    problems.append(f"the module was not found as the INF registered it: {module}")
                if not after["result"]["ok"] or status != 0:
                    problems.append(f"the session failed: {after['result']}")
                if not after["streams"]:
                    problems.append("no stream")
                for stream in after["streams"]:
                    if (stream["delivered"] != 30 or stream["received"] != stream["delivered"]
                            or stream["dropped"] or stream["out_of_order"]):
                        problems.append(f"stream {stream['output_id']}: delivered "
                                        f"{stream['delivered']}, received {stream['received']}, "
                                        f"dropped {stream['dropped']}, out of order "
                                        f"{stream['out_of_order']}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for problem in problems:
        print("inf_install_session:", problem)
    if not problems:
        print("inf_install_session: the session streamed through the module the INF installed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
