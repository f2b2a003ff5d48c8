#!/usr/bin/python3
"""Turns the benchmark's raw results (the D-Bus client's samples, Google Benchmark's
JSON) into the Markdown results table, each figure beside fprintd's and its target."""
import argparse
import json
import statistics


def spread(values, scale, digits):
    """Median and, for more than one sample, the range of the middle 80 %."""
    v = sorted(x * scale for x in values)
    median = statistics.median(v)
    if len(v) < 2:
        return f"{median:.{digits}f}"
    low, high = v[len(v) // 10], v[-1 - len(v) // 10]
    return f"{median:.{digits}f} ({low:.{digits}f}–{high:.{digits}f}, n={len(v)})"


def median(values):
    return statistics.median(values)


def gbench(path):
    """Medians of the aggregated runs, by benchmark name, with their spread (stddev)."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    out = {}
    for run in runs:
        name = run["run_name"].replace("/real_time", "")
        kind = run.get("aggregate_name")
        if kind in ("median", "stddev"):
            out.setdefault(name, {})[kind] = run
    return out


def seconds(run, field="real_time"):
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run[field] * unit


def verdict(ok):
    return "met" if ok else "missed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbus", required=True)
    parser.add_argument("--seal", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--front-end", required=True, help="front_end_bench.py's samples")
    parser.add_argument("--capture-ms", type=float, required=True)
    parser.add_argument("--load-before", required=True)
    parser.add_argument("--load-after", required=True)
    args = parser.parse_args()

    with open(args.dbus) as f:
        d = json.load(f)
    ours, peer, qt_floor = d["ours"], d["fprintd"], d["qt_floor"]
    seal = gbench(args.seal)
    lib = gbench(args.library)
    store = gbench(args.store)
    launcher = gbench(args.launcher)
    with open(args.front_end) as f:
        front = json.load(f)

    ms = lambda s: spread(s, 1e3, 3)
    mb = lambda s: spread(s, 1 / 1024, 1)
    per_bulk = lib["BM_CaptureIoctlsAlone/0"]["median"]["per_bulk"]
    # The floor at the pace the service polls: the thread sleeps between attempts there too.
    paced = lib.get(f"BM_CaptureIoctlsAlone/{args.capture_ms:.0f}", lib["BM_CaptureIoctlsAlone/0"])["median"]
    floor_cpu = seconds(paced, "cpu_time")
    verify_bulks = lib["BM_VerificationExchanges"]["median"]["bulks"]
    transport_floor = verify_bulks * per_bulk

    get_ours, get_peer = median(ours["get_s"]), median(peer["get_s"])
    list10 = median(ours["list10_s"])
    per_attempt = median(ours["cpu_per_attempt_s"])
    # The floor of the service's own ioctls: the module in another process, as the
    # service has it, measured in the same rounds as the service's wait.
    launcher_floor = median(ours["launcher_ioctls_cpu_s"])
    host_part = [v - m for v, m in zip(ours["verify_s"], ours["verify_module_s"])]
    rss_idle_ours, rss_idle_peer = median(ours["rss_idle_kb"]), median(peer["rss_idle_kb"])
    growth = ours["rss_after_verifications_kb"][0] - ours["rss_before_verifications_kb"][0]
    growth_peer = peer["rss_after_verifications_kb"][0] - peer["rss_before_verifications_kb"][0]
    press_ours, press_peer = median(ours["verify_s"]), median(peer["verify_s"])

    rows = [
        ("D-Bus property Get (the floor), ms", ms(ours["get_s"]), ms(peer["get_s"]), "", ""),
        ("List the user's fingers, 1 finger, ms", ms(ours["list1_s"]), ms(peer["list1_s"]), "", ""),
        ("List the user's fingers, 10 fingers, ms", ms(ours["list10_s"]), ms(peer["list10_s"]),
         f"≤ 2 × own Get = {2 * get_ours * 1e3:.3f}", verdict(list10 <= 2 * get_ours)),
        ("  the store's part of listing 10 fingers, in-process (CPU), µs",
         f"{seconds(store['BM_ListFingers/10']['median'], 'cpu_time') * 1e6:.0f}", "—", "", ""),
        ("Press to VerifyStatus, ms", ms(ours["verify_s"]), ms(peer["verify_s"]),
         f"≤ fprintd + transport floor = {(press_peer + transport_floor) * 1e3:.3f}",
         verdict(press_ours <= press_peer + transport_floor)),
        ("  of it the module's own time: the capture in flight, the capture of the press, extraction and match, ms",
         ms(ours["verify_module_s"]), "—", "", ""),
        ("  the rest: transport, service and bus, ms", ms(host_part), ms(peer["verify_s"]),
         f"(beside fprintd + transport floor = {(press_peer + transport_floor) * 1e3:.3f})",
         "within" if median(host_part) <= press_peer + transport_floor else "above"),
        ("  transport floor: bulk transfers × one bulk, ms",
         f"{verify_bulks:.0f} × {per_bulk * 1e6:.0f} µs = {transport_floor * 1e3:.3f}", "", "", ""),
        ("  module time: one capture of the emulated sensor, ms", f"{args.capture_ms:.0f}", "", "", ""),
        ("  capture, extraction and match of 10 through the module in-process, ms",
         f"{seconds(lib['BM_VerificationExchanges']['median']) * 1e3:.3f}", "", "", ""),
        ("Enrolment: service CPU, ms", ms(ours["enrol_cpu_s"]), ms(peer["enrol_cpu_s"]), "", ""),
        ("Enrolment: wall time, ms (ours: 3 presses, 1 s settling wait; fprintd: virtual scans)",
         ms(ours["enrol_wall_s"]), ms(peer["enrol_wall_s"]), "", ""),
        ("Service CPU while waiting for a finger, per 10 s, ms", ms(ours["wait_cpu_per_10s_s"]),
         ms(peer["wait_cpu_per_10s_s"]), "", ""),
        ("  capture attempts in that time", spread(ours["capture_attempts_per_10s"], 1, 0), "—", "", ""),
        ("Host CPU per capture attempt (service, all threads), µs", spread(ours["cpu_per_attempt_s"], 1e6, 0), "—",
         f"≤ ioctl floor + 50 = {(launcher_floor + 50e-6) * 1e6:.0f}", verdict(per_attempt <= launcher_floor + 50e-6)),
        ("  the device worker / the event loop and bus threads, µs",
         f"{spread(ours['cpu_per_attempt_worker_s'], 1e6, 0)} / {spread(ours['cpu_per_attempt_qt_threads_s'], 1e6, 0)}",
         "", "", ""),
        ("  floor: the same ioctls alone through the launcher, in the same rounds (CPU), µs",
         spread(ours["launcher_ioctls_cpu_s"], 1e6, 0), "", "", ""),
        ("  the library's capture attempt through the launcher, in the same rounds (CPU), µs",
         spread(ours["launcher_capture_cpu_s"], 1e6, 0), "", "", ""),
        ("  the same ioctls alone in-process at the same pace (CPU), µs", f"{floor_cpu * 1e6:.0f}",
         "", f"≤ in-process floor + 50 = {(floor_cpu + 50e-6) * 1e6:.0f}", verdict(per_attempt <= floor_cpu + 50e-6)),
        ("  the same ioctls alone in a hot loop (CPU), µs",
         f"{seconds(lib['BM_CaptureIoctlsAlone/0']['median'], 'cpu_time') * 1e6:.0f}", "", "", ""),
        ("  the library's capture attempt through the launcher, before the services (CPU), µs",
         f"{seconds(launcher['BM_CaptureThroughLauncher']['median'], 'cpu_time') * 1e6:.0f}", "", "", ""),
        ("  its ioctls alone through the launcher, before the services (CPU), µs",
         f"{seconds(launcher['BM_CaptureIoctlsThroughLauncher']['median'], 'cpu_time') * 1e6:.0f}", "", "", ""),
        ("  the library's capture exchange in-process (CPU), µs",
         f"{seconds(lib['BM_CaptureExchange']['median'], 'cpu_time') * 1e6:.0f}", "", "", ""),
        ("RSS idle, MB", mb(ours["rss_idle_kb"]), mb(peer["rss_idle_kb"]), "≤ fprintd",
         verdict(rss_idle_ours <= rss_idle_peer)),
        ("  of it proportional (PSS) / private to the process, MB",
         f"{median(ours['pss_idle_kb']) / 1024:.1f} / {median(ours['private_idle_kb']) / 1024:.1f}",
         f"{median(peer['pss_idle_kb']) / 1024:.1f} / {median(peer['private_idle_kb']) / 1024:.1f}", "", ""),
        ("  the smallest Qt D-Bus service (one adaptor, its name, the event loop), RSS / PSS / private, MB",
         f"{median(qt_floor['rss_idle_kb']) / 1024:.1f} / {median(qt_floor['pss_idle_kb']) / 1024:.1f} / "
         f"{median(qt_floor['private_idle_kb']) / 1024:.1f}", "", "", ""),
        (f"RSS before / after the verifications, MB",
         f"{ours['rss_before_verifications_kb'][0] / 1024:.1f} / {ours['rss_after_verifications_kb'][0] / 1024:.1f}",
         f"{peer['rss_before_verifications_kb'][0] / 1024:.1f} / {peer['rss_after_verifications_kb'][0] / 1024:.1f}",
         "flat (growth ≤ 64 kB)", verdict(growth <= 64)),
        ("Seal one template (ens), µs", f"{seconds(seal['BM_SealTemplate']['median']) * 1e6:.1f}", "—", "", ""),
        ("Open one template (dec), µs", f"{seconds(seal['BM_OpenTemplate']['median']) * 1e6:.1f}", "—", "", ""),
        ("Library capture exchanges per second (in-process)",
         f"{lib['BM_CaptureExchange']['median']['items_per_second']:.0f}", "—", "", ""),
        ("Verification exchanges (capture, extract, match 10) per second",
         f"{1 / seconds(lib['BM_VerificationExchanges']['median']):.0f}", "—", "", ""),
    ]
    front_growth = front["rss_after_verifications_kb"][0] - front["rss_before_verifications_kb"][0]
    rows += [
        ("qfm01-fprintd: press to VerifyStatus through it / straight from the service, ms",
         f"{ms(front['verify_front_end_s'])} / {ms(front['verify_service_s'])}", ms(peer["verify_s"]), "", ""),
        ("qfm01-fprintd: ListEnrolledFingers, 1 finger, ms", ms(front["list1_s"]), ms(peer["list1_s"]), "", ""),
        ("qfm01-fprintd: ListEnrolledFingers, 10 fingers, ms", ms(front["list10_s"]), ms(peer["list10_s"]), "", ""),
        ("qfm01-fprintd: RSS / PSS / private at idle, MB",
         f"{median(front['rss_idle_kb']) / 1024:.1f} / {median(front['pss_idle_kb']) / 1024:.1f} / "
         f"{median(front['private_idle_kb']) / 1024:.1f}",
         f"{median(peer['rss_idle_kb']) / 1024:.1f} / {median(peer['pss_idle_kb']) / 1024:.1f} / "
         f"{median(peer['private_idle_kb']) / 1024:.1f}", "", ""),
        ("qfm01-fprintd: RSS before / after its verifications, MB",
         f"{front['rss_before_verifications_kb'][0] / 1024:.1f} / {front['rss_after_verifications_kb'][0] / 1024:.1f}",
         "", "flat (growth ≤ 64 kB)", verdict(front_growth <= 64)),
    ]
    print("| figure | ours | fprintd | target | |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    print(f"Medians, with the range of the middle 80 % of the samples and their number. "
          f"RSS growth over the verifications: ours {growth} kB, fprintd {growth_peer} kB.")
    print()
    print(f"Load on the machine: before `{args.load_before.strip()}`, after `{args.load_after.strip()}`.")


if __name__ == "__main__":
    main()
