#!/usr/bin/env python3
"""Start-up times of short programs, alternated run by run, each timed around the process alone.

    startup_timer.py [--runs N] [--warmup W] -- NAME [@out=FILE] [@expect=REGEX] [@gap=MS] COMMAND... [-- NAME ...]

Every command runs once untimed (W times with --warmup), then N rounds run
each command once, the order shifted by one each round so that no command
always follows the same one. A run is timed from just before posix_spawn to
just after wait4 returns: posix_spawn starts the child the way a launcher
does (vfork-like: the parent's memory is not copied, so the parent's size
costs nothing), and nothing else happens inside the window. A shell's fork
would add its own copy-on-write faults (about 70 on this machine, several ms
where page faults are slow), and perf stat starts its clock only after its
fork. The child's CPU time and page faults come from wait4's accounting.

@out=FILE sends the command's output to FILE (truncated each run; default
/dev/null); @expect=REGEX (repeatable) checks it after each run; @gap=MS sleeps that long
before each run of the command (to see what an idle machine between runs
does). Prints, per command, best, median and mean wall time, median CPU time
and the least page faults.
"""
import gc
import os
import re
import statistics
import sys
import time


def parse(argv):
    runs, warmup = 20, 1
    while argv and argv[0] != "--":
        flag = argv.pop(0)
        if flag == "--runs":
            runs = int(argv.pop(0))
        elif flag == "--warmup":
            warmup = int(argv.pop(0))
        else:
            sys.exit(f"unknown option {flag}")
    groups, current = [], None
    for word in argv:
        if word == "--":
            current = None
            continue
        if current is None:
            current = {"name": word, "out": os.devnull, "expect": [], "gap": 0.0, "argv": []}
            groups.append(current)
        elif not current["argv"] and word.startswith("@"):
            key, _, value = word[1:].partition("=")
            if key == "expect":
                current["expect"].append(value)
            elif key in ("out", "gap"):
                current[key] = float(value) / 1000 if key == "gap" else value
            else:
                sys.exit(f"unknown option @{key}")
        else:
            current["argv"].append(word)
    if not groups or any(not g["argv"] for g in groups):
        sys.exit(__doc__)
    return runs, warmup, groups


def run_once(group):
    """(wall ms, CPU ms, minor faults) of one run."""
    if group["gap"]:
        time.sleep(group["gap"])
    actions = [(os.POSIX_SPAWN_OPEN, 1, group["out"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_DUP2, 1, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(group["argv"][0], group["argv"], os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e6
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{group['name']} failed ({os.waitstatus_to_exitcode(status)}): {' '.join(group['argv'])}")
    if group["expect"]:
        with open(group["out"], errors="replace") as f:
            text = f.read()
        if not all(re.search(pattern, text, re.MULTILINE) for pattern in group["expect"]):
            sys.exit(f"{group['name']}: unexpected output:\n{text}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt


def main():
    runs, warmup, groups = parse(sys.argv[1:])
    for group in groups:
        for _ in range(warmup):
            run_once(group)
    results = {g["name"]: [] for g in groups}
    gc.disable()  # no collection inside a timed window
    for round_ in range(runs):
        for i in range(len(groups)):
            group = groups[(round_ + i) % len(groups)]
            results[group["name"]].append(run_once(group))
    gc.enable()
    for group in groups:
        wall, cpu, faults = zip(*results[group["name"]])
        print(f"{group['name']}: wall best {min(wall):.1f} median {statistics.median(wall):.1f} "
              f"mean {statistics.mean(wall):.1f} ms; CPU median {statistics.median(cpu):.1f} ms; "
              f"faults {min(faults)} ({runs} runs)")


if __name__ == "__main__":
    main()
