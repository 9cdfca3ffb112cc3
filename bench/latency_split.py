"""Where a frame's forwarding time goes, from the kernel's scheduler and system-call tracepoints:
the reading thread's wake-up, its wait for a CPU, the rest of its read, our own code up to sendto,
and sendto itself, per audio frame, for each frames thread seen (this program's main thread,
`vornix-publish`, and the floor relay's, `vornix-floor-re`).

  python3 bench/latency_split.py record SECONDS FILE   perf record, system-wide, for SECONDS
  python3 bench/latency_split.py report FILE [COMM...]  the split, median [p10–p90] per thread
                                                       (of those names; default the two above)

Run `record` beside a short bench/compare.sh (as root; perf with the sched and syscalls
tracepoints). A frame is: the sched_wakeup of the thread (by the parent's TCP segment arriving),
the sched_switch onto a CPU, the read that returns the frame's bytes, the sendto of its datagram.
Frames that found the thread awake (in a burst, or a read that returned more than one frame) are
counted but not split. The figures are wall time: under load, the wait for a CPU grows with the
load, the others much less (read "preempted" for the frames whose thread lost the CPU on the way).
"""

from __future__ import annotations

import re
import statistics
import subprocess
import sys
from dataclasses import dataclass, field

EVENTS = ["sched:sched_wakeup", "sched:sched_switch", "syscalls:sys_exit_read", "syscalls:sys_enter_sendto",
          "syscalls:sys_exit_sendto"]
FRAME_THREADS = ("vornix-publish", "vornix-floor-re")

LINE = re.compile(r"^\s*(?P<comm>.+?)\s+(?P<tid>\d+)\s+\[(?P<cpu>\d+)\]\s+(?P<time>\d+\.\d+):\s+"
                  r"(?P<event>[\w:]+):\s*(?P<rest>.*)$")


@dataclass
class Thread:
    comm: str
    woken: int | None = None      # ns: the last wake-up since the last sendto
    on_cpu: int | None = None     # ns: switched in after that wake-up
    read_at: int | None = None    # ns: the read that returned bytes, after that
    preempted: bool = False
    remote: bool = False          # woken onto another CPU than the waker's
    send_at: int | None = None
    parts: dict[str, list[float]] = field(default_factory=lambda: {k: [] for k in PARTS})
    awake_frames: int = 0
    preempted_frames: int = 0
    remote_totals: list[float] = field(default_factory=list)
    local_totals: list[float] = field(default_factory=list)


PARTS = ("wake-up → on a CPU", "on a CPU → read returns", "read returns → sendto (our code)", "sendto",
         "wake-up → sendto returns")


def record(seconds: str, path: str) -> int:
    args = ["perf", "record", "-a", "-o", path]
    for e in EVENTS:
        args += ["-e", e]
    return subprocess.run(args + ["--", "sleep", seconds]).returncode


def report(path: str, names: tuple[str, ...]) -> int:
    out = subprocess.run(["perf", "script", "-i", path, "--ns", "-F", "comm,tid,cpu,time,event,trace"],
                         capture_output=True, text=True, check=True).stdout
    threads: dict[int, Thread] = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        t = round(float(m["time"]) * 1e9)
        event, rest, tid = m["event"], m["rest"], int(m["tid"])
        if event == "sched:sched_wakeup":
            w = re.search(r"comm=(.+?) pid=(\d+) .*target_cpu=(\d+)", rest)
            if w and w[1] in names:
                th = threads.setdefault(int(w[2]), Thread(w[1]))
                th.woken, th.on_cpu, th.read_at, th.preempted = t, None, None, False
                th.remote = int(w[3]) != int(m["cpu"])
            continue
        if event == "sched:sched_switch":
            s = re.search(r"prev_pid=(\d+) .*prev_state=(\S+) ==> next_comm=.+? next_pid=(\d+)", rest)
            if not s:
                continue
            prev, state, nxt = int(s[1]), s[2], int(s[3])
            if prev in threads and state.startswith("R"):
                threads[prev].preempted = True
            if nxt in threads and threads[nxt].woken is not None and threads[nxt].on_cpu is None:
                threads[nxt].on_cpu = t
            continue
        th = threads.get(tid)
        if th is None or m["comm"] not in names:
            continue
        if event == "syscalls:sys_exit_read":
            ret = int(rest.split()[-1], 16) if "0x" in rest else 0
            if ret > 0 and th.read_at is None:
                th.read_at = t
        elif event == "syscalls:sys_enter_sendto":
            th.send_at = t
        elif event == "syscalls:sys_exit_sendto" and th.send_at is not None:
            if th.woken is not None and th.on_cpu is not None and th.read_at is not None:
                p = th.parts
                p[PARTS[0]].append((th.on_cpu - th.woken) / 1e3)
                p[PARTS[1]].append((th.read_at - th.on_cpu) / 1e3)
                p[PARTS[2]].append((th.send_at - th.read_at) / 1e3)
                p[PARTS[3]].append((t - th.send_at) / 1e3)
                p[PARTS[4]].append((t - th.woken) / 1e3)
                th.preempted_frames += th.preempted
                (th.remote_totals if th.remote else th.local_totals).append((t - th.woken) / 1e3)
            else:
                th.awake_frames += 1
            th.woken, th.on_cpu, th.read_at, th.send_at, th.preempted = None, None, None, None, False
    for tid, th in sorted(threads.items()):
        n = len(th.parts[PARTS[0]])
        if n == 0:
            continue
        print(f"{th.comm} (thread {tid}): {n} frames split, {th.awake_frames} found it awake, "
              f"{th.preempted_frames} preempted on the way, {len(th.remote_totals)} woken onto the other CPU")
        for name in PARTS:
            v = sorted(th.parts[name])
            print(f"  {name:34} {statistics.median(v):8.1f} µs  [{v[len(v) // 10]:.1f}–{v[len(v) * 9 // 10]:.1f}]")
        for label, v in (("woken on the waker's CPU", th.local_totals), ("woken on another CPU", th.remote_totals)):
            if v:
                print(f"  {'same, ' + label:34} {statistics.median(v):8.1f} µs  ({len(v)} frames)")
    return 0


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "record":
        return record(sys.argv[2], sys.argv[3])
    if len(sys.argv) >= 3 and sys.argv[1] == "report":
        return report(sys.argv[2], tuple(sys.argv[3:]) or FRAME_THREADS)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
