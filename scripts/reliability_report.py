#!/usr/bin/env python3
"""The reliability record: summaries of the long runs, and the page made from them.

Each long run leaves one summary in the results directory, a file of key=value lines
named <run>-<UTC time>.txt. `summarise` makes one from what a run printed (the soak's and
the crash rounds' text, GoogleTest's JSON of the fault matrix, CTest's output of the
ThreadSanitizer suite); the fuzz campaign writes its own. `render` turns every summary,
plus the hand-kept account of what was found and fixed, into docs/reliability.md.
"""
import argparse
import collections
import datetime
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "docs" / "reliability-results"
FINDINGS = ROOT / "docs" / "reliability-findings.md"
PAGE = ROOT / "docs" / "reliability.md"

# What the soak and the crash rounds print at their end; one pattern per line, its
# groups named as the summary's keys.
TEXT_LINES = {
    "soak": [
        r"soak: (?P<planned>\d+) rounds, seed (?P<seed>\d+)",
        # Progress, and the first wrong outcome: all a run that ended early leaves.
        r"soak: (?P<done>\d+) done, (?P<descriptors_end>\d+) descriptors, (?P<resident_end_kib>\d+) KiB resident",
        r"soak: verification (?P<failed_at>\d+), (?P<failure>.+)$",
        r"soak: the service ended:\n(?:load so success.*\n)?(?P<service_end>.+)$",
        r"soak: verifications (?P<verifications>\d+) \(warm-up (?P<warmup>\d+)\), with a fault armed "
        r"(?P<faulted>\d+), matches (?P<matches>\d+), wrong outcomes (?P<wrong>\d+)",
        r"soak: descriptors after warm-up (?P<descriptors_after_warmup>\d+), at the end "
        r"(?P<descriptors_end>\d+), range (?P<descriptors_min>\d+)\.\.(?P<descriptors_max>\d+), "
        r"slope (?P<descriptors_slope>[-\d.]+) per 1000",
        r"soak: resident after warm-up (?P<resident_after_warmup_kib>-?\d+) KiB, at the end "
        r"(?P<resident_end_kib>-?\d+) KiB, growth \(median of last quarter minus first\) "
        r"(?P<resident_growth_kib>-?\d+) KiB, slope (?P<resident_slope_kib>[-\d.]+) KiB per 1000",
        r"soak: service exit code at SIGTERM (?P<exit_code>-?\d+)",
        r"soak: (?P<result>PASS|FAIL)$",
    ],
    "model": [
        r"model: (?P<planned>\d+) rounds, seed (?P<seed>\d+)",
        r"model: (?P<done>\d+) steps done, (?P<descriptors_end>\d+) descriptors",
        # The first failure, and the shortest sequence that still showed it.
        r"model: sequence seed (?P<failed_seed>\d+), step (?P<failed_step>\d+) \((?P<failed_step_text>[^)]*)\): "
        r"(?P<failure>.+)$",
        r"model: failed after (?P<failed_after>\d+) steps",
        r"model: shortest sequence, (?P<shortest_steps>\d+) steps from a clean start: (?P<shortest_failure>.+)$",
        r"model: replay with: (?P<replay>.+)$",
        r"model: steps (?P<steps>\d+), settles (?P<settles>\d+), requests answered (?P<answered>\d+), "
        r"matches (?P<matches>\d+), fingers stored (?P<stored>\d+)",
        r"model: descriptors of the idle service (?P<descriptors_min>-?\d+)\.\.(?P<descriptors_max>-?\d+)",
        r"model: (?P<result>PASS|FAIL)$",
    ],
    "crash": [
        r"crash-rounds: \d+ rounds, seed (?P<seed>\d+)",
        r"crash-rounds: (?P<rounds>\d+) rounds, (?P<kills>\d+) kills, (?P<verified>\d+) verification "
        r"samples matched, (?P<stored>\d+) enrolments stored",
        r"crash-rounds: (?P<result>PASS|FAIL)$",
    ],
}


def read_summary(path):
    values = {}
    for line in path.read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip()] = value.strip()
    return values


def write_summary(results, run, values):
    results.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    values = {"run": run, **values}
    values.setdefault("ended", now.strftime("%Y-%m-%dT%H:%M:%SZ"))
    # Named after the run's end, so that recording the same run again replaces its summary.
    path = results / f"{run}-{re.sub(r'[-:]', '', values['ended'])}.txt"
    path.write_text("".join(f"{key}={value}\n" for key, value in values.items()))
    return path


def parse_text(run, text):
    values = {}
    for pattern in TEXT_LINES[run]:
        matches = list(re.finditer(pattern, text, re.MULTILINE))
        if matches:
            # The first wrong outcome is the one that tells; other figures are the last.
            values.update(matches[0 if "failed_at" in pattern else -1].groupdict())
    if "service_end" in values and "result" not in values:
        values["result"] = "FAIL"  # older soaks printed no result when the service ended
    if "result" not in values:
        raise SystemExit(f"reliability_report: no end of a {run} run in that output (still running?)")
    return values


def parse_gtest_json(text):
    report = json.loads(text)
    return {
        "cases": report["tests"],
        "failed": report["failures"] + report.get("errors", 0),
        "result": "PASS" if report["failures"] + report.get("errors", 0) == 0 else "FAIL",
    }


def parse_ctest(text):
    match = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", text)
    if not match:
        raise SystemExit("reliability_report: no CTest summary in that output")
    tests = {name: float(seconds) for name, seconds in
             re.findall(r"Test +#\d+: (\S+) \.+\s*(?:Passed|\*\*\*\S+)\s+([\d.]+) sec", text)}
    return {
        "tests": match.group(3),
        "failed": match.group(2),
        "result": "PASS" if match.group(2) == "0" else "FAIL",
        "per_test": " ".join(f"{name}:{seconds:.0f}" for name, seconds in tests.items()),
    }


def summarise(args):
    text = pathlib.Path(args.output).read_text(errors="replace")
    if args.run in TEXT_LINES:
        values = parse_text(args.run, text)
    elif args.run == "faults":
        values = parse_gtest_json(text)
    else:
        values = parse_ctest(text)
    values.update(dict(item.split("=", 1) for item in args.set))
    print(write_summary(pathlib.Path(args.results), args.run, values))


# The page.

def number(value):
    try:
        return f"{int(value):,}"
    except (TypeError, ValueError):
        return value if value is not None else "—"


def duration(seconds):
    if seconds in (None, ""):
        return "—"
    seconds = int(float(seconds))
    if seconds < 120:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min" + (f" {seconds % 60} s" if seconds % 60 else "")
    return f"{seconds / 3600:.1f} h"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def day(summary):
    return summary.get("ended", "")[:10]


def runs_of(summaries, run):
    return sorted((s for s in summaries if s.get("run") == run), key=lambda s: s.get("ended", ""), reverse=True)


def soak_section(runs):
    rows = []
    for s in runs:
        if "verifications" not in s:
            rows.append(ended_early_soak(s))
            continue
        verifications = int(s["verifications"])
        rows.append([
            day(s), s.get("build", "plain"), s.get("seed", "—"),
            f"{number(verifications)} (warm-up {number(s['warmup'])})",
            f"{number(s['faulted'])}, {number(verifications // 50)} unplugged",
            number(s["matches"]), s["wrong"],
            f"{s['descriptors_after_warmup']} → {s['descriptors_end']} (range {s['descriptors_min']}..{s['descriptors_max']}, "
            f"slope {s['descriptors_slope']}/1000)",
            f"{number(s['resident_after_warmup_kib'])} → {number(s['resident_end_kib'])} KiB (growth "
            f"{s['resident_growth_kib']} KiB, slope {s['resident_slope_kib']} KiB/1000)",
            s["exit_code"], duration(s.get("seconds")), s["result"]])
    return table(["Date", "Build", "Seed", "Verifications", "With a fault armed", "Matches", "Wrong outcomes",
                  "Open descriptors", "Resident memory", "Exit at SIGTERM", "Time", "Result"], rows)


def ended_early_soak(s):
    """A soak that ended before its summary: what its progress lines and first failure say."""
    failed_at = s.get("failed_at")
    ended = f"FAIL at verification {number(failed_at)}: {s.get('failure', '?')}" if failed_at else "FAIL"
    if s.get("service_end"):
        ended += f"; the service ended: {s['service_end']}"
    return [day(s), s.get("build", "plain"), s.get("seed", "—"),
            f"{number(int(failed_at) - 1)} of {number(s.get('planned'))} planned" if failed_at else "—", "—", "—", "—",
            f"{s.get('descriptors_end', '—')} at verification {number(s.get('done'))}",
            f"{number(s.get('resident_end_kib'))} KiB at verification {number(s.get('done'))}", "—",
            duration(s.get("seconds")), ended]


def crash_section(runs):
    rows = [[day(s), s.get("build", "plain"), s.get("seed", "—"), number(s["rounds"]), number(s["kills"]),
             number(s["stored"]), number(s["verified"]), duration(s.get("seconds")), s["result"]]
            for s in runs]
    return table(["Date", "Build", "Seed", "Rounds", "Kills (SIGKILL)", "Enrolments stored before their kill",
                  "Verification samples matched", "Time", "Result"], rows)


def model_section(runs):
    rows = []
    for s in runs:
        if s["result"] == "PASS":
            outcome = "PASS"
        elif "failure" in s:
            outcome = (f"FAIL at step {number(int(s['failed_after']) + 1)} (sequence seed {s['failed_seed']}): "
                       f"{s['failure']}")
            if "replay" in s:
                outcome += f"; shortest sequence ({s['shortest_steps']} steps): `{s['replay']}`"
        else:
            outcome = "FAIL"
        steps = s.get("steps") or s.get("failed_after") or s.get("done")
        rows.append([day(s), s.get("build", "plain"), s.get("seed", "—"),
                     f"{number(steps)} of {number(s.get('planned'))}",
                     number(s.get("settles")), number(s.get("answered")), number(s.get("matches")),
                     number(s.get("stored")),
                     f"{s['descriptors_min']}..{s['descriptors_max']}" if "descriptors_min" in s else "—",
                     duration(s.get("seconds")), outcome])
    return table(["Date", "Build", "Seed", "Steps", "Settles", "Requests answered", "Matches", "Fingers stored",
                  "Descriptors (idle, module closed)", "Time", "Result"], rows)


def faults_section(runs):
    rows = [[day(s), s.get("build", "plain"), s.get("scope", "every kind at every phase"), number(s["cases"]),
             s["failed"], duration(s.get("seconds")), s["result"]] for s in runs]
    return table(["Date", "Build", "Which cases", "Cases", "Failed", "Time", "Result"], rows)


def tsan_section(runs):
    rows = [[day(s), number(s["tests"]), s["failed"],
             ", ".join(f"{name} {duration(sec)}" for name, sec in
                       (item.split(":") for item in s.get("per_test", "").split())),
             duration(s.get("seconds")), s["result"]] for s in runs]
    return table(["Date", "Tests", "Failed", "Each test", "Time (build and tests)", "Result"], rows)


def fuzz_section(runs):
    targets = collections.OrderedDict()
    for s in sorted(runs, key=lambda s: s.get("ended", "")):
        total = targets.setdefault(s["target"], {"executions": 0, "seconds": 0, "runs": 0, "findings": 0,
                                                 "last": "", "note": ""})
        total["executions"] += int(s["executions"])
        total["seconds"] += int(float(s["seconds"]))
        total["runs"] += int(s.get("runs", 1))
        total["findings"] += int(s["findings"])
        total["last"] = day(s)
        total["note"] = s.get("note", total["note"])
    rows = [[f"`{name}`" + (f" ({t['note']})" if t["note"] else ""), number(t["executions"]),
             duration(t["seconds"]), t["runs"], t["findings"], t["last"]] for name, t in targets.items()]
    return table(["Target", "Executions", "Time", "Runs", "Findings", "Last run"], rows)


SECTIONS = [
    ("faults", "Fault matrix", "`bash scripts/reliability.sh faults`: every fault kind at every phase it fits, "
     "through the service; the ordinary suite runs every kind at its default phase."),
    ("soak", "Soak", "`bash scripts/reliability.sh soak [N [SEED]]`: verifications one after the other, half of "
     "them under a random fault, every fiftieth with the module unplugged."),
    ("crash", "Crash rounds", "`bash scripts/reliability.sh crash [N [SEED]]`: the service killed at a random "
     "moment during store changes, then started again on the same store."),
    ("model", "Model-based random test", "`bash scripts/reliability.sh model [STEPS [SEED]]`: seeded sequences of "
     "calls, presses, module faults and holds for four users, every step checked against a model of the store and "
     "of the requests; a failure is shrunk to the shortest sequence that still shows it. Steps counts every step "
     "run, the settle that closes each sequence of 100 among them, so a whole run counts more than were planned."),
    ("tsan", "ThreadSanitizer suite", "`bash scripts/reliability.sh tsan` (and `scripts/test.sh`): the service's "
     "tests and the tool worker's test with every thread under the race detector."),
    ("fuzz", "Fuzzing", "`bash scripts/reliability.sh fuzz [SECONDS [TARGET...]]`: each target on one core, niced, "
     "with AddressSanitizer and UBSan; executions and time add up over the runs recorded."),
]
RENDER = {"faults": faults_section, "soak": soak_section, "crash": crash_section, "model": model_section,
          "tsan": tsan_section, "fuzz": fuzz_section}


def render(args):
    results = pathlib.Path(args.results)
    summaries = [read_summary(path) for path in sorted(results.glob("*.txt"))]
    parts = [
        "# Reliability record",
        "",
        "<!-- Made by `bash scripts/reliability.sh render` from docs/reliability-results/ and "
        "docs/reliability-findings.md: edit those, not this page. -->",
        "",
        "What the long reliability runs found, how long they ran and what they showed. "
        "`tests/reliability/README.md` says what each run holds the service to, `fuzz/README.md` what each fuzz "
        "target covers. Figures come from the development machine (Debian 12, 2 shared cores, other work "
        "alongside), newest run first; the build is the plain one unless said otherwise.",
    ]
    for run, title, what in SECTIONS:
        runs = runs_of(summaries, run)
        parts += ["", f"## {title}", "", what, "", RENDER[run](runs) if runs else "No run recorded yet."]
    parts += ["", pathlib.Path(args.findings).read_text().rstrip()]
    pathlib.Path(args.out).write_text("\n".join(parts) + "\n")
    print(f"reliability_report: wrote {args.out} from {len(summaries)} summaries")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", default=str(RESULTS))
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("summarise", help="record a run from what it printed")
    make.add_argument("run", choices=["soak", "crash", "model", "faults", "tsan"])
    make.add_argument("output", help="the run's output (faults: GoogleTest's JSON)")
    make.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                      help="a figure the output does not hold (seconds, build, ...)")
    make.set_defaults(handler=summarise)
    page = commands.add_parser("render", help="write the page from the recorded runs")
    page.add_argument("--findings", default=str(FINDINGS))
    page.add_argument("--out", default=str(PAGE))
    page.set_defaults(handler=render)
    args = parser.parse_args()
    args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
