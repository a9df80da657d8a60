"""``python3 -m lumo convert SRC... DEST``: see lumo.batch."""
import sys

USAGE = "usage: python3 -m lumo convert [options] SRC... DEST (python3 -m lumo convert --help)"


def main() -> int:
    if len(sys.argv) < 2 or sys.argv[1] != "convert":
        print(USAGE, file=sys.stderr)
        return 2
    from .batch import main as convert

    return convert(sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
