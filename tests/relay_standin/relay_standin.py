"""A loopback stand-in for the relay, for the engine's tests: its signalling service and, in the
WebRTC modes, its media side.

Serves "/v1/signal" on 127.0.0.1 or ::1 at a port the system picks and prints that port on its
first line. Each mode plays one way a relay can answer the client's first message (PUBLISH); with
--tls-dir it serves wss with a test CA and server certificate made at start (the CA goes to
<tls-dir>/ca.pem). Everything the client sent is kept in a JSON report (--report), rewritten
after each change, with the token redacted: the stand-in compares it with --expected-token itself.

Usage:
  relay_standin.py [--mode MODE] [--host 127.0.0.1|::1] [--report PATH] [--expected-token T]
                   [--error-code C] [--error-message M] [--tls-dir DIR [--cert-host H] [--expired]]
                   [--candidates sdp|before|after|unusable_first] [--dtls-close-ms N] [--ws-close-ms N]
                   [--ws-close-backlog N] [--ws-deaf-ms N] [--ping-interval-ms N]
                   [--storm-after-ms N] [--storm-ms N] [--storm-message-frames N] [--storm-bytes-per-s N]
                   [--spray-ms N] [--spray-interval-ms N] [--spray-seed N] [--figures-interval-ms N]
                   [--spoof KIND] [--spoof-silent]
  relay_standin.py --mode publisher --url ws://127.0.0.1:PORT/v1/signal [--report PATH]
                   [--buses 1,2] [--frequencies 440,660] [--duration-ms N] [--timeout-ms N]
                   [--runs N] [--room R] [--token T]

Signalling modes (the answer is fixed text, no media):
  normal        SDP_ANSWER with a fixed minimal SDP.
  ice_first     two ICE candidates and noise (binary, malformed JSON, odd types), then the answer.
  error         ERROR with --error-code and --error-message.
  empty_answer  SDP_ANSWER without "sdp_answer".
  silent        never answers.
  close_ws      closes the WebSocket (1000, "bye").
  bad_accept    a handshake reply with a wrong Sec-WebSocket-Accept.
  dribble       the answer (three times the fixed SDP) one byte per TCP write.
  ping          the normal answer, then WebSocket pings every 200 ms.
  big_message   one 2 MiB text message.
  bad_utf8      a text frame whose payload is not UTF-8, then nothing.

WebRTC modes (aiortc answers the offer; host candidates on --host only, no STUN server):
  answerer      the answer with aiortc's candidates, then media is measured per bus.
  drop_stun     answers, then drops every STUN datagram (first byte 0-3) that reaches its ICE
                sockets, requests and responses alike, so ICE never connects.
  dtls_close    answers; --dtls-close-ms (default 300) after connecting, ends DTLS with a
                close_notify alert while ICE stays up (connectivity checks are still answered).
  ws_close      answers; --ws-close-ms (default 1000) after connecting, closes the WebSocket
                (1000, "bye") while ICE and DTLS stay up, and the media is still measured. With
                --ws-close-backlog N it writes N ICE messages, then the close frame (1000), then
                ends the TCP stream (FIN), all at once and without waiting for the client.
  ws_deaf       answers; --ws-deaf-ms (default 500) after connecting, stops reading the WebSocket
                (whose receive buffer is kept small from the start, 4 KiB) and sends it a ping
                with a 125-byte payload every --ping-interval-ms (default 10), while ICE and DTLS
                stay up and the media is still measured.
  spray         answers, and from PUBLISH on, for --spray-ms (default 3000) or until the WebSocket
                ends, sends every --spray-interval-ms (default 5) one random datagram to each
                loopback host candidate of the offer, from a socket of its own. The kinds take
                turns: STUN (request, success or error response; unknown transaction, a USERNAME,
                a MESSAGE-INTEGRITY no key makes, a valid FINGERPRINT), DTLS-record-shaped,
                RTP-shaped (PT 111), RTCP-shaped, other first bytes, empty. --spray-seed fixes them.
  fragment_storm  answers; --storm-after-ms (default 1000) after connecting, writes empty text
                fragments for --storm-ms (default 3000) as fast as the client takes them (or
                --storm-bytes-per-s at most), from a thread of its own, while ICE and DTLS stay up
                and the media is still measured: with --storm-message-frames N (2 or more)
                messages of N frames each, else one message that never ends (a first frame, then
                continuation frames only).
  late_error    answers, then at once sends ERROR with --error-code and --error-message (defaults
                "late" and "an error after the answer").
  bad_fingerprint  answers with the first hex digit of its a=fingerprint changed, so that its DTLS
                certificate no longer matches what the answer announces.
  dtls_spoof    answers, and once ICE is complete sends one datagram of --spoof KIND from its own
                media address to the publisher just before its DTLS ClientHello (with a comma-separated
                list, one kind per session in turn; "none" sends nothing): empty_certificate
                (a Certificate without certificates, message_seq 1), junk_key_exchange (a
                ClientKeyExchange whose point is random bytes, message_seq 2), certificate_verify
                (a CertificateVerify of random bytes, message_seq 3), fatal_alert (handshake_failure),
                hello_without_shared_cipher (a well-formed ClientHello offering only
                TLS_RSA_WITH_AES_128_CBC_SHA), hello_of_another_client (the ClientHello of another
                aiortc DTLS client), hello_first_fragment and hello_last_fragment (the first or the
                last half of such a hello as a fragment of its message), and, sent instead once the
                publisher has answered the stand-in's hello, just before the stand-in's second
                flight, key_exchange_after_answer (as junk_key_exchange). Built records go under
                record number 40, the other client's under its own; "KIND@N" puts every record of
                the datagram under record number N (decimal, or hex after 0x). With --spoof-silent
                the stand-in's DTLS sends no alert of its own (a relay that fails its handshake
                without a word).
  --candidates: "sdp" (default) keeps aiortc's candidates in the answer; "before" sends them as ICE
  messages before the answer and "after" after it, each time without them in the answer's SDP;
  "unusable_first" is "before" with two candidates of the highest priority first, at port 0 and at
  255.255.255.255.
  A PUBLISH whose offer aiortc refuses gets ERROR "bad_offer" and sets "answer_error".
  Each PUBLISH (one per WebSocket connection) starts a fresh peer; the per-session fields below
  describe the latest one.

Publisher mode (no server; prints nothing): an aiortc publisher that connects to a stand-in at --url
over the same signalling (PUBLISH with one send-only audio stream per bus, stream and track id = the
bus id, a=ssrc msid lines; candidates from ICE messages; LEAVE at the end), sends a sine tone per
bus (default 440 Hz on bus "1", 660 Hz on bus "2") for --duration-ms (default 2000) after
connecting, and repeats that --runs times (default 1). --timeout-ms (default 5000) bounds each
connection. Exit status 0 when every run connected, 1 otherwise.

Report fields, all modes:
  paths            request paths, in order.
  received         the client's text messages, the token redacted.
  binary_received  the number of binary messages.
  token_matches    whether the last token seen equals --expected-token (null without it).
  disconnects      WebSocket connections ended.
  close_codes      their close codes (1005: a close frame without status; 1006: none at all).
  tcp_ends         how each connection's TCP stream ended, in order: "server_first" (the client
                   ended its side after the stand-in ended its own, as RFC 6455 §7.1.1 has it),
                   "client_first" (before), "reset" (the connection was reset), "server_only" (the
                   stand-in closed it without the client ever ending its side).
WebRTC modes add:
  sessions               PUBLISH messages answered.
  answer_error           why the latest offer was refused, or null.
  offer_candidates       the latest offer's a=candidate values ("candidate:..."), in order.
  answer_sdp             the SDP of the latest answer, as sent.
  connection_states      aiortc's connection states of the latest session, in order.
  connected              the latest session reached "connected" (ICE and DTLS done).
  handshake_ms           PUBLISH received to connected, latest session (null until then).
  handshake_ms_all       the same for every session that connected.
  publish_monotonic_ms   when the latest PUBLISH arrived, on the machine's monotonic clock (ms):
                         arrival_ms values are counted from it.
  leave_seen             the latest session's client sent LEAVE.
  close_frame_seen       the latest session's client sent a WebSocket close frame.
  buses                  per bus id (the offer's msid stream id through "publish_buses"; the
                         SSRC from a=ssrc lines, else the mid header extension): ssrc, mid,
                         packets, payload_types, sequence_gaps (missing sequence numbers),
                         sequence_disorder (repeated or late packets), timestamp_steps
                         ({"960": n} between consecutive sequence numbers), audio_levels (the
                         level extension's values, -dBov, per packet), voice_activity
                         ({"0": n, "1": n}: the extension's V bit), without_audio_level,
                         arrival_ms (per packet, since PUBLISH), decoded_samples, decode_errors,
                         peak_hz (strongest frequency of the decoded Opus, null below 0.1 s).
                         Rewritten at most every --figures-interval-ms (default 100) while media
                         arrives, and at the end. Each rewrite holds up the event loop (the
                         frequency figure and the JSON), so arrival times taken meanwhile are late:
                         timing measurements use a long interval.
  unknown_ssrc_packets   RTP packets that matched no bus.
  stun_dropped           STUN datagrams dropped (drop_stun).
  spray_sent             datagrams sprayed (spray).
  spoof                  the latest session's --spoof kind (dtls_spoof).
  spoofs_sent            spoofed datagrams sent (dtls_spoof), written as each goes out.
  dtls_close_sent        the close_notify went out (dtls_close).
  ws_close_sent          the WebSocket close went out (ws_close).
  ws_close_ms            when it went out, in ms since PUBLISH (ws_close).
  ws_deaf_ms             when the stand-in stopped reading, in ms since PUBLISH (ws_deaf).
  pings_sent             pings sent since then (ws_deaf).
  storm_started_ms       when the storm began, in ms since PUBLISH (fragment_storm).
  storm_ended_ms         when it ended (fragment_storm).
  storm_frames_sent      the frames it wrote (fragment_storm).
Publisher report: runs (per run: connected, handshake_ms from the first connection attempt to
connected, error, dtls_closed_by_peer, states, media_cpu_ms: the process's CPU time while sending,
track_start_monotonic_ms: per bus, when its first frame was made, on the monotonic clock; frame k
follows k * 20 ms later; frames_made: per bus, the frames made by the end of --duration-ms),
handshake_ms (the connected runs'),
median_handshake_ms, all_connected.
"""
import argparse
import asyncio
import copy
import datetime
import ipaddress
import json
import os
import re
import socket
import ssl
import sys
import time
from http import HTTPStatus

import websockets

MODES = (
    "normal", "ice_first", "error", "empty_answer", "silent", "close_ws", "bad_accept",
    "dribble", "ping", "big_message", "bad_utf8",
)
RTC_MODES = ("answerer", "drop_stun", "dtls_close", "ws_close", "ws_deaf", "spray", "late_error", "fragment_storm",
             "bad_fingerprint", "dtls_spoof")
ANSWER = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
TOKEN_FIELD = re.compile(r'"token":"(?:[^"\\]|\\.)*"')


class Report:
    def __init__(self, path, expected_token, extra=None):
        self.path = path
        self.expected_token = expected_token
        self.data = {
            "paths": [], "received": [], "binary_received": 0, "token_matches": None,
            "disconnects": 0, "close_codes": [], "tcp_ends": [],
        }
        self.data.update(extra or {})
        # The WebRTC session whose figures the report shows.
        self.session = None
        self.write()

    def write(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as out:
            json.dump(self.data, out)
        os.replace(tmp, self.path)

    def text(self, raw):
        try:
            value = json.loads(raw)
        except ValueError:
            value = None
        if isinstance(value, dict) and "token" in value:
            if self.expected_token is not None:
                self.data["token_matches"] = value["token"] == self.expected_token
            raw = TOKEN_FIELD.sub('"token":"<redacted>"', raw, count=1)
        self.data["received"].append(raw)
        self.write()


def make_certificates(directory, host, expired):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tindervox test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=30))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    try:
        alt = x509.IPAddress(ipaddress.ip_address(host))
    except ValueError:
        alt = x509.DNSName(host)
    if expired:
        before, after = now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)
    else:
        before, after = now - datetime.timedelta(days=1), now + datetime.timedelta(days=10)
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
        .issuer_name(ca_name).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(before).not_valid_after(after)
        .add_extension(x509.SubjectAlternativeName([alt]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as out:
        out.write(ca_cert.public_bytes(pem))
    chain = os.path.join(directory, "server.pem")
    with open(chain, "wb") as out:
        out.write(cert.public_bytes(pem))
        out.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain)
    return context


async def dribble(websocket, text):
    payload = text.encode()
    frame = bytes([0x81, 126, len(payload) >> 8, len(payload) & 0xFF]) + payload
    for byte in frame:
        websocket.transport.write(bytes([byte]))
        await asyncio.sleep(0.003)


async def answer(websocket, args):
    mode = args.mode
    send = websocket.send
    if mode == "normal":
        await send(json.dumps({"type": "SDP_ANSWER", "sdp_answer": ANSWER}))
    elif mode == "ice_first":
        await send(json.dumps({"type": "ICE", "candidate": "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"}))
        await send(b"\x00binary frames are skipped")
        await send(json.dumps({"sdp_answer": "an answer without a type"}))
        await send(json.dumps({"type": "ICE", "candidate": ""}))
        await send(json.dumps({"type": "ICE", "candidate": 5}))
        await send('{"type":"ICE","candidate":"a","candidate":"b"}')
        await send("not json")
        await send(json.dumps({"type": "WELCOME"}))
        await send(json.dumps({"type": "ICE", "candidate": "candidate:2 1 udp 1694498815 192.0.2.7 6000 typ srflx"}))
        await send(json.dumps({"type": "SDP_ANSWER", "sdp_answer": ANSWER, "extra": [1, 2]}))
    elif mode == "error":
        await send(json.dumps({"type": "ERROR", "code": args.error_code, "message": args.error_message}))
    elif mode == "empty_answer":
        await send(json.dumps({"type": "SDP_ANSWER"}))
    elif mode == "close_ws":
        await websocket.close(1000, "bye")
    elif mode == "dribble":
        await dribble(websocket, json.dumps({"type": "SDP_ANSWER", "sdp_answer": ANSWER * 3}))
    elif mode == "big_message":
        await send("x" * (2 << 20))
    elif mode == "bad_utf8":
        # Written past the library, which sends only valid text.
        websocket.transport.write(bytes([0x81, 4]) + b'{"\xff}')


def json_or_none(raw):
    try:
        return json.loads(raw)
    except ValueError:
        return None


async def serve(args):
    rtc_peer = None
    if args.mode in RTC_MODES:
        import rtc_peer

        rtc_peer.limit_gathering_to(args.host)
    extra = copy.deepcopy(rtc_peer.ANSWERER_REPORT) if rtc_peer else None
    report = Report(args.report, args.expected_token, extra)

    async def process_request(path, headers):
        report.data["paths"].append(path)
        report.write()
        if path != "/v1/signal":
            return HTTPStatus.NOT_FOUND, [], b"not found\n"
        if args.mode == "bad_accept":
            return HTTPStatus.SWITCHING_PROTOCOLS, [
                ("Upgrade", "websocket"), ("Connection", "Upgrade"),
                ("Sec-WebSocket-Accept", "dGhlIHNhbXBsZSBub25jZQ=="),
            ], b""
        return None

    async def handler(websocket):
        answered = False
        session = None
        try:
            async for message in websocket:
                if isinstance(message, bytes):
                    report.data["binary_received"] += 1
                    report.write()
                    continue
                arrived = time.monotonic()
                report.text(message)
                if session is not None:
                    session.message(json_or_none(message))
                if not answered:
                    answered = True
                    if rtc_peer:
                        session = rtc_peer.AnswerSession(report, args, websocket, arrived)
                        await session.answer(json_or_none(message))
                    else:
                        await answer(websocket, args)
        except websockets.ConnectionClosed:
            pass
        if session is not None:
            await session.finish(websocket.close_rcvd is not None)
        report.data["disconnects"] += 1
        report.data["close_codes"].append(websocket.close_code)
        report.write()

    class EndRecordingProtocol(websockets.WebSocketServerProtocol):
        """Records which side ended the TCP stream first, and resets."""

        def eof_received(self):
            # The transport has written its end of the stream once the closing handshake is over.
            self.tdv_end = "server_first" if getattr(self.transport, "_eof", False) else "client_first"
            return super().eof_received()

        def connection_lost(self, exc):
            end = "reset" if exc is not None else getattr(self, "tdv_end", "server_only")
            report.data["tcp_ends"].append(end)
            report.write()
            super().connection_lost(exc)

    context = make_certificates(args.tls_dir, args.cert_host or args.host, args.expired) if args.tls_dir else None
    pinging = args.mode == "ping"
    async with websockets.serve(
        handler, args.host, 0, ssl=context, process_request=process_request,
        ping_interval=0.2 if pinging else None, ping_timeout=0.5 if pinging else None,
        create_protocol=EndRecordingProtocol,
    ) as server:
        if args.mode == "ws_deaf":
            # Accepted connections take the listening socket's buffer size.
            for listening in server.sockets:
                listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


def run_publisher(args):
    import rtc_peer

    if not args.url:
        print("error: --mode publisher needs --url", file=sys.stderr, flush=True)
        return 2

    def write(value):
        if args.report:
            tmp = args.report + ".tmp"
            with open(tmp, "w", encoding="utf-8") as out:
                json.dump(value, out)
            os.replace(tmp, args.report)

    try:
        report = asyncio.run(rtc_peer.publish(args, write))
    except ValueError as error:
        print(f"error: {error}", file=sys.stderr, flush=True)
        return 2
    return 0 if report["all_connected"] else 1


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", choices=MODES + RTC_MODES + ("publisher",), default="normal",
                        help="how the stand-in answers (see the modes above); default normal")
    parser.add_argument("--host", default="127.0.0.1", help="address to serve on: 127.0.0.1 (default) or ::1")
    parser.add_argument("--report", help="JSON file rewritten after each change (fields above)")
    parser.add_argument("--expected-token",
                        help="the source token the publisher should send; only compared and written to the "
                             "report as token_matches: a publisher with another token is still served")
    parser.add_argument("--error-code", default="", help="the code of the ERROR that modes error and late_error send")
    parser.add_argument("--error-message", default="", help="the message of that ERROR")
    parser.add_argument("--tls-dir", help="serve wss with a test CA (written to <dir>/ca.pem) and certificate")
    parser.add_argument("--cert-host", help="the host name the test certificate is made for")
    parser.add_argument("--expired", action="store_true", help="make the test certificate already expired")
    parser.add_argument("--candidates", choices=("sdp", "before", "after", "unusable_first"), default="sdp",
                        help="where the WebRTC modes send their candidates (see above)")
    parser.add_argument("--dtls-close-ms", type=int, default=300, help="dtls_close: ms after connecting")
    parser.add_argument("--ws-close-ms", type=int, default=1000, help="ws_close: ms after connecting")
    parser.add_argument("--ws-close-backlog", type=int, default=0,
                        help="ws_close: ICE messages written just before the close frame")
    parser.add_argument("--ws-deaf-ms", type=int, default=500, help="ws_deaf: ms after connecting")
    parser.add_argument("--ping-interval-ms", type=int, default=10, help="ws_deaf: ms between pings")
    parser.add_argument("--storm-after-ms", type=int, default=1000, help="fragment_storm: ms after connecting")
    parser.add_argument("--storm-ms", type=int, default=3000, help="fragment_storm: how long to send fragments")
    parser.add_argument("--storm-message-frames", type=int, default=0,
                        help="fragment_storm: frames per message; below 2, one message that never ends")
    parser.add_argument("--storm-bytes-per-s", type=int, default=0,
                        help="fragment_storm: bytes a second at most; 0 (default) as fast as the client reads")
    parser.add_argument("--spray-ms", type=int, default=3000, help="spray: how long to send datagrams")
    parser.add_argument("--spray-interval-ms", type=int, default=5, help="spray: ms between datagrams")
    parser.add_argument("--spray-seed", type=int, default=40, help="spray: seed of the datagram kinds")
    parser.add_argument("--spoof", default="empty_certificate",
                        help="dtls_spoof: what to send just before the ClientHello, or a comma-separated list "
                             "of kinds, one per session (see the mode)")
    parser.add_argument("--spoof-silent", action="store_true",
                        help="dtls_spoof: the stand-in's DTLS sends no alert of its own")
    parser.add_argument("--figures-interval-ms", type=int, default=100,
                        help="WebRTC modes: ms between rewrites of the per-bus figures in the report")
    parser.add_argument("--url", help="publisher: the stand-in's ws://.../v1/signal URL")
    parser.add_argument("--buses", default="1,2", help="publisher: bus ids, comma-separated")
    parser.add_argument("--frequencies", default="440,660", help="publisher: tone per bus in Hz, comma-separated")
    parser.add_argument("--duration-ms", type=int, default=2000, help="publisher: ms of tone after connecting")
    parser.add_argument("--timeout-ms", type=int, default=5000, help="publisher: bound of each connection")
    parser.add_argument("--runs", type=int, default=1, help="publisher: how many times to connect and send")
    parser.add_argument("--room", default="room-1", help="publisher: the relay session id sent in PUBLISH")
    parser.add_argument("--token", default="publisher-token", help="publisher: the source token sent in PUBLISH")
    return parser.parse_args(argv)


def main():
    args = parse_args()
    if args.mode == "publisher":
        sys.exit(run_publisher(args))
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"error: {error}", file=sys.stderr, flush=True)
        sys.exit(3)
    except ValueError as error:
        print(f"error: {error}", file=sys.stderr, flush=True)
        sys.exit(2)


if __name__ == "__main__":
    main()
