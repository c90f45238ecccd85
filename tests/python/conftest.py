"""Shared fixtures of the Python suite.

The module is imported first, and the simulated audio host is then opened by its soname: ctypes
finds the library the module loaded by that name (before the import the name is not found).
"""

import array
import collections
import contextlib
import ctypes
import gc
import json
import os
import pathlib
import re
import selectors
import signal
import subprocess
import sys
import threading
import time
import tracemalloc

import pytest

import tindervox._native as native

# A shell starts a background job with Ctrl-C ignored, and an interpreter that starts so never
# raises KeyboardInterrupt, not even for `_thread.interrupt_main`: the Ctrl-C tests would wait for an
# interrupt that never comes. Handled here, Ctrl-C is back to its default in every child started.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

MODULE_FILE = pathlib.Path(native.__file__).resolve()
PACKAGE_ROOT = MODULE_FILE.parent.parent
VHOST = ctypes.CDLL("libtindervox-vhost.so")


def thread_names(pid="self"):
    """The names of the process's threads, as the kernel reports them."""
    names = []
    for task in sorted(pathlib.Path(f"/proc/{pid}/task").iterdir()):
        try:
            names.append((task / "comm").read_text().strip())
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return names


def subprocess_env():
    """The environment for a child interpreter that imports the same build of the module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), env.get("PYTHONPATH")]))
    return env


def run_child(code, *args, timeout=60, cwd=None, env=None, executable=sys.executable, flags=()):
    """Runs `code` in a child interpreter that imports the same build of the module (`env` replaces
    that environment); its finished process, with its output as text."""
    return subprocess.run([executable, *flags, "-c", code, *args], env=subprocess_env() if env is None else env,
                          cwd=cwd, capture_output=True, text=True, timeout=timeout)


def write_retrying(inp, samples, deadline_s=5.0):
    """Writes one frame to an audio input, retrying while it is full."""
    deadline = time.monotonic() + deadline_s
    while True:
        try:
            inp.try_write(samples)
            return
        except RuntimeError as error:
            if not str(error).startswith("[audio_input.full]") or time.monotonic() > deadline:
                raise
            time.sleep(0.002)


def wav_chunks(path):
    """A WAV file's chunks by their four-byte ids."""
    raw = pathlib.Path(path).read_bytes()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE"
    chunks, offset = {}, 12
    while offset + 8 <= len(raw):
        size = int.from_bytes(raw[offset + 4:offset + 8], "little")
        chunks[raw[offset:offset + 4]] = raw[offset + 8:offset + 8 + size]
        offset += 8 + size + (size & 1)
    return chunks


def wav_samples(path):
    """The float32 samples of a WAV file's data chunk."""
    samples = array.array("f")
    samples.frombytes(wav_chunks(path)[b"data"])
    return samples


# Pushed audio of the operator tests: 10 ms mono frames at 48 kHz.
PCM = native._SignalSpec("pcm-audio")
FRAME = 480


def pcm_port(name, direction, multiplicity="one"):
    """A required port of 10 ms mono PCM frames at 48 kHz."""
    return native._PortSpec(name, direction, PCM, native._MediaCaps("audio-pcm", None, 48000, FRAME, "mono"),
                            multiplicity, True)


def ramp_frame(first):
    """A frame whose samples are exact in float32, start with `first` and differ from each other."""
    return array.array("f", [float(first) + k / 1024.0 for k in range(FRAME)])


def stem_samples(result, label):
    """The samples of a recorded stem's WAV file, whole frames only."""
    samples = wav_samples(pathlib.Path(result.recording.session_directory) / "stems" / f"{label}.wav")
    assert len(samples) % FRAME == 0
    return samples


def ramp_runs(samples):
    """`samples` read as the simulated microphone's ramp (device sample n at level n mod 65536): the
    runs of its audio as [first level, where, length], the silences between them apart, and where
    a run does not rise by one level. The ramp passes through 0.0 (level 32768) once a cycle: a zero
    that the next level continues is the ramp's, one that ends a run is taken as silence (a device
    whose cycles are whole multiples of 512 samples never ends its audio there)."""
    runs, breaks = [], []
    levels = [round(value * 32768) + 32768 for value in samples]
    for at, (value, level) in enumerate(zip(samples, levels)):
        follows = runs and runs[-1][1] + runs[-1][2] == at
        if value == 0.0 and not (at + 1 < len(samples) and samples[at + 1] != 0.0 and levels[at + 1] == 32769):
            continue
        if follows:
            if (level - levels[at - 1]) % 65536 != 1:
                breaks.append(at)
            runs[-1][2] += 1
        else:
            runs.append([level, at, 1])
    return runs, breaks


def ramp_level_runs(samples):
    """The simulated microphone's ramp in `samples` (sample n at level n mod 65536): the runs of
    its audio as [first level, where, length], the silences between them apart. Unlike `ramp_runs`,
    a zero is the ramp's whenever it continues the run before it, so a run may end on the ramp's
    own zero; any buffer size."""
    runs = []
    for at, value in enumerate(samples):
        level = round(value * 32768) + 32768
        follows = runs and runs[-1][1] + runs[-1][2] == at
        # The ramp passes through 0 once in 65536 samples: a zero that continues a run is the ramp's.
        if value == 0.0 and not (follows and (runs[-1][0] + runs[-1][2]) % 65536 == level):
            continue
        if follows:
            runs[-1][2] += 1
        else:
            runs.append([level, at, 1])
    return runs


def stem_counts(session_dir, label):
    """What a stem counted against itself: the frames its edge dropped (its line of
    metrics/destinations.jsonl), its gap records (every one, the manifest's list being bounded) and
    the frames the recording's errors say it missed, dropped or rejected."""
    session_dir = pathlib.Path(session_dir)
    manifest = json.loads((session_dir / "manifest.json").read_text())
    [destination] = [line for line in map(json.loads, (session_dir / "metrics" / "destinations.jsonl").open())
                     if line["label"] == label]
    events = session_dir / "events" / "discontinuities.jsonl"
    gaps = [line for line in map(json.loads, events.open()) if line["label"] == label] if events.exists() else []
    counted = re.compile(rf"(?:^|; )stem '{re.escape(label)}' (?:missed|dropped|rejected) (\d+) frames")
    missed = sum(int(found.group(1)) for error in manifest["errors"] for found in counted.finditer(error))
    return collections.namedtuple("StemCounts", "dropped gaps missed")(destination["frames_dropped_total"], gaps,
                                                                        missed)


def check_ramp_stem(session_dir, label, device_samples, lost_cycles=(), buffer_frames=512, frame=960):
    """Checks a stem recorded straight from the simulated ramp microphone (48 kHz, mono) on a session
    that may lose nothing, against what the device made and what the stem counted. The device made
    `device_samples` samples, its cycles of `buffer_frames` numbered `lost_cycles` lost (no sample of
    them reached the engine). Over the whole file: the device's ramp from its first sample to its
    last, unbroken but where the device lost a cycle, each such silence exactly the cycle's length
    (the ramp skips as many), then silence completing the last frame only; the stem dropped and
    missed nothing, records each run of lost cycles and nothing else, and its entry counts the
    frames and the silence it added between them. Returns the stem's manifest entry."""
    session_dir = pathlib.Path(session_dir)
    manifest = json.loads((session_dir / "manifest.json").read_text())
    [entry] = [entry for entry in manifest["stems"] if entry["label"] == label]
    samples = wav_samples(session_dir / entry["wav_path"])
    runs, breaks = ramp_runs(samples)
    assert not breaks, f"stem '{label}': the ramp breaks at samples {breaks[:10]} of {len(samples)}"
    # The device's own runs of cycles: where each began and how long it was, in device samples.
    lost = sorted(set(lost_cycles))
    expected, start = [], 0
    for cycle in lost:
        if cycle * buffer_frames > start:
            expected.append((start, cycle * buffer_frames - start))
        start = (cycle + 1) * buffer_frames
    if device_samples > start:
        expected.append((start, device_samples - start))
    found = [(level, length) for level, _, length in runs]
    differ = next((n for n, ((level, length), (first, size)) in enumerate(zip(found, expected))
                   if (level, length) != (first % 65536, size)), None)
    assert len(found) == len(expected) and differ is None, (
        f"stem '{label}': the ramp's runs are not the device's: {len(found)} runs for {len(expected)}, "
        f"from run {differ}: {found[differ:differ + 3] if differ is not None else found[-3:]} for "
        f"{[(first % 65536, size) for first, size in (expected[differ:differ + 3] if differ is not None else expected[-3:])]}")
    for (_, at, length), (_, next_at, _), (first, size), (next_first, _) in zip(runs, runs[1:], expected,
                                                                                  expected[1:]):
        assert next_at - (at + length) == next_first - (first + size), f"stem '{label}': the silence at {at + length}"
    assert runs[0][1] == 0, f"stem '{label}' begins with {runs[0][1]} samples of silence"
    padding = len(samples) - (runs[-1][1] + runs[-1][2])
    assert 0 <= padding < frame, f"stem '{label}' ends with {padding} samples of silence"
    counts = stem_counts(session_dir, label)
    assert (counts.dropped, counts.missed) == (0, 0), f"stem '{label}' counted losses: {counts}"
    # Every gap record lies at one of the device's gaps, within a frame of it (a gap inside a frame
    # is recorded at that frame), and every such gap has one or two (its silence, its frame's).
    holes = [(first + size, next_first) for (first, size), (next_first, _) in zip(expected, expected[1:])]
    recorded = collections.Counter()
    for gap in counts.gaps:
        at = expected[0][0] + (gap["timestamp_start_ns"] - entry["first_timestamp_ns"]) * 48000 / 1e9
        near = [(max(begin - at, at - end, 0), n) for n, (begin, end) in enumerate(holes)
                if begin - frame <= at <= end + frame]
        assert near, f"stem '{label}' records a gap at device sample {at:.0f}, where the device lost nothing: {gap}"
        recorded[min(near)[1]] += 1
    assert sorted(recorded) == list(range(len(holes))) and set(recorded.values()) <= {1, 2}, (
        f"stem '{label}': {len(counts.gaps)} gap records for {len(holes)} gaps, "
        f"{len(holes) - len(recorded)} gaps without one")
    # Whole frames, and silence between them where the device's gaps lie between frames.
    silence = len(samples) - sum(length for _, _, length in runs)
    assert entry["written_frames"] * frame + entry["silence_filled_samples"] == len(samples)
    assert entry["silence_filled_samples"] <= silence, (entry["silence_filled_samples"], silence)
    return entry


class QuietOperator:
    """A Python operator whose lifecycle calls do nothing; a test's operator adds `process`."""

    def prepare(self, context):
        pass

    def flush(self):
        return []

    def cancel(self):
        pass

    def close(self):
        pass


class FactoryOf:
    """An operator provider's factory that makes a new `operator_class()` for any configuration."""

    def __init__(self, operator_class):
        self.operator_class = operator_class

    def validate_config(self, config):
        pass

    def create(self, config):
        return self.operator_class()


def traced_growth(step, count, warm_up=0):
    """Bytes the traced heap grew by over `count` calls of `step`, after `warm_up` untraced calls."""
    for _ in range(warm_up):
        step()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(count):
            step()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


RELAY_STAND_IN = pathlib.Path(__file__).resolve().parents[1] / "relay_standin/relay_standin.py"


@contextlib.contextmanager
def relay_stand_in_answerer(report, token, host="127.0.0.1"):
    """The relay stand-in's WebRTC answerer on `host`, writing its report to `report`: the port it
    listens on, or None when it cannot listen there."""
    process = subprocess.Popen([sys.executable, str(RELAY_STAND_IN), "--mode", "answerer", "--host", host,
                                "--report", str(report), "--expected-token", token],
                               stdout=subprocess.PIPE, text=True)
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            assert selector.select(timeout=30), "the relay stand-in printed no port"
        line = process.stdout.readline()
        yield int(line) if line else None
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


def final_stand_in_figures(report, deadline_s=10.0):
    """The stand-in's report once the publisher's connection has ended, when its final figures are
    written; the last one read after `deadline_s`."""
    deadline = time.monotonic() + deadline_s
    figures = {}
    while time.monotonic() < deadline:
        figures = json.loads(report.read_text()) if report.exists() else {}
        if figures.get("disconnects", 0) >= 1:
            break
        time.sleep(0.05)
    return figures


def stop_failures(result):
    """The failures a stop's terminal event lists, as (operation, error_class)."""
    return [(f.operation, f.error_class) for f in result.terminal_event.failures()] if result.terminal_event else []


def catch_up_with_real_time(vhost):
    """Moves the manual clock on by the real time it fell behind while it stood still, as a host's
    clock, which runs with real time, would have: the capture's timeline reads the host's clock
    and the session's clock real time, and the two must agree as on a device."""
    behind = time.monotonic_ns() - host_command(vhost, cmd="host_time")["monotonic_ns"]
    if behind > 0:
        host_command(vhost, cmd="advance_clock", duration_ns=behind)


@contextlib.contextmanager
def manual_clock(vhost):
    """The simulated host on its manual clock, from real time on and back to it."""
    host_command(vhost, cmd="use_manual_clock", start_ns=1_000_000_000)
    catch_up_with_real_time(vhost)
    try:
        yield
    finally:
        catch_up_with_real_time(vhost)
        host_command(vhost, cmd="use_real_clock")


def delivered_buffers(vhost):
    """The buffers the simulated microphones' streams have delivered (a lost cycle delivers none)."""
    return sum(stream["callbacks_total"] for stream in host_command(vhost, cmd="snapshot")["input_streams"])


class HostPace:
    """Moves the simulated host's manual clock on as a device delivers its audio: no faster than
    real time (the engine keeps pace with a device, not with a clock that races ahead of it), and,
    given `taken_s` (the seconds of the microphone's audio that have reached where the test looks,
    from the stream's start, which the clock reads when the pace begins), never so far that more
    buffers could wait in the capture than its hand-off holds. The buffers still waiting are at most
    those the device delivered since the clock read the end of the audio taken; a step of at most
    one cycle adds one. A machine too busy to run the engine's threads then holds the clock back
    instead of making the capture lose audio, so nothing may be lost on any machine. A session that
    takes nothing for `stalled_s` fails the test; a `stopping` event ends a wait and every advance
    after it."""

    # The hand-off has room for nine buffers beside the one its reader holds; one spare.
    MOST_WAITING = 8

    def __init__(self, vhost, taken_s=None, stalled_s=10.0, stopping=None):
        self.vhost, self.taken_s, self.stalled_s, self.stopping = vhost, taken_s, stalled_s, stopping
        self.started = time.monotonic()
        self.moved_s = 0.0
        # (clock moved, buffers delivered by then) after each step, from the last one the audio
        # taken has passed.
        self.delivered = collections.deque([(0.0, delivered_buffers(vhost))]) if taken_s else None

    def waiting_at_most(self):
        taken_s = self.taken_s()
        while len(self.delivered) > 1 and self.delivered[1][0] <= taken_s:
            self.delivered.popleft()
        return self.delivered[-1][1] - self.delivered[0][1]

    def held_back(self):
        """Waits while a step could leave more buffers waiting than the hand-off holds; False once
        `stopping` is set."""
        deadline = time.monotonic() + self.stalled_s
        while self.waiting_at_most() + 1 > self.MOST_WAITING:
            if self.stopping is not None and self.stopping.is_set():
                return False
            assert time.monotonic() < deadline, (f"the session took no audio for {self.stalled_s} s: the clock "
                                                 f"moved {self.moved_s:.3f} s, {self.taken_s():.3f} s taken")
            time.sleep(0.001)
        return self.stopping is None or not self.stopping.is_set()

    def advance(self, seconds, step_ms=20):
        step_s = step_ms / 1000
        assert self.taken_s is None or step_ms <= 10, "a paced step is at most one cycle"
        for _ in range(max(1, round(seconds / step_s))):
            if self.taken_s is not None and not self.held_back():
                return
            host_command(self.vhost, cmd="advance_clock", duration_ns=step_ms * 1_000_000)
            self.moved_s += step_s
            if self.taken_s is not None:
                self.delivered.append((self.moved_s, delivered_buffers(self.vhost)))
            time.sleep(max(0.0, self.started + self.moved_s - time.monotonic()))


def audio_end_s(frames):
    """Where the last of `frames` (polled frames of one stem) ends, in seconds of the device's time
    from the first one's start: the frames' own stamps place it, the device's gaps included."""
    if not frames:
        return 0.0
    return (frames[-1].timestamp_start_ns + frames[-1].duration_ns - frames[0].timestamp_start_ns) / 1e9


@contextlib.contextmanager
def paced_clock(vhost, taken_s, step_ms=5):
    """A device's pace on the manual clock (`HostPace`) from a thread of its own while the body
    runs; what failed on that thread fails the test when the body ends."""
    stopping, failed = threading.Event(), []

    def run():
        pace = HostPace(vhost, taken_s, stopping=stopping)
        try:
            while not stopping.is_set():
                pace.advance(step_ms / 1000, step_ms)
        except BaseException as error:  # handed to the test's thread
            failed.append(error)

    thread = threading.Thread(target=run, name="paced-clock")
    thread.start()
    try:
        yield
    finally:
        stopping.set()
        thread.join()
    if failed:
        raise failed[0]


def wait_until(predicate, deadline_s=10.0, poll_s=0.002):
    """Polls `predicate` until it holds; fails the test after `deadline_s`."""
    deadline = time.monotonic() + deadline_s
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(poll_s)


def host_command(vhost, **fields):
    """Sends one command to the simulated host and returns its answer; fails the test on a refusal."""
    reply = ctypes.create_string_buffer(1 << 16)
    vhost.tdvtest_command(json.dumps(fields).encode(), reply, len(reply))
    answer = json.loads(reply.value)
    assert answer["ok"], answer
    return answer


@pytest.fixture
def vhost():
    return VHOST


@pytest.fixture
def microphones(vhost):
    """Ramp microphone A, the default input, and sine microphone B."""
    host_command(vhost, cmd="reset")
    for uid, device, signal in (("mic-a", "A-UID", "ramp"), ("mic-b", "B-UID", "sine")):
        host_command(vhost, cmd="add_microphone", uid=uid, name=uid, input_device_id=device,
                     formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
        host_command(vhost, cmd="set_microphone_signal", uid=uid, signal=dict(kind=signal))
    host_command(vhost, cmd="set_default_input", uid="mic-a")
    yield
    host_command(vhost, cmd="reset")


@pytest.fixture(scope="session")
def module():
    return native


@pytest.fixture(scope="session")
def python_executable():
    return sys.executable
