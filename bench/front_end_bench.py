#!/usr/bin/python3
"""qfm01-fprintd beside the driver service it stands on: press to the final VerifyStatus
through the front end and straight from the service, on the same emulated module,
alternating which goes first round by round; ListEnrolledFingers through the front end
(fprintd's own figure comes from dbus_bench.py); the front end's memory at idle and
before and after the verifications.

The driver service under the emulated module and the front end must already run on
the bus DBUS_SYSTEM_BUS_ADDRESS names (scripts/bench.sh starts them, on a bus of their
own: fprintd owns net.reactivated.Fprint on the other)."""
import argparse
import json
import statistics
import sys

from dbus_bench import PROPS, Bus, Ours, Signals, memory_kb, now, rss_kb, timed


class FrontEnd:
    """The front end's fprintd API; the driver service's emulated module plays the finger."""

    label = "front_end"
    NAME = "net.reactivated.Fprint"
    IFACE = "net.reactivated.Fprint.Device"
    FINGERS = ["right-index-finger", "left-index-finger", "right-thumb", "left-thumb", "right-middle-finger",
               "left-middle-finger", "right-ring-finger", "left-ring-finger", "right-little-finger",
               "left-little-finger"]

    def __init__(self, bus, module):
        self.bus = bus
        self.module = module
        self.path = bus.call(self.NAME, "/net/reactivated/Fprint/Manager", "net.reactivated.Fprint.Manager",
                             "GetDefaultDevice")
        self.verify = Signals(bus, self.NAME, self.IFACE, "VerifyStatus")
        self.enroll = Signals(bus, self.NAME, self.IFACE, "EnrollStatus")
        self.pid = bus.pid_of(self.NAME)

    def call(self, method, signature="", args=()):
        return self.bus.call(self.NAME, self.path, self.IFACE, method, signature, args)

    def list_fingers(self, user):
        return self.call("ListEnrolledFingers", "s", (user,))

    def done(self, signals):
        return next((a[0] for _, a in signals.items if a[1]), None)

    def enrol(self, user, finger):
        self.call("Claim", "s", (user,))
        self.enroll.clear()
        self.call("EnrollStart", "s", (finger,))
        stages = int(self.bus.call(self.NAME, self.path, PROPS, "Get", "ss", (self.IFACE, "num-enroll-stages")))
        for _ in range(stages):
            self.module.after_empty_captures()
            mark = len(self.enroll.items)
            self.module.emu(f"press {Ours.FINGER}")
            self.bus.wait_for(lambda: len(self.enroll.items) > mark, 30, "EnrollStatus")
            self.module.emu("lift")
        self.bus.wait_for(lambda: self.done(self.enroll), 30, "EnrollStatus done")
        self.call("EnrollStop")
        self.call("Release")
        if self.done(self.enroll) != "enroll-completed":
            raise RuntimeError(f"front end enrolment: {self.done(self.enroll)}")

    def prepare_user(self, user, fingers):
        for finger in self.FINGERS[:fingers]:
            self.enrol(user, finger)
        if len(self.list_fingers(user)) != fingers:
            raise RuntimeError(f"{user}: not {fingers} fingers listed")

    def verify_once(self, user):
        """Press to the final VerifyStatus, in seconds; it must say match."""
        self.call("Claim", "s", (user,))
        self.verify.clear()
        self.call("VerifyStart", "s", ("any",))
        self.module.after_empty_captures()
        t0 = now()
        self.module.emu(f"press {Ours.FINGER}")
        self.bus.wait_for(lambda: self.done(self.verify), 30, "VerifyStatus")
        t1 = next(t for t, a in self.verify.items if a[1])
        self.module.emu("lift")
        self.call("VerifyStop")
        self.call("Release")
        if self.done(self.verify) != "verify-match":
            raise RuntimeError(f"front end verification: {self.done(self.verify)}")
        return t1 - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", required=True, help="the emulated module's control socket")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=200, help="listings per round")
    parser.add_argument("--verifications", type=int, default=100)
    parser.add_argument("--json", help="write the raw samples here")
    args = parser.parse_args()

    bus = Bus()
    service = Ours(bus, args.control, store=None)
    front_end = FrontEnd(bus, service)
    samples = {}

    def add(figure, values):
        samples.setdefault(figure, []).extend(values if isinstance(values, list) else [values])

    print("preparing users", file=sys.stderr)
    front_end.prepare_user("bench1", 1)
    front_end.prepare_user("bench10", 10)
    for figure, value in zip(("rss_idle_kb", "pss_idle_kb", "private_idle_kb"), memory_kb(front_end.pid)):
        add(figure, value)

    for r in range(args.rounds):
        print(f"front end round {r + 1}/{args.rounds}", file=sys.stderr)
        add("list1_s", timed(lambda: front_end.list_fingers("bench1"), args.calls))
        add("list10_s", timed(lambda: front_end.list_fingers("bench10"), args.calls))
        # The same press, through the front end and straight from the service.
        ways = [("verify_front_end_s", front_end), ("verify_service_s", service)]
        for figure, way in ways if r % 2 == 0 else ways[::-1]:
            add(figure, way.verify_once("bench10"))

    add("rss_before_verifications_kb", rss_kb(front_end.pid))
    for k in range(args.verifications):
        v = front_end.verify_once("bench10")
        if k % 10 == 0:
            add("verify_front_end_s", v)
    add("rss_after_verifications_kb", rss_kb(front_end.pid))
    for figure, value in zip(("rss_end_kb", "pss_end_kb", "private_end_kb"), memory_kb(front_end.pid)):
        add(figure, value)

    if args.json:
        with open(args.json, "w") as f:
            json.dump(samples, f, indent=1)
    print(json.dumps({f: statistics.median(v) for f, v in samples.items()}))


if __name__ == "__main__":
    main()
