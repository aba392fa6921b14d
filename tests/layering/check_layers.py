#!/usr/bin/env python3
"""Checks the include directions between the layers of src/.

Every quoted include "x/..." in src/ names the layer x it reaches into; each
layer may reach only the layers below it (see ALLOWED). A layer may be a
subfolder (app/startup): a file or an include belongs to the longest layer
folder its path starts with. Program entry points
(ENTRY_POINTS) may also reach benchlink or usblink, which choose the device
API. A few headers are
narrower than their layer (NARROWER): the device library's internals, and
the device API table and wire format for the station. Above
the platform layer only standard C++ headers may come in angle brackets: a
Windows or POSIX header there means a layer that no longer builds on both
targets.

usage: check_layers.py [--root SRC] | --self-test
Exit 0 when every include is allowed, 1 with one line per violation.
"""
import os
import re
import shutil
import sys
import tempfile

# Layer -> the layers its files may include (besides itself).
ALLOWED = {
    "wire": set(),
    "platform": {"wire"},
    "bench": {"wire"},
    "benchlink": {"platform", "bench", "wire"},
    # The USB backend of the device API table (libusb), beside benchlink.
    "usblink": {"platform", "wire"},
    # The device program of the real-stack tests: the bench's model on gadgetfs.
    "gadget": {"bench", "wire"},
    "devlib": {"platform", "wire"},
    "install": {"platform", "wire"},
    "app": {"devlib", "install", "platform", "wire"},
    "station": {"app", "devlib", "install", "platform", "wire"},
    # The application object and the start-up run the station's dialog.
    "app/startup": {"station", "app", "devlib", "install", "platform", "wire"},
    "installer": {"platform", "wire"},
}

# The files that start a program and choose its device API.
ENTRY_POINTS = {
    "app/startup/varnok_burn_main.cpp": {"benchlink", "usblink"},
    "app/startup/varnok_burn_windows_main.cpp": {"benchlink"},
    "installer/installer_main.cpp": {"benchlink", "usblink"},
}

# Includes refused though the layers would allow them: (the includer's layer,
# or None for every layer but the owner; the header or folder; its owner).
NARROWER = [
    # The device library's internals serve its own sources; the rest of the tool has rmlib.h.
    (None, "devlib/devlib_internal.h", "devlib"),
    # The station reaches devices through the device library only: neither the
    # device API table nor the wire format.
    ("station", "platform/devapi/", None),
    ("station", "wire/", None),
]


def narrower_refuses(layer, target):
    for who, header, owner in NARROWER:
        applies = layer == who if who is not None else layer != owner
        if applies and (target == header or (header.endswith("/") and target.startswith(header))):
            return True
    return False


# Layers that own their system calls: the OS seam, and the bench, which stands
# alone with its own sockets and daemon.
SYSTEM_HEADERS_ALLOWED = {"platform", "bench", "usblink", "gadget"}

QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLED = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
STANDARD = re.compile(r"^[a-z_]+$")  # <vector>, <cstdio>, <shared_mutex>
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def layer_of(rel):
    """The layer of a path relative to src/: its longest folder named in ALLOWED."""
    parts = rel.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        folder = "/".join(parts[:n])
        if folder in ALLOWED:
            return folder
    return parts[0] if parts else None


def check(root):
    problems = []
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            layer = layer_of(rel)
            if layer not in ALLOWED:
                problems.append(f"{rel}: not in a known layer (add its folder to ALLOWED)")
                continue
            reach = {layer} | ALLOWED[layer] | ENTRY_POINTS.get(rel, set())
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = QUOTED.match(line)
                    if m:
                        target = m.group(1)
                        if "/" not in target:
                            continue  # a header beside this file
                        to = layer_of(target)
                        if to not in reach or narrower_refuses(layer, target):
                            problems.append(f"{rel}:{number}: {layer} may not include \"{target}\"")
                        continue
                    m = ANGLED.match(line)
                    if m and layer not in SYSTEM_HEADERS_ALLOWED and not STANDARD.match(m.group(1)):
                        problems.append(f"{rel}:{number}: system header <{m.group(1)}> above the platform layer")
    return problems


def self_test():
    """The check on a small tree with known faults: each must be reported."""
    tree = {
        "platform/os/os.h": '#include <windows.h>\n#include "wire/win_codes.h"\n',
        "platform/devapi.cpp": '#include "bench/bench.h"\n',
        "devlib/burn.cpp": '#include <vector>\n#include "platform/os/os.h"\n#include "station/dlg.h"\n',
        "devlib/discovery.cpp": "#include <setupapi.h>\n#include <sys/stat.h>\n",
        "station/dlg.cpp": '#include "app/config.h"\n#include "benchlink/devapi_bench.h"\n',
        "station/varnok_burn_main.cpp": '#include "benchlink/devapi_bench.h"\n',
        "station/progress.cpp": '#include "app/burn_config.h"\n#include "app/startup/tool_entry.h"\n',
        "app/burn_config.cpp": '#include "app/startup/command_line.h"\n#include "station/dlg.h"\n',
        "app/startup/tool_entry.cpp": '#include "station/dlg.h"\n#include "app/burn_config.h"\n'
        '#include "benchlink/devapi_bench.h"\n',
        "app/startup/varnok_burn_main.cpp": '#include "station/dlg.h"\n#include "benchlink/devapi_bench.h"\n',
        "bench/bench.cpp": '#include <winsock2.h>\n#include "wire/vendor_record.h"\n#include "platform/os/os.h"\n',
        "wire/vendor_record.h": '#include <array>\n#include "bench/bench.h"\n',
        "tools/odd.cpp": "\n",
        "usblink/usb_host.cpp": '#include <libusb-1.0/libusb.h>\n#include "bench/device.h"\n',
        "station/device_survey.cpp": '#include "usblink/devapi_usb.h"\n',
        "app/startup/varnok_burn_windows_main.cpp": '#include "usblink/devapi_usb.h"\n',
        "station/serial_ledger.cpp": '#include "devlib/rmlib.h"\n#include "devlib/devlib_internal.h"\n',
        "station/device_connection.cpp": '#include "platform/os/os.h"\n#include "platform/devapi/devapi.h"\n',
        "station/serial_number_job.cpp": '#include "wire/vendor_record.h"\n',
        "devlib/connect.cpp": '#include "devlib/devlib_internal.h"\n#include "wire/win_codes.h"\n',
        "app/ini_repair.cpp": '#include "devlib/devlib_internal.h"\n',
    }
    expected = [
        'app/burn_config.cpp:1: app may not include "app/startup/command_line.h"',
        'app/burn_config.cpp:2: app may not include "station/dlg.h"',
        'app/ini_repair.cpp:1: app may not include "devlib/devlib_internal.h"',
        'app/startup/tool_entry.cpp:3: app/startup may not include "benchlink/devapi_bench.h"',
        # Only the native entry points choose real USB.
        'app/startup/varnok_burn_windows_main.cpp:1: app/startup may not include "usblink/devapi_usb.h"',
        'bench/bench.cpp:3: bench may not include "platform/os/os.h"',
        'devlib/burn.cpp:3: devlib may not include "station/dlg.h"',
        "devlib/discovery.cpp:1: system header <setupapi.h> above the platform layer",
        "devlib/discovery.cpp:2: system header <sys/stat.h> above the platform layer",
        'platform/devapi.cpp:1: platform may not include "bench/bench.h"',
        'station/device_connection.cpp:2: station may not include "platform/devapi/devapi.h"',
        'station/device_survey.cpp:1: station may not include "usblink/devapi_usb.h"',
        'station/dlg.cpp:2: station may not include "benchlink/devapi_bench.h"',
        'station/progress.cpp:2: station may not include "app/startup/tool_entry.h"',
        'station/serial_ledger.cpp:2: station may not include "devlib/devlib_internal.h"',
        'station/serial_number_job.cpp:1: station may not include "wire/vendor_record.h"',
        # An entry point has its right to benchlink only where it is listed.
        'station/varnok_burn_main.cpp:1: station may not include "benchlink/devapi_bench.h"',
        "tools/odd.cpp: not in a known layer (add its folder to ALLOWED)",
        'usblink/usb_host.cpp:2: usblink may not include "bench/device.h"',
        'wire/vendor_record.h:2: wire may not include "bench/bench.h"',
    ]
    root = tempfile.mkdtemp(prefix="vk-layers-")
    try:
        for rel, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        found = sorted(check(root))
    finally:
        shutil.rmtree(root)
    if found != expected:
        print("self-test: the check reported\n  " + "\n  ".join(found) + "\nexpected\n  " + "\n  ".join(expected))
        return 1
    print(f"self-test: all {len(expected)} planted violations reported, nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    if len(argv) == 3 and argv[1] == "--root":
        root = argv[2]
    elif len(argv) != 1:
        print(__doc__)
        return 2
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layering")
        return 1
    print("layering: every include of src/ goes an allowed way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
