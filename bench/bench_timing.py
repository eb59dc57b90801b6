"""Shared by the end-to-end benchmark scripts: interleaved timed runs of several senders, and
the result rows that bench/run-all gathers into one table.

Interleaving (every sender once, then every sender again, ...) spreads a busy moment of the
machine over all senders instead of letting it fall on one; the order within each round is
shuffled (with a fixed seed), so that no sender always follows the same one.
"""
import os
import random
import resource
import subprocess
import sys
import time


def timed_run(command, stdin=None, env=None, rss_file=None, cpu_seconds=None, status=0):
    """Runs command to its end. Returns (wall seconds, peak resident KiB or None, stdout bytes);
    exits the benchmark when the command ends with another status than status. Runs it on the CPUs that QP_BENCH_SENDER_CPUS
    names, when sink-common.sh set it. Appends the processor time of the run (user + system
    seconds) to the list cpu_seconds when given."""
    prefix = ["/usr/bin/time", "-f", "%M", "-o", rss_file] if rss_file else []
    cpus = os.environ.get("QP_BENCH_SENDER_CPUS")
    if cpus:
        prefix += ["taskset", "-c", cpus]
    # The processor time of the child and what it waited for, to the microsecond (/usr/bin/time
    # prints hundredths of a second).
    used_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(prefix + command, input=stdin, capture_output=True, env=env)
    wall = time.perf_counter() - start
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != status:
        sys.exit("%s failed (%d): %s" % (command[0], done.returncode,
                                         done.stderr.decode(errors="replace")))
    rss = None
    if rss_file:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
    if cpu_seconds is not None:
        cpu_seconds.append(used.ru_utime - used_before.ru_utime + used.ru_stime - used_before.ru_stime)
    return wall, rss, done.stdout


def interleaved(senders, runs, warm_up=False, env=None, rss_file=None, cpu_seconds=None):
    """senders: {name: (command, stdin bytes or None[, expected exit status])}. Returns
    {name: [timed_run result, ...]};
    with a dict cpu_seconds, also fills cpu_seconds[name] with each run's processor time."""
    if warm_up:
        for command, stdin, *status in senders.values():
            timed_run(command, stdin, env, status=status[0] if status else 0)
    results = {name: [] for name in senders}
    order = list(senders)
    shuffle = random.Random(1).shuffle
    for _ in range(runs):
        shuffle(order)
        for name in order:
            command, stdin, *status = senders[name]
            cpu = cpu_seconds.setdefault(name, []) if cpu_seconds is not None else None
            results[name].append(timed_run(command, stdin, env, rss_file, cpu, status[0] if status else 0))
    return results


def record(scenario, unit, reference, values, targets=None):
    """Appends one row per sender to the file named by QP_BENCH_RESULTS, when bench/run-all set
    it: scenario, sender, value, unit, reference sender, target text (tab-separated)."""
    path = os.environ.get("QP_BENCH_RESULTS")
    if not path:
        return
    targets = targets or {}
    with open(path, "a") as out:
        for name, value in values.items():
            out.write("\t".join([scenario, name, "%.6g" % value, unit, reference,
                                 targets.get(name, "")]) + "\n")
