"""A pushed tone published to a relay from Python.

The example starts the loopback relay stand-in of the tests (tests/relay_standin/relay_standin.py,
which needs aiortc) as its WebRTC answerer, declares a Session with one pushed audio input published
as the AudioBus "tone", pushes one second of a 440 Hz tone in real time, stops, and prints the route's
outcome and what the stand-in received. It exits non-zero when the publication failed, so it runs
as a test as well. Against a real relay, pass its https URL, relay session id and source token to
`Session.relay` instead.
"""

import array
import importlib.util
import json
import math
import pathlib
import selectors
import subprocess
import sys
import tempfile
import time

from tindervox._native import Session

STAND_IN = pathlib.Path(__file__).resolve().parents[1] / "tests/relay_standin/relay_standin.py"
TOKEN = "example-source-token"
FRAME = 960  # samples of one 20 ms frame at 48 kHz, the default Session's frame
FRAMES = 50  # one second
STAND_IN_PACKAGES = ("websockets", "aiortc")


def start_stand_in(report):
    """The stand-in's answerer on 127.0.0.1 and the port it printed on its first line."""
    missing = [name for name in STAND_IN_PACKAGES if importlib.util.find_spec(name) is None]
    if missing:
        raise SystemExit(f"python_relay: the relay stand-in needs the Python packages {' and '.join(STAND_IN_PACKAGES)}; "
                         f"missing: {', '.join(missing)} (Debian: {' '.join('python3-' + n for n in missing)})")
    process = subprocess.Popen([sys.executable, str(STAND_IN), "--mode", "answerer", "--host", "127.0.0.1",
                                "--report", str(report), "--expected-token", TOKEN],
                               stdout=subprocess.PIPE, text=True)
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout=30):
            process.kill()
            raise SystemExit("the relay stand-in printed no port (is aiortc installed?)")
    first = process.stdout.readline().strip()
    if not first.isdigit():
        process.kill()
        raise SystemExit(f"python_relay: the relay stand-in did not start (exit status {process.wait(10)}; "
                         f"it needs {' and '.join(STAND_IN_PACKAGES)}); it printed {first!r}")
    return process, int(first)


def tone(index, hz=440.0):
    return array.array("f", [0.25 * math.sin(2 * math.pi * hz * (index * FRAME + i) / 48000) for i in range(FRAME)])


def push(inp, samples):
    """One frame, retried while the input is full (normal back-pressure)."""
    while True:
        try:
            inp.try_write(samples)
            return
        except RuntimeError as error:
            if not str(error).startswith("[audio_input.full]"):
                raise
            time.sleep(0.002)


def main():
    with tempfile.TemporaryDirectory() as directory:
        report = pathlib.Path(directory) / "relay.json"
        stand_in, port = start_stand_in(report)
        try:
            session = Session()
            inp = session.audio_input(48000, 1)  # frames of the session's own 20 ms
            publisher = session.relay(f"http://127.0.0.1:{port}", "example-session", TOKEN)
            inp.output.publish(publisher, "tone")
            running = session.start()
            try:
                began = time.monotonic()
                for index in range(FRAMES):
                    time.sleep(max(0.0, began + index * 0.02 - time.monotonic()))
                    push(inp, tone(index))
            finally:
                result = running.stop()

            [outcome] = result.relay_outcomes()
            print(f"bus {outcome.bus_id}: {outcome.frames_received_total} frames received, "
                  f"{outcome.rtp_packets_sent_total} RTP packets ({outcome.rtp_payload_bytes_sent_total} bytes) sent, "
                  f"{outcome.failures_total} failures, error {outcome.error}")
            # The stand-in writes its final figures once the connection has ended.
            figures = {}
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and figures.get("disconnects", 0) < 1:
                time.sleep(0.05)
                figures = json.loads(report.read_text()) if report.exists() else {}
            received = figures.get("buses", {}).get("tone", {})
            print(f"stand-in: token matches {figures.get('token_matches')}, {received.get('packets')} packets, "
                  f"{received.get('decoded_samples')} samples decoded, peak at {received.get('peak_hz')} Hz")
        finally:
            stand_in.terminate()
            stand_in.wait(10)
            stand_in.stdout.close()
    ok = result.success and outcome.error is None and outcome.rtp_packets_sent_total > 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
