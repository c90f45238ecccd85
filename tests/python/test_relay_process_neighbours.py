"""Relay publishing from a process that also uses another WebRTC library, and to a relay at an IPv6
address. Each publication runs in a child interpreter of its own, so that what the process set up
before it (libsrtp above all, which aiortc initialises too) is exactly what the test says."""

import importlib.util
import json
import subprocess
import sys

import pytest

from conftest import final_stand_in_figures, relay_stand_in_answerer, subprocess_env

TOKEN = "relay-token-" + "7a3e9c1b5d2f" * 4
BUS = "tone-440"

# Run as a child: the steps named on its command line, in order, then one JSON line of what each
# gave. "aiortc": two aiortc peer connections of this process send audio one to the other over
# SRTP; "publish URL": a 440 Hz tone published to the relay at URL.
CHILD = r"""
import asyncio
import json
import math
import sys
import time
from array import array

TOKEN = sys.argv[1]
BUS = sys.argv[2]


async def aiortc_audio_arrives():
    import aioice
    from aiortc import RTCConfiguration, RTCPeerConnection
    from aiortc.mediastreams import AudioStreamTrack

    # Loopback only: by default aioice gathers on the machine's real networks.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    sender = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    receiver = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    arrived = asyncio.get_running_loop().create_future()

    @receiver.on("track")
    def on_track(track):
        async def first_frame():
            try:
                await track.recv()
                arrived.done() or arrived.set_result(True)
            except Exception as error:
                arrived.done() or arrived.set_result(repr(error))
        asyncio.ensure_future(first_frame())

    sender.addTrack(AudioStreamTrack())
    try:
        await sender.setLocalDescription(await sender.createOffer())
        await receiver.setRemoteDescription(sender.localDescription)
        await receiver.setLocalDescription(await receiver.createAnswer())
        await sender.setRemoteDescription(receiver.localDescription)
        return await asyncio.wait_for(arrived, 10)
    except Exception as error:
        return repr(error)
    finally:
        await sender.close()
        await receiver.close()


def publish(url):
    from tindervox._native import Session

    session = Session()
    inp = session.audio_input(48000, 1, frame_samples_per_channel=960)
    inp.output.publish(session.relay(url, "relay-session", TOKEN), BUS)
    try:
        running = session.start()
    except RuntimeError as error:
        return {"error": str(error)}
    began = time.monotonic()
    for index in range(30):
        time.sleep(max(0.0, began + index * 0.02 - time.monotonic()))
        samples = array("f", [0.25 * math.sin(2 * math.pi * 440 * (index * 960 + i) / 48000) for i in range(960)])
        inp.try_write(samples)
    outcome = running.stop().relay_outcomes()[0]
    return {"error": outcome.error, "packets": outcome.rtp_packets_sent_total}


results = []
steps = sys.argv[3:]
while steps:
    step = steps.pop(0)
    results.append(asyncio.run(aiortc_audio_arrives()) if step == "aiortc" else publish(steps.pop(0)))
print(json.dumps(results))
"""


@pytest.fixture
def stand_in(request, tmp_path):
    """The stand-in's WebRTC answerer on the host the test names (127.0.0.1 by default): the
    relay's URL and the path of the stand-in's report."""
    if importlib.util.find_spec("aiortc") is None:
        pytest.skip("the relay stand-in needs aiortc")
    host = getattr(request, "param", "127.0.0.1")
    report = tmp_path / "relay.json"
    with relay_stand_in_answerer(report, TOKEN, host) as port:
        if port is None:
            pytest.skip(f"the relay stand-in cannot listen on {host}")
        url_host = f"[{host}]" if ":" in host else host
        yield f"http://{url_host}:{port}", report


def run_child(*steps):
    finished = subprocess.run([sys.executable, "-c", CHILD, TOKEN, BUS, *steps], env=subprocess_env(),
                              capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr[-2000:]
    return json.loads(finished.stdout.strip().splitlines()[-1])


def expect_published(result, report):
    assert result["error"] is None
    assert result["packets"] > 0
    figures = final_stand_in_figures(report)
    assert figures.get("buses", {}).get(BUS, {}).get("peak_hz") == pytest.approx(440, abs=2)


@pytest.mark.parametrize("order", ["aiortc_first", "publisher_first"])
def test_a_process_shares_libsrtp_with_aiortc(stand_in, order):
    url, report = stand_in
    steps = ["aiortc", "publish", url] if order == "aiortc_first" else ["publish", url, "aiortc"]
    results = run_child(*steps)
    aiortc_result, published = (results[0], results[1]) if order == "aiortc_first" else (results[1], results[0])
    assert aiortc_result is True
    expect_published(published, report)


@pytest.mark.parametrize("stand_in", ["::1"], indirect=True)
def test_a_relay_at_an_ipv6_address(stand_in):
    url, report = stand_in
    (published,) = run_child("publish", url)
    expect_published(published, report)
