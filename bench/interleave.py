#!/usr/bin/env python3
"""Times one command under several environments, interleaved: round after round, each
setting runs once, in an order that turns from round to round, so that a change in the
machine's state (another process, the CPU's clock) falls on every setting alike.

Usage: interleave.py ROUNDS WARMUP OUT_TSV SETTING... -- COMMAND ARG...
  SETTING: NAME=VALUE sets VALUE in VELDMARK_JOBS; NAME= leaves it unset.
Writes one line per setting: NAME, median wall seconds, median CPU seconds (user + system,
the command's own, from wait4), and the exit status every run gave (or "mixed").
"""
import os
import statistics
import sys
import time


def main():
    rounds, warmup, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rest = sys.argv[4:]
    cut = rest.index("--")
    settings, command = rest[:cut], rest[cut + 1:]
    envs = []
    for s in settings:
        name, value = s.split("=", 1)
        env = dict(os.environ)
        env.pop("VELDMARK_JOBS", None)
        # Every setting gets an environment of the same size: its size moves the stack, and
        # where the stack lands alone changed a run's time by a fifth on the same binary.
        # Leading zeros keep the number ("016" is 16); unset, a name the program never reads
        # takes the same room.
        if value:
            env["VELDMARK_JOBS"] = value.rjust(3, "0")
        else:
            env["VELDMARK_JOBZ"] = "000"
        envs.append((name, env))
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]

    def once(env):
        start = time.perf_counter()
        pid = os.posix_spawn(command[0], command, env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)

    for _ in range(warmup):
        for _, env in envs:
            once(env)
    walls = {n: [] for n, _ in envs}
    cpus = {n: [] for n, _ in envs}
    codes = {n: set() for n, _ in envs}
    for r in range(rounds):
        order = envs[r % len(envs):] + envs[:r % len(envs)]
        for name, env in order:
            wall, cpu, code = once(env)
            walls[name].append(wall)
            cpus[name].append(cpu)
            codes[name].add(code)
    with open(out, "w") as f:
        for name, _ in envs:
            code = codes[name].pop() if len(codes[name]) == 1 else "mixed"
            f.write("%s\t%.6f\t%.6f\t%s\n" % (name, statistics.median(walls[name]),
                                            statistics.median(cpus[name]), code))


if __name__ == "__main__":
    main()
