"""Boots the prepared gateway root, runs the flows against it and stops it again, whatever
happens. Run by scripts/system-test.sh inside a network namespace of its own (unshare --net):
the wire's end, the DHCP server and every request from outside the container live there.

    python3 tests/system/run.py --root DIR --logs DIR --pid-file FILE --deb NAME \
        --version V --new-version V --gateway-version V [--only REGEX]

Ends with "system: N passed, M failed"; exits 0 when every flow passed, 1 when one failed,
77 when the machine cannot boot a container (nothing was tested).
"""

import argparse
import os
import secrets
import signal
import sys

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import flows  # noqa: E402,F401 (registers the flows)
from kit import FLOWS, Api, CannotBoot, CheckFailed, Gateway, Wire, run_flows  # noqa: E402

SKIP_STATUS = 77


class Context:
    def __init__(self, args):
        self.logs = args.logs
        self.gw = Gateway(args.root, args.logs, args.pid_file)
        self.wire = Wire(args.logs)
        self.api = Api(self.gw)
        self.deb = args.deb
        self.version = args.version
        self.new_version = args.new_version
        self.gateway_version = args.gateway_version
        self.one_unit_deb = args.one_unit_deb  # the earlier one-unit layout, "" when not built
        self.password = "admin-" + secrets.token_urlsafe(12)

    def boot(self):
        """Boots the container and gives it its wired interface."""
        self.gw.boot()
        self.wire.plug(self.gw)
        self.api.find_address()


def main() -> int:
    p = argparse.ArgumentParser()
    for opt in ("--root", "--logs", "--pid-file", "--deb", "--version", "--new-version",
                "--gateway-version"):
        p.add_argument(opt, required=True)
    p.add_argument("--one-unit-deb", default="",
                   help="the one-unit layout's package (an earlier version) in /root")
    p.add_argument("--only", default="", help="run only the flows whose name matches (after install)")
    args = p.parse_args()

    # SIGTERM and SIGINT end the run through the clean-up below.
    def stop(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, stop)

    ctx = Context(args)
    passed = failed = 0
    try:
        try:
            ctx.boot()
        except (CannotBoot, CheckFailed) as e:
            print(f"system: SKIPPED: this machine cannot boot a container with systemd-nspawn: {e}",
                  flush=True)
            print(f"system: 0 passed, 0 failed, {len(FLOWS)} skipped", flush=True)
            return SKIP_STATUS
        passed, failed = run_flows(ctx, args.only and f"^install|{args.only}")
    except KeyboardInterrupt as e:
        print(f"system: interrupted ({e})", flush=True)
        failed += 1
    finally:
        ctx.gw.stop()
        ctx.gw.journal(os.path.join(args.logs, "journal.txt"))
        ctx.wire.unplug()
    print(f"system: {passed} passed, {failed} failed", flush=True)
    return 0 if passed and not failed else 1

if __name__ == "__main__":
    sys.exit(main())
