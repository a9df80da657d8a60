#!/usr/bin/env python3
"""What the package's build takes from the CMake build of the repository.

  library_sources.py ROOT sources   the library's C++ sources, one a line
  library_sources.py ROOT version   the project's version

The folders are those LUMO_LIBRARY_DIRS names in ROOT/CMakeLists.txt, so the
extension holds what the CMake build puts into liblumo.
"""
import pathlib
import re
import sys


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    text = (root / "CMakeLists.txt").read_text()
    if sys.argv[2] == "version":
        m = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text)
        if not m:
            print("no project version in CMakeLists.txt", file=sys.stderr)
            return 1
        print(m.group(1))
        return 0
    m = re.search(r"set\(LUMO_LIBRARY_DIRS([^)]*)\)", text)
    if not m:
        print("LUMO_LIBRARY_DIRS not found in CMakeLists.txt", file=sys.stderr)
        return 1
    for folder in m.group(1).split():
        for source in sorted((root / "src" / folder).glob("*.cpp")):
            print(source.as_posix())
    return 0


if __name__ == "__main__":
    sys.exit(main())
