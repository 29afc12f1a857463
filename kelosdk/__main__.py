"""python -m kelosdk: the kelosdk command (see kelosdk --help)."""

import sys

try:
    from kelosdk.cli import run
except ImportError as e:  # the command's extra is not installed: the short session only
    if len(sys.argv) > 1:
        sys.exit(f"kelosdk: the command needs the recorder extra: pip install 'kelosdk[recorder]' ({e})")
    from kelosdk._session import main as run

if __name__ == "__main__":
    sys.exit(run())
