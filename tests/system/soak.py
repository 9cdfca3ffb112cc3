"""A long run of the program against a real LiveKit server, looking for leaks and loss.

  python3 tests/system/soak.py --minutes N --out DIR     (scripts/soak.sh runs it in the test namespace)

The program joins through the signalling proxy (signal_proxy.py); this script is its parent and
sends a real Opus tone in real time (one frame every 20 ms) and a reliable data message every
second. Every minute, 10 s in, it forces a recovery, in turn: the signalling connection dropped
by the proxy, a leave RECONNECT forged by the proxy, UDP to and from the server dropped for 20 s
with iptables (the listener's own ports spared: it must hear everything, and a listener that
lost its own connection would lose messages the program delivered). A listener (tools/listener)
counts what arrives. At the end of every minute the program's resident memory (VmRSS), open
descriptors and threads are sampled.

Each audio frame is the tone packet re-framed as an Opus code-3 packet with one frame and 8
bytes of padding (RFC 6716 section 3.2.5: a decoder ignores padding) that carry "SOAK" and the
frame's number, so the listener can tell which frames arrived and a decoder still hears the tone.

A recovery window runs from the fault to 1 s after the first audio heard after the recovery's
"STATE CONNECTED"; the join is a window too, up to 1 s after the first frame heard. The run
fails (exit status 1) when:
  - a data message is duplicated, out of order, or lost without the program refusing it
    ("LOG publish data: ..."), or a refused one was sent outside the recovery windows. While the
    room connection is down a data frame waits 5 s for it and is then refused with that line
    (the parent is told; resending is its choice): a 20 s UDP cut costs one or two messages so.
    They are counted and shown, not failed;
  - an audio frame sent outside the windows does not arrive, or frames arrive twice or out of order;
  - a recovery is not seen ("STATE RECONNECTING") or does not come back ("STATE CONNECTED" and
    audio heard again), or the program reports recoveries nobody forced;
  - descriptors or threads differ from the sample taken after the first recovery (the first
    join and the first recovery may set up for good what every later one reuses; a count that
    falls is a fault too, e.g. a library's thread that ended), or resident memory rises more
    than RSS_ALLOWANCE_KIB above it (see there);
  - the program does not end with status 0 when its parent closes the connection.
"""

from __future__ import annotations

import argparse
import array
import json
import os
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
from harness import Listener, LiveKitServer, Vornix  # noqa: E402
from signal_proxy import LEAVE_RECONNECT, SignalProxy  # noqa: E402
from test_recovery import (ATTEMPT_LIMIT, DATA_WAIT, ICE_FAILED_AFTER, PAUSES, REASON_STATE_MISMATCH,  # noqa: E402
                           SERVER_OPUS_SILENCE, SLACK, UDP_CUT, Parent)

IDENTITY = "station"
NAME = "Soak FM"
LISTENER = "ear"

FAULT_AT = 10.0  # seconds into each minute
AFTER_HEARD = 1.0  # a window ends this long after the first audio heard again
TONE_PACKETS = 500  # 10 s of tone, sent over and over
DATA_EVERY = 1.0
MARK = b"SOAK"
MARK_HEX = MARK.hex()

# Resident memory may move by allocator effects that are not leaks: glibc keeps freed memory in
# per-thread arenas and returns it in steps, and OpenSSL/usrsctp buffers are sized by the
# traffic of the moment. 4 MiB is far below what a leak per recovery, per frame or per data
# message adds up to over an hour (e.g. 100 bytes per audio frame is 17 MiB/h, one leaked
# 1 MiB association buffer per recovery is 60 MiB/h), and above the noise seen between
# samples on this machine. Descriptors and threads must be exactly flat.
RSS_ALLOWANCE_KIB = 4096


# --------------------------------------------------------------------------------------------
# audio frames


def tone_packets(tool: Path) -> list[bytes]:
    out = subprocess.run([str(tool), "--count", str(TONE_PACKETS)], capture_output=True, timeout=60,
                         check=True).stdout
    packets, i = [], 0
    while i < len(out):
        length = int.from_bytes(out[i + 1:i + 5], "big")
        assert out[i] == harness.FRAME_AUDIO, f"unexpected frame type {out[i]}"
        packets.append(out[i + 5:i + 5 + length])
        i += 5 + length
    assert packets and all(p[0] & 3 == 0 for p in packets), "expected single-frame (code 0) Opus packets"
    return packets


def numbered(packet: bytes, n: int) -> bytes:
    """The code-0 Opus packet as a code-3 packet (CBR, one frame) with padding "SOAK" + n."""
    pad = MARK + n.to_bytes(4, "big")
    return bytes([packet[0] | 3, 0x41, len(pad)]) + packet[1:] + pad


def frame_of(payload_hex: str) -> Optional[int]:
    if len(payload_hex) >= 16 and payload_hex[-16:-8] == MARK_HEX:
        return int(payload_hex[-8:], 16)
    return None


# --------------------------------------------------------------------------------------------
# what arrives


class Ear:
    """Counts the program's audio at the listener without keeping the events (the listener's
    sink); data and every other event stay in the listener's events."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.heard = bytearray()  # per frame number: times heard (capped at 255)
        self.max_frame = -1
        self.reordered = 0
        self.last_at = 0.0  # when the last frame was heard
        self.silence = 0  # the server's own blank frames
        self.foreign = 0  # program audio without our mark

    def sink(self, e: dict[str, Any]) -> bool:
        if e.get("event") != "rtp":
            return False
        if e.get("identity") != IDENTITY:
            return True
        payload = e.get("payload", "")
        n = frame_of(payload)
        now = time.monotonic()
        with self.lock:
            if n is None:
                if payload == SERVER_OPUS_SILENCE:
                    self.silence += 1
                else:
                    self.foreign += 1
                return True
            if n >= len(self.heard):
                self.heard.extend(bytes(n + 1 - len(self.heard) + 4096))
            if self.heard[n] < 255:
                self.heard[n] += 1
            if n < self.max_frame:
                self.reordered += 1
            self.max_frame = max(self.max_frame, n)
            self.last_at = now
        return True

    def heard_since(self, t: float) -> bool:
        with self.lock:
            return self.last_at > t


# --------------------------------------------------------------------------------------------
# the program's resources


@dataclass
class Sample:
    at: float  # seconds since the start of the run
    label: str
    rss_kib: int
    fds: int
    threads: int
    fd_kinds: dict[str, int]
    thread_names: dict[str, int]


def sample(pid: int, at: float, label: str) -> Sample:
    """`pid` as /proc knows it (harness.host_pid)."""
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    kinds: dict[str, int] = {}
    fd_dir = Path(f"/proc/{pid}/fd")
    names = os.listdir(fd_dir)
    for name in names:
        try:
            target = os.readlink(fd_dir / name)
        except OSError:
            continue  # closed meanwhile
        kind = target.split(":", 1)[0] if ":" in target and not target.startswith("/") else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    threads: dict[str, int] = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            name = Path(f"/proc/{pid}/task/{task}/comm").read_text().strip()
        except OSError:
            continue
        threads[name] = threads.get(name, 0) + 1
    return Sample(at, label, int(fields["VmRSS"].split()[0]), len(names), int(fields["Threads"]), kinds, threads)


# --------------------------------------------------------------------------------------------
# faults


@dataclass
class Recovery:
    kind: str
    t_fault: float
    t_reconnecting: Optional[float] = None
    t_connected: Optional[float] = None
    t_heard: Optional[float] = None
    problem: str = ""

    @property
    def window_end(self) -> float:
        return (self.t_heard + AFTER_HEARD) if self.t_heard is not None else float("inf")


def wait_line(program: Vornix, line: str, timeout: float, start: int) -> Optional[tuple[int, float]]:
    try:
        program.wait_line(line + "$", timeout, start)
    except harness.HarnessError:
        return None
    return program.lines.index(line, start), time.monotonic()


def wait_heard(ear: Ear, since: float, timeout: float) -> Optional[float]:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ear.heard_since(since):
            with ear.lock:
                return ear.last_at
        time.sleep(0.01)
    return None


def recover(kind: str, program: Vornix, proxy: SignalProxy, server: LiveKitServer, ear: Ear,
            listener_pid: int) -> Recovery:
    """Forces one recovery and follows it to the first audio heard afterwards."""
    lines_before = len(program.lines)
    rec = Recovery(kind, time.monotonic())
    if kind == "udp-cut":
        with harness.udp_dropped(server.udp_port, spare=sorted(harness.udp_ports_of(listener_pid))):
            seen = wait_line(program, "STATE RECONNECTING", ICE_FAILED_AFTER + SLACK, lines_before)
            time.sleep(max(0.0, UDP_CUT - (time.monotonic() - rec.t_fault)))
        connected_within = 2 * ATTEMPT_LIMIT + PAUSES[2] + SLACK  # as in test_udp_cut_then_healed
    else:
        if kind == "signal-drop":
            affected = proxy.drop()
        else:
            affected = proxy.inject_leave(REASON_STATE_MISMATCH, LEAVE_RECONNECT)
        if affected != 1:
            rec.problem = f"{affected} signalling connections open at the fault, expected 1"
            return rec
        seen = wait_line(program, "STATE RECONNECTING", SLACK, lines_before)
        connected_within = ATTEMPT_LIMIT + SLACK
    if seen is None:
        rec.problem = "no STATE RECONNECTING"
        return rec
    i_rec, rec.t_reconnecting = seen
    ok = wait_line(program, "STATE CONNECTED", connected_within, i_rec)
    if ok is None:
        rec.problem = f"no STATE CONNECTED within {connected_within:.0f} s of the fault's end"
        return rec
    rec.t_connected = ok[1]
    rec.t_heard = wait_heard(ear, rec.t_connected, harness.MEDIA_TIMEOUT)
    if rec.t_heard is None:
        rec.problem = f"no audio heard within {harness.MEDIA_TIMEOUT:.0f} s of STATE CONNECTED"
    return rec


KINDS = ["signal-drop", "leave-reconnect", "udp-cut"]


# --------------------------------------------------------------------------------------------
# the run


@dataclass
class Run:
    minutes: int
    out: Path
    samples: list[Sample] = field(default_factory=list)
    recoveries: list[Recovery] = field(default_factory=list)
    failures: list[str] = field(default_factory=list)


class DataSender:
    """A reliable data message every second through the parent, numbered from 0."""

    def __init__(self, parent: Parent):
        self.parent = parent
        self.sent_at = array.array("d")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def payload(n: int) -> bytes:
        return b"soak data %08d" % n

    def _run(self) -> None:
        next_at = time.monotonic()
        while not self._stop.is_set():
            n = len(self.sent_at)
            try:
                self.sent_at.append(self.parent.send_data(self.payload(n)))
            except OSError:
                return
            next_at += DATA_EVERY
            self._stop.wait(max(0.0, next_at - time.monotonic()))

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(DATA_WAIT + SLACK)


def in_windows(t: float, windows: list[tuple[float, float]]) -> bool:
    return any(a <= t <= b for a, b in windows)


def soak(run: Run, paths: dict[str, Path]) -> int:
    tone = tone_packets(paths["tone"])
    server = LiveKitServer(paths["livekit"], run.out / "livekit")
    server.start()
    proxy = SignalProxy(server.port)
    room = harness.unique_room("soak")
    ear = Ear()
    listener = Listener(paths["listener"], server.url, harness.listener_token(LISTENER, room),
                        log_path=run.out / "listener.log", sink=ear.sink)
    program: Optional[Vornix] = None
    try:
        listener.wait_connected()
        program = Vornix(paths["vornix"], ["--url", proxy.url, "--name", NAME],
                         token=harness.publish_only_token(IDENTITY, room), log_path=run.out / "vornix.stderr")
        program.wait_line(r"LOG publishing as ")
        listener.wait_for("track_subscribed", identity=IDENTITY)
        program.connect_parent()
        program.wait_line(r"LOG parent connected from ")
        return drive(run, program, proxy, server, listener, ear, tone)
    finally:
        if program is not None:
            program.stop()
        listener.close()
        proxy.close()
        server.stop()


def drive(run: Run, program: Vornix, proxy: SignalProxy, server: LiveKitServer, listener: Listener, ear: Ear,
          tone: list[bytes]) -> int:
    pid = harness.host_pid(program.proc.pid)
    listener_pid = listener.proc.pid
    frame_sent_at = array.array("d")

    def audio(n: int) -> bytes:
        frame_sent_at.append(time.monotonic())
        return numbered(tone[n % len(tone)], n)

    t0 = time.monotonic()
    parent = Parent(program, audio)
    data = DataSender(parent)
    join_heard = wait_heard(ear, t0, harness.MEDIA_TIMEOUT)
    windows = [(t0, (join_heard or float("inf")) + AFTER_HEARD)]
    if join_heard is None:
        run.failures.append("no audio heard after the join")
    run.samples.append(sample(pid, 0.0, "start"))
    report_progress(run.samples[-1], None)

    for minute in range(run.minutes):
        if join_heard is None:
            break
        time.sleep(max(0.0, t0 + 60 * minute + FAULT_AT - time.monotonic()))
        rec = recover(KINDS[minute % len(KINDS)], program, proxy, server, ear, listener_pid)
        run.recoveries.append(rec)
        windows.append((rec.t_fault, rec.window_end))
        if rec.problem:
            run.failures.append(f"recovery {len(run.recoveries)} ({rec.kind}): {rec.problem}")
            break
        time.sleep(max(0.0, t0 + 60 * (minute + 1) - time.monotonic()))
        if program.proc.poll() is not None:
            run.failures.append(f"the program exited with status {program.proc.returncode} in minute {minute + 1}")
            break
        run.samples.append(sample(pid, time.monotonic() - t0, f"minute {minute + 1}"))
        report_progress(run.samples[-1], rec)

    # The end: the last data message gets the time a held one needs; stragglers 1 s.
    data.stop()
    last = len(data.sent_at) - 1
    t_stop = time.monotonic()
    if last >= 0:
        try:
            listener.wait_for("data", identity=IDENTITY, payload=DataSender.payload(last).hex(),
                              timeout=DATA_WAIT + SLACK)
        except harness.HarnessError:
            pass  # counted as lost below
    parent.stop_audio()
    time.sleep(AFTER_HEARD)
    try:
        end_status = parent.close()
    except harness.HarnessError as e:
        end_status = f"none: {e}"
    if end_status != 0:
        run.failures.append(f"the program ended with status {end_status} when its parent closed the connection")

    # audio
    frames = len(frame_sent_at)
    with ear.lock:
        heard = bytes(ear.heard[:frames]).ljust(frames, b"\0")
        extra = ear.max_frame >= frames
        reordered, silence, foreign = ear.reordered, ear.silence, ear.foreign
    lost = [n for n in range(frames) if heard[n] == 0]
    lost_outside = [n for n in lost if not in_windows(frame_sent_at[n], windows)]
    duplicated = sum(1 for h in heard if h > 1)
    lost_in = len(lost) - len(lost_outside)
    # data
    got = [int(bytes.fromhex(e["payload"]).split()[-1]) for e in listener.of("data", identity=IDENTITY)]
    sent = len(data.sent_at)
    data_lost = sorted(set(range(sent)) - set(got))
    data_in_order = got == sorted(set(got))
    refusals = [line for line in program.lines if line.startswith("LOG publish data:")]
    reconnecting = program.lines.count("STATE RECONNECTING")

    print_report(run, t0, windows, frames, lost, lost_outside, lost_in, duplicated, reordered, silence, foreign,
                 sent, got, data_lost, data_in_order, refusals, reconnecting, frame_sent_at, data.sent_at)

    if lost_outside:
        run.failures.append(f"{len(lost_outside)} audio frames lost outside the recovery windows: "
                            f"{describe_frames(lost_outside, frame_sent_at, t0)}")
    if duplicated or reordered or extra or foreign:
        run.failures.append(f"audio: {duplicated} frames heard twice, {reordered} out of order, "
                            f"{foreign} packets that were not ours" + (", frames never sent" if extra else ""))
    lost_outside_data = [n for n in data_lost if not in_windows(data.sent_at[n], windows)]
    if len(data_lost) > len(refusals) or lost_outside_data:
        run.failures.append(f"{len(data_lost)} of {sent} data messages lost: "
                            f"{describe_data(data_lost, data.sent_at, t0, windows)}; "
                            f"the program refused {len(refusals)} ({refusals[:3]})")
    if not data_in_order:
        run.failures.append(f"data messages duplicated or out of order: {first_disorder(got)}")
    if reconnecting != len(run.recoveries):
        run.failures.append(f"{reconnecting} STATE RECONNECTING for {len(run.recoveries)} forced recoveries")
    check_growth(run)
    (run.out / "summary.json").write_text(json.dumps({
        "minutes": run.minutes, "samples": [s.__dict__ for s in run.samples],
        "recoveries": [r.__dict__ for r in run.recoveries], "audio_frames": frames, "audio_lost": len(lost),
        "audio_lost_outside_windows": len(lost_outside), "data_sent": sent, "data_received": len(got),
        "data_lost": data_lost, "data_refused": len(refusals), "rss_kib_per_minute": rss_trend(run.samples[1:]),
        "failures": run.failures, "stopped_after_s": t_stop - t0}, indent=1))
    for f in run.failures:
        print("SOAK FAILED:", f)
    if not run.failures:
        print("SOAK PASSED")
    return 1 if run.failures else 0


def check_growth(run: Run) -> None:
    """Everything after the first recovery's sample against that sample."""
    if len(run.samples) < 3:
        if len(run.recoveries) >= 2:
            run.failures.append("too few samples to judge growth")
        return
    base, later = run.samples[1], run.samples[2:]
    for s in later:
        if s.fds != base.fds:
            run.failures.append(f"descriptors {base.fds} at {base.label} -> {s.fds} at {s.label} "
                                f"({base.fd_kinds} -> {s.fd_kinds})")
            break
    for s in later:
        if s.threads != base.threads:
            run.failures.append(f"threads {base.threads} at {base.label} -> {s.threads} at {s.label} "
                                f"({base.thread_names} -> {s.thread_names})")
            break
    top = max(later, key=lambda s: s.rss_kib)
    if top.rss_kib - base.rss_kib > RSS_ALLOWANCE_KIB:
        run.failures.append(f"resident memory {base.rss_kib} KiB at {base.label} -> {top.rss_kib} KiB at {top.label}"
                            f" (+{top.rss_kib - base.rss_kib} KiB, allowance {RSS_ALLOWANCE_KIB} KiB)")


def rss_trend(samples: list[Sample]) -> Optional[float]:
    """The least-squares slope of resident memory over time, in KiB per minute."""
    if len(samples) < 3:
        return None
    n = len(samples)
    mx = sum(s.at for s in samples) / n
    my = sum(s.rss_kib for s in samples) / n
    sxx = sum((s.at - mx) ** 2 for s in samples)
    return 60 * sum((s.at - mx) * (s.rss_kib - my) for s in samples) / sxx if sxx else None


def first_disorder(got: list[int]) -> str:
    for i, (a, b) in enumerate(zip(got, got[1:])):
        if b <= a:
            return f"message {b} after {a} (position {i + 1})"
    return "?"


def spans(numbers: list[int]) -> list[tuple[int, int]]:
    out: list[tuple[int, int]] = []
    for n in numbers:
        if out and n == out[-1][1] + 1:
            out[-1] = (out[-1][0], n)
        else:
            out.append((n, n))
    return out


def describe_frames(numbers: list[int], sent_at: array.array, t0: float) -> str:
    parts = [f"{a}-{b} (sent +{sent_at[a] - t0:.2f}..{sent_at[b] - t0:.2f} s)" for a, b in spans(numbers)]
    return ", ".join(parts[:10]) + (f" and {len(parts) - 10} more runs" if len(parts) > 10 else "")


def describe_data(numbers: list[int], sent_at: array.array, t0: float, windows: list[tuple[float, float]]) -> str:
    return ", ".join(f"{n} (sent +{sent_at[n] - t0:.1f} s, {'in' if in_windows(sent_at[n], windows) else 'outside'}"
                     f" a window)" for n in numbers[:20])


def report_progress(s: Sample, rec: Optional[Recovery]) -> None:
    what = ""
    if rec is not None:
        what = (f"; {rec.kind}: RECONNECTING +{rec.t_reconnecting - rec.t_fault:.1f} s, "
                f"CONNECTED +{rec.t_connected - rec.t_fault:.1f} s, heard +{rec.t_heard - rec.t_fault:.1f} s")
    print(f"[soak] {s.label}: RSS {s.rss_kib} KiB, {s.fds} descriptors, {s.threads} threads{what}", flush=True)


def print_report(run: Run, t0: float, windows, frames, lost, lost_outside, lost_in, duplicated, reordered, silence,
                 foreign, sent, got, data_lost, data_in_order, refusals, reconnecting, frame_sent_at,
                 data_sent_at) -> None:
    print()
    print(f"{'sample':<11}{'at (s)':>8}{'RSS (KiB)':>11}{'fds':>6}{'threads':>9}  descriptor kinds; threads")
    for s in run.samples:
        kinds = " ".join(f"{k}={v}" for k, v in sorted(s.fd_kinds.items()))
        names = " ".join(f"{k}={v}" for k, v in sorted(s.thread_names.items()))
        print(f"{s.label:<11}{s.at:>8.0f}{s.rss_kib:>11}{s.fds:>6}{s.threads:>9}  {kinds}; {names}")
    print()
    print(f"{'recovery':<18}{'fault at':>9}{'RECONNECTING':>14}{'CONNECTED':>11}{'heard':>8}{'lost in window':>16}")
    for i, r in enumerate(run.recoveries):
        w = windows[i + 1]
        in_w = sum(1 for n in lost if w[0] <= frame_sent_at[n] <= w[1])

        def rel(t: Optional[float]) -> str:
            return "-" if t is None else f"+{t - r.t_fault:.1f}"

        print(f"{r.kind:<18}{r.t_fault - t0:>9.0f}{rel(r.t_reconnecting):>14}{rel(r.t_connected):>11}"
              f"{rel(r.t_heard):>8}{in_w:>16}" + (f"  {r.problem}" if r.problem else ""))
    print()
    print(f"audio frames: {frames} sent, {frames - len(lost)} heard, {lost_in} lost in recovery windows, "
          f"{len(lost_outside)} lost outside them; {duplicated} heard twice, {reordered} out of order; "
          f"{silence} server blank frames, {foreign} foreign packets")
    print(f"data messages: {sent} sent, {len(got)} received, {len(data_lost)} lost "
          f"({len(refusals)} of them refused by the program while the room was down), "
          f"{'in order' if data_in_order else 'OUT OF ORDER'}")
    print(f"recoveries: {len(run.recoveries)} forced, {reconnecting} STATE RECONNECTING seen, "
          f"{sum(1 for r in run.recoveries if r.t_heard is not None)} came back")
    trend = rss_trend(run.samples[1:])
    if trend is not None:
        print(f"resident memory after the first recovery: {trend:+.1f} KiB per minute (least squares)")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--minutes", type=int, default=3)
    ap.add_argument("--out", type=Path, required=True)
    args = ap.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    vornix = Path(os.environ["VORNIX_BIN"])
    paths = {
        "vornix": vornix,
        "livekit": Path(os.environ["LIVEKIT_SERVER_BIN"]),
        "listener": Path(os.environ["LK_LISTENER_BIN"]),
        "tone": Path(os.environ.get("OPUS_TONE_FRAMES_BIN", vornix.parent / "opus-tone-frames")),
    }
    for name, path in paths.items():
        if not os.access(path, os.X_OK):
            print(f"soak: {name} binary {path} is not an executable", file=sys.stderr)
            return 2
    run = Run(args.minutes, args.out)
    print(f"[soak] {args.minutes} minutes; logs in {args.out}", flush=True)
    return soak(run, paths)


if __name__ == "__main__":
    sys.exit(main())
