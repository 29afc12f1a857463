"""python -m kelosdk: the kelosdk command (see kelosdk --help)."""

import sys


def main() -> int | None:
    try:
        from kelosdk.cli import run
    except ImportError as exc:  # the command's extra is not installed: the short session only
        if len(sys.argv) > 1:
            sys.exit(f"kelosdk: the command needs the recorder extra: pip install 'kelosdk[recorder]' ({exc})")
        from kelosdk._session import main as session
        return session()
    return run()


if __name__ == "__main__":
    sys.exit(main())
