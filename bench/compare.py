"""Side by side: vornix-publish, a publisher on the official LiveKit Go SDK doing the same job, and
the floor relay, fed the same frame stream against one local LiveKit server.

  python3 bench/compare.py --seconds S --rounds R --out DIR      (bench/compare.sh runs it in the
                                                                  test namespace, with the binaries)

Per round, each publisher in turn (a fresh process and room each time), this script being its
parent; the order rotates from round to round (round k, counted from 0, starts with the k-th of
the chosen subjects, mod their number), so that no subject always runs first or right after
another:
  1. exec; "READY" (READY time) and "STATE CONNECTED" (join + publish: the room joined and the
     track ready for the first frame; the Go publisher says so once the SDK bound the track to the
     publisher transport) are timed from the exec;
  2. S seconds of real-time audio, a fixed 160-byte Opus packet on each absolute 20 ms deadline,
     plus a 100-byte data message every second: CPU and wake-ups per second, the forwarding
     latency (lo_capture.py: kernel timestamps of the segment that completed each audio frame
     and of each RTP datagram the publisher sends; the n-th frame is matched to the n-th
     datagram), resident memory sampled every second;
  3. idle with the connection open (min(20, S) s, at least 5): CPU and wake-ups per second;
  4. a burst of 10,000 audio frames written as fast as the socket takes them: CPU until the
     publisher is quiet again (under 1 ms of CPU in 100 ms);
  5. reliable data: a sink on the Go SDK joins the room and hears a first small message; then
     60,000-byte data messages are written as fast as the socket takes them (a publisher that
     holds messages back slows the writes down); Mb/s from the first write to the last arrival,
     the messages refused, the publisher's largest RSS while they flow;
  6. reliable data under loss: 5 % of the publisher's UDP datagrams to the server dropped at random
     (iptables in the test namespace, matched by the group the publisher runs under), a 100-byte
     data message every 50 ms (BENCH_LOSS_INTERVAL_MS; BENCH_LOSS_MESSAGES of them); the latency of each from the parent's write to the sink's line
     for it (messages on the reliable channel arrive in order: the n-th line is the n-th
     message), p50, p99 and max;
  7. the parent closes the connection; the publisher must end with status 0.
CPU is the process's CPU clock (clock_getcpuclockid: utime + stime of all its threads, dead
ones included, in nanoseconds; /proc/PID/stat has 10 ms ticks, too coarse for idle figures).
Wake-ups are voluntary context switches summed over /proc/PID/task/*/status. Peak RSS is
VmHWM; anonymous and file-backed are the largest RssAnon and RssFile seen.

Prints the Markdown table (median [min–max] over the rounds, the ratios of this program to the
floor and to the Go publisher), then this program's figures against the floor round by round
(each round's ratio, or difference for latency, and their median: the pairs run minutes apart in
the same round, so they share the machine's load better than the medians of whole columns do),
and the goal lines of the audio path: CPU per second of audio ≤ 1.5× the floor, p50 forwarding
latency ≤ the floor's + 20 µs, burst CPU per frame ≤ 1.5× the floor, peak RSS ≤ 12 MB, each a
median of per-round figures with "pass" or "miss" beside it. The load average when each run
started is printed with it. Writes all of it with the raw figures to DIR. Exit status 1 only
when a run broke (a process failed, a wait timed out); figures never fail, the goal lines
included.
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import json
import os
import platform
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "system"))

import harness  # noqa: E402
from harness import HarnessError, LineReader, LiveKitServer  # noqa: E402

OPUS_FRAME = bytes([0xFC]) + bytes((i * 37 + 11) & 0xFF for i in range(159))  # CELT FB 20 ms stereo
FRAME_INTERVAL = 0.020
BURST_FRAMES = 10_000
DATA_SIZE = 60_000  # under the 65,535 bytes a LiveKit data channel message may take, with framing
QUIET_CPU_NS = 1_000_000  # per 100 ms: the burst is over
JOIN_TIMEOUT = 30.0
EXIT_TIMEOUT = 20.0
READY_STARTS = 5
THROUGHPUT_TIMEOUT = 120.0
LOSS_PERCENT = 5
# A message every 50 ms: most losses are repaired by fast retransmit (three later packets report
# the gap). BENCH_LOSS_INTERVAL_MS longer than the retransmission timeout (200 ms at least) makes
# the retransmission timer repair every loss instead.
LOSS_INTERVAL = int(os.environ.get("BENCH_LOSS_INTERVAL_MS", "50")) / 1000
LOSS_TIMEOUT = 60.0
REPAIRED_MS = 30.0
# The publishers run in a group of their own, which the loss rule matches (as the system tests do).
PUBLISHER_GID = 47_812

# "plain" is this program with redundant audio off (VORNIX_AUDIO_RED=0), run only when chosen.
SUBJECTS = ("ours", "go", "floor", "plain")
DEFAULT_SUBJECTS = ("ours", "go", "floor")
TITLES = {"ours": "this program", "go": "Go SDK publisher", "floor": "floor relay",
          "plain": "this program, RED off"}
# Whose figures are set against the floor's round by round, under what title.
AGAINST_FLOOR = {"ours": "this program", "plain": "this program with RED off"}


class BrokenRun(Exception):
    pass


# --------------------------------------------------------------------------------------------
# what the kernel says about a process

_libc = ctypes.CDLL(None, use_errno=True)


def cpu_clock(pid: int) -> int:
    clock = ctypes.c_int()
    err = _libc.clock_getcpuclockid(ctypes.c_int(pid), ctypes.byref(clock))
    if err:
        raise BrokenRun(f"clock_getcpuclockid({pid}): {os.strerror(err)}")
    return clock.value


def cpu_seconds(host_pid: int) -> float:
    """utime + stime of every thread of a process, from /proc (the host's pid)."""
    fields = Path(f"/proc/{host_pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Proc:
    """A publisher's figures from the kernel: pid in our namespace for the CPU clock, the
    host's pid for /proc (left as the host's by the test namespace)."""

    def __init__(self, popen: subprocess.Popen):
        self.popen = popen
        self.clock = cpu_clock(popen.pid)
        self.host = harness.host_pid(popen.pid)
        self.rss_anon = 0
        self.rss_file = 0

    def cpu_ns(self) -> int:
        return time.clock_gettime_ns(self.clock)

    def wakeups(self) -> int:
        total = 0
        for task in Path(f"/proc/{self.host}/task").iterdir():
            try:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
            except (OSError, ValueError):
                pass  # a thread that just ended
        return total

    def thread_cpu_ns(self) -> dict[int, int]:
        """Time on the CPU of each live thread, by thread id (/proc/PID/task/TID/schedstat, ns)."""
        out = {}
        for task in Path(f"/proc/{self.host}/task").iterdir():
            try:
                out[int(task.name)] = int((task / "schedstat").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                pass  # a thread that just ended
        return out

    def status_kib(self) -> dict[str, int]:
        out = {}
        for line in Path(f"/proc/{self.host}/status").read_text().splitlines():
            key, _, value = line.partition(":")
            if key in ("VmHWM", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
        return out

    def sample_rss(self) -> None:
        s = self.status_kib()
        self.rss_anon = max(self.rss_anon, s["RssAnon"])
        self.rss_file = max(self.rss_file, s["RssFile"])


# --------------------------------------------------------------------------------------------
# the parent's side


def frame(kind: int, payload: bytes) -> bytes:
    return harness.encode_frame(kind, payload)


AUDIO = frame(harness.FRAME_AUDIO, OPUS_FRAME)


def data_message(n: int) -> bytes:
    text = json.dumps({"now_playing": "Benchmark tone", "n": n}).encode()
    return frame(harness.FRAME_DATA, text.ljust(100))


class Capture:
    """lo_capture.py in its own process, so its reading never competes with the feeder."""

    def __init__(self, udp_dport: int):
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).with_name("lo_capture.py")),
                                      "--udp-dport", str(udp_dport)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._expect(b"ready")

    def _expect(self, word: bytes) -> None:
        line = self.proc.stdout.readline().strip()
        if line != word:
            raise BrokenRun(f"lo_capture: expected {word!r}, got {line!r}")

    def watch_tcp(self, port: int) -> None:
        self.proc.stdin.write(b"tcp %d\n" % port)
        self.proc.stdin.flush()
        self._expect(b"ok")

    def finish(self) -> dict[str, Any]:
        out, _ = self.proc.communicate(timeout=60)
        if self.proc.returncode:
            raise BrokenRun(f"lo_capture exited with {self.proc.returncode}")
        return json.loads(out)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def percentile(sorted_values: list[float], q: float) -> float:
    """Nearest-rank percentile."""
    k = max(0, min(len(sorted_values) - 1, int(round(q * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def latency_figures(cap: dict[str, Any]) -> tuple[dict[str, float], str]:
    audio, rtp = cap["audio"], cap["rtp"]
    note = ""
    if cap["gaps"] or cap["dropped"] or len(audio) != len(rtp):
        note = (f"frames {len(audio)}, RTP datagrams {len(rtp)}, capture gaps {cap['gaps']} B, "
                f"dropped {cap['dropped']}: latency not matched")
        return {}, note
    lat = sorted((r - a) / 1000.0 for a, r in zip(audio, rtp))
    return {"lat_p50_us": percentile(lat, 0.50), "lat_p99_us": percentile(lat, 0.99), "lat_max_us": lat[-1]}, note


class Sink:
    """bench-data-sink in the room: counts the data messages that reach a listener."""

    def __init__(self, binary: Path, url: str, token: str, log_path: Path):
        with open(log_path, "ab") as err:
            self.proc = subprocess.Popen([str(binary), "--url", url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, env=dict(os.environ, LISTENER_TOKEN=token),
                                         start_new_session=True)
        self.cond = threading.Condition()
        self.count = 0
        self.last_at = 0.0
        self.arrivals: list[float] = []  # when each message's line was read, in order
        self.reader = LineReader(self.proc.stdout, sink=self._line)

    def _line(self, line: str) -> bool:
        if not line.startswith("D "):
            return False
        n = int(line.split()[1])
        with self.cond:
            self.count = n
            self.last_at = time.monotonic()
            self.arrivals.append(self.last_at)
            self.cond.notify_all()
        return True

    def wait_connected(self) -> None:
        if self.reader.wait(lambda s: s == "CONNECTED", JOIN_TIMEOUT) is None:
            raise BrokenRun("data sink did not join")

    def wait_count(self, pred: Callable[[int], bool], timeout: float) -> bool:
        with self.cond:
            return self.cond.wait_for(lambda: pred(self.count), timeout)

    def close(self) -> None:
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        harness.stop_process(self.proc)


# --------------------------------------------------------------------------------------------
# one run of one publisher


def loss_messages(seconds: int) -> int:
    """Messages in the phase under loss: 15 s in a full run at the default interval."""
    return int(os.environ.get("BENCH_LOSS_MESSAGES", "300" if seconds >= 30 else "150"))


def data_messages(seconds: int) -> int:
    """60 KB messages in the throughput phase: about 2 s at 100 Mb/s in a full run."""
    return 250 if seconds >= 30 else 100


class Runner:
    def __init__(self, args: argparse.Namespace, server: LiveKitServer, out: Path):
        self.args = args
        self.server = server
        self.out = out
        self.idle = max(5, min(20, args.seconds))
        self.messages = data_messages(args.seconds)
        self.udp_sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp_sink.bind((harness.LOOPBACK, 0))
        threading.Thread(target=self._drain_sink, daemon=True).start()

    def _drain_sink(self) -> None:
        while True:
            self.udp_sink.recv(65536)

    def command(self, subject: str) -> tuple[list[str], int]:
        a = self.args
        if subject == "floor":
            port = self.udp_sink.getsockname()[1]
            return [a.floor, "--sink", f"{harness.LOOPBACK}:{port}"], port
        binary = a.go_publisher if subject == "go" else a.ours
        return [binary, "--url", self.server.url, "--name", "Bench FM"], self.server.udp_port

    def ready_time(self, argv: list[str], env: dict[str, str]) -> float:
        """Median exec → READY over a few starts (each ended right after its READY line): one start
        alone mostly measures how cold the machine's caches were for that binary."""
        times = []
        for _ in range(READY_STARTS):
            t = time.monotonic()
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=env, start_new_session=True)
            line = p.stdout.readline()
            times.append((time.monotonic() - t) * 1000)
            p.kill()
            p.wait()
            if not line.startswith(b"READY "):
                raise BrokenRun(f"no READY line from {argv[0]}: {line!r}")
        return statistics.median(times)

    def run(self, subject: str, round_no: int) -> dict[str, Any]:
        room = harness.unique_room(f"bench-{subject}")
        log_dir = self.out / f"round{round_no}-{subject}"
        log_dir.mkdir(parents=True, exist_ok=True)
        argv, udp_dport = self.command(subject)
        env = {k: v for k, v in os.environ.items() if k != "VORNIX_PUBLISH_TOKEN"}
        env["VORNIX_PUBLISH_TOKEN"] = harness.publish_only_token("station", room)
        if subject == "plain":
            env["VORNIX_AUDIO_RED"] = "0"
        figures: dict[str, Any] = {"ready_ms": self.ready_time(argv, env)}
        capture = Capture(udp_dport)
        sink: Sink | None = None
        stderr = open(log_dir / "stderr.log", "ab")
        t_exec = time.monotonic()
        run_argv = argv if subject == "floor" else [
            "setpriv", "--regid", str(PUBLISHER_GID), "--clear-groups", "--", *argv]
        popen = subprocess.Popen(run_argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, env=env,
                                 start_new_session=True)
        stderr.close()
        lines = LineReader(popen.stdout, copy_to=log_dir / "stdout.log")
        sock = None
        try:
            hit = lines.wait(lambda s: s.startswith("READY ") or s.startswith("STATE ERROR"), JOIN_TIMEOUT)
            if hit is None or not hit[1].startswith("READY "):
                raise BrokenRun(f"{subject}: no READY line ({lines.items[-5:]})")
            proc = Proc(popen)
            host, port = hit[1].split()[1].rsplit(":", 1)
            capture.watch_tcp(int(port))
            sock = socket.create_connection((host, int(port)), timeout=30)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            hit = lines.wait(lambda s: s == "STATE CONNECTED" or s.startswith("STATE ERROR"), JOIN_TIMEOUT)
            if hit is None or hit[1] != "STATE CONNECTED":
                raise BrokenRun(f"{subject}: not connected ({lines.items[-5:]})")
            if subject != "floor":
                figures["join_ms"] = (time.monotonic() - t_exec) * 1000

            self.stream(subject, proc, sock, figures)
            cap = capture.finish()
            (log_dir / "capture.json").write_text(json.dumps(cap))
            lat, note = latency_figures(cap)
            figures.update(lat)
            if note:
                figures["note"] = note
                print(f"  {subject}: {note}", file=sys.stderr)
            self.idle_phase(proc, figures)
            status = proc.status_kib()
            proc.sample_rss()
            figures["hwm_mb"] = status["VmHWM"] / 1024
            figures["anon_mb"] = proc.rss_anon / 1024
            figures["file_mb"] = proc.rss_file / 1024
            figures["threads"] = status["Threads"]
            self.burst(proc, sock, figures)
            if subject != "floor":
                sink = Sink(self.args.sink, self.server.url, harness.listener_token("sink", room), log_dir / "sink.log")
                sink.wait_connected()
                self.throughput(proc, sink, sock, figures,
                                lambda: sum(1 for s in lines.items if s.startswith("LOG publish data:")))
                self.data_under_loss(sink, sock, figures)
            sock.close()
            sock = None
            try:
                code = popen.wait(EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise BrokenRun(f"{subject}: still running {EXIT_TIMEOUT} s after the parent closed") from None
            if code != 0:
                raise BrokenRun(f"{subject}: exit status {code} ({lines.items[-5:]})")
            return figures
        finally:
            if sock is not None:
                sock.close()
            capture.kill()
            if sink is not None:
                sink.close()
            harness.stop_process(popen, graceful=popen.kill)
            lines.join(5)

    def stream(self, subject: str, proc: Proc, sock: socket.socket, figures: dict[str, Any]) -> None:
        frames = self.args.seconds * 50
        threads0 = proc.thread_cpu_ns()
        cpu0, wake0 = proc.cpu_ns(), proc.wakeups()
        start = time.monotonic()
        for i in range(frames):
            delay = start + i * FRAME_INTERVAL - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sock.sendall(AUDIO)
            if i % 50 == 25:
                sock.sendall(data_message(i // 50))
            elif i % 50 == 40:
                proc.sample_rss()
        time.sleep(FRAME_INTERVAL)  # the last frame's own 20 ms
        seconds = time.monotonic() - start
        figures["cpu_ms_per_s"] = (proc.cpu_ns() - cpu0) / 1e6 / seconds
        figures["wakeups_per_s"] = (proc.wakeups() - wake0) / seconds
        # The share of the thread that reads the frames and sends the packets (the main thread of
        # this program and of the floor; the Go publisher's goroutines move between threads).
        threads = proc.thread_cpu_ns()
        if proc.host in threads and proc.host in threads0 and subject != "go":
            frames_ms = (threads[proc.host] - threads0[proc.host]) / 1e6 / seconds
            figures["cpu_frames_thread_ms_per_s"] = frames_ms
            figures["cpu_other_threads_ms_per_s"] = max(0.0, figures["cpu_ms_per_s"] - frames_ms)

    def idle_phase(self, proc: Proc, figures: dict[str, Any]) -> None:
        time.sleep(1.0)  # the last data message's acknowledgements
        cpu0, wake0, t0 = proc.cpu_ns(), proc.wakeups(), time.monotonic()
        time.sleep(self.idle)
        seconds = time.monotonic() - t0
        figures["idle_cpu_ms_per_s"] = (proc.cpu_ns() - cpu0) / 1e6 / seconds
        figures["idle_wakeups_per_s"] = (proc.wakeups() - wake0) / seconds

    def burst(self, proc: Proc, sock: socket.socket, figures: dict[str, Any]) -> None:
        data = AUDIO * BURST_FRAMES
        cpu0 = proc.cpu_ns()
        sock.sendall(data)
        last = proc.cpu_ns()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = proc.cpu_ns()
            if now - last < QUIET_CPU_NS:
                break
            last = now
        figures["burst_cpu_s"] = (last - cpu0) / 1e9
        figures["burst_us_per_frame"] = (last - cpu0) / 1e3 / BURST_FRAMES

    def throughput(self, publisher: Proc, sink: Sink, sock: socket.socket, figures: dict[str, Any],
                   refused: Callable[[], int]) -> None:
        message = frame(harness.FRAME_DATA, bytes((i * 7) & 0xFF for i in range(DATA_SIZE)))
        # One small message first: the clock starts once the path to the sink is open (its
        # subscriber transport may still be connecting when its join returns).
        sock.sendall(data_message(0))
        if not sink.wait_count(lambda n: n >= 1, JOIN_TIMEOUT):
            raise BrokenRun("the data sink heard nothing")
        base = sink.count
        already = refused()
        # Who works how hard while the data flows: the server and the sink as well, so that a
        # bottleneck outside the publisher shows (a process near 100 % of a core).
        watched = {"server": harness.host_pid(self.server.proc.pid), "sink": harness.host_pid(sink.proc.pid),
                   "publisher": publisher.host}
        cpu0 = {who: cpu_seconds(pid) for who, pid in watched.items()}
        # A refused message ("LOG publish data:") is counted, a figure of its own, and not waited for.
        failed: list[OSError] = []

        def write_all() -> None:
            try:
                for _ in range(self.messages):
                    sock.sendall(message)
            except OSError as e:
                failed.append(e)

        rss_before = publisher.status_kib()["RssAnon"] + publisher.status_kib()["RssFile"]
        rss_peak = rss_before
        start = time.monotonic()
        deadline = start + THROUGHPUT_TIMEOUT
        writer = threading.Thread(target=write_all, daemon=True)
        writer.start()
        while not sink.wait_count(lambda n: n - base + refused() - already >= self.messages, 0.02):
            status = publisher.status_kib()
            rss_peak = max(rss_peak, status["RssAnon"] + status["RssFile"])
            if failed:
                raise BrokenRun(f"writing the data messages: {failed[0]}")
            if time.monotonic() > deadline:
                raise BrokenRun(f"data sink got {sink.count - base} of {self.messages} messages, "
                                f"{refused() - already} refused")
        writer.join(THROUGHPUT_TIMEOUT)
        figures["data_rss_mb"] = rss_peak / 1024
        figures["data_rss_growth_mb"] = (rss_peak - rss_before) / 1024
        elapsed = time.monotonic() - start
        for who, pid in watched.items():
            figures[f"data_cpu_{who}"] = (cpu_seconds(pid) - cpu0[who]) / elapsed * 100
        figures["data_mbps"] = (sink.count - base) * DATA_SIZE * 8 / (sink.last_at - start) / 1e6
        figures["data_refused"] = refused() - already

    def data_under_loss(self, sink: Sink, sock: socket.socket, figures: dict[str, Any]) -> None:
        count = loss_messages(self.args.seconds)
        # The first rule only counts the publisher's datagrams to the server, the second drops some.
        count_rule = ["OUTPUT", "-p", "udp", "--dport", str(self.server.udp_port), "-m", "owner", "--gid-owner",
                      str(PUBLISHER_GID)]
        rule = [*count_rule, "-m", "statistic", "--mode", "random", "--probability", f"{LOSS_PERCENT / 100:.2f}",
                "-j", "DROP"]
        base = sink.count
        written: list[float] = []
        iptables("-A", *count_rule)
        iptables("-A", *rule)
        try:
            start = time.monotonic()
            for i in range(count):
                delay = start + i * LOSS_INTERVAL - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                written.append(time.monotonic())
                sock.sendall(data_message(i))
            arrived = sink.wait_count(lambda n: n - base >= count, LOSS_TIMEOUT)
            dropped = rule_packets(statistic=True)
            sent = rule_packets(statistic=False)
        finally:
            iptables("-D", *rule)
            iptables("-D", *count_rule)
        if not arrived:
            raise BrokenRun(f"under loss the data sink got {sink.count - base} of {count} messages")
        with sink.cond:
            arrivals = sink.arrivals[base:base + count]
        lat = sorted((a - w) * 1000 for a, w in zip(arrivals, written))
        figures["loss_data_p50_ms"] = percentile(lat, 0.50)
        figures["loss_data_p99_ms"] = percentile(lat, 0.99)
        figures["loss_data_max_ms"] = lat[-1]
        # The messages a retransmission carried: far slower than the path's round trip.
        repaired = [x for x in lat if x > REPAIRED_MS]
        figures["loss_repaired"] = len(repaired)
        if repaired:
            figures["loss_repaired_median_ms"] = statistics.median(repaired)
        figures["loss_dropped"] = dropped
        figures["loss_datagrams"] = sent


def iptables(*args: str) -> str:
    out = subprocess.run(["iptables", *args], capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        raise BrokenRun(f"iptables {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout


def rule_packets(statistic: bool) -> int:
    """Packets the publisher's counting rule (or its loss rule) in the OUTPUT chain has matched."""
    for line in iptables("-S", "OUTPUT", "-v").splitlines():
        if ("statistic" in line) == statistic and f"--gid-owner {PUBLISHER_GID}" in line and " -c " in line:
            return int(line.rsplit(" -c ", 1)[1].split()[0])
    raise BrokenRun("loss rule not found")


# --------------------------------------------------------------------------------------------
# the table

ROWS = [
    # (label, key, format, unit)
    ("CPU per second of audio", "cpu_ms_per_s", "{:.2f}", " ms"),
    ("same, the thread that forwards the frames", "cpu_frames_thread_ms_per_s", "{:.2f}", " ms"),
    ("same, every other thread", "cpu_other_threads_ms_per_s", "{:.2f}", " ms"),
    ("wake-ups per second while streaming", "wakeups_per_s", "{:.0f}", ""),
    ("CPU per second, feed open and nothing sent", "idle_cpu_ms_per_s", "{:.2f}", " ms"),
    ("wake-ups per second, nothing sent", "idle_wakeups_per_s", "{:.1f}", ""),
    ("peak RSS (VmHWM)", "hwm_mb", "{:.1f}", " MB"),
    ("RSS anonymous (largest seen)", "anon_mb", "{:.1f}", " MB"),
    ("RSS file-backed (largest seen)", "file_mb", "{:.1f}", " MB"),
    ("threads", "threads", "{:.0f}", ""),
    ("parent write → datagram on lo, p50", "lat_p50_us", "{:.0f}", " µs"),
    ("same, p99", "lat_p99_us", "{:.0f}", " µs"),
    ("same, max", "lat_max_us", "{:.0f}", " µs"),
    (f"READY after exec (median of {READY_STARTS} starts)", "ready_ms", "{:.1f}", " ms"),
    ("join + publish (exec → STATE CONNECTED)", "join_ms", "{:.0f}", " ms"),
    (f"burst of {BURST_FRAMES:,} frames: CPU per frame", "burst_us_per_frame", "{:.1f}", " µs"),
    ("reliable data in 60 KB messages to a listener", "data_mbps", "{:.0f}", " Mb/s"),
    ("same, messages the publisher refused (of {messages})", "data_refused", "{:.0f}", ""),
    ("same, largest RSS of the publisher while they flow", "data_rss_mb", "{:.1f}", " MB"),
    ("same, its growth over the RSS before them", "data_rss_growth_mb", "{:.1f}", " MB"),
    ("same, CPU of the publisher (% of one core)", "data_cpu_publisher", "{:.0f}", " %"),
    ("same, CPU of the LiveKit server", "data_cpu_server", "{:.0f}", " %"),
    ("same, CPU of the listener (Go SDK)", "data_cpu_sink", "{:.0f}", " %"),
    (f"reliable data at {LOSS_PERCENT} % uplink loss, write → listener, p50", "loss_data_p50_ms", "{:.1f}", " ms"),
    ("same, p99", "loss_data_p99_ms", "{:.1f}", " ms"),
    ("same, max", "loss_data_max_ms", "{:.1f}", " ms"),
    ("same, median of the messages slower than 30 ms (repaired by a retransmission)", "loss_repaired_median_ms",
     "{:.1f}", " ms"),
    ("same, how many of them", "loss_repaired", "{:.0f}", ""),
    ("same, the publisher's datagrams to the server", "loss_datagrams", "{:.0f}", ""),
    ("same, of those dropped", "loss_dropped", "{:.0f}", ""),
]


def cell(values: list[float], fmt: str, unit: str) -> str:
    if not values:
        return "—"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med) + unit
    return f"{fmt.format(med)} [{fmt.format(min(values))}–{fmt.format(max(values))}]{unit}"


def ratio(a: list[float], b: list[float]) -> str:
    if not a or not b or statistics.median(b) == 0:
        return "—"
    return f"{statistics.median(a) / statistics.median(b):.2f}×"


def table(results: dict[str, list[dict[str, Any]]], rounds: int, messages: int, chosen: list[str]) -> str:
    columns = [s for s in SUBJECTS if s in DEFAULT_SUBJECTS or s in chosen]
    plain = "plain" in columns
    head = (f"| figure ({rounds} round{'s' if rounds > 1 else ''}: median [min–max]) | "
            + " | ".join(TITLES[s] for s in columns) + " | this ÷ floor | this ÷ Go |"
            + (" RED off ÷ floor |" if plain else ""))
    lines = [head, "|---" * (len(columns) + 3 + plain) + "|"]
    for label, key, fmt, unit in ROWS:
        vals = {s: [r[key] for r in results[s] if key in r] for s in columns}
        lines.append(f"| {label.format(messages=messages)} | " + " | ".join(cell(vals[s], fmt, unit) for s in columns)
                     + f" | {ratio(vals['ours'], vals['floor'])} | {ratio(vals['ours'], vals['go'])} |"
                     + (f" {ratio(vals['plain'], vals['floor'])} |" if plain else ""))
    return "\n".join(lines)


# This program ÷ the floor, round by round: (label, key, how the pair is compared, format, unit).
PER_ROUND = [
    ("CPU per second of audio", "cpu_ms_per_s", "ratio", "{:.2f}", "×"),
    ("same, the thread that forwards the frames", "cpu_frames_thread_ms_per_s", "ratio", "{:.2f}", "×"),
    ("parent write → datagram on lo, p50", "lat_p50_us", "difference", "{:+.0f}", " µs"),
    ("same, p99", "lat_p99_us", "difference", "{:+.0f}", " µs"),
    (f"burst of {BURST_FRAMES:,} frames: CPU per frame", "burst_us_per_frame", "ratio", "{:.2f}", "×"),
]

# The audio path's goals, each on the median of per-round figures: (label, key, compared, limit, format, unit);
# "own" is this program's figure alone.
GOALS = [
    ("CPU per second of audio ≤ 1.5× the floor", "cpu_ms_per_s", "ratio", 1.5, "{:.2f}", "×"),
    ("p50 forwarding latency ≤ the floor's + 20 µs", "lat_p50_us", "difference", 20.0, "{:+.0f}", " µs"),
    (f"burst of {BURST_FRAMES:,} frames, CPU per frame ≤ 1.5× the floor", "burst_us_per_frame", "ratio", 1.5,
     "{:.2f}", "×"),
    ("peak RSS (VmHWM) ≤ 12 MB", "hwm_mb", "own", 12.0, "{:.1f}", " MB"),
]


def round_order(subjects: list[str], round_index: int) -> list[str]:
    """The subjects' order in a round (counted from 0): round k starts with subject k mod n."""
    k = round_index % len(subjects)
    return subjects[k:] + subjects[:k]


def per_round(results: dict[str, list[dict[str, Any]]], subject: str, key: str,
              compared: str) -> list[tuple[int, float]]:
    """(round, figure) for each round in which the needed runs have the key: the subject's figure
    alone ("own"), or against the floor's of the same round ("ratio", "difference")."""
    ours = {r["round"]: r[key] for r in results[subject] if key in r}
    if compared == "own":
        return sorted(ours.items())
    floor = {r["round"]: r[key] for r in results["floor"] if key in r}
    out = []
    for n in sorted(ours.keys() & floor.keys()):
        if compared == "difference":
            out.append((n, ours[n] - floor[n]))
        elif floor[n] > 0:
            out.append((n, ours[n] / floor[n]))
    return out


def per_round_lines(results: dict[str, list[dict[str, Any]]], chosen: list[str]) -> str:
    """Per round, each of this program's runs against the floor's: "round: figure", and the median."""
    lines = []
    for subject, title in AGAINST_FLOOR.items():
        if subject not in chosen:
            continue
        lines += [f"| {title} against the floor, per round | rounds | median |", "|---|---|---|"]
        for label, key, compared, fmt, unit in PER_ROUND:
            pairs = per_round(results, subject, key, compared)
            rounds = ", ".join(f"{n}: {fmt.format(v)}" for n, v in pairs) or "—"
            med = fmt.format(statistics.median(v for _, v in pairs)) + unit if pairs else "—"
            lines.append(f"| {label} | {rounds} | {med} |")
        lines.append("")
    return "\n".join(lines)


def goal_lines(results: dict[str, list[dict[str, Any]]], chosen: list[str]) -> str:
    """The goals on the medians of per-round figures, "pass" or "miss": figures, never a failure.
    The goals are set for redundancy on; RED off gets the same lines to compare with."""
    lines = []
    for subject, title in AGAINST_FLOOR.items():
        if subject not in chosen:
            continue
        for label, key, compared, limit, fmt, unit in GOALS:
            pairs = per_round(results, subject, key, compared)
            if not pairs:
                needs = "" if compared == "own" else " and the floor in the same round"
                lines.append(f"goal, {title}: {label}: no figure ({title}{needs} needed)")
                continue
            values = [v for _, v in pairs]
            med = statistics.median(values)
            word = "pass" if med <= limit else "miss"
            lines.append(f"goal, {title}: {label}: {fmt.format(med)}{unit} (median of {len(values)} round"
                         f"{'s' if len(values) > 1 else ''}, {fmt.format(min(values))}…{fmt.format(max(values))}):"
                         f" {word}")
    return "\n".join(lines)


def load_average() -> str:
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "?"


def machine() -> str:
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, required=True)
    ap.add_argument("--rounds", type=int, required=True)
    ap.add_argument("--out", type=Path, required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--go-publisher", required=True)
    ap.add_argument("--sink", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--livekit", required=True)
    ap.add_argument("--subjects", default=",".join(DEFAULT_SUBJECTS),
                    help="which of ours,go,floor,plain to run, in the first round's order (default "
                         "ours,go,floor); the others' columns stay empty, plain's is shown only when chosen")
    args = ap.parse_args()
    chosen = [s for s in args.subjects.split(",") if s]
    if not chosen or any(s not in SUBJECTS for s in chosen) or len(set(chosen)) != len(chosen):
        ap.error(f"--subjects: a comma-separated choice of {','.join(SUBJECTS)}")
    args.out.mkdir(parents=True, exist_ok=True)

    server = LiveKitServer(Path(args.livekit), args.out / "server")
    server.start()
    results: dict[str, list[dict[str, Any]]] = {s: [] for s in SUBJECTS}
    broken: list[str] = []
    started = datetime.datetime.now(datetime.timezone.utc)
    try:
        runner = Runner(args, server, args.out)
        for r in range(1, args.rounds + 1):
            for subject in round_order(chosen, r - 1):
                t0 = time.monotonic()
                load = load_average()
                try:
                    figures = runner.run(subject, r)
                except (BrokenRun, HarnessError, OSError, subprocess.SubprocessError) as e:
                    broken.append(f"round {r}, {TITLES[subject]}: {e}")
                    print(f"round {r} {subject}: BROKEN: {harness.redact(str(e))}", file=sys.stderr)
                    continue
                figures["round"] = r
                figures["load"] = load
                results[subject].append(figures)
                print(f"round {r} {subject}: {time.monotonic() - t0:.0f} s "
                      + json.dumps({k: round(v, 2) if isinstance(v, float) else v for k, v in figures.items()}),
                      file=sys.stderr, flush=True)
    finally:
        server.stop()

    notes = "".join(f"- {TITLES[s]}, round {r['round']}: {r['note']}\n"
                    for s in SUBJECTS for r in results[s] if "note" in r)
    orders = "; ".join(f"{r}: {', '.join(round_order(chosen, r - 1))}" for r in range(1, args.rounds + 1))
    loads = "; ".join(f"{r['round']} {s} {r['load']}" for s in chosen for r in results[s])
    text = (table(results, args.rounds, data_messages(args.seconds), chosen) + "\n\n"
            + per_round_lines(results, chosen) + "\n"
            + goal_lines(results, chosen) + "\n\n"
            + f"{args.seconds} s of real-time audio per run; {started:%Y-%m-%d %H:%M} UTC; {machine()}.\n"
            + f"Order by round: {orders}.\n"
            + f"Load average (1, 5, 15 min) when each run started: {loads}.\n"
            + (f"\n{notes}" if notes else ""))
    print(text)
    (args.out / "table.md").write_text(text)
    (args.out / "results.json").write_text(json.dumps(results, indent=1))
    for b in broken:
        print(f"broken run: {harness.redact(b)}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
