#!/usr/bin/env python3
"""Checks that scripts/setup.sh installs every Debian package that the build,
the tests and the scripts call: the commands the shell scripts run
(scripts/, tests/, tools/), the programs the Python tools start, what CMake
looks for (find_package, find_program, COMMAND, the presets' generator and
compilers). Every command must have a line in COMMANDS naming its package,
and that package must be in setup.sh's list or in a minimal Debian root
(MINIMAL). A command without a line fails the check, so a new one is noticed.

usage: check_setup.py --root DIR        check the project at DIR
       check_setup.py --self-test       plant faults in a copy and expect each caught
"""
import argparse
import json
import os
import re
import shutil
import sys
import tempfile

# Packages of a minimal Debian root (debootstrap --variant=minbase: the
# essential and required ones), which setup.sh need not name.
MINIMAL = {
    "apt", "base-files", "bash", "bsdutils", "coreutils", "dash", "debianutils", "diffutils", "dpkg",
    "findutils", "grep", "gzip", "libc-bin", "hostname", "login", "mawk", "ncurses-bin", "perl-base", "sed",
    "sysvinit-utils", "tar", "util-linux", "util-linux-extra", "mount", "e2fsprogs", "logsave",
}

# Shell builtins and keywords: no package.
BUILTIN = "builtin"

# Command -> the Debian package that brings it.
COMMANDS = {
    # the shell itself
    **{c: BUILTIN for c in (
        "if", "then", "else", "elif", "fi", "for", "in", "do", "done", "while", "until", "case", "esac",
        "function", "select", "time", "!", "[", "[[", "]]", "test", "echo", "printf", "read", "cd", "pwd",
        "export", "local", "declare", "readonly", "unset", "set", "shift", "return", "exit", "trap", "wait",
        "kill", "exec", "eval", "source", ".", ":", "true", "false", "command", "type", "hash", "let",
        "break", "continue", "getopts", "umask", "ulimit", "jobs", "fg", "bg", "disown", "mapfile",
        "readarray", "shopt", "alias", "pushd", "popd")},
    "bash": "bash", "sh": "dash",
    # coreutils and the other tools of a minimal root
    **{c: "coreutils" for c in (
        "cat", "cp", "mv", "rm", "mkdir", "rmdir", "ls", "ln", "touch", "chmod", "chown", "head", "tail",
        "cut", "tr", "sort", "uniq", "wc", "seq", "sleep", "date", "env", "id", "dirname", "basename",
        "readlink", "realpath", "mktemp", "stat", "sha256sum", "md5sum", "cmp", "tee", "timeout", "nproc",
        "od", "dd", "truncate", "sync", "yes", "printenv", "du", "df", "split", "comm", "paste", "expr",
        "nohup", "install", "base64", "xxd-free-od", "fold", "tac", "shuf")},
    "grep": "grep", "sed": "sed", "find": "findutils", "xargs": "findutils", "awk": "mawk",
    "tar": "tar", "gzip": "gzip", "hostname": "hostname", "flock": "util-linux", "setsid": "util-linux",
    "diff": "diffutils", "dpkg-query": "dpkg", "update-alternatives": "dpkg", "apt-get": "apt",
    "which": "debianutils",
    # only when not root (setup.sh): a minimal root runs the README's commands as root
    "sudo": BUILTIN,
    # the build
    "cmake": "cmake", "ctest": "cmake", "ninja": "ninja-build", "pkg-config": "pkg-config",
    "c++": "build-essential", "g++": "build-essential", "gcc": "build-essential", "cc": "build-essential",
    "make": "build-essential",
    "clang": "clang", "clang++": "clang",
    "x86_64-w64-mingw32-g++-posix": "g++-mingw-w64-x86-64-posix",
    "x86_64-w64-mingw32-gcc-posix": "g++-mingw-w64-x86-64-posix",
    "i686-w64-mingw32-g++-posix": "g++-mingw-w64-i686-posix",
    "i686-w64-mingw32-gcc-posix": "g++-mingw-w64-i686-posix",
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64-posix",
    "x86_64-w64-mingw32-gcc": "g++-mingw-w64-x86-64-posix",
    "i686-w64-mingw32-g++": "g++-mingw-w64-i686-posix",
    "i686-w64-mingw32-gcc": "g++-mingw-w64-i686-posix",
    "x86_64-w64-mingw32-windres": "binutils-mingw-w64-x86-64",
    "i686-w64-mingw32-windres": "binutils-mingw-w64-i686",
    "windres": "binutils-mingw-w64-x86-64",
    "python3": "python3",
    # Windows programs under Wine, and the virtual display
    "wine": "wine", "wine64": "wine64", "wineserver": "wine", "wineboot": "wine",
    "Xvfb": "xvfb", "xvfb-run": "xvfb", "xdotool": "xdotool", "xwd": "x11-apps", "xwininfo": "x11-utils",
    "xdpyinfo": "x11-utils", "xprop": "x11-utils", "xauth": "xauth", "convert": "imagemagick",
    "compare": "imagemagick", "identify": "imagemagick",
    # the terminal view's test
    "tmux": "tmux", "import": "imagemagick", "chattr": "e2fsprogs", "lsattr": "e2fsprogs",
    "ps": "procps", "pkill": "procps", "pgrep": "procps",
    # the line pool's real-server test (its server programs by their path)
    "odbcinst": "odbcinst", "runuser": "util-linux", "initdb": "postgresql", "pg_ctl": "postgresql",
    "psql": "postgresql",
    # the full-disk test's own filesystem
    "mount": "mount", "umount": "mount", "mountpoint": "util-linux",
    # the planted-file tests: another user, a named pipe
    "setpriv": "util-linux", "mkfifo": "coreutils",
    # the real-stack test: Debian's kernel and busybox fetched and unpacked, the guest booted
    "apt-cache": "apt", "dpkg-deb": "dpkg", "ldd": "libc-bin", "cpio": "cpio",
    "qemu-system-x86_64": "qemu-system-x86",
}

# find_package names -> package.
PACKAGES = {"Python3": "python3", "GTest": "googletest", "Threads": "build-essential", "PkgConfig": "pkg-config"}
# pkg_check_modules names -> package.
MODULES = {"libusb-1.0": "libusb-1.0-0-dev", "nettle": "nettle-dev"}
# Folders of the system that the build takes sources from -> package.
SYSTEM_PATHS = {"/usr/src/googletest": "googletest"}
# Compiler options that need a package of their own.
OPTIONS = {"-fsanitize=fuzzer": "libclang-rt-dev"}


def setup_packages(root):
    text = open(os.path.join(root, "scripts", "setup.sh"), encoding="utf-8").read()
    m = re.search(r"^PKGS=\((.*?)^\)", text, re.S | re.M)
    if not m:
        raise SystemExit("scripts/setup.sh: no PKGS=( ... ) list")
    words = []
    for line in m.group(1).splitlines():
        words += line.split("#", 1)[0].split()
    return set(words)


# ---- the shell scripts ----

SEPARATORS = set(";&|(){}\n`")
KEEP_START = {"if", "then", "else", "elif", "do", "while", "until", "!", "time", "exec", "command", "nohup",
              "sudo", "$SUDO", "{", "}", "builtin"}


def strip_heredocs(text):
    out, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        m = re.search(r"<<-?\s*(['\"]?)(\w+)\1", line)
        i += 1
        if m:
            end = m.group(2)
            while i < len(lines) and lines[i].strip() != end:
                i += 1
            i += 1
    return "\n".join(out)


def strip_case_patterns(text):
    out, depth = [], 0
    for line in text.split("\n"):
        code = line.split("#", 1)[0] if not line.lstrip().startswith("#") else ""
        if re.search(r"\bcase\b.*\bin\s*$", code):
            depth += 1
        elif re.match(r"\s*esac\b", code):
            depth -= 1
        elif depth > 0:
            line = re.sub(r"^\s*[^()\s][^()]*?\)(?=\s|$)", " ", line, count=1)
        out.append(line)
    return "\n".join(out)


FUNCTION = re.compile(r"^\s*(?:function\s+)?([\w-]+)\s*\(\)\s*\{", re.M)
# `. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"`: a helper file beside the script.
SOURCED = re.compile(r'^\s*(?:\.|source)\s+"\$\(dirname "\$\{BASH_SOURCE\[0\]\}"\)/([\w.-]+)"', re.M)


def sourced_functions(path, text):
    """The functions of the files a script sources from its own folder."""
    names = set()
    for name in SOURCED.findall(text):
        beside = os.path.join(os.path.dirname(path), name)
        if os.path.isfile(beside):
            names |= set(FUNCTION.findall(open(beside, encoding="utf-8", errors="replace").read()))
    return names


def shell_commands(text, known=frozenset()):
    """The words at command position: (line, word); `known` are functions defined elsewhere."""
    text = strip_case_patterns(strip_heredocs(text))
    functions = set(FUNCTION.findall(text)) | set(known)
    found = []
    i, n, line = 0, len(text), 1
    stack = ["code"]  # code, dq
    start = True
    after_env = False
    assigning = False  # an assignment's value in quotes follows
    skip_next = 0
    while i < n:
        c = text[i]
        state = stack[-1]
        if c == "\n":
            line += 1
        if state in ("dq", "dqa"):
            if c == "\\":
                i += 2
                continue
            if c == '"':
                stack.pop()
                start = state == "dqa"  # the quoted value of an assignment: the command may follow
            elif text.startswith("$(", i) and not text.startswith("$((", i):
                stack.append("code")
                start = True
                i += 2
                continue
            elif c == "`":
                stack.append("code")
                start = True
            i += 1
            continue
        # code
        if c == "\\":
            i += 2
            continue
        if c == "#" and (i == 0 or text[i - 1] in " \t\n;"):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == "'":
            j = text.find("'", i + 1)
            i = n if j < 0 else j + 1
            start = assigning
            assigning = False
            continue
        if c == '"':
            stack.append("dqa" if assigning else "dq")
            assigning = False
            start = False
            i += 1
            continue
        assigning = False
        if text.startswith("${", i):
            depth, i = 1, i + 2
            while i < n and depth:
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            start = False
            continue
        if text.startswith("$((", i):
            depth, i = 2, i + 3
            while i < n and depth:
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            start = False
            continue
        if text.startswith("$(", i):
            stack.append("code")
            start = True
            i += 2
            continue
        if c == ")" and len(stack) > 1:
            stack.pop()
            start = False
            i += 1
            continue
        if c == "`" and len(stack) > 1:
            stack.pop()
            i += 1
            continue
        if c in SEPARATORS:
            start = True
            i += 1
            continue
        if c in " \t":
            i += 1
            continue
        m = re.match(r"(?:[^\s;&|(){}`'\"$]|\$(?![({]))+", text[i:])
        word = m.group(0) if m else c
        i += len(word)
        if word.endswith("=") and text.startswith("(", i):  # an array: its words are no commands
            depth, i = 1, i + 1
            while i < n and depth:
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            continue
        if not start:
            continue
        if skip_next:
            skip_next -= 1
            continue
        if re.match(r"^\w+(\[[^\]]*\])?\+?=", word):  # an assignment before the command
            assigning = i < n and text[i] in "'\""
            continue
        if after_env and word.startswith("-"):
            if word == "-u":
                skip_next = 1
            continue
        after_env = False
        if word in KEEP_START:
            continue
        if word[0] in "$-.~/<>0123456789*[" and word not in ("[", "[[", "!"):
            if word.startswith("$"):
                start = False
            elif word[0] in "<>" or re.match(r"^\d*[<>]", word):
                continue  # a redirection before the command
            else:
                start = False
            continue
        if word in functions:
            start = False
            continue
        found.append((line, word))
        if word == "env":
            after_env = True
            continue
        if word == "timeout":
            skip_next = 1  # its duration; the command follows
            continue
        if word in ("flock",):
            skip_next = 1
            continue
        start = False
    return found


def python_commands(text):
    found = []
    for m in re.finditer(r"(?:subprocess\.(?:run|Popen|call|check_call|check_output)|shutil\.which)\(\s*\[?\s*\"([^\"]+)\"",
                         text):
        word = m.group(1)
        if "/" not in word:
            found.append((text.count("\n", 0, m.start()) + 1, word))
    return found


def cmake_commands(root):
    found = []
    for folder, _, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel.startswith(("build", ".git")):
            continue
        for f in files:
            path = os.path.join(folder, f)
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                text = open(path, encoding="utf-8", errors="replace").read()
                for m in re.finditer(r"find_package\(\s*(\w+)", text):
                    found.append((path, "package", m.group(1)))
                for m in re.finditer(r"pkg_check_modules\(\s*\w+((?:\s+[\w.+-]+)+)\s*\)", text):
                    for word in m.group(1).split():
                        if word not in ("REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH"):
                            found.append((path, "module", word))
                for m in re.finditer(r"find_program\(\s*\w+\s+(?:NAMES\s+)?([^)]*)\)", text):
                    names = [w for w in m.group(1).split() if w.isupper() is False and not w.startswith("$")]
                    names = [w for w in names if w not in ("PATHS", "HINTS", "REQUIRED", "NO_DEFAULT_PATH")]
                    found.append((path, "program", " ".join(names)))
                for m in re.finditer(r"(?<![(\w])\s*\bCOMMAND\s+\"?([A-Za-z][\w.+-]*)(?=[\s\")])", text):
                    if not re.search(r"\(\s*$", text[:m.start(1)].rsplit("COMMAND", 1)[0]):
                        found.append((path, "command", m.group(1)))
                for m in re.finditer(r"\"(/usr/[^\"$]+)\"", text):
                    found.append((path, "path", m.group(1)))
                for option in OPTIONS:
                    if option in text:
                        found.append((path, "option", option))
                variables = dict(re.findall(r"set\(\s*(\w+)\s+([\w.+-]+)\s*\)", text))
                for m in re.finditer(r"set\(\s*CMAKE_(?:C|CXX|RC)_COMPILER\s+\"?([^\s\")]+)", text):
                    name = re.sub(r"\$\{(\w+)\}", lambda v: variables.get(v.group(1), v.group(0)), m.group(1))
                    found.append((path, "command", os.path.basename(name)))
    presets = os.path.join(root, "CMakePresets.json")
    if os.path.exists(presets):
        data = json.load(open(presets, encoding="utf-8"))
        for p in data.get("configurePresets", []):
            if p.get("generator") == "Ninja":
                found.append((presets, "command", "ninja"))
            cache = p.get("cacheVariables", {})
            if not p.get("hidden") and "toolchainFile" not in p and "CMAKE_CXX_COMPILER" not in cache:
                found.append((presets, "command", "c++"))  # the system's compiler
            for key, value in p.get("cacheVariables", {}).items():
                if key in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER") and isinstance(value, str):
                    found.append((presets, "command", os.path.basename(value)))
    return found


# Scripts that run inside the real-stack test's guest, on the busybox its
# initramfs carries: none of their commands comes from the host.
GUEST_SCRIPTS = {os.path.join("tests", "realusb", "guest_cases.sh")}


def script_files(root):
    for top in ("scripts", "tests", "tools", ".ci"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                path = os.path.join(folder, f)
                if os.path.relpath(path, root) in GUEST_SCRIPTS:
                    continue
                if f.endswith(".sh") or (top == ".ci" and "." not in f):
                    yield path, "shell"
                elif f.endswith(".py"):
                    yield path, "python"


def check(root):
    pkgs = setup_packages(root)
    problems = []
    needed = {}  # package -> first place that needs it

    def need(command, where):
        pkg = COMMANDS.get(command)
        if pkg is None:
            problems.append(f"{where}: \"{command}\" has no line in COMMANDS of tests/setup/check_setup.py "
                            "(add the Debian package that brings it, and the package to scripts/setup.sh)")
            return
        if pkg != BUILTIN:
            needed.setdefault(pkg, f"{where}: {command}")

    for path, kind in script_files(root):
        text = open(path, encoding="utf-8", errors="replace").read()
        rel = os.path.relpath(path, root)
        if kind == "python":
            if text.startswith("#!") or "__main__" in text:
                need("python3", rel)
            for line, word in python_commands(text):
                need(word, f"{rel}:{line}")
        else:
            for line, word in shell_commands(text, sourced_functions(path, text)):
                need(word, f"{rel}:{line}")
    for path, kind, name in cmake_commands(root):
        rel = os.path.relpath(path, root)
        if kind == "package":
            pkg = PACKAGES.get(name)
            if pkg is None:
                problems.append(f"{rel}: find_package({name}) has no line in PACKAGES of tests/setup/check_setup.py")
            else:
                needed.setdefault(pkg, f"{rel}: find_package({name})")
        elif kind == "module":
            pkg = MODULES.get(name)
            if pkg is None:
                problems.append(f"{rel}: pkg_check_modules(... {name}) has no line in MODULES of tests/setup/check_setup.py")
            else:
                needed.setdefault(pkg, f"{rel}: pkg_check_modules({name})")
        elif kind == "program":
            names = name.split()
            mapped = [COMMANDS[w] for w in names if w in COMMANDS]
            if not mapped:
                problems.append(f"{rel}: find_program({name}): none of its names has a line in COMMANDS")
            elif not any(p in pkgs or p in MINIMAL or p == BUILTIN for p in mapped):
                needed.setdefault(mapped[0], f"{rel}: find_program({name})")
        elif kind == "path":
            if name in SYSTEM_PATHS:
                needed.setdefault(SYSTEM_PATHS[name], f"{rel}: {name}")
        elif kind == "option":
            needed.setdefault(OPTIONS[name], f"{rel}: {name}")
        else:
            need(name, rel)
    for pkg, where in sorted(needed.items()):
        if pkg not in pkgs and pkg not in MINIMAL:
            problems.append(f"{where}: package {pkg} is not installed by scripts/setup.sh")
    return problems, needed


def self_test():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(os.path.join(here, "..", ".."))
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "p")
        shutil.copytree(root, copy, ignore=shutil.ignore_patterns("build*", ".git", "wineprefix"))
        problems, _ = check(copy)
        if problems:
            print("the project itself fails:\n  " + "\n  ".join(problems))
            return 1
        setup = os.path.join(copy, "scripts", "setup.sh")
        original = open(setup, encoding="utf-8").read()
        plants = [
            ("a new command in a script", "scripts/planted.sh", "#!/usr/bin/env bash\nset -e\nfrobnicate --all\n",
             None, "\"frobnicate\" has no line"),
            ("a command in a command substitution", "tests/e2e/planted.sh", 'x="$(jq .a file)"\n', None,
             "\"jq\" has no line"),
            # The helper file's functions count only for the scripts that source it.
            ("a helper's function called without sourcing it", "tests/e2e/planted.sh", "start_daemon\n", None,
             "\"start_daemon\" has no line"),
            ("python3 dropped from setup.sh", None, None, ("python3", ""), "package python3 is not installed"),
            ("tmux dropped from setup.sh", None, None, ("  tmux\n", "\n"), "package tmux is not installed"),
            ("a new find_package", "tests/planted/CMakeLists.txt", "find_package(Boost REQUIRED)\n", None,
             "find_package(Boost)"),
        ]
        for what, path, body, edit, expect in plants:
            created = None
            if path:
                created = os.path.join(copy, path)
                os.makedirs(os.path.dirname(created), exist_ok=True)
                open(created, "w", encoding="utf-8").write(body)
            if edit:
                open(setup, "w", encoding="utf-8").write(re.sub(r"\b" + re.escape(edit[0]) if edit[0][0].isalnum()
                                                                 else re.escape(edit[0]), edit[1], original, count=1))
            problems, _ = check(copy)
            if any(expect in p for p in problems):
                print(f"caught: {what}")
            else:
                print(f"MISSED: {what}: {problems}")
                failures += 1
            if created:
                os.remove(created)
            open(setup, "w", encoding="utf-8").write(original)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--list", action="store_true", help="print what needs which package")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    problems, needed = check(args.root)
    if args.list:
        for pkg, where in sorted(needed.items()):
            print(f"{pkg:30} {where}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s)")
        return 1
    print(f"scripts/setup.sh installs all {len(needed)} packages the build, tests and scripts call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
