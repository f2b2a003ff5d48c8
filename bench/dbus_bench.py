#!/usr/bin/python3
"""The D-Bus side of the benchmark: one client measures our service and fprintd in the
same run, alternating between them round by round, and prints a Markdown table of
medians with their spread.

Both services must already run on the bus DBUS_SYSTEM_BUS_ADDRESS names (scripts/bench.sh
starts them): ours on the emulated module behind the launcher's control socket, fprintd
on libfprint's virtual device behind its command socket."""
import argparse
import json
import os
import shlex
import socket
import subprocess
import statistics
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"


def now():
    return time.perf_counter()


def threads_ns(pid):
    """Each thread's name and time on a CPU so far, in nanoseconds, by thread id."""
    threads = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                threads[task] = (comm, int(f.read().split()[0]))
        except FileNotFoundError:
            pass
    return threads


def cpu_between(before, after, name=None):
    """Seconds on a CPU between two samples of threads_ns: of every thread, or split into
    the threads called name and the others. A thread that ended in between takes its
    time with it (no sample has it), so the figure is a floor, never negative."""
    named = others = 0
    for task, (comm, ns) in after.items():
        spent = ns - before.get(task, (comm, 0))[1]
        if comm == name:
            named += spent
        else:
            others += spent
    return (named / 1e9, others / 1e9) if name else (named + others) / 1e9


def memory_kb(pid):
    """Resident, proportional and private (unshared) memory of the process."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields["Rss"], fields["Pss"], fields["Private_Clean"] + fields["Private_Dirty"]


def rss_kb(pid):
    return memory_kb(pid)[0]


class Bus:
    def __init__(self):
        DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SystemBus()
        self.context = GLib.MainContext.default()

    def pid_of(self, name):
        return int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetConnectionUnixProcessID", "s", (name,)))

    def call(self, name, path, iface, method, signature="", args=(), timeout=30):
        return self.bus.call_blocking(name, path, iface, method, signature, args, timeout=timeout)

    def wait_for(self, condition, timeout, what, poll=False):
        """Dispatches bus messages until condition holds. A condition that no message
        changes (the module's state) is polled every millisecond instead."""
        end = now() + timeout
        wake = GLib.timeout_add(50, lambda: True)
        try:
            while not condition():
                if now() > end:
                    raise TimeoutError(what)
                if poll:
                    self.context.iteration(False)
                    time.sleep(0.001)
                else:
                    self.context.iteration(True)
        finally:
            GLib.source_remove(wake)


class Signals:
    """Collects one signal of one sender in arrival order, each with its arrival time."""

    def __init__(self, bus, name, iface, member):
        self.items = []
        bus.bus.add_signal_receiver(self._arrived, signal_name=member, dbus_interface=iface, bus_name=name)

    def _arrived(self, *args):
        self.items.append((now(), args))

    def clear(self):
        self.items = []


class Ours:
    """Our service on the emulated module; the module's control socket plays the finger."""

    label = "ours"
    NAME = "com.corvalix.finger.qfm01"
    PATH = "/com/corvalix/finger/qfm01"
    IFACE = "com.corvalix.finger.qfm01"
    FINGER = 7
    ENROL_FINGER = "e"

    def __init__(self, bus, control, store):
        self.bus = bus
        self.store = store
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(control)
        self.control_in = self.control.makefile("r")
        self.verify = Signals(bus, self.NAME, self.IFACE, "VerifyStatus")
        self.enroll = Signals(bus, self.NAME, self.IFACE, "EnrollStatus")
        self.pid = bus.pid_of(self.NAME)

    def emu(self, line):
        self.control.sendall((line + "\n").encode())
        answer = self.control_in.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError(f"emulator: {line}: {answer}")
        return answer

    def commands(self):
        state = self.emu("state")
        return int(state.split("commands=")[1].split()[0])

    def module_seconds(self):
        """The module's own time so far: its firmware's work and its captures."""
        state = self.emu("state")
        return int(state.split("module_us=")[1].split()[0]) / 1e6

    def after_empty_captures(self):
        # The worker takes a press only after three captures in a row found no finger.
        target = self.commands() + 4
        self.bus.wait_for(lambda: self.commands() >= target, 30, "captures", poll=True)

    def call(self, method, signature="", args=()):
        return self.bus.call(self.NAME, self.PATH, self.IFACE, method, signature, args)

    def get_property(self):
        return self.bus.call(self.NAME, self.PATH, PROPS, "Get", "ss", (self.IFACE, "Name"))

    def list_fingers(self, user):
        return self.call("ListFingers", "s", (user,))

    def prepare_user(self, user, fingers):
        """Enrols one finger for user, then gives the file `fingers` copies of it."""
        self.enrol(user, "f1")
        path = os.path.join(self.store, user)
        with open(path) as f:
            lines = f.read().splitlines()
        value = next(l.split("=", 1)[1] for l in lines if l.startswith("f1="))
        with open(path, "a") as f:
            for k in range(2, fingers + 1):
                f.write(f"f{k}={value}\n")
        listed = self.list_fingers(user)
        if len(listed) != fingers:
            raise RuntimeError(f"{user}: {len(listed)} fingers listed, {fingers} expected")

    def enrol(self, user, finger):
        """Runs one enrolment with its presses; returns (service CPU s, wall s)."""
        self.call("Claim", "sb", (user, True))
        self.enroll.clear()
        cpu0, t0 = threads_ns(self.pid), now()
        self.call("Enroll", "ss", (user, finger))
        final = lambda: [a for _, a in self.enroll.items if a[1] in (0, 1, 4)]
        presses = int(self.emu("state").split("presses=")[1].split()[0])
        for _ in range(presses):
            self.after_empty_captures()
            mark = len(self.enroll.items)
            self.emu(f"press {self.FINGER}")
            self.bus.wait_for(lambda: final() or any('"progress":99' in str(a[2])
                                                     for _, a in self.enroll.items[mark:]), 30, "enrolment press")
            self.emu("lift")
        self.bus.wait_for(final, 30, "EnrollStatus")
        cpu1, t1 = threads_ns(self.pid), now()
        self.call("Claim", "sb", (user, False))
        if final()[0][1] != 0:
            raise RuntimeError(f"enrolment ended with code {final()[0][1]}")
        return cpu_between(cpu0, cpu1), t1 - t0

    def forget(self, user):
        self.call("DeleteAllFingers", "s", (user,))

    def start_verify(self, user):
        self.call("Claim", "sb", (user, True))
        self.list_fingers(user)
        self.verify.clear()
        self.call("Verify", "s", ("",))

    def verify_once(self, user):
        """Press to the final VerifyStatus, in seconds; the code must say match. The
        module's own time in that span is kept in self.module_time."""
        self.start_verify(user)
        self.after_empty_captures()
        m0 = self.module_seconds()
        t0 = now()
        self.emu(f"press {self.FINGER}")
        self.bus.wait_for(lambda: any(a[1] in (0, 1, 4) for _, a in self.verify.items), 30, "VerifyStatus")
        t1 = next(t for t, a in self.verify.items if a[1] in (0, 1, 4))
        code = next(a[1] for _, a in self.verify.items if a[1] in (0, 1, 4))
        self.module_time = self.module_seconds() - m0
        self.emu("lift")
        self.call("Claim", "sb", (user, False))
        if code != 0:
            raise RuntimeError(f"verification ended with code {code}")
        return t1 - t0

    def waiting_cpu(self, user, seconds):
        """Service CPU while it waits for a finger, and the capture attempts it made."""
        self.start_verify(user)
        self.after_empty_captures()
        c0, cpu0 = self.commands(), threads_ns(self.pid)
        time.sleep(seconds)
        c1, cpu1 = self.commands(), threads_ns(self.pid)
        self.call("StopVerify")
        self.call("Claim", "sb", (user, False))
        # The device worker's part, and the Qt threads' (event loop, bus connection).
        self.worker_cpu, self.qt_threads_cpu = cpu_between(cpu0, cpu1, "MyThread")
        # Each attempt outside a press is one command: CmdGetImage.
        return cpu_between(cpu0, cpu1), c1 - c0


class Fprintd:
    """fprintd on libfprint's virtual device; its command socket plays the finger."""

    label = "fprintd"
    NAME = "net.reactivated.Fprint"
    IFACE = "net.reactivated.Fprint.Device"
    FINGERS = ["right-index-finger", "left-index-finger", "right-thumb", "left-thumb", "right-middle-finger",
               "left-middle-finger", "right-ring-finger", "left-ring-finger", "right-little-finger",
               "left-little-finger"]
    ENROL_FINGER = FINGERS[0]

    def __init__(self, bus, device_socket):
        self.bus = bus
        self.socket = device_socket
        self.path = bus.call(self.NAME, "/net/reactivated/Fprint/Manager", "net.reactivated.Fprint.Manager",
                             "GetDefaultDevice")
        self.verify = Signals(bus, self.NAME, self.IFACE, "VerifyStatus")
        self.enroll = Signals(bus, self.NAME, self.IFACE, "EnrollStatus")
        self.pid = bus.pid_of(self.NAME)
        self.stages = int(self.bus.call(self.NAME, self.path, PROPS, "Get", "ss", (self.IFACE, "num-enroll-stages")))

    def device(self, command):
        """One command per connection; the device closes it once the command is taken."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.socket)
            s.sendall(command.encode())
            s.settimeout(10)
            s.recv(1)

    def call(self, method, signature="", args=()):
        return self.bus.call(self.NAME, self.path, self.IFACE, method, signature, args)

    def get_property(self):
        return self.bus.call(self.NAME, self.path, PROPS, "Get", "ss", (self.IFACE, "name"))

    def list_fingers(self, user):
        return self.call("ListEnrolledFingers", "s", (user,))

    def prepare_user(self, user, fingers):
        for finger in self.FINGERS[:fingers]:
            self.enrol(user, finger)
        listed = self.list_fingers(user)
        if len(listed) != fingers:
            raise RuntimeError(f"{user}: {len(listed)} fingers listed, {fingers} expected")

    def print_id(self, user, finger):
        return f"{user}-{finger}"

    def enrol(self, user, finger):
        self.call("Claim", "s", (user,))
        self.enroll.clear()
        cpu0, t0 = threads_ns(self.pid), now()
        self.call("EnrollStart", "s", (finger,))
        for _ in range(self.stages):
            self.device(f"SCAN {self.print_id(user, finger)}")
        self.bus.wait_for(lambda: any(a[1] for _, a in self.enroll.items), 30, "EnrollStatus done")
        cpu1, t1 = threads_ns(self.pid), now()
        result = next(a[0] for _, a in self.enroll.items if a[1])
        self.call("EnrollStop")
        self.call("Release")
        if result != "enroll-completed":
            raise RuntimeError(f"fprintd enrolment: {result}")
        return cpu_between(cpu0, cpu1), t1 - t0

    def forget(self, user):
        self.call("Claim", "s", (user,))
        self.call("DeleteEnrolledFingers2")
        self.call("Release")

    def start_verify(self, user):
        self.call("Claim", "s", (user,))
        self.verify.clear()
        # The virtual device cannot identify: fprintd would verify "any" against one
        # print of its own choosing, so the verification names the finger.
        self.call("VerifyStart", "s", (self.FINGERS[0],))

    def finish_verify(self):
        self.call("VerifyStop")
        self.call("Release")

    def verify_once(self, user):
        self.start_verify(user)
        # The virtual device gives up on a scan that does not come within half a second.
        time.sleep(0.02)
        t0 = now()
        self.device(f"SCAN {self.print_id(user, self.FINGERS[0])}")
        self.bus.wait_for(lambda: any(a[1] for _, a in self.verify.items), 30, "VerifyStatus")
        t1, (result, _) = next((t, a) for t, a in self.verify.items if a[1])
        self.finish_verify()
        if result != "verify-match":
            raise RuntimeError(f"fprintd verification: {result}")
        return t1 - t0

    def waiting_cpu(self, user, seconds):
        # A sleeping virtual device is a device that waits for a finger.
        self.start_verify(user)
        self.device(f"SLEEP {int(seconds * 1000) + 500}")
        time.sleep(0.2)
        cpu0 = threads_ns(self.pid)
        time.sleep(seconds)
        cpu1 = threads_ns(self.pid)
        self.device(f"SCAN {self.print_id(user, self.FINGERS[0])}")
        self.bus.wait_for(lambda: any(a[1] for _, a in self.verify.items), 30, "VerifyStatus")
        self.finish_verify()
        return cpu_between(cpu0, cpu1), None


class QtFloor:
    """The smallest Qt D-Bus service: the floor of any Qt service's memory."""

    label = "qt_floor"
    NAME = "com.corvalix.bench.QtFloor"
    PATH = "/com/corvalix/bench/QtFloor"

    def __init__(self, bus):
        self.bus = bus
        self.pid = bus.pid_of(self.NAME)

    def get_property(self):
        return self.bus.call(self.NAME, self.PATH, PROPS, "Get", "ss", (self.NAME, "Name"))


def launcher_floor(command, seconds):
    """CPU per capture attempt through the launcher, in seconds: the library's attempt
    and its ioctls replayed alone, by benchmark name."""
    out = subprocess.run(shlex.split(command) + [f"--benchmark_min_time={seconds}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"].replace("/real_time", ""): b["cpu_time"] * unit[b["time_unit"]]
            for b in json.loads(out)["benchmarks"]}


def timed(fn, repeat):
    samples = []
    for _ in range(repeat):
        t0 = now()
        fn()
        samples.append(now() - t0)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", required=True, help="the emulated module's control socket")
    parser.add_argument("--store", required=True, help="where our service's user files land")
    parser.add_argument("--fprintd-socket", required=True, help="libfprint's virtual device socket")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=200, help="calls per round for Get and listings")
    parser.add_argument("--verifications", type=int, default=1000)
    parser.add_argument("--wait-seconds", type=float, default=10, help="in all, over the rounds")
    parser.add_argument("--launcher-floor", required=True,
                        help="command that runs qfm_bench_launcher_capture under the launcher")
    parser.add_argument("--json", help="write the raw samples here")
    args = parser.parse_args()

    bus = Bus()
    ours = Ours(bus, args.control, args.store)
    peer = Fprintd(bus, args.fprintd_socket)
    qt_floor = QtFloor(bus)
    peers = [ours, peer]
    samples = {p.label: {} for p in peers + [qt_floor]}

    def add(p, figure, values):
        samples[p.label].setdefault(figure, []).extend(values if isinstance(values, list) else [values])

    for p in peers:
        add(p, "rss_start_kb", rss_kb(p.pid))
    print("preparing users", file=sys.stderr)
    for p in peers:
        p.prepare_user("bench1", 1)
        p.prepare_user("bench10", 10)
    timed(qt_floor.get_property, args.calls)
    time.sleep(1)
    for p in peers + [qt_floor]:
        rss, pss, private = memory_kb(p.pid)
        add(p, "rss_idle_kb", rss)
        add(p, "pss_idle_kb", pss)
        add(p, "private_idle_kb", private)

    for r in range(args.rounds):
        order = peers if r % 2 == 0 else peers[::-1]
        print(f"round {r + 1}/{args.rounds}", file=sys.stderr)
        for p in order:
            add(p, "get_s", timed(p.get_property, args.calls))
            add(p, "list1_s", timed(lambda: p.list_fingers("bench1"), args.calls))
            add(p, "list10_s", timed(lambda: p.list_fingers("bench10"), args.calls))
            add(p, "verify_s", p.verify_once("bench10"))
            if p is ours:
                add(p, "verify_module_s", ours.module_time)
            cpu, wall = p.enrol("benchE", p.ENROL_FINGER)
            add(p, "enrol_cpu_s", cpu)
            add(p, "enrol_wall_s", wall)
            p.forget("benchE")
            # The wait for a finger, spread over the rounds like every other figure.
            seconds = args.wait_seconds / args.rounds
            # The floor of the service's own ioctls, next to its wait, alternately before and after.
            floor_first = p is ours and r % 2 == 0
            if floor_first:
                floor = launcher_floor(args.launcher_floor, seconds)
            cpu, attempts = p.waiting_cpu("bench10", seconds)
            add(p, "wait_cpu_per_10s_s", cpu * 10 / seconds)
            if attempts:
                add(p, "capture_attempts_per_10s", attempts * 10 / seconds)
                add(p, "cpu_per_attempt_s", cpu / attempts)
                add(p, "cpu_per_attempt_worker_s", p.worker_cpu / attempts)
                add(p, "cpu_per_attempt_qt_threads_s", p.qt_threads_cpu / attempts)
            if p is ours:
                if not floor_first:
                    floor = launcher_floor(args.launcher_floor, seconds)
                add(p, "launcher_ioctls_cpu_s", floor["BM_CaptureIoctlsThroughLauncher"])
                add(p, "launcher_capture_cpu_s", floor["BM_CaptureThroughLauncher"])

    for p in peers:
        print(f"{args.verifications} verifications: {p.label}", file=sys.stderr)
        before = rss_kb(p.pid)
        for k in range(args.verifications):
            v = p.verify_once("bench10")
            if k % 100 == 0:
                add(p, "verify_s", v)
                if p is ours:
                    add(p, "verify_module_s", ours.module_time)
        add(p, "rss_before_verifications_kb", before)
        add(p, "rss_after_verifications_kb", rss_kb(p.pid))

    if args.json:
        with open(args.json, "w") as f:
            json.dump(samples, f, indent=1)
    print(json.dumps({k: {f: statistics.median(v) for f, v in d.items()} for k, d in samples.items()}))


if __name__ == "__main__":
    main()
