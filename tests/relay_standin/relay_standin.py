"""A loopback stand-in for the relay's signalling service, for the engine's tests.

Serves "/v1/signal" on 127.0.0.1 or ::1 at a port the system picks and prints that port on its
first line. Each mode plays one way a relay can answer the client's first message (PUBLISH); with
--tls-dir it serves wss with a test CA and server certificate made at start (the CA goes to
<tls-dir>/ca.pem). Everything the client sent is kept in a JSON report (--report), rewritten
after each change, with the token redacted: the stand-in compares it with --expected-token itself.
"""

import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import re
import ssl
import sys
from http import HTTPStatus

import websockets

MODES = (
    "normal", "ice_first", "error", "empty_answer", "silent", "close_ws", "bad_accept",
    "dribble", "ping", "big_message",
)
ANSWER = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
TOKEN_FIELD = re.compile(r'"token":"(?:[^"\\]|\\.)*"')


class Report:
    def __init__(self, path, expected_token):
        self.path = path
        self.expected_token = expected_token
        self.data = {
            "paths": [], "received": [], "binary_received": 0, "token_matches": None,
            "disconnects": 0, "close_codes": [],
        }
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


async def serve(args):
    report = Report(args.report, args.expected_token)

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
        try:
            async for message in websocket:
                if isinstance(message, bytes):
                    report.data["binary_received"] += 1
                    report.write()
                    continue
                report.text(message)
                if not answered:
                    answered = True
                    await answer(websocket, args)
        except websockets.ConnectionClosed:
            pass
        report.data["disconnects"] += 1
        report.data["close_codes"].append(websocket.close_code)
        report.write()

    context = make_certificates(args.tls_dir, args.cert_host or args.host, args.expired) if args.tls_dir else None
    pinging = args.mode == "ping"
    async with websockets.serve(
        handler, args.host, 0, ssl=context, process_request=process_request,
        ping_interval=0.2 if pinging else None, ping_timeout=0.5 if pinging else None,
    ) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=MODES, default="normal")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--report")
    parser.add_argument("--expected-token")
    parser.add_argument("--error-code", default="")
    parser.add_argument("--error-message", default="")
    parser.add_argument("--tls-dir")
    parser.add_argument("--cert-host")
    parser.add_argument("--expired", action="store_true")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"error: {error}", file=sys.stderr, flush=True)
        sys.exit(3)


if __name__ == "__main__":
    main()
