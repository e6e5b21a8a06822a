"""Writes stand-in libraries for the GPU runtime that PyPI's aarch64 torch links.

PyPI's torch wheel for aarch64 Linux is built with GPU support: its libraries
name the GPU runtime libraries (shipped by other, very large packages) as
dependencies, so that the dynamic loader refuses to load torch without them.
The emulated test run uses torch on the processor only and never calls into
those libraries, so each missing library is replaced by a small one with the
same name that defines every symbol torch's libraries take from it (with the
symbol versions they ask for).  Every stand-in function returns 100 (the
runtime's "no device" error), so a device query reports no device.

Usage: aarch64_cuda_stubs.py TORCH_LIB_DIR SEARCH_DIR... --out DIR --cc CC
Only libraries found neither in TORCH_LIB_DIR nor in a SEARCH_DIR get a
stand-in.
"""

import argparse
import os
import re
import subprocess
import sys


def readelf(*args):
    return subprocess.run(
        ["readelf", "-W", *args], check=True, capture_output=True, text=True
    ).stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", path))


def version_files(path):
    """{version name: library} from the version needs of path."""
    files, current = {}, None
    for line in readelf("-V", path).splitlines():
        m = re.search(r"File: (\S+)", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"Name: (\S+)", line)
        if m and current:
            files[m.group(1)] = current
    return files


def dynamic_symbols(path):
    """(undefined, defined): undefined as (name, library or None, version or
    None) triples (the library a symbol version names), defined as names.
    Weak references need no definition and are left out."""
    files = version_files(path)
    undefined, defined = [], set()
    for line in readelf("--dyn-syms", path).splitlines():
        cols = line.split()
        if len(cols) < 8 or not cols[0].endswith(":") or cols[4] == "LOCAL":
            continue
        name, _, version = cols[7].partition("@")
        version = version.lstrip("@")
        version = re.sub(r"\s*\(\d+\)$", "", version)
        if cols[6] == "UND":
            if cols[4] != "WEAK":
                undefined.append((name, files.get(version), version or None))
        else:
            defined.add(name)
    return undefined, defined


def elf_files(folder):
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if ".so" in entry and os.path.isfile(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("torch_lib")
    parser.add_argument("search", nargs="*")
    parser.add_argument("--extra", action="append", default=[], help="more torch modules")
    parser.add_argument("--out", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument(
        "--trace", action="store_true", help="stand-ins print their names when called"
    )
    args = parser.parse_args()

    present = set()
    for folder in [args.torch_lib, *args.search]:
        if os.path.isdir(folder):
            present.update(os.listdir(folder))
    users = list(elf_files(args.torch_lib)) + args.extra

    missing = {}  # library name -> {symbol: version or None}
    versions = {}  # library name -> version names asked of it
    unversioned = set()
    defined = set()
    for path in users:
        undefined, own = dynamic_symbols(path)
        defined |= own
        for lib in needed(path):
            if lib not in present:
                missing.setdefault(lib, {})
        for version, lib in version_files(path).items():
            if lib not in present:
                versions.setdefault(lib, set()).add(version)
        for name, lib, version in undefined:
            if lib is None:
                unversioned.add(name)
            elif lib not in present:
                missing.setdefault(lib, {})[name] = version
    if not missing:
        print("no stand-ins needed")
        return 0
    # Unversioned symbols that no library of torch's defines may come from a
    # missing library: the first stand-in defines them all (the system
    # libraries' symbols are versioned, so none of theirs is among them).
    first = sorted(missing)[0]
    for name in sorted(unversioned - defined):
        missing[first].setdefault(name, None)
    os.makedirs(args.out, exist_ok=True)
    for lib, symbols in sorted(missing.items()):
        stem = os.path.join(args.out, lib)
        with open(stem + ".c", "w") as f:
            f.write("/* stand-in for %s (generated) */\n" % lib)
            if args.trace:
                f.write("#include <stdio.h>\n")
            for name in sorted(symbols):
                trace = 'fputs("stand-in called: %s\\n", stderr); ' % name if args.trace else ""
                f.write("long %s(void) { %sreturn 100; }\n" % (name, trace))
        # One version node per version asked of the library; unversioned
        # symbols join the first.
        nodes = sorted(versions.get(lib) or {lib})
        with open(stem + ".map", "w") as f:
            for i, node in enumerate(nodes):
                names = [
                    n for n, v in sorted(symbols.items()) if v == node or (i == 0 and v is None)
                ]
                listed = "global: %s" % "".join(n + "; " for n in names) if names else ""
                f.write("%s { %slocal: *; };\n" % (node, listed))
        subprocess.run(
            [
                args.cc,
                "-shared",
                "-fPIC",
                "-O0",
                "-o",
                stem,
                stem + ".c",
                "-Wl,-soname," + lib,
                "-Wl,--version-script=" + stem + ".map",
            ],
            check=True,
        )
        os.remove(stem + ".c")
        os.remove(stem + ".map")
        print(f"stand-in {lib}: {len(symbols)} symbols")
    return 0


if __name__ == "__main__":
    sys.exit(main())
