"""Random graphs ended at random moments: for every recorded stem, the frames its file holds and the
frames counted lost against it add up to the frames that reached its path, and the stem, the
recording, summary.json and the stop's result agree on whether that is all of them.

What reached a path is the test's own count: the frames it pushed, or what the simulated
microphone delivered (on the manual clock, which the test moves on itself, buffer by buffer), and
after each operator the inputs its Python object took and the frames it emitted. The WAV files are
read: a pushed stem holds the pushed frames themselves, in order. A captured source's own stem is
checked in samples: every sample the device delivered is in its file at its place on the
session's timeline (to the sample; resampled from 44.1 kHz, to the nearest one), lost with its
whole buffer before the reader had it, or after the file's end; every silence in the file is a
cycle the test had the device lose, a buffer the engine lost, or the padding of the last frame.
The buffers the engine lost count against the stem as the capture's loss, in the frame slots
their samples touch; what the ending discarded after the file's end, a frame each. Behind
operators, a captured stem holds frames of the microphone's ramp.

A round builds a source, pushed (input capacities 1 to 8) or captured from the simulated
microphone (44.1 or 48 kHz, buffers of 64 to 2 048 samples, some cycles lost by the device, some
callbacks late against their schedule, some devices' clocks 200 ppm fast or slow against the host's), recorded directly and/or through Python operators (10 to
500 ms per call behind pushed audio, 2 to 100 ms behind the microphone's 10 ms frames, so faster
and slower than real time; 0 to 3 frames emitted per input; queue capacities 1 to 8): a chain of
up to three, each one's audio fed on directly or re-entered and recorded, a fan-out of the source
or of a re-entered operator's audio into two operators, all recorded, or such a fan-out merged
again into a fourth operator that takes both on one input, so that a loss upstream reaches its
stem along two paths and counts once; sometimes with a Python endpoint on a must-deliver route
reading the source or the last re-entered audio, to the end of its input or leaving as soon as it
is asked to shut down (what it leaves counts on its route). It runs for a while, then stops,
cancels or releases the session. Some rounds run with busy processes on the two cores the
session's threads use; some captured rounds have the microphone deliver a burst of 9 or 20 buffers
at once, more than the hand-off to its reader holds. No operator call may begin after a cancel but
the one in flight, and the cancel returns within that call's rest plus a margin for the files.

TDV_ENDINGS_ROUNDS sets the number of rounds (default: as many as fit in about 50 s);
TDV_ENDINGS_SEED the first seed; TDV_ENDINGS_BUSY the share of rounds with busy cores (0.3). Every
failing round is reported with its seed, and the test fails once all rounds have run."""

import array
import gc
import json
import math
import os
import pathlib
import random
import re
import subprocess
import sys
import threading
import time

import pytest

from conftest import VHOST, FactoryOf, QuietOperator, host_command, pcm_port, ramp_frame, wait_until, wav_samples
from tindervox._native import (Session, Source, _EndpointManifest, _MediaCaps, _OperatorEmission,
                               _OperatorManifest, _PortSpec, _RouteSettings)
from conftest import PCM, FRAME

ROUNDS = os.environ.get("TDV_ENDINGS_ROUNDS")
# One error can tell several losses of a stem, joined by "; ".
COUNTED = re.compile(r"(?:^|; )stem '([^']+)' (?:missed|dropped|rejected) (\d+) frames")
GAVE_UP = "that the stop dropped on their way to it"
# What a stem missed before the plan: the capture's losses and the frames dropped on their way into
# the plan, which no route behind the capture ever sees.
BEFORE_PLAN = re.compile(r"(?:^|; )stem '([^']+)' missed (\d+) frames that "
                         r"(?:the capture |were dropped on their way into the plan)")
# What a capture lost before the ending: buffers before its reader had them, frames it made.
CAPTURE_COUNTED = re.compile(r"(?:^|; )stem '([^']+)' missed (\d+) frames that the capture "
                             r"(?:lost before its reader had them|dropped: its ring was full)")
CANCEL_MARGIN_S = 5.0
PUSHED_DELAYS_MS = [10, 10, 20, 30, 60, 100, 250, 500]
CAPTURE_DELAYS_MS = [2, 5, 8, 15, 25, 100]  # behind 10 ms frames
PATTERNS = [[1], [1], [0, 1], [2], [3], [1, 0, 3], [0]]
MEDIA = _MediaCaps("audio-pcm", None, 48000, FRAME, "mono")
MIC = "mic-ledger"


def pushed_frame(index):
    """Pushed frame `index`: exact in float32, its first sample index + 1, unlike any other."""
    return ramp_frame(index + 1)


class Calls:
    """One operator's calls as its Python object saw them: [start, end, frames emitted] each."""

    def __init__(self):
        self.calls = []

    @property
    def taken(self):
        return len(self.calls)

    @property
    def emitted(self):
        return sum(call[2] for call in self.calls)


def make_operator(session, upstreams, operator_id, delay_s, pattern, capacity, calls):
    """A copying operator emitting pattern[n % len] copies of its n-th input, placed on the one
    upstream stream, or taking several on one input."""

    class Emit(QuietOperator):
        def process(self, port, envelope):
            call = [time.monotonic(), None, 0]
            calls.calls.append(call)
            time.sleep(delay_s)
            samples = array.array("f")
            samples.frombytes(envelope.audio.samples_f32le)
            emitted = [_OperatorEmission.audio(samples, PCM)
                       for _ in range(pattern[(len(calls.calls) - 1) % len(pattern)])]
            call[1], call[2] = time.monotonic(), len(emitted)
            return emitted

    many = len(upstreams) > 1
    session.register_operator_provider(
        _OperatorManifest(operator_id, [pcm_port("in", "input", "many" if many else "one")], [pcm_port("out", "output")],
                          queue_capacity_signals=capacity),
        FactoryOf(Emit))
    if not many:
        return upstreams[0].through(operator_id, [], "in", "out")
    instance = session.operator(operator_id, [])
    for upstream in upstreams:
        upstream.connect(instance.input("in"))
    return instance.output("out")


class Reader:
    """A Python endpoint (factory, prepared and running object in one) that reads its one input on
    a thread of its own, `delay_s` an item. On "drain" it reads until its input is abandoned, or,
    when `leaves`, leaves at once; on "abort" it leaves at once."""

    def __init__(self, delay_s, leaves):
        self.delay_s, self.leaves = delay_s, leaves
        self.items, self.mode, self.thread = [], None, None

    def validate_configuration(self, configuration):
        pass

    def preparation_group(self, session_id, configuration):
        return None

    def prepare(self, inputs):
        [self.port] = inputs
        return self

    def start(self, gate):
        self.gate = gate
        self.thread = threading.Thread(target=self.consume)
        self.thread.start()
        return self

    def cancel_preparation(self):
        pass

    def consume(self):
        receiver = self.port.receiver
        while not self.gate.is_open and self.mode is None:
            time.sleep(0.001)
        while True:
            if self.mode == "abort" or (self.mode == "drain" and self.leaves):
                return
            abandoned = receiver.is_abandoned()
            item = receiver.try_recv()
            if item is not None:
                self.items.append(item.audio.samples_f32le)
                if self.delay_s:
                    time.sleep(self.delay_s)
            elif abandoned:
                return
            else:
                time.sleep(0.001)

    def request_shutdown(self, mode):
        self.mode = mode

    def join_and_finalize(self):
        if self.thread is not None:
            self.thread.join()
        return self

    @property
    def frames_received_total(self):
        return len(self.items)

    frames_delivered_total = frames_received_total
    frames_dropped_total = discontinuities_total = failures_total = 0


class Busy:
    """Processes that keep `cores` busy while the round runs."""

    def __init__(self, cores):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        for proc in self.procs:
            os.sched_setaffinity(proc.pid, cores)

    def end(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def draw_plan(rng, busy_share):
    """The round's graph: `operators` as (upstreams, re-entered, recorded labels) with upstreams
    [None] for the source or the indexes of earlier, re-entered operators; the source's own stems."""
    capture = rng.random() < 0.35
    shape = rng.choice(["chain", "chain", "fan-out", "merge"])
    operators = []
    if shape == "chain":
        length = rng.randint(0, 3)
        for position in range(length):
            operators.append(dict(upstream=position - 1 if position else None,
                                  reentered=position == length - 1 or rng.random() < 0.5))
        source_stems = ["direct"] if not operators or rng.random() < 0.5 else []
    elif shape == "merge":
        # The source into one operator, its audio into two, and theirs together into a fourth.
        operators = [dict(upstream=None, reentered=True, stems=[]), dict(upstream=0, reentered=True),
                     dict(upstream=0, reentered=True), dict(upstreams=[1, 2], reentered=True)]
        source_stems = ["direct"] if rng.random() < 0.5 else []
    else:
        # One upstream into two operators: the source's or a re-entered operator's, itself recorded.
        operators = [dict(upstream=None, reentered=True)]
        if rng.random() < 0.5:
            operators += [dict(upstream=0, reentered=True), dict(upstream=0, reentered=True)]
            operators[0]["stems"] = ["after0"]
        else:
            operators.append(dict(upstream=None, reentered=True))
        source_stems = ["direct"] if rng.random() < 0.5 else []
    delays = CAPTURE_DELAYS_MS if capture else PUSHED_DELAYS_MS
    for operator in operators:
        operator.setdefault("upstreams", [operator.pop("upstream", None)])
        operator.pop("upstream", None)
    for index, operator in enumerate(operators):
        operator.setdefault("reentered", False)
        downstream = any(index in other["upstreams"] for other in operators)
        if operator["reentered"]:
            default = [f"after{index}"] if not downstream or rng.random() < 0.7 else []
            operator.setdefault("stems", default)
        else:
            operator["stems"] = []
        operator.update(delay_ms=rng.choice(delays), pattern=rng.choice(PATTERNS), capacity=rng.randint(1, 8))
    # A chain always ends re-entered and recorded.
    if operators and shape == "chain" and not operators[-1]["stems"]:
        operators[-1].update(reentered=True, stems=[f"after{len(operators) - 1}"])
    endpoint = None
    if rng.random() < 0.3:
        reentered = [n for n, operator in enumerate(operators) if operator["reentered"]]
        endpoint = dict(at=rng.choice([None] + reentered[-1:]), delay_ms=rng.choice([0, 0, 5]),
                        leaves=rng.random() < 0.5)
    device = None
    if capture:
        # The source's own stem is where the test finds what the engine lost of the device's audio.
        source_stems = ["direct"]
        rate, buffer = rng.choice([44100, 48000]), rng.randint(64, 2048)
        cycles = max(2, int(0.9 * rate / buffer))
        period_ns = buffer * 1_000_000_000 // rate
        device = dict(rate=rate, buffer=buffer,
                      lost=sorted(rng.sample(range(1, cycles), min(cycles - 1, rng.choice([0, 1, 2, 4])))),
                      late=sorted((cycle, int(period_ns * rng.uniform(0.1, 3.0)))
                                  for cycle in rng.sample(range(1, cycles), min(cycles - 1, rng.choice([0, 2, 5])))),
                      ppm=rng.choice([0, 200, -200]))
        # The capture learns a drifting device's rate from its second packet on: a gap before that
        # is measured at the nominal rate, which may place what follows a sample off; so such a
        # device loses no cycle that early.
        if device["ppm"]:
            device["lost"] = [cycle for cycle in device["lost"] if cycle > 1]
    return dict(source="capture" if capture else "pushed", shape=shape, operators=operators,
                source_stems=source_stems, endpoint=endpoint, ending=rng.choice(["stop", "cancel", "release"]),
                burst=rng.choice([0, 0, 0, 9, 20]) if capture else 0, device=device,
                busy=rng.random() < busy_share, capacity=rng.randint(1, 8),
                run_s=round(rng.uniform(0.0, 0.5), 3), end_after_s=round(rng.uniform(0.0, 0.4), 3))


class Microphone:
    """The round's simulated microphone: a ramp (device sample n at level n mod 65536) in buffers of
    the round's size at its rate, on the manual clock, which the test moves on itself a cycle or a
    run of cycles at a time, about as fast as real time. The test asks the device to lose some
    cycles (a gap of its own, told to the capture as an overrun) and to call back late for others
    (the cycles due meanwhile follow at once); it keeps the account of every cycle."""

    START_NS = 1_000_000_000

    def __init__(self, device):
        self.rate, self.buffer, self.ppm = device["rate"], device["buffer"], device["ppm"]
        self.lose_at, self.late_at = set(device["lost"]), dict(device["late"])
        host_command(VHOST, cmd="reset")
        host_command(VHOST, cmd="add_microphone", uid=MIC, name=MIC, input_device_id="LEDGER-UID",
                     buffer_frames=self.buffer, clock_offset_ppm=self.ppm, signal=dict(kind="ramp"),
                     formats=[dict(sample_rate_hz=self.rate, channels=1, sample_format="f32")])
        host_command(VHOST, cmd="set_default_input", uid=MIC)
        host_command(VHOST, cmd="use_manual_clock", start_ns=self.START_NS)
        self.now, self.fired, self.late_until, self.gaps = self.START_NS, 0, 0, set()
        self.began = None

    def deadline(self, cycle):
        """When cycle `cycle` (from 0) is due: the stream starts where the clock stood, and its
        deadlines are its sample times on its own clock (`ppm` millionths fast or slow against the
        host's) rounded to the nearest nanosecond."""
        frames = (cycle + 1) * self.buffer
        per_second = self.rate * (1_000_000 + self.ppm)
        return self.START_NS + (frames * 1_000_000_000 * 1_000_000 + per_second // 2) // per_second

    def run_to(self, cycles):
        """Runs the cycles up to `cycles` in all, losing or delaying those the round asks for."""
        while self.fired < cycles:
            special = [cycle for cycle in list(self.lose_at) + list(self.late_at) if self.fired <= cycle < cycles]
            upto = min(special, default=cycles)
            if upto > self.fired:
                self.advance_to(upto)
                continue
            cycle = self.fired
            if cycle in self.late_at:
                late_ns = self.late_at.pop(cycle)
                host_command(VHOST, cmd="inject_stream_fault", uid=MIC, fault="late_callback", ns=late_ns)
                self.late_until = max(self.late_until, self.deadline(cycle) + late_ns)
            if cycle in self.lose_at:
                self.lose_at.discard(cycle)
                host_command(VHOST, cmd="inject_stream_fault", uid=MIC, fault="lost_cycle")
                self.gaps.add(cycle)
            self.advance_to(cycle + 1)

    def advance_to(self, cycles):
        target = max(self.deadline(cycles - 1), self.late_until)
        if target > self.now:
            host_command(VHOST, cmd="advance_clock", duration_ns=target - self.now)
            self.now = target
        while self.deadline(self.fired) <= self.now:
            self.fired += 1

    def keep_up(self):
        """The cycles real time has made due since the first call."""
        if self.began is None:
            self.began = time.monotonic()
        due = int((time.monotonic() - self.began) * self.rate / self.buffer) + 1
        self.run_to(due)

    def burst(self, cycles):
        """That many cycles at once: a host that stalled and caught up, as some do."""
        self.run_to(self.fired + cycles)

    @property
    def delivered(self):
        """The cycles that called back, in order."""
        return [cycle for cycle in range(self.fired) if cycle not in self.gaps]


def ramp_value(position):
    """The simulated microphone's sample at `position`, as float32 holds it."""
    return array.array("f", [((position % 65536) - 32768) / 32768.0])[0]


def ramp_level(value):
    return value * 32768.0 + 32768.0


def f32(value):
    return array.array("f", [value])[0]


def resampled_ramp(at):
    """The capture's 48 kHz sample at device position `at` (in 48 000ths of a device sample) on a
    line between the device's samples, as its resampler computes it in float32: the device sample
    itself at a whole position, else the one before it moved toward the next by the fraction."""
    whole, offset = divmod(at, 48000)
    if offset == 0:
        return ramp_value(whole)
    earlier, later = ramp_value(whole), ramp_value(whole + 1)
    return f32(earlier + f32(f32(later - earlier) * f32(offset / 48000)))


class Placed:
    """What a captured stem's WAV must hold, told by the test's own account of the device: every
    delivered sample at its place on the session's timeline (48 kHz samples from the device's first
    sample, to the nearest one: exact at 48 kHz), resampled from 44.1 kHz as a straight line
    between the device's samples (a fresh line after every gap); silence only where the device
    lost a cycle, where the engine lost a whole buffer of it (counted), and after the last sample
    in the frame the stop completed. The buffers the engine lost are found as those whose place
    holds silence; all else is the ramp or fails.

    The frames follow the capture's 10 ms grid: a gap inside a frame keeps the frame (its missing
    part silent), a gap that reaches its end completes it, and the next audio begins a frame of its
    own. A loss counts against the stem in the frame slots its samples touch on that grid; what a
    cancel or a release discards after the file's last frame counts a frame each."""

    def __init__(self, microphone, samples, prefer_lost=False):
        self.mic, self.samples = microphone, samples
        # Silent buffers in a line that a gap or the end follows may lie in frames the reader made
        # and lost or have been lost before it: the file cannot tell. One parse takes them as the
        # first (`ambiguous` says it met such buffers), another as the second.
        self.prefer_lost, self.ambiguous = prefer_lost, False
        self.covered = bytearray(len(samples))  # the samples found at their place
        self.rate, self.buffer = microphone.rate, microphone.buffer
        self.frames = []            # WAV index of each frame the reader made
        self.lost_slots = 0         # what the engine's losses must count
        self.lost_buffers = []      # the buffers it lost
        self.dropped_frames = set()  # where the frames it made and lost were
        self.silence = dict(gaps=0, dropped=0, padding=0)  # in the file: the gaps', the frames lost, the last one's
        self.delivered_samples = len(microphone.delivered) * self.buffer
        # After the file's end, each buffer may have been cut into frames the ending discarded or
        # lost before the reader had it (a run of them counted together from where the partial
        # frame stood): (frame slots counted, frames made) for every way they may have gone.
        self.tail_ways = None
        self.written_samples = self.tail_samples = 0
        self.run()

    def ideal(self, position):
        """Where device sample `position` belongs, in 48 kHz samples from the first one."""
        return position * 48000 / self.rate

    def outputs(self, first, count, segment):
        """The 48 kHz samples of device samples first .. first + count - 1 in a line from device
        sample `segment`: (index in the line, device position as a fraction)."""
        if self.rate == 48000:
            return [(first - segment + k, first + k) for k in range(count)]
        u, v = first - segment, first - segment + count - 1
        low = 0 if u == 0 else (u - 1) * 48000 // self.rate + 1
        # Positions in 48 000ths of a device sample: exact.
        return [(j, segment * 48000 + j * self.rate) for j in range(low, v * 48000 // self.rate + 1)]

    def matches(self, index, position):
        """Whether the WAV holds device sample `position` (at 44.1 kHz, the resampled sample at
        `position` 48 000ths of a device sample) at `index`, exactly; None where the sample cannot
        tell (the ramp's own zero)."""
        if index >= len(self.samples):
            return None
        expected = ramp_value(position) if self.rate == 48000 else resampled_ramp(position)
        if expected == 0.0:
            return None
        return self.samples[index] == expected

    def run(self):
        b, out_end, fill, fstart = self.buffer, 0, 0, 0
        segment = place = None      # the line's first device sample and its WAV index
        gap_positions, lost_positions = [], []
        for cycle in range(self.mic.fired):
            first = cycle * b
            if cycle in self.mic.gaps:
                gap_positions.append(first)
                continue
            if self.ideal(first) >= len(self.samples) and self.tail_ways is None:
                self.tail_ways = self.after_the_file(
                    cycle, (fill, out_end, segment, place, len(lost_positions), len(gap_positions),
                            self.lost_slots, len(self.frames)))
            if segment is None or gap_positions or lost_positions:
                # A line may begin here, at the buffer's place.
                ideal = self.ideal(first)
                candidates = [int(ideal)] if self.rate == 48000 else [math.floor(ideal), math.ceil(ideal)]
                candidates = [c for c in dict.fromkeys(candidates) if c >= out_end]
                assert candidates, f"cycle {cycle}: no place at {ideal:.2f} after {out_end}"
                found = next((c for c in candidates if self.holds(c, self.outputs(first, b, first), first)), None)
                if found is None:
                    # A line that begins in frames the reader made and lost: silent here, its
                    # samples further on.
                    found = next((c for c in candidates if self.in_lost_frames(
                        cycle, c, first, self.frame_start(c, out_end, fill, fstart, segment), strict=True)), None)
                if found is None:
                    self.lose(cycle, candidates[0], self.outputs(first, b, first), f"{ideal:.2f}")
                    lost_positions.append(first)
                    continue
                # The silence before it is what the device and the engine lost.
                silence = found - out_end if segment is not None else found
                missing = len(gap_positions) * b + len(lost_positions) * b
                if segment is None:
                    assert found == 0 and first == 0, f"the file begins at {found} with device sample {first}"
                else:
                    # In 48 kHz samples from the first: at 44.1 kHz, to the nearest one.
                    assert abs(found - ideal) < 1 and abs(silence - missing * 48000 / self.rate) < 2, \
                        (cycle, found, ideal, silence, missing)
                    # The silence the file holds of it, as much as the file reaches.
                    self.silence["gaps"] += max(0, min(found, len(self.samples)) - out_end)
                if lost_positions:
                    # Counted from where the partial frame stands, the device's own gaps apart.
                    self.lost_slots += -(-(fill + self.at_48k(len(lost_positions) * b)) // FRAME)
                if segment is not None and fill > 0:
                    if fill + silence >= FRAME:
                        self.frames.append(fstart)
                        fill = 0
                    else:
                        fill += silence
                if fill == 0:
                    fstart = found
                segment, place = first, found
                gap_positions, lost_positions = [], []
            elif (not self.holds(place, self.outputs(first, b, segment), segment)
                  and not self.in_lost_frames(cycle, place, segment, fstart)):
                # A buffer lost inside a line: its place is silence, and a line begins after it.
                self.lose(cycle, place, self.outputs(first, b, segment), place + self.outputs(first, b, segment)[0][0])
                lost_positions.append(first)
                continue
            outs = self.outputs(first, b, segment)
            for j, position in outs:
                index = place + j
                if index >= len(self.samples):
                    continue
                if self.matches(index, position) is False:
                    # A frame the reader made of it and lost (no buffer for one, its ring full):
                    # a whole frame of silence on its grid.
                    slot = fstart + (index - fstart) // FRAME * FRAME
                    assert not any(self.samples[slot:slot + FRAME]), \
                        f"cycle {cycle}'s samples are neither the ramp at {index} nor silence: {self.near(index)}"
                    self.dropped_frames.add(slot)
                    self.silence["dropped"] += 1
                else:
                    self.covered[index] = 1
            out_end = place + outs[-1][0] + 1
            within = sum(1 for j, _ in outs if place + j < len(self.samples))
            self.written_samples += b if within == len(outs) else 0
            self.tail_samples += b if within < len(outs) else 0
            fill += len(outs)
            while fill >= FRAME:
                self.frames.append(fstart)
                fstart += FRAME
                fill -= FRAME
        if lost_positions:
            # Lost after the last buffer that came: counted from where the partial frame stands.
            self.lost_slots += -(-(fill + self.at_48k(len(lost_positions) * b)) // FRAME)
        if fill > 0:
            self.frames.append(fstart)
            self.silence["padding"] = FRAME - fill

    def after_the_file(self, start, state):
        """Every (frame slots counted, frames made) the buffers from cycle `start` on may come to
        when the file tells nothing of them: each one the reader had (cut into frames) or lost
        before it (a run of lost ones counted together in the slots it touches from where the
        partial frame stands, then bridged with silence to the next one's place), the last partial
        frame completed at the end. `state` is where the account stands before `start`: (partial
        frame's fill, the line's end in the file, its first device sample and place, buffers lost
        and cycles the device lost since)."""
        b = self.buffer
        states = {state}
        for cycle in range(start, self.mic.fired):
            first, following = cycle * b, set()
            for fill, out_end, segment, place, lost, gaps, slots, made in states:
                if cycle in self.mic.gaps:
                    following.add((fill, out_end, segment, place, lost, gaps + 1, slots, made))
                    continue
                following.add((fill, out_end, segment, place, lost + 1, gaps, slots, made))
                if segment is None or lost or gaps:
                    if lost:
                        slots += -(-(fill + self.at_48k(lost * b)) // FRAME)
                    found = math.floor(self.ideal(first) + 0.5)
                    if segment is not None and fill > 0:
                        silence = found - out_end
                        made, fill = (made + 1, 0) if fill + silence >= FRAME else (made, fill + silence)
                    segment, place = first, found
                outs = self.outputs(first, b, segment)
                fill += len(outs)
                made, fill = made + fill // FRAME, fill % FRAME
                following.add((fill, place + outs[-1][0] + 1, segment, place, 0, 0, slots, made))
            states = following
            assert len(states) < 200_000, f"{len(states)} ways after the file's end"
        ways = set()
        for fill, _, _, _, lost, _, slots, made in states:
            if lost:
                slots += -(-(fill + self.at_48k(lost * b)) // FRAME)
            ways.add((slots, made + (fill > 0)))
        return ways

    def holds(self, place, outputs, segment):
        """Whether the WAV holds these outputs of a line from device sample `segment` at `place`
        on: each the ramp at its place, or silence (a frame lost after the reader made it), and
        some of them the ramp."""
        marks = [self.matches(place + j, position) for j, position in outputs]
        silent = [place + j < len(self.samples) and self.samples[place + j] == 0.0 for j, _ in outputs]
        return (all(mark is not False or quiet for mark, quiet in zip(marks, silent))
                and (any(marks) or all(mark is None for mark in marks)))

    def silent_frames(self, outputs, place, fstart):
        """Whether these outputs of a line placed at `place` all lie in whole frames of silence on
        the frame grid running from `fstart` (frames the reader made and lost), as far as the file
        reaches."""
        inside = [place + j for j, _ in outputs if place + j < len(self.samples)]
        slots = {fstart + (index - fstart) // FRAME * FRAME for index in inside}
        return all(slot + FRAME <= len(self.samples) and not any(self.samples[slot:slot + FRAME]) for slot in slots)

    def in_lost_frames(self, cycle, place, segment, fstart, strict=False):
        """Whether buffer `cycle`, silent at its place in the line (from device sample `segment` at
        `place`), lies in frames the reader made and lost rather than being lost before the reader
        had it: the line then runs on, and the next buffer that is not wholly in such frames holds
        the line's samples (a lost buffer would have begun a fresh line). Where no such buffer
        follows before a gap or the end, `strict` says no."""
        b = self.buffer
        for later in range(cycle, self.mic.fired):
            if later in self.mic.gaps:
                break
            outs = self.outputs(later * b, b, segment)
            if not self.silent_frames(outs, place, fstart):
                return later > cycle and self.holds(place, outs, segment)
        if strict:
            return False
        self.ambiguous = True
        return not self.prefer_lost

    @staticmethod
    def frame_start(found, out_end, fill, fstart, segment):
        """Where the frame that a line beginning at `found` starts in lies: the partial frame's,
        unless the silence before the line completes it."""
        if segment is None or fill == 0 or fill + found - out_end >= FRAME:
            return found
        return fstart

    def lose(self, cycle, place, outputs, where):
        """A buffer the engine lost before its reader had it: silence at its place."""
        zeros = [self.samples[place + j] == 0.0 for j, _ in outputs if place + j < len(self.samples)]
        assert zeros and all(zeros), \
            f"cycle {cycle}'s samples are neither the ramp at {where} nor silence: {self.near(place + outputs[0][0])}"
        self.lost_buffers.append(cycle)

    def at_48k(self, samples):
        """Device samples as 48 kHz samples, to the nearest one (a loss is one at least)."""
        ns = (samples * 1_000_000_000 + self.rate // 2) // self.rate
        return max(1, (48000 * ns + 500_000_000) // 1_000_000_000)

    def near(self, at):
        return [round(ramp_level(value), 2) for value in self.samples[max(0, at - 3):at + 5]]


def run_round(plan, root):
    capture = plan["source"] == "capture"
    mic = Microphone(plan["device"]) if capture else None
    session = Session(frame_duration_ms=10, recording_root=root)
    if capture:
        source = session.capture(Source.microphone_default())
    else:
        inp = session.audio_input(48000, 1, capacity_frames=plan["capacity"])
        source = inp.output
        source.send(session.polled_audio())
    for label in plan["source_stems"]:
        source.record(label)
    outputs, calls = [], []
    for index, operator in enumerate(plan["operators"]):
        upstreams = [source if at is None else outputs[at] for at in operator["upstreams"]]
        calls.append(Calls())
        stream = make_operator(session, upstreams, f"op{index}", operator["delay_ms"] / 1000.0,
                               operator["pattern"], operator["capacity"], calls[-1])
        if operator["reentered"]:
            stream = stream.reenter_audio()
            for label in operator["stems"]:
                stream.record(label)
        outputs.append(stream)
    reader, endpoint = None, None
    if plan["endpoint"]:
        reader = Reader(plan["endpoint"]["delay_ms"] / 1000.0, plan["endpoint"]["leaves"])
        registered = session.register_endpoint_provider(
            _EndpointManifest("org.example.ledger-reader", "org.example.ledger-reader.v1",
                              [_PortSpec("audio", "input", PCM, _MediaCaps("audio-pcm"), "one", False)]),
            reader)
        endpoint = session.declare_registered_endpoint(registered, {}, _RouteSettings.bounded_async().with_media(MEDIA))
        at = plan["endpoint"]["at"]
        (source if at is None else outputs[at]).send_to(endpoint, "audio")
    # A stop drains everything pushed: the operators' time per pushed frame bounds how many are
    # pushed, so that a round's drain takes a few seconds at most.
    per_frame_s = {}
    for index, operator in enumerate(plan["operators"]):
        fan = sum(1.0 if upstream is None else sum(plan["operators"][upstream]["pattern"]) / len(
            plan["operators"][upstream]["pattern"]) * per_frame_s[upstream][1] for upstream in operator["upstreams"])
        per_frame_s[index] = (operator["delay_ms"] / 1000.0 * fan, fan)
    call_s = sum(cost for cost, _ in per_frame_s.values())
    most = max(1, int(2.0 / call_s)) if call_s and not capture else None

    main_affinity = os.sched_getaffinity(0)
    cores = set(sorted(main_affinity)[:2])
    load = None
    if plan["busy"]:
        os.sched_setaffinity(0, cores)  # the session's threads start from this one
        load = Busy(cores)
    record = dict(accepted=0, mic=mic, calls=calls, reader=reader, endpoint=endpoint, result=None,
                  ending_s=None, ending_took_s=None)
    try:
        try:
            running = session.start()
        except RuntimeError as error:
            # Two busy processes on its cores may keep the runtime worker from getting ready in
            # time: the start says so and nothing ran.
            if plan["busy"] and str(error).startswith("[session.runtime_start_failed]"):
                return None
            raise
        session_dir = pathlib.Path(root) / f"session-{running.session_id}"
        record["session_dir"] = session_dir
        until = time.monotonic() + plan["run_s"]
        if capture:
            # Buffers as a host delivers them, about as fast as real time, and once a burst of
            # more at once than the hand-off to the reader holds.
            burst_at = until - plan["run_s"] / 2 if plan["burst"] else None
            while time.monotonic() < until + plan["end_after_s"]:
                if burst_at is not None and time.monotonic() >= burst_at:
                    mic.burst(plan["burst"])
                    burst_at = None
                mic.keep_up()
                time.sleep(0.003)
            [stream] = host_command(VHOST, cmd="snapshot")["input_streams"]
            assert (stream["buffer_frames"], stream["callbacks_total"]) == (mic.buffer, len(mic.delivered)), stream
        else:
            while time.monotonic() < until and (most is None or record["accepted"] < most):
                try:
                    inp.try_write(pushed_frame(record["accepted"]))
                    record["accepted"] += 1
                except RuntimeError as error:
                    assert str(error).startswith("[audio_input.full]"), error
                    time.sleep(0.002)
                if record["accepted"] % 4 == 0:
                    running.poll_audio()
            time.sleep(plan["end_after_s"])
        record["ending_s"] = time.monotonic()
        if plan["ending"] == "stop":
            record["result"] = running.stop()
        elif plan["ending"] == "cancel":
            record["result"] = running.cancel()
        else:
            del running
            gc.collect()
        record["ending_took_s"] = time.monotonic() - record["ending_s"]
    finally:
        if load:
            load.end()
            os.sched_setaffinity(0, main_affinity)

    def finished():
        # The summary follows the final manifest: a released session's recording has finished once
        # both are there.
        path = session_dir / "manifest.json"
        return (path.exists() and json.loads(path.read_text())["state"] != "recording"
                and (session_dir / "metrics" / "summary.json").exists())
    wait_until(finished, deadline_s=60)
    if reader is not None:
        wait_until(lambda: reader.thread is None or not reader.thread.is_alive(), deadline_s=60)
    record["manifest"] = json.loads((session_dir / "manifest.json").read_text())
    return record


def path_of(plan, at):
    """The operators on the paths from the source to operator `at` (None: the source itself), each
    once, in order."""
    path = set()
    pending = [at]
    while pending:
        index = pending.pop()
        if index is not None and index not in path:
            path.add(index)
            pending += plan["operators"][index]["upstreams"]
    return sorted(path)


def reached(plan, offered, counts, at):
    """The frames that reached the paths ending at operator `at`'s output (None: the source's):
    what the last operator emitted and, before each operator on the way, the input frames that did
    not reach it (counted in its input frames, whatever it would have emitted for them), each
    operator once however many paths lead through it. `counts` holds each operator's (inputs taken,
    frames emitted)."""
    if at is None:
        return offered
    lost_upstream = 0
    for index in path_of(plan, at):
        taken, emitted = counts[index]
        into = sum(offered if upstream is None else counts[upstream][1]
                   for upstream in plan["operators"][index]["upstreams"])
        lost_upstream += into - taken
    return counts[at][1] + lost_upstream


def reached_range(plan, offered, counts, at):
    """The least and the most of `reached` a stem behind a merge can be told: operators fed by the
    same upstream each miss what it emitted and they did not take, and frames all of them missed
    may have been lost once before the paths part (in the upstream's bridge, counted once) or at
    each one's input (counted at each). Elsewhere both are `reached`."""
    most = reached(plan, offered, counts, at)
    if at is None:
        return most, most
    siblings = {}
    for index in path_of(plan, at):
        upstreams = tuple(plan["operators"][index]["upstreams"])
        if len(upstreams) == 1:
            siblings.setdefault(upstreams, []).append(index)
    shared = 0
    for (upstream,), group in siblings.items():
        if len(group) < 2:
            continue
        into = offered if upstream is None else counts[upstream][1]
        shared += (len(group) - 1) * min(into - counts[index][0] for index in group)
    return most - shared, most


def merged(plan, at):
    """Whether two paths from the source meet at or before operator `at`."""
    return any(len(plan["operators"][index]["upstreams"]) > 1 for index in path_of(plan, at))


def stems_at(plan):
    """Every recorded stem and the operator whose output it records (None: the source)."""
    stems = {label: None for label in plan["source_stems"]}
    for index, operator in enumerate(plan["operators"]):
        stems.update({label: index for label in operator["stems"]})
    return stems


def in_flight(plan, record):
    """The operator call that may have been given up at the ending, at a cancel or a stop that gave
    up: the session's last call, as (operator, call), or None. Every operator call runs on one
    thread, so at a cancel one at most may still run when it comes."""
    calls = [(call[0], index, call) for index, per in enumerate(record["calls"]) for call in per.calls]
    if not calls:
        return None
    if plan["ending"] == "cancel":
        running = [call for _, _, call in calls if call[1] is None or call[1] > record["ending_s"]]
        assert len(running) <= 1, f"{len(running)} operator calls ran on after the cancel: {running}"
    elif not any(error.endswith(GAVE_UP) for error in record["manifest"]["errors"]):
        return None
    # The last call: the one in flight, or the last that ended before the ending came (its result
    # may still have been on its way out).
    _, index, call = max(calls, key=lambda entry: entry[0])
    return index, call


def check_frames(plan, record, entry, at):
    """The stem's WAV holds frames of the source: a pushed stem whole pushed frames in order (every
    one, up to its last, when it records the input itself; behind operators that merge two paths,
    in order along each but not between them); the captured source's own stem every sample the
    device delivered at its place, silence only where the device or the engine lost buffers (see
    Placed); behind operators, frames of the microphone's ramp, each unbroken but where a gap left
    silence inside it. Returns the frames it holds, silence apart."""
    label = entry["label"]
    path = record["session_dir"] / entry["wav_path"]
    if not path.exists():
        # A stem that never received a frame has no file.
        assert (entry["written_frames"], entry["wav_bytes"]) == (0, None), (label, entry)
        return 0
    samples = wav_samples(path)
    if plan["source"] == "capture" and at is None:
        try:
            placed = record["placed"] = Placed(record["mic"], samples)
        except AssertionError as error:
            raise AssertionError(f"{label}: {error}; {record['manifest']['errors']}") from None
        record["parses"] = [placed]
        if placed.ambiguous:
            try:
                record["parses"].append(Placed(record["mic"], samples, prefer_lost=True))
            except AssertionError:
                pass
        inside = [start for start in placed.frames if start + FRAME <= len(samples)]
        written = sum(1 for start in inside if start not in placed.dropped_frames)
        assert inside and len(samples) == inside[-1] + FRAME and inside[-1] not in placed.dropped_frames, \
            f"{label}: {len(samples)} samples end no frame the reader made ({inside[-3:]})"
        # Every silent sample is one the device or the engine lost, or the stop's padding of the
        # last frame; every other one is the device's own at its place.
        silent = sum(1 for index, value in enumerate(samples) if not placed.covered[index])
        expected = placed.silence["gaps"] + placed.silence["dropped"] + (
            placed.silence["padding"] if len(inside) == len(placed.frames) else 0)
        assert silent == expected, (label, silent, placed.silence, placed.lost_buffers, len(samples), placed.frames[-3:])
        loud = [index for index, value in enumerate(samples) if not placed.covered[index] and value != 0.0]
        assert not loud, f"{label}: samples {loud[:5]} hold audio the device did not deliver there"
        return written
    if plan["source"] == "capture":
        # Behind operators, a capture's frames, a gap inside one silent, and silence between
        # frames where the capture's gaps were: a frame begins with sound, or is one the source's
        # own stem holds.
        rate, made = record["mic"].rate, record.get("placed")
        # A frame of silence alone is no frame the capture made (each begins with sound, or holds
        # some), whatever frames of silence the source's stem holds where frames were lost.
        known = set() if made is None else {
            made.samples[start:start + FRAME].tobytes() for start in made.frames
            if start + FRAME <= len(made.samples) and any(made.samples[start:start + FRAME])}
        frames, silences, index = [], [], 0
        while index < len(samples):
            frame = samples[index:index + FRAME]
            if len(frame) == FRAME and (frame[0] != 0.0 or frame.tobytes() in known):
                frames.append(frame)
                index += FRAME
            else:
                assert samples[index] == 0.0, f"{label}: sample {index} is in no frame"
                if silences and silences[-1][0] + silences[-1][1] == index:
                    silences[-1][1] += 1
                else:
                    silences.append([index, 1])
                index += 1
        record.setdefault("parsed", {})[label] = (len(samples), silences[:20])
        wrong = [n for n, frame in enumerate(frames) if not ramp_pieces(frame, rate)]
        assert not wrong, f"{label}: frames {wrong[:5]} are not pieces of the microphone's ramp"
        return len(frames)
    assert len(samples) % FRAME == 0, f"{label}: {len(samples)} samples are not whole frames"
    frames = [samples[start:start + FRAME] for start in range(0, len(samples), FRAME)]
    if plan["source"] == "pushed":
        indexes = [round(frame[0]) - 1 for frame in frames]
        wrong = [n for n, (index, frame) in enumerate(zip(indexes, frames)) if frame != pushed_frame(index)]
        assert not wrong, f"{label}: frames {wrong[:5]} are not frames that were pushed"
        if at is None:
            assert indexes == list(range(len(frames))), f"{label}: holds pushed frames {indexes[:40]}"
        elif not merged(plan, at):
            assert indexes == sorted(indexes), f"{label}: holds pushed frames out of order {indexes[:40]}"
    return len(frames)


def ramp_pieces(samples, rate):
    """Whether the runs of sound in `samples` are each consecutive samples of the simulated
    microphone's ramp at `rate`, resampled to 48 kHz: at 44.1 kHz each run's first sample lies on
    the resampler's grid (a 160th of a device sample), and every sample of the run is the one the
    resampler computes from there."""
    levels = [None if value == 0.0 else ramp_level(value) for value in samples]
    if rate == 48000:
        return all((round(later) - round(earlier)) % 65536 == 1
                   for earlier, later in zip(levels, levels[1:]) if earlier is not None and later is not None)
    runs, start = [], None
    for index, level in enumerate([*levels, None]):
        if level is not None and start is None:
            start = index
        elif level is None and start is not None:
            runs.append((start, index))
            start = None
    for start, end in runs:
        # Found from the first sample, or from the second where the first lies on a line across the
        # ramp's wrap.
        near = [round(levels[at] * 160) * 300 - (at - start) * rate for at in range(start, min(start + 2, end))]
        if not any(all(samples[index] == resampled_ramp(first + (index - start) * rate)
                       for index in range(start, end))
                   for guess in near for first in (guess - 300, guess, guess + 300)):
            return False
    return True


def check_round(plan, record):
    manifest, result = record["manifest"], record["result"]
    stems = stems_at(plan)
    entries = {entry["label"]: entry for entry in manifest["stems"]}
    assert sorted(entries) == sorted(stems)
    counted = {label: 0 for label in stems}
    for error in manifest["errors"]:
        for found in COUNTED.finditer(error):
            counted[found.group(1)] += int(found.group(2))
    written = {}
    for label, at in sorted(stems.items(), key=lambda stem: stem[1] is not None):
        written[label] = check_frames(plan, record, entries[label], at)
        assert entries[label].get("written_frames", 0) == written[label], (label, written[label], record.get("parsed", {}).get(label), entries[label])
    if plan["source"] == "pushed":
        offered = record["accepted"]
    else:
        offered = check_capture(record, written["direct"], counted["direct"], manifest["errors"])

    # What each operator took and emitted; the call in flight at the ending may have been given up,
    # its input then lost and its output never sent: the ledger holds one way or the other.
    counts = [(calls.taken, calls.emitted) for calls in record["calls"]]
    ways = [counts]
    flight = in_flight(plan, record)
    if flight:
        index, call = flight
        given_up = list(counts)
        given_up[index] = (counts[index][0] - 1, counts[index][1] - call[2])
        ways.append(given_up)
    mismatches = []
    def outside(label, at, way):
        low, high = reached_range(plan, offered, way, at)
        return not low <= written[label] + counted[label] <= high

    for way in ways:
        wrong = {label: (written[label], counted[label], reached_range(plan, offered, way, at))
                 for label, at in stems.items() if outside(label, at, way)}
        if not wrong:
            counts = way
            break
        mismatches.append(wrong)
    assert len(mismatches) < len(ways), \
        f"written + counted lost outside reached (label: written, counted, (least, most) reached): {mismatches}; {manifest['errors']}"
    for label, at in stems.items():
        complete = counted[label] == 0 and reached(plan, offered, counts, at) > 0
        assert (entries[label]["finalization_state"] == "complete") == complete, (label, entries[label],
                                                                                   manifest["errors"])
    whole = all(entry["finalization_state"] == "complete" for entry in entries.values()) and not manifest["errors"]
    assert manifest["state"] == ("complete" if whole else "incomplete"), manifest
    summary = json.loads((record["session_dir"] / "metrics" / "summary.json").read_text())
    failed = sum(entry["finalization_state"] != "complete" for entry in entries.values())
    assert (summary["state"], summary["completed_stems"], summary["failed_stems"]) == \
        (manifest["state"], len(entries) - failed, failed), (summary, manifest)

    endpoint_lost = 0
    if record["reader"] is not None:
        endpoint_lost = check_endpoint(plan, record, offered, counts)
    if result is not None:
        assert result.recording.state == manifest["state"]
        assert result.recording.errors() == manifest["errors"]
    if plan["ending"] == "stop":
        # A stop that lost anything on the way to a stem or a must-deliver reader does not say
        # success.
        assert not (result.success and (manifest["state"] != "complete" or endpoint_lost)), \
            (result.success, endpoint_lost, manifest["errors"])
    if plan["ending"] == "cancel":
        assert result.disposition == "cancelled"
        # What the cancel discarded it was asked to discard; anything else lost is a failure.
        beyond = [error for error in manifest["errors"] if not error.endswith("that the cancel discarded")]
        assert result.success == (not beyond), (result.success, manifest["errors"])
        # One call in flight at most (counted exactly by in_flight): the cancel waits for its end
        # and not for a queue of calls. The time after it is the cancel's own work and the files'
        # syncs, which on a loaded machine took up to 3.7 s.
        flight_s = max(0.0, flight[1][1] - record["ending_s"]) if flight and flight[1][1] else 0.0
        assert record["ending_took_s"] < flight_s + CANCEL_MARGIN_S, \
            f"the cancel took {record['ending_took_s']:.3f} s with {flight_s:.3f} s of a call in flight"


def check_capture(record, written, counted, errors):
    """The captured source's own stem: what the engine lost of the device's buffers counts against
    it in the frame slots it touches, as the capture's loss (every buffer came before the ending),
    and what the ending discarded after the file's last frame a frame each; in samples, every
    buffer the device delivered is in the file, lost, or after its end. Returns the frames the
    source offered the session: those the reader made and those its losses count."""
    mic = record["mic"]
    # No file: nothing reached the stem.
    parses = record.get("parses") or [Placed(mic, array.array("f"))]
    by_capture = sum(int(found.group(2)) for error in errors for found in CAPTURE_COUNTED.finditer(error)
                     if found.group(1) == "direct")

    # Frames made and lost after the reader (whole frames of silence) count as the capture's (its
    # ring full) or the stem's (its queue full, or one refused as stale): the file cannot tell which.
    def fitting(placed):
        assert placed.written_samples + placed.tail_samples + len(placed.lost_buffers) * mic.buffer == \
            placed.delivered_samples
        inside = [start for start in placed.frames if start + FRAME <= len(placed.samples)]
        if sum(1 for start in inside if start not in placed.dropped_frames) != written:
            return []
        dropped = len(placed.dropped_frames)
        ways = [(len(placed.frames), placed.lost_slots)] + [(made, slots) for slots, made in placed.tail_ways or ()]
        return [(made, slots) for made, slots in ways
                if counted == slots + made - written and slots <= by_capture <= slots + dropped]

    found = [way for placed in parses for way in fitting(placed)]
    placed = parses[0]
    dropped = len(placed.dropped_frames)
    assert found, \
        (f"the stem counts {by_capture} frames the capture lost and {counted - by_capture} others; the engine lost "
         f"buffers {placed.lost_buffers} of {mic.buffer} samples ({placed.lost_slots} frame slots) and {dropped} frames "
         f"it made, and "
         f"{len(placed.frames) - dropped - written} frames came after the file's last (or, the ways those after it may have gone: "
         f"{sorted(placed.tail_ways or ())[:20]}); "
         f"{errors}")
    made, slots = found[0]
    result = record["result"]
    if result is not None:
        [source] = result.metrics.sources
        assert source.callback_buffers_total == len(mic.delivered), (source.callback_buffers_total, mic.delivered)
    return made + slots


def check_endpoint(plan, record, offered, counts):
    """The reader got the frames that reached it, in order, and what it did not get is counted on
    its route or at the inputs of the operators on its path. Returns what its route dropped
    (released sessions: what it missed)."""
    reader, at = record["reader"], plan["endpoint"]["at"]
    got = len(reader.items)
    if plan["source"] == "capture":
        assert all(ramp_pieces(array.array("f", item), record["mic"].rate) for item in reader.items), \
            "the reader got frames that are not pieces of the microphone's ramp"
    else:
        indexes = [round(array.array("f", item)[0]) - 1 for item in reader.items]
        assert all(item == pushed_frame(index).tobytes() for index, item in zip(indexes, reader.items)), \
            "the reader got frames that were not pushed"
        # Behind a merge the two paths' frames interleave as they come.
        if not merged(plan, at):
            assert indexes == sorted(indexes), f"the reader got pushed frames out of order: {indexes[:40]}"
    least, expected = reached_range(plan, offered, counts, at)
    result = record["result"]
    if result is None:
        assert got <= expected, (got, expected)
        return expected - got
    routes = [route.frames_dropped_total for route in result.metrics.routes
              if route.endpoint_id == record["endpoint"].id]
    routes += [route.output.dropped_total for route in result.metrics.derived_routes
               if route.endpoint_id == record["endpoint"].id]
    assert len(routes) == 1, routes
    # What the operators on its path refused or left queued is counted at their inputs
    # (`input_dropped_total`, the refused ones included), not on the reader's route; operators are
    # numbered in the order the test declared them.
    operators = sorted(result.metrics.operators, key=lambda metrics: metrics.operator_instance_id)
    upstream = sum(operators[index].worker.input_dropped_total for index in path_of(plan, at))
    # What was lost before the plan, by the capture or on its way into the plan: the same for every
    # stem and route behind the capture, as the manifest tells it (every round records one).
    before_plan = {}
    for error in record["manifest"]["errors"]:
        for found in BEFORE_PLAN.finditer(error):
            before_plan[found.group(1)] = before_plan.get(found.group(1), 0) + int(found.group(2))
    upstream += max(before_plan.values(), default=0)
    accounted = got + routes[0] + upstream
    if plan["ending"] == "cancel":
        # A cancel discards what is still on its way to the reader without counting it on its route.
        assert accounted <= expected, \
            f"the reader got {got} + its route dropped {routes[0]} + its path lost {upstream} > reached {expected}"
    else:
        assert least <= accounted <= expected, \
            (f"the reader got {got} + its route dropped {routes[0]} + its path lost {upstream}: not {least} to {expected}; "
             f"{record['manifest']['errors']}")
    return routes[0]


@pytest.mark.timeout(0 if ROUNDS else 300)
def test_every_ending_of_a_random_graph_accounts_for_every_frame_on_each_stem(tmp_path):
    first = int(os.environ.get("TDV_ENDINGS_SEED", "9800"))
    busy_share = float(os.environ.get("TDV_ENDINGS_BUSY", "0.3"))
    limit = int(ROUNDS) if ROUNDS else 10_000
    budget_s = None if ROUNDS else 50.0
    started = time.monotonic()
    failures, ran = [], 0
    host_command(VHOST, cmd="reset")
    for n in range(limit):
        if budget_s is not None and n > 0 and time.monotonic() - started > budget_s:
            break
        seed = first + n
        plan = draw_plan(random.Random(seed), busy_share)
        ran += 1
        try:
            record = run_round(plan, tmp_path / f"round-{seed}")
            if record is not None:
                check_round(plan, record)
        except Exception as error:  # every round runs, each failure with its seed
            failures.append(f"seed {seed} (TDV_ENDINGS_SEED={seed} TDV_ENDINGS_ROUNDS=1 TDV_ENDINGS_BUSY={busy_share})"
                            f": {plan}: {type(error).__name__}: {error}")
    # The next tests start their own clocks: the host goes back to the real one.
    host_command(VHOST, cmd="use_real_clock")
    host_command(VHOST, cmd="reset")
    if failures:
        pytest.fail(f"{len(failures)} of {ran} rounds failed:\n" + "\n".join(failures), pytrace=False)
