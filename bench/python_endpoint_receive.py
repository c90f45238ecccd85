"""What a Python endpoint pays to take one queued 10 ms frame (480 mono samples, 1920 bytes) from its
receiver with `try_recv`, beside the plain copy of those bytes through `bytes(memoryview)`.

Run against a build's module: PYTHONPATH=build/python python3 bench/python_endpoint_receive.py
(the default preset; a sanitizer build runs too, with inflated numbers). Prints both costs in
nanoseconds per frame and their ratio, expected below 15."""

import time
from array import array

from tindervox._native import Session, _EndpointManifest, _MediaCaps, _PortSpec, _RouteSettings, _SignalSpec

FRAME = 480
ROUNDS = 300
QUEUED = 3  # frames written per round, within the realtime route's queue


class Running:
    def request_shutdown(self, mode):
        pass

    def join_and_finalize(self):
        return self

    frames_received_total = frames_delivered_total = frames_dropped_total = 0
    discontinuities_total = failures_total = 0


class Prepared:
    def __init__(self, factory, inputs):
        self.factory, self.inputs = factory, inputs

    def start(self, gate):
        self.factory.gate = gate
        return Running()

    def cancel_preparation(self):
        pass


class Factory:
    def __init__(self):
        self.receiver, self.gate = None, None

    def validate_configuration(self, configuration):
        pass

    def preparation_group(self, session_id, configuration):
        return None

    def prepare(self, inputs):
        self.receiver = inputs[0].receiver
        return Prepared(self, inputs)


def main():
    factory = Factory()
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    manifest = _EndpointManifest("bench.endpoint", "bench.endpoint.v1",
                                 [_PortSpec("audio", "input", _SignalSpec("pcm-audio"), _MediaCaps("audio-pcm"), "one",
                                            True)])
    registered = session.register_endpoint_provider(manifest, factory)
    inp.output.send_to(session.declare_registered_endpoint(registered, {}, _RouteSettings.realtime_audio()), "audio")
    running = session.start()
    while not factory.gate.is_open:
        time.sleep(0.001)

    samples = array("f", [0.25] * FRAME)
    payload = samples.tobytes()
    receive_ns = copy_ns = frames = 0
    for _ in range(ROUNDS):
        for _ in range(QUEUED):
            inp.try_write(samples)
        time.sleep(QUEUED * 0.010 + 0.010)
        while True:
            started = time.perf_counter_ns()
            item = factory.receiver.try_recv()
            elapsed = time.perf_counter_ns() - started
            if item is None:
                break
            receive_ns += elapsed
            frames += 1
            started = time.perf_counter_ns()
            copied = bytes(memoryview(payload))
            copy_ns += time.perf_counter_ns() - started
            del copied, item
    running.stop()
    per_receive, per_copy = receive_ns / frames, copy_ns / frames
    print(f"frames taken: {frames}")
    print(f"try_recv per frame: {per_receive:.0f} ns")
    print(f"bytes(memoryview) of {len(payload)} bytes: {per_copy:.0f} ns")
    print(f"ratio: {per_receive / per_copy:.1f} (expected below 15)")


if __name__ == "__main__":
    main()
