"""The stand-in's WebRTC peers on aiortc: the answerer that plays the relay's media side and
measures what arrives per bus, and the publisher that plays a sender against a stand-in.

Both stay on one loopback address: aioice gathers host candidates there only, with no STUN server.
Imported by relay_standin.py only for the modes that need a real connection.
"""

import asyncio
import collections
import fractions
import ipaddress
import json
import random
import re
import select
import socket
import struct
import threading
import time
import urllib.parse
import zlib

import aioice.ice
import av
import numpy
import websockets
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcdtlstransport import RTCDtlsTransport
from aiortc.sdp import candidate_from_sdp

AUDIO_LEVEL_URI = "urn:ietf:params:rtp-hdrext:ssrc-audio-level"
MID_URI = "urn:ietf:params:rtp-hdrext:sdes:mid"
SAMPLE_RATE = 48000
# The frequency figure looks at the latest 4 s of each bus: fine enough for a fraction of a hertz,
# and short enough that the figures never hold up the event loop that answers ICE.
PCM_LIMIT = 4 * SAMPLE_RATE
# Per-packet lists in the report stop growing here.
LIST_LIMIT = 3000
# How long media is still measured after the publisher's signalling connection has ended.
FINISH_GRACE = 0.3


# Above any real candidate in priority, at addresses no datagram can be sent to: port 0 and the
# broadcast address.
UNUSABLE_CANDIDATES = [
    "candidate:u0 1 udp 2147483647 127.0.0.1 0 typ host",
    "candidate:u1 1 udp 2147483647 255.255.255.255 9 typ host",
]


def limit_gathering_to(host):
    """Makes aioice gather host candidates on `host` alone, which must be a loopback address.

    By default it walks every interface and leaves loopback out, which would put the tests on the
    machine's real networks.
    """
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        address = None
    if address is None or not address.is_loopback:
        raise ValueError(f"the WebRTC peers use a loopback IP address (127.0.0.1 or ::1), not {host}")
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [str(address)]


def new_peer_connection():
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


def compact(value):
    return json.dumps(value, separators=(",", ":"))


# --- The offer, as the relay reads it ------------------------------------------------------------

class OfferInfo:
    """What the answerer needs from an offer to tell the buses apart and to reach the publisher."""

    def __init__(self, sdp, stream_to_bus):
        self.extmap = {}
        self.candidates = []
        self.ssrc_bus = {}
        self.mid_bus = {}
        sections = [[]]
        for line in sdp.replace("\r\n", "\n").split("\n"):
            line = line.strip()
            if line.startswith("m="):
                sections.append([])
            sections[-1].append(line)
        for index, lines in enumerate(sections):
            mid = stream = None
            # Each SSRC with the stream its own msid line names, if any.
            ssrc_streams = {}
            for line in lines:
                if line.startswith("a=extmap:"):
                    fields = line[len("a=extmap:"):].split()
                    element = fields[0].split("/")[0] if fields else ""
                    if len(fields) >= 2 and element.isdigit():
                        self.extmap.setdefault(fields[1], int(element))
                elif line.startswith("a=candidate:"):
                    self.candidates.append(line[2:])
                elif line.startswith("a=mid:"):
                    mid = line[len("a=mid:"):]
                elif line.startswith("a=msid:"):
                    stream = (line[len("a=msid:"):].split() or [None])[0]
                elif match := re.match(r"a=ssrc:(\d+)(?: msid:(\S+))?", line):
                    ssrc = int(match.group(1))
                    ssrc_streams[ssrc] = match.group(2) or ssrc_streams.get(ssrc)
            if index == 0:
                continue
            for ssrc, own in ssrc_streams.items():
                if own or stream:
                    self.ssrc_bus[ssrc] = stream_to_bus.get(own or stream, own or stream)
            if mid is not None and stream:
                self.mid_bus[mid] = stream_to_bus.get(stream, stream)

    def host_addresses(self):
        """The offer's host candidates on loopback addresses: the only ones the stand-in sends to."""
        found = []
        for attribute in self.candidates:
            fields = attribute.split()
            if len(fields) < 8 or fields[2].lower() != "udp" or fields[7] != "host":
                continue
            try:
                if ipaddress.ip_address(fields[4]).is_loopback:
                    found.append((fields[4], int(fields[5])))
            except ValueError:
                continue
        return found


# --- RTP as it arrives ---------------------------------------------------------------------------

def parse_rtp(data, level_id, mid_id):
    """The fields the figures need from one decrypted RTP packet, or None when it is not RTP."""
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    count = data[0] & 0x0F
    sequence, timestamp, ssrc = struct.unpack_from("!HII", data, 2)
    packet = {"pt": data[1] & 0x7F, "seq": sequence, "ts": timestamp, "ssrc": ssrc,
              "level": None, "vad": None, "mid": None}
    offset = 12 + 4 * count
    if data[0] & 0x10:
        if len(data) < offset + 4:
            return None
        profile, words = struct.unpack_from("!HH", data, offset)
        offset += 4
        block = data[offset:offset + 4 * words]
        offset += 4 * words
        if len(block) != 4 * words:
            return None
        for element, value in header_extensions(profile, block):
            if element == level_id and value:
                packet["vad"] = bool(value[0] & 0x80)
                packet["level"] = value[0] & 0x7F
            elif element == mid_id and value:
                packet["mid"] = value.decode("ascii", "replace")
    end = len(data)
    if data[0] & 0x20 and data[-1] <= end - offset:
        end -= data[-1]
    packet["payload"] = bytes(data[offset:end])
    return packet


def header_extensions(profile, block):
    index = 0
    if profile == 0xBEDE:
        while index < len(block):
            if block[index] == 0:
                index += 1
                continue
            element, length = block[index] >> 4, (block[index] & 0x0F) + 1
            if element == 15:
                return
            yield element, block[index + 1:index + 1 + length]
            index += 1 + length
    elif profile & 0xFFF0 == 0x1000:
        while index + 1 < len(block):
            if block[index] == 0:
                index += 1
                continue
            element, length = block[index], block[index + 1]
            yield element, block[index + 2:index + 2 + length]
            index += 2 + length


def peak_frequency(samples, rate):
    """The strongest frequency, refined between FFT bins; None for less than 0.1 s of sound."""
    if len(samples) < rate // 10:
        return None
    windowed = samples * numpy.hanning(len(samples))
    spectrum = numpy.abs(numpy.fft.rfft(windowed))
    spectrum[0] = 0.0
    peak = int(numpy.argmax(spectrum))
    offset = 0.0
    if 0 < peak < len(spectrum) - 1:
        left, centre, right = (numpy.log(max(v, 1e-12)) for v in spectrum[peak - 1:peak + 2])
        bend = left - 2 * centre + right
        if bend != 0:
            offset = 0.5 * (left - right) / bend
    return round(float((peak + offset) * rate / len(samples)), 2)


class BusFigures:
    """The media figures of one bus, from its packets in arrival order."""

    def __init__(self, ssrc, mid):
        self.ssrc = ssrc
        self.mid = mid
        self.packets = 0
        self.gaps = 0
        self.disorder = 0
        self.steps = collections.Counter()
        self.payload_types = set()
        self.levels = []
        self.vad = collections.Counter()
        self.without_level = 0
        self.arrivals = []
        self.decode_errors = 0
        self.pcm = []
        self.pcm_samples = 0
        self.decoded_samples = 0
        self.rate = SAMPLE_RATE
        self.last = None
        self.decoder = av.CodecContext.create("opus", "r")

    def add(self, packet, arrival_ms):
        self.packets += 1
        self.payload_types.add(packet["pt"])
        if len(self.arrivals) < LIST_LIMIT:
            self.arrivals.append(arrival_ms)
        if packet["level"] is None:
            self.without_level += 1
        else:
            self.vad["1" if packet["vad"] else "0"] += 1
            if len(self.levels) < LIST_LIMIT:
                self.levels.append(packet["level"])
        if self.last is not None:
            ahead = (packet["seq"] - self.last[0]) & 0xFFFF
            if ahead == 0 or ahead >= 0x8000:
                self.disorder += 1
                self.decode(packet["payload"])
                return
            self.gaps += ahead - 1
            if ahead == 1:
                self.steps[str((packet["ts"] - self.last[1]) & 0xFFFFFFFF)] += 1
        self.last = (packet["seq"], packet["ts"])
        self.decode(packet["payload"])

    def decode(self, payload):
        try:
            frames = self.decoder.decode(av.Packet(payload))
        except (av.AVError, ValueError):
            self.decode_errors += 1
            return
        for frame in frames:
            array = frame.to_ndarray().astype(numpy.float64)
            channels = len(frame.layout.channels)
            mono = array.mean(axis=0) if frame.format.is_planar else array.reshape(-1, channels).mean(axis=1)
            self.rate = frame.sample_rate
            self.pcm.append(mono)
            self.pcm_samples += len(mono)
            self.decoded_samples += len(mono)
        while self.pcm and self.pcm_samples - len(self.pcm[0]) >= PCM_LIMIT:
            self.pcm_samples -= len(self.pcm.pop(0))

    def figures(self):
        samples = numpy.concatenate(self.pcm) if self.pcm else numpy.zeros(0)
        if self.pcm_samples == self.decoded_samples:
            # The decoder's first frames are its warm-up, not the sender's tone.
            samples = samples[1920:]
        return {
            "ssrc": self.ssrc, "mid": self.mid, "packets": self.packets,
            "payload_types": sorted(self.payload_types),
            "sequence_gaps": self.gaps, "sequence_disorder": self.disorder,
            "timestamp_steps": dict(self.steps),
            "audio_levels": list(self.levels), "voice_activity": dict(self.vad),
            "without_audio_level": self.without_level,
            "arrival_ms": list(self.arrivals),
            "decoded_samples": self.decoded_samples, "decode_errors": self.decode_errors,
            "peak_hz": peak_frequency(samples, self.rate),
        }


# Decrypted RTP goes through this tap on its way to aiortc's router: aiortc keeps sequence
# numbers, header extensions and arrival times to itself.
_taps = {}
_deliver_rtp = RTCDtlsTransport._handle_rtp_data


async def _tapped_rtp(transport, data, arrival_time_ms):
    session = _taps.get(id(transport))
    if session is not None:
        session.rtp_arrived(data)
    await _deliver_rtp(transport, data, arrival_time_ms)


RTCDtlsTransport._handle_rtp_data = _tapped_rtp


# Connectivity checks dropped in drop_stun mode, process-wide (the mode is the whole process's).
_stun_dropping = {"on": False, "dropped": 0, "listener": None}
_receive_datagram = aioice.ice.StunProtocol.datagram_received


def _filtered_datagram(protocol, data, addr):
    if _stun_dropping["on"] and data and data[0] < 4:
        _stun_dropping["dropped"] += 1
        if _stun_dropping["listener"]:
            _stun_dropping["listener"]()
        return
    _receive_datagram(protocol, data, addr)


aioice.ice.StunProtocol.datagram_received = _filtered_datagram


# --- Spoofed DTLS --------------------------------------------------------------------------------

# A record number above any the stand-in's own handshake uses, yet among the first that a peer's
# unprotected records carry.
SPOOF_RECORD_NUMBER = 40


def _record(content_type, body, version=b"\xfe\xfd", sequence=SPOOF_RECORD_NUMBER):
    """One DTLS record at epoch 0."""
    return bytes([content_type]) + version + b"\x00\x00" + sequence.to_bytes(6, "big") \
        + len(body).to_bytes(2, "big") + body


def _handshake(message_type, message_seq, body):
    """One whole handshake message in one fragment."""
    length = len(body).to_bytes(3, "big")
    return bytes([message_type]) + length + message_seq.to_bytes(2, "big") + b"\x00\x00\x00" + length + body


def _hello_without_a_shared_cipher(rng):
    """A well-formed ClientHello offering one suite no WebRTC peer takes (RSA key exchange, CBC)."""
    body = b"\xfe\xfd" + rng.randbytes(32) + b"\x00" + b"\x00" + b"\x00\x02\x00\x2f" + b"\x01\x00"
    return _record(22, _handshake(1, 0, body))


def _hello_of_another_client():
    """The ClientHello of another DTLS client as aiortc makes one, with a certificate of its own."""
    from aiortc.rtcdtlstransport import RTCCertificate
    from OpenSSL import SSL

    connection = SSL.Connection(RTCCertificate.generateCertificate()._create_ssl_context())
    connection.set_connect_state()
    try:
        connection.do_handshake()
    except SSL.WantReadError:
        pass
    return connection.bio_read(1500)


def _hello_fragment(first):
    """The first or the last half of another client's ClientHello, as a fragment of its message."""
    hello = _hello_of_another_client()
    version, sequence = hello[1:3], int.from_bytes(hello[5:11], "big")
    message = hello[13:]
    body = message[12:]
    half = len(body) // 2
    offset, fragment = (0, body[:half]) if first else (half, body[half:])
    header = message[:6] + offset.to_bytes(3, "big") + len(fragment).to_bytes(3, "big")
    return _record(22, header + fragment, version, sequence)


def _renumbered(datagram, number):
    """The datagram with every record under the record number `number`."""
    out = bytearray(datagram)
    at = 0
    while at + 13 <= len(out):
        out[at + 5:at + 11] = number.to_bytes(6, "big")
        at += 13 + int.from_bytes(out[at + 11:at + 13], "big")
    return bytes(out)


def spoofed_dtls(kind, rng):
    """What dtls_spoof mode sends from the relay's own media address: a kind, or "kind@number"
    with every record of it under that record number (decimal, or hex after 0x)."""
    kind, _, number = kind.partition("@")
    datagram = _spoofed_kind(kind, rng)
    return _renumbered(datagram, int(number, 0)) if number else datagram


def _spoofed_kind(kind, rng):
    if kind == "empty_certificate":
        # The client's certificate at its place in the client's messages, with no certificate.
        return _record(22, _handshake(11, 1, b"\x00\x00\x00"))
    if kind in ("junk_key_exchange", "key_exchange_after_answer"):
        # The client's key exchange at its place, with a point that is no point.
        return _record(22, _handshake(16, 2, bytes([65]) + rng.randbytes(65)))
    if kind == "certificate_verify":
        return _record(22, _handshake(15, 3, b"\x04\x03\x00\x40" + rng.randbytes(64)))
    if kind == "fatal_alert":
        # handshake_failure
        return _record(21, b"\x02\x28")
    if kind == "hello_without_shared_cipher":
        return _hello_without_a_shared_cipher(rng)
    if kind == "hello_of_another_client":
        return _hello_of_another_client()
    if kind == "hello_first_fragment":
        return _hello_fragment(first=True)
    if kind == "hello_last_fragment":
        return _hello_fragment(first=False)
    raise ValueError(f"unknown spoof {kind}")


SPOOF_KINDS = ("empty_certificate", "junk_key_exchange", "certificate_verify", "fatal_alert",
               "hello_without_shared_cipher", "hello_of_another_client", "hello_first_fragment",
               "hello_last_fragment", "key_exchange_after_answer")
# The spoof of the session under way (dtls_spoof mode), sent by the DTLS transport's start; with
# "silent", the stand-in's own DTLS alerts are never sent.
_spoof = {"kind": None, "sent": 0, "report": None, "silent": False}
_start_dtls = RTCDtlsTransport.start


def _is_second_flight(datagram):
    """Whether a datagram of the stand-in's DTLS client opens its second flight: its Certificate."""
    return len(datagram) > 13 and datagram[0] == 22 and datagram[3:5] == b"\x00\x00" and datagram[13] == 11


async def _start_dtls_after_a_spoof(transport, remote_parameters):
    # ICE is complete here, so the publisher has found the relay's address; the spoof goes out on
    # the same socket to the same address just before the ClientHello, or, after the answer, just
    # before the second flight, and arrives before it.
    kind = _spoof["kind"]
    ice = transport.transport
    send = ice._send

    async def spoof():
        await send(spoofed_dtls(kind, random.Random(7)))
        _spoof["sent"] += 1
        report = _spoof["report"]
        report.data["spoofs_sent"] = _spoof["sent"]
        report.write()

    after_answer = kind is not None and kind.partition("@")[0] == "key_exchange_after_answer"
    if after_answer or _spoof["silent"]:
        pending = [after_answer]

        async def send_spoof_first(datagram):
            if _spoof["silent"] and datagram[:1] == b"\x15":
                return
            if pending[0] and _is_second_flight(datagram):
                pending[0] = False
                await spoof()
            await send(datagram)

        ice._send = send_spoof_first
    if kind is not None and not after_answer:
        await spoof()
    await _start_dtls(transport, remote_parameters)


RTCDtlsTransport.start = _start_dtls_after_a_spoof


# --- The answerer --------------------------------------------------------------------------------

def spray_datagram(kind, rng):
    """One datagram of the given kind, shaped to pass the first demultiplexing byte (RFC 7983)."""
    body = rng.randbytes(rng.randint(0, 300))
    if kind == "stun":
        # Well formed up to its FINGERPRINT, with a MESSAGE-INTEGRITY no key produces: only the
        # integrity check can refuse it, and a peer that skips that check is shown up.
        username = rng.randbytes(8).hex().encode()
        attributes = struct.pack("!HH", 0x0006, len(username)) + username \
            + struct.pack("!HH", 0x0008, 20) + rng.randbytes(20)
        header = struct.pack("!HHI", rng.choice((0x0001, 0x0101, 0x0111)), len(attributes) + 8, 0x2112A442) \
            + rng.randbytes(12)
        crc = zlib.crc32(header + attributes) ^ 0x5354554E
        return header + attributes + struct.pack("!HHI", 0x8028, 4, crc)
    if kind == "dtls":
        return bytes([rng.choice((20, 21, 22, 23)), 0xFE, 0xFD]) + rng.randbytes(8) \
            + struct.pack("!H", len(body)) + body
    if kind == "rtp":
        return bytes([0x80, 111]) + rng.randbytes(10) + body
    if kind == "rtcp":
        return bytes([0x80, rng.choice((200, 201, 205, 206))]) + rng.randbytes(6) + body
    if kind == "empty":
        return b""
    return bytes([rng.choice((4, 19, 64, 127, 192, 255))]) + body


SPRAY_KINDS = ("stun", "dtls", "rtp", "rtcp", "garbage", "empty")


def server_frame(opcode, payload):
    size = len(payload)
    if size < 126:
        header = bytes([0x80 | opcode, size])
    elif size <= 0xFFFF:
        header = bytes([0x80 | opcode, 126]) + size.to_bytes(2, "big")
    else:
        header = bytes([0x80 | opcode, 127]) + size.to_bytes(8, "big")
    return header + payload


# The frames of a fragmented text message, all empty: the first, one in between, the last.
FRAGMENT_FIRST = bytes([0x01, 0])
FRAGMENT_MORE = bytes([0x00, 0])
FRAGMENT_LAST = bytes([0x80, 0])
# A storm writes this many frames at a time.
STORM_BATCH_FRAMES = 32768


def write_storm(sock, first, batch, frames_per_batch, until, stop, bytes_per_s):
    """Writes `first`, then `batch` over and over on the non-blocking `sock` until `until` (on the
    monotonic clock), `stop` or a failed write, at most `bytes_per_s` on average (0: as fast as the
    socket takes them): the frames sent, counting whole batches."""
    sent = 0
    started = time.monotonic()
    written = 0
    for data, frames in ((first, 1 if first else 0), (batch, frames_per_batch)):
        view = memoryview(data)
        offset = 0
        while view and time.monotonic() < until and not stop.is_set():
            if not select.select([], [sock], [], 0.05)[1]:
                continue
            try:
                offset += sock.send(view[offset:])
            except BlockingIOError:
                continue
            except OSError:
                return sent
            if offset == len(view):
                sent += frames
                written += len(view)
                if data is first:
                    break
                offset = 0
                if bytes_per_s > 0:
                    time.sleep(max(0.0, started + written / bytes_per_s - time.monotonic()))
    return sent


def backlog_then_close(count):
    """`count` ICE messages, then a close frame with status 1000, as unmasked server frames."""
    ice = compact({"type": "ICE", "candidate": "candidate:9 1 udp 2130706431 127.0.0.1 9 typ host"}).encode()
    return server_frame(0x1, ice) * count + server_frame(0x8, (1000).to_bytes(2, "big"))


class AnswerSession:
    """One PUBLISH answered by aiortc, with the mode's misbehaviour and the media figures."""

    def __init__(self, report, args, websocket, started):
        self.report = report
        self.args = args
        self.websocket = websocket
        self.started = started
        self.pc = None
        self.offer = None
        self.buses = {}
        self.unknown_packets = 0
        self.figures_pending = False
        self.tasks = []
        self.closing = False
        self.storm_stop = threading.Event()

    def elapsed_ms(self):
        return round((time.monotonic() - self.started) * 1000, 3)

    async def answer(self, publish):
        self.report.session = self
        data = self.report.data
        data["sessions"] += 1
        data["publish_monotonic_ms"] = round(self.started * 1000, 3)
        data.update({"answer_error": None, "answer_sdp": None, "connected": False, "connection_states": [], "handshake_ms": None,
                     "leave_seen": False, "close_frame_seen": False, "buses": {}, "unknown_ssrc_packets": 0})
        offer = publish.get("sdp_offer") if isinstance(publish, dict) else None
        if publish is None or publish.get("type") != "PUBLISH" or not isinstance(offer, str):
            return await self.refuse("the first message is not a PUBLISH with an sdp_offer")
        bindings = publish.get("publish_buses") or []
        stream_to_bus = {b.get("stream_id"): b.get("bus_id") for b in bindings if isinstance(b, dict)}
        self.offer = OfferInfo(offer, stream_to_bus)
        data["offer_candidates"] = self.offer.candidates
        self.report.write()
        if self.args.mode == "spray":
            self.tasks.append(asyncio.ensure_future(self.spray()))

        self.pc = new_peer_connection()
        self.pc.on("connectionstatechange", self.state_changed)
        self.pc.on("track", lambda track: self.tasks.append(asyncio.ensure_future(self.drain(track))))
        try:
            await self.pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
        except Exception as error:  # aiortc raises many kinds for a bad offer
            return await self.refuse(f"cannot answer the offer: {error}")
        for transceiver in self.pc.getTransceivers():
            _taps[id(transceiver.receiver.transport)] = self
        if self.args.mode == "drop_stun":
            _stun_dropping["on"] = True
            _stun_dropping["listener"] = self.count_dropped
        if self.args.mode == "dtls_spoof":
            # One kind per session, in the order given, round and round; "none" sends nothing.
            kinds = self.args.spoof.split(",")
            kind = kinds[(data["sessions"] - 1) % len(kinds)]
            _spoof["kind"] = None if kind == "none" else kind
            _spoof["report"] = self.report
            _spoof["silent"] = self.args.spoof_silent
            data["spoof"] = kind

        sdp = self.pc.localDescription.sdp
        lines = sdp.split("\r\n")
        candidates = [line[2:] for line in lines if line.startswith("a=candidate:")]
        if self.args.candidates != "sdp":
            sdp = "\r\n".join(line for line in lines
                              if not line.startswith("a=candidate:") and line != "a=end-of-candidates")
        if self.args.candidates == "unusable_first":
            candidates = UNUSABLE_CANDIDATES + candidates
        if self.args.candidates in ("before", "unusable_first"):
            for candidate in candidates:
                await self.websocket.send(compact({"type": "ICE", "candidate": candidate}))
        if self.args.mode == "bad_fingerprint":
            sdp = re.sub(r"(a=fingerprint:sha-256 )([0-9A-Fa-f])",
                         lambda match: match.group(1) + ("0" if match.group(2) != "0" else "1"), sdp)
        data["answer_sdp"] = sdp
        self.report.write()
        await self.websocket.send(compact({"type": "SDP_ANSWER", "sdp_answer": sdp}))
        if self.args.candidates == "after":
            for candidate in candidates:
                await self.websocket.send(compact({"type": "ICE", "candidate": candidate}))
        if self.args.mode == "late_error":
            await self.websocket.send(compact({"type": "ERROR", "code": self.args.error_code or "late",
                                               "message": self.args.error_message or "an error after the answer"}))

    async def refuse(self, text):
        self.report.data["answer_error"] = text
        self.report.write()
        await self.websocket.send(compact({"type": "ERROR", "code": "bad_offer", "message": text}))

    async def state_changed(self):
        state = self.pc.connectionState
        data = self.report.data
        data["connection_states"].append(state)
        if state == "connected" and not data["connected"]:
            data["connected"] = True
            data["handshake_ms"] = self.elapsed_ms()
            data["handshake_ms_all"].append(data["handshake_ms"])
            if self.args.mode == "dtls_close":
                self.tasks.append(asyncio.ensure_future(self.close_dtls()))
            elif self.args.mode == "ws_close":
                self.tasks.append(asyncio.ensure_future(self.close_signalling()))
            elif self.args.mode == "ws_deaf":
                self.tasks.append(asyncio.ensure_future(self.ping_deafly()))
            elif self.args.mode == "fragment_storm":
                self.tasks.append(asyncio.ensure_future(self.storm_fragments()))
        self.report.write()

    async def close_dtls(self):
        await asyncio.sleep(self.args.dtls_close_ms / 1000)
        transport = self.pc.getTransceivers()[0].receiver.transport
        # Ends DTLS with a close_notify alert while ICE stays up, as a relay that drops the session.
        await transport.stop()
        self.report.data["dtls_close_sent"] = True
        self.report.write()

    async def close_signalling(self):
        await asyncio.sleep(self.args.ws_close_ms / 1000)
        # Hangs up the signalling connection while ICE and DTLS stay up, as a relay that ends the
        # publication from its control side.
        self.report.data["ws_close_sent"] = True
        self.report.data["ws_close_ms"] = self.elapsed_ms()
        self.report.write()
        if self.args.ws_close_backlog > 0:
            # The backlog, the close frame and the end of the stream in one go, written past the
            # library so that nothing waits for the client to read them.
            self.websocket.transport.write(backlog_then_close(self.args.ws_close_backlog))
            self.websocket.transport.write_eof()
            return
        await self.websocket.close(1000, "bye")

    async def ping_deafly(self):
        await asyncio.sleep(self.args.ws_deaf_ms / 1000)
        # Stops reading the signalling connection (its small receive buffer fills up) and pings it
        # with full-size payloads, written past the library so that nothing waits for the client.
        self.websocket.transport.pause_reading()
        self.report.data["ws_deaf_ms"] = self.elapsed_ms()
        self.report.write()
        ping = server_frame(0x9, bytes(range(125)))
        while not self.closing and not self.websocket.transport.is_closing():
            self.websocket.transport.write(ping)
            self.report.data["pings_sent"] += 1
            await asyncio.sleep(self.args.ping_interval_ms / 1000)

    async def storm_fragments(self):
        await asyncio.sleep(self.args.storm_after_ms / 1000)
        per_message = self.args.storm_message_frames
        if per_message >= 2:
            message = FRAGMENT_FIRST + FRAGMENT_MORE * (per_message - 2) + FRAGMENT_LAST
            repeats = max(1, STORM_BATCH_FRAMES // per_message)
            first, batch, frames_per_batch = b"", message * repeats, per_message * repeats
        else:
            first, batch, frames_per_batch = FRAGMENT_FIRST, FRAGMENT_MORE * STORM_BATCH_FRAMES, STORM_BATCH_FRAMES
        data = self.report.data
        data["storm_started_ms"] = self.elapsed_ms()
        self.report.write()
        # Written past the library from a thread of its own, on a duplicate of the connection's
        # socket, as fast as the client takes them: the event loop that times the media's arrival
        # is not held up by the writing.
        raw = self.websocket.transport.get_extra_info("socket")
        with socket.fromfd(raw.fileno(), raw.family, raw.type) as duplicate:
            sent = await asyncio.to_thread(write_storm, duplicate, first, batch, frames_per_batch,
                                           time.monotonic() + self.args.storm_ms / 1000, self.storm_stop,
                                           self.args.storm_bytes_per_s)
        data["storm_frames_sent"] = sent
        data["storm_ended_ms"] = self.elapsed_ms()
        self.schedule_figures()

    async def spray(self):
        targets = self.offer.host_addresses()
        if not targets:
            return
        rng = random.Random(self.args.spray_seed)
        family = socket.AF_INET6 if ":" in targets[0][0] else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as sprayer:
            sprayer.bind((targets[0][0], 0))
            sprayer.setblocking(False)
            until = time.monotonic() + self.args.spray_ms / 1000
            sent = 0
            while time.monotonic() < until and not self.closing:
                for target in targets:
                    try:
                        sprayer.sendto(spray_datagram(SPRAY_KINDS[sent % len(SPRAY_KINDS)], rng), target)
                        sent += 1
                    except OSError:
                        pass
                self.report.data["spray_sent"] = sent
                self.schedule_figures()
                await asyncio.sleep(self.args.spray_interval_ms / 1000)

    def count_dropped(self):
        self.report.data["stun_dropped"] = _stun_dropping["dropped"]
        self.schedule_figures()

    async def drain(self, track):
        # aiortc queues every decoded frame for a consumer; nothing here needs them.
        try:
            while True:
                await track.recv()
        except Exception:  # the track ends when the connection closes
            pass

    def rtp_arrived(self, data):
        offer = self.offer
        packet = parse_rtp(data, offer.extmap.get(AUDIO_LEVEL_URI), offer.extmap.get(MID_URI))
        if packet is None:
            return
        bus = offer.ssrc_bus.get(packet["ssrc"]) or offer.mid_bus.get(packet["mid"])
        if bus is None:
            self.unknown_packets += 1
        else:
            if bus not in self.buses:
                self.buses[bus] = BusFigures(packet["ssrc"], packet["mid"])
            self.buses[bus].add(packet, self.elapsed_ms())
        self.schedule_figures()

    def schedule_figures(self):
        if not self.figures_pending:
            self.figures_pending = True
            asyncio.get_running_loop().call_later(self.args.figures_interval_ms / 1000, self.write_figures)

    def write_figures(self):
        self.figures_pending = False
        if self.report.session is not self:
            return
        self.report.data["buses"] = {bus: figures.figures() for bus, figures in self.buses.items()}
        self.report.data["unknown_ssrc_packets"] = self.unknown_packets
        self.report.write()

    def message(self, value):
        if isinstance(value, dict) and value.get("type") == "LEAVE" and self.report.session is self:
            self.report.data["leave_seen"] = True

    async def finish(self, close_frame_seen):
        self.closing = True
        self.storm_stop.set()
        # Media sent just before LEAVE may still wait in the socket buffers or aiortc's queues
        # behind the signalling: it is still counted.
        if self.pc is not None:
            await asyncio.sleep(FINISH_GRACE)
        if self.report.session is self:
            self.report.data["close_frame_seen"] = close_frame_seen
        _stun_dropping["listener"] = None
        if self.pc is not None:
            for transceiver in self.pc.getTransceivers():
                _taps.pop(id(transceiver.receiver.transport), None)
        self.write_figures()
        if self.pc is not None:
            await self.pc.close()
        for task in self.tasks:
            task.cancel()


ANSWERER_REPORT = {
    "sessions": 0, "answer_error": None, "offer_candidates": [], "answer_sdp": None, "connected": False,
    "connection_states": [], "handshake_ms": None, "handshake_ms_all": [], "leave_seen": False,
    "close_frame_seen": False, "buses": {}, "unknown_ssrc_packets": 0, "stun_dropped": 0,
    "spray_sent": 0, "dtls_close_sent": False, "ws_close_sent": False, "ws_close_ms": None,
    "ws_deaf_ms": None, "pings_sent": 0, "storm_started_ms": None, "storm_ended_ms": None, "storm_frames_sent": 0,
    "publish_monotonic_ms": None, "spoof": None, "spoofs_sent": 0,
}


# --- The publisher -------------------------------------------------------------------------------

class ToneTrack(MediaStreamTrack):
    """A sine tone in 20 ms frames at the pace of the clock; its id is the bus id."""

    kind = "audio"

    def __init__(self, track_id, frequency):
        super().__init__()
        self._id = track_id
        self.frequency = frequency
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        else:
            wait = self.start + self.sent / SAMPLE_RATE - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
        count = SAMPLE_RATE // 50
        phase = 2 * numpy.pi * self.frequency * (numpy.arange(count) + self.sent) / SAMPLE_RATE
        samples = (numpy.sin(phase) * 0.3 * 32767).astype(numpy.int16).reshape(1, -1)
        frame = av.AudioFrame.from_ndarray(samples, format="s16", layout="mono")
        frame.sample_rate = SAMPLE_RATE
        frame.pts = self.sent
        frame.time_base = fractions.Fraction(1, SAMPLE_RATE)
        self.sent += count
        return frame


def offer_with_bus_streams(sdp, buses):
    """aiortc gives all tracks one stream id; the relay is told each bus as its own stream."""
    out, index = [], -1
    for line in sdp.split("\r\n"):
        if line.startswith("m="):
            index += 1
        bus = buses[index] if 0 <= index < len(buses) else None
        if bus is not None and line.startswith("a=msid:"):
            line = f"a=msid:{bus} {bus}"
        out.append(line)
        match = re.match(r"a=ssrc:(\d+) cname:", line)
        if bus is not None and match:
            out.append(f"a=ssrc:{match.group(1)} msid:{bus} {bus}")
    return "\r\n".join(out)


async def publish_once(args, buses, frequencies):
    started = time.monotonic()
    outcome = {"connected": False, "handshake_ms": None, "error": None, "dtls_closed_by_peer": False,
               "states": [], "media_cpu_ms": None, "track_start_monotonic_ms": {}, "frames_made": {}}
    pc = new_peer_connection()
    connected = asyncio.Event()
    failed = asyncio.Event()

    @pc.on("connectionstatechange")
    def changed():
        outcome["states"].append(pc.connectionState)
        if pc.connectionState == "connected" and not connected.is_set():
            outcome["handshake_ms"] = round((time.monotonic() - started) * 1000, 3)
            connected.set()
        elif pc.connectionState in ("failed", "closed"):
            failed.set()

    try:
        async with websockets.connect(args.url, max_size=4 << 20, ping_interval=None) as ws:
            tracks = [ToneTrack(bus, frequency) for bus, frequency in zip(buses, frequencies)]
            for track in tracks:
                pc.addTransceiver(track, direction="sendonly")
            await pc.setLocalDescription(await pc.createOffer())
            offer = offer_with_bus_streams(pc.localDescription.sdp, buses)
            await ws.send(compact({"type": "PUBLISH", "room_id": args.room, "token": args.token, "sdp_offer": offer,
                                   "publish_buses": [{"stream_id": b, "bus_id": b} for b in buses]}))
            deadline = started + args.timeout_ms / 1000
            answered = False

            async def read_signalling():
                nonlocal answered
                async for raw in ws:
                    message = json.loads(raw) if isinstance(raw, str) else None
                    if not isinstance(message, dict):
                        continue
                    if message.get("type") == "SDP_ANSWER" and not answered:
                        answered = True
                        await pc.setRemoteDescription(RTCSessionDescription(message["sdp_answer"], "answer"))
                    elif message.get("type") == "ICE" and message.get("candidate"):
                        candidate = candidate_from_sdp(message["candidate"].removeprefix("candidate:"))
                        candidate.sdpMLineIndex = 0
                        await pc.addIceCandidate(candidate)
                    elif message.get("type") == "ERROR" and not answered:
                        outcome["error"] = f"relay error {message.get('code')}: {message.get('message')}"
                        failed.set()

            reader = asyncio.ensure_future(read_signalling())
            waiters = [asyncio.ensure_future(connected.wait()), asyncio.ensure_future(failed.wait())]
            await asyncio.wait(waiters, timeout=max(0.0, deadline - time.monotonic()),
                               return_when=asyncio.FIRST_COMPLETED)
            for waiter in waiters:
                waiter.cancel()
            if connected.is_set():
                outcome["connected"] = True
                cpu_start = time.process_time()
                await asyncio.sleep(args.duration_ms / 1000)
                outcome["media_cpu_ms"] = round((time.process_time() - cpu_start) * 1000, 3)
                outcome["track_start_monotonic_ms"] = {
                    track.id: round(track.start * 1000, 3) for track in tracks if track.start is not None}
                outcome["frames_made"] = {track.id: track.sent // (SAMPLE_RATE // 50) for track in tracks}
                transport = pc.getTransceivers()[0].sender.transport
                outcome["dtls_closed_by_peer"] = transport.state == "closed"
            elif outcome["error"] is None:
                outcome["error"] = f"not connected within {args.timeout_ms} ms"
            await ws.send(compact({"type": "LEAVE", "room_id": args.room}))
            reader.cancel()
    except (OSError, websockets.WebSocketException) as error:
        outcome["error"] = f"signalling failed: {error}"
    finally:
        await pc.close()
    return outcome


async def publish(args, write_report):
    host = urllib.parse.urlsplit(args.url).hostname
    limit_gathering_to(host)
    buses = args.buses.split(",")
    frequencies = [float(f) for f in args.frequencies.split(",")]
    if len(frequencies) < len(buses):
        raise ValueError("--frequencies needs one frequency per bus")
    report = {"runs": [], "handshake_ms": [], "median_handshake_ms": None, "all_connected": False}
    for _ in range(args.runs):
        outcome = await publish_once(args, buses, frequencies)
        report["runs"].append(outcome)
        if outcome["handshake_ms"] is not None:
            report["handshake_ms"].append(outcome["handshake_ms"])
        times = sorted(report["handshake_ms"])
        report["median_handshake_ms"] = float(numpy.median(times)) if times else None
        report["all_connected"] = all(run["connected"] for run in report["runs"])
        write_report(report)
    return report
