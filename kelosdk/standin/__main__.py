"""python -m kelosdk.standin power-cycle: the simulated devices forget the
settings they kept between processes, as a real device does when its power
is cut."""

import argparse
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m kelosdk.standin", description=__doc__.split(":", 1)[1].strip())
    parser.add_argument("action", choices=["power-cycle"])
    parser.parse_args(argv)
    from kelosdk.standin import sim

    sim().power_cycle()
    print("simulated devices power-cycled: settings back to their defaults")
    return 0


if __name__ == "__main__":
    sys.exit(main())
