"""The stand-in's WebRTC peers against each other: its publisher mode connects to its answerer
modes over the signalling protocol, and the answerer's report must show what was sent."""

import asyncio
import contextlib
import json
import select
import socket
import subprocess
import time
from pathlib import Path

import pytest
import websockets

import relay_standin

STANDIN = Path(__file__).with_name("relay_standin.py")
PYTHON = "/usr/bin/python3"
# aiortc's G.711 codecs import a module Python 3.11 marks deprecated.
pytestmark = pytest.mark.filterwarnings("ignore:'audioop' is deprecated:DeprecationWarning")


@contextlib.contextmanager
def stand_in(tmp_path, *args, host="127.0.0.1"):
    report = tmp_path / "standin.json"
    process = subprocess.Popen([PYTHON, str(STANDIN), "--host", host, "--report", str(report), *args],
                               stdout=subprocess.PIPE, text=True)
    try:
        # Loading the WebRTC stack takes the stand-in a second or two on an idle machine and tens
        # of seconds on a busy one; the limit only tells a slow start from one that never comes.
        ready, _, _ = select.select([process.stdout], [], [], 120)
        line = process.stdout.readline() if ready else ""
        assert line.strip().isdigit(), f"the stand-in printed no port: {line!r}"
        yield int(line), report
    finally:
        process.terminate()
        process.wait(10)


def publish(tmp_path, port, *args, host="127.0.0.1"):
    """Runs the publisher mode in this process: its aiortc is loaded once for all the tests. The
    connection is given 30 s (a test's own --timeout-ms comes later and wins): two peers in Python
    connect within a second on an idle machine and within seconds on a busy one."""
    report = tmp_path / "publisher.json"
    url_host = f"[{host}]" if ":" in host else host
    status = relay_standin.run_publisher(relay_standin.parse_args(
        ["--mode", "publisher", "--url", f"ws://{url_host}:{port}/v1/signal", "--report", str(report),
         "--timeout-ms", "30000", *args]))
    return status, json.loads(report.read_text())


def report_when(path, condition, timeout=30.0):
    """The report once `condition` holds for it (figures are written a little after the media)."""
    until = time.monotonic() + timeout
    while True:
        current = json.loads(path.read_text())
        if condition(current) or time.monotonic() >= until:
            return current
        time.sleep(0.02)


def test_tones_arrive_whole_by_bus_id(tmp_path):
    with stand_in(tmp_path, "--mode", "answerer") as (port, report_path):
        status, published = publish(tmp_path, port, "--duration-ms", "1500")
        report = report_when(report_path, lambda r: r["disconnects"] == 1)
    assert status == 0, published
    assert published["runs"][0]["handshake_ms"] > 0
    assert report["connected"] and report["handshake_ms"] > 0
    assert report["leave_seen"] and report["close_frame_seen"]
    assert report["offer_candidates"] and all(" 127.0.0.1 " in c for c in report["offer_candidates"])
    answer_candidates = [line for line in report["answer_sdp"].split("\r\n") if line.startswith("a=candidate:")]
    assert answer_candidates and all(" 127.0.0.1 " in c for c in answer_candidates)
    assert set(report["buses"]) == {"1", "2"}
    assert report["unknown_ssrc_packets"] == 0
    frames_made = published["runs"][0]["frames_made"]
    for bus, frequency in (("1", 440), ("2", 660)):
        figures = report["buses"][bus]
        # Most of what the publisher made in its 1.5 s (its track runs on the publisher's clock);
        # the last frames may still be on their way when it leaves, and on a busy machine its sender
        # falls a few hundred milliseconds behind the track.
        assert frames_made[bus] >= 5, frames_made
        assert figures["packets"] >= frames_made[bus] // 2, (figures["packets"], frames_made)
        assert figures["peak_hz"] == pytest.approx(frequency, abs=2)
        assert figures["sequence_gaps"] == 0 and figures["sequence_disorder"] == 0
        assert figures["timestamp_steps"] == {"960": figures["packets"] - 1}
        assert figures["decode_errors"] == 0
        assert figures["without_audio_level"] == 0 and len(figures["audio_levels"]) == figures["packets"]
        assert sum(figures["voice_activity"].values()) == figures["packets"]
        assert figures["arrival_ms"] == sorted(figures["arrival_ms"])
    assert report["buses"]["1"]["ssrc"] != report["buses"]["2"]["ssrc"]


def connected(status, published, report):
    return status == 0 and report["connected"] and report["handshake_ms_all"]


CASES = [
    # candidates as ICE messages before the answer, or after it while ICE runs
    (["--mode", "answerer", "--candidates", "before"], [], connected),
    (["--mode", "answerer", "--candidates", "after"], [], connected),
    # an ERROR after the answer is no reason to stop
    (["--mode", "late_error"], [], connected),
    # the bench's repeated handshakes against one stand-in
    (["--mode", "answerer"], ["--runs", "3"],
     lambda status, published, report: status == 0 and len(published["handshake_ms"]) == 3
     and report["sessions"] == 3 and len(report["handshake_ms_all"]) == 3),
    # a spray every 2 ms for 2 s: hundreds of datagrams even when a busy machine holds the stand-in's
    # timers back, of which 50 are enough to cross the connection's every step
    (["--mode", "spray", "--spray-interval-ms", "2"], ["--duration-ms", "2000"],
     lambda status, published, report: connected(status, published, report) and report["spray_sent"] > 50),
    (["--mode", "dtls_close", "--dtls-close-ms", "100"], ["--duration-ms", "800"],
     lambda status, published, report: connected(status, published, report) and report["dtls_close_sent"]
     and published["runs"][0]["dtls_closed_by_peer"]),
    (["--mode", "drop_stun"], ["--timeout-ms", "1500"],
     lambda status, published, report: status == 1 and not report["connected"] and report["stun_dropped"] > 0
     and report["leave_seen"] and published["runs"][0]["error"] == "not connected within 1500 ms"),
    # an answer whose fingerprint is not its certificate's: no publisher may connect to it
    (["--mode", "bad_fingerprint"], ["--timeout-ms", "3000"],
     lambda status, published, report: status == 1 and not published["runs"][0]["connected"]
     and report["sessions"] == 1),
]


@pytest.mark.parametrize("standin_args, publisher_args, holds", CASES,
                         ids=["candidates_before", "candidates_after", "late_error", "runs", "spray", "dtls_close",
                              "drop_stun", "bad_fingerprint"])
def test_modes(tmp_path, standin_args, publisher_args, holds):
    with stand_in(tmp_path, *standin_args) as (port, report_path):
        status, published = publish(tmp_path, port, "--duration-ms", "200", *publisher_args)
        report = report_when(report_path, lambda r: r["disconnects"] == len(published["runs"]))
    assert holds(status, published, report), (published, {k: v for k, v in report.items() if k != "answer_sdp"})


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_ipv6_loopback(tmp_path):
    with stand_in(tmp_path, "--mode", "answerer", host="::1") as (port, report_path):
        status, published = publish(tmp_path, port, "--duration-ms", "300", host="::1")
        report = report_when(report_path, lambda r: r["disconnects"] == 1 and r["buses"])
    assert status == 0, published
    assert report["connected"] and all(" ::1 " in c for c in report["offer_candidates"])
    assert report["buses"]["2"]["peak_hz"] == pytest.approx(660, abs=5)


OFFER_WITHOUT_ICE = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendonly\r\na=rtpmap:111 opus/48000/2\r\n"


def test_an_offer_aiortc_refuses_is_answered_with_an_error(tmp_path):
    async def exchange(port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/v1/signal") as ws:
            await ws.send(json.dumps({"type": "PUBLISH", "room_id": "r", "token": "t", "sdp_offer": OFFER_WITHOUT_ICE}))
            return json.loads(await asyncio.wait_for(ws.recv(), 10))

    with stand_in(tmp_path, "--mode", "answerer") as (port, report_path):
        reply = asyncio.run(exchange(port))
        report = report_when(report_path, lambda r: r["disconnects"] == 1)
    assert reply["type"] == "ERROR" and reply["code"] == "bad_offer"
    assert report["answer_error"] == "cannot answer the offer: ICE username fragment or password is missing"
    assert not report["connected"]
