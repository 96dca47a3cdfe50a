#!/usr/bin/python3
"""An RTSP-over-TLS stand-in for a camera stream, for tests.

Usage: rtsp_standin.py CERT KEY ADDRESS PORT CLIP CODEC FPS [close|hold]
CLIP is an Annex B H.264 or H.265 file (CODEC "h264" or "h265"). The stand-in
answers OPTIONS, DESCRIBE, SETUP and PLAY; after PLAY it sends the clip's
access units as interleaved RTP on channel 0, paced at FPS, and then closes
the connection ("close") or plays it again and again ("hold"). Each request line goes
to standard output as "REQ <method> <target>", each access unit's last
packet as "SENT <index> <monotonic seconds just before it went out>", and "ready" once listening.
"""
import socket
import ssl
import sys
import threading
import time

cert, key, address, port, clip_path, codec, fps = sys.argv[1:8]
after = sys.argv[8] if len(sys.argv) > 8 else "close"
fps = float(fps)
h265 = codec == "h265"


def nal_units(data):
    units, i, start = [], 0, None
    while i + 3 <= len(data):
        if data[i:i + 3] == b"\x00\x00\x01":
            if start is not None:
                end = i - 1 if data[i - 1] == 0 and i - 1 >= start else i
                units.append(data[start:end])
            i += 3
            start = i
        else:
            i += 1
    if start is not None:
        units.append(data[start:])
    return units


def nal_type(u):
    return (u[0] >> 1) & 0x3F if h265 else u[0] & 0x1F


def is_vcl(u):
    t = nal_type(u)
    return t < 32 if h265 else 1 <= t <= 5


def first_slice(u):
    return bool(u[2] & 0x80) if h265 else bool(u[1] & 0x80)


def access_units(units):
    aus, current, had_vcl = [], [], False
    for u in units:
        starts_new = had_vcl and (not is_vcl(u) or first_slice(u))
        if starts_new:
            aus.append(current)
            current, had_vcl = [], False
        current.append(u)
        had_vcl = had_vcl or is_vcl(u)
    if current:
        aus.append(current)
    return aus


def payloads(u, limit=1200):
    if len(u) <= limit:
        return [u]
    out = []
    if h265:
        header = bytes([(u[0] & 0x81) | (49 << 1), u[1]])
        body, t = u[2:], nal_type(u)
    else:
        header = bytes([(u[0] & 0xE0) | 28])
        body, t = u[1:], nal_type(u)
    for i in range(0, len(body), limit):
        fu = t
        if i == 0:
            fu |= 0x80
        if i + limit >= len(body):
            fu |= 0x40
        out.append(header + bytes([fu]) + body[i:i + limit])
    return out


with open(clip_path, "rb") as f:
    AUS = access_units(nal_units(f.read()))


def stream(conn, lock):
    seq, ssrc = 1000, 0x5EED
    start = time.monotonic()
    index = 0
    while True:
        for au in AUS:
            time.sleep(max(0.0, start + index / fps - time.monotonic()))
            ts = (90000 * index // int(fps)) & 0xFFFFFFFF
            packets = [p for u in au for p in payloads(u)]
            sent = 0.0
            for n, p in enumerate(packets):
                marker = 0x80 if n == len(packets) - 1 else 0
                rtp = bytes([0x80, marker | 96]) + seq.to_bytes(2, "big") + ts.to_bytes(4, "big") + ssrc.to_bytes(4, "big") + p
                seq = (seq + 1) & 0xFFFF
                if marker:
                    sent = time.monotonic()
                with lock:
                    conn.sendall(b"$\x00" + len(rtp).to_bytes(2, "big") + rtp)
            print("SENT %d %.6f" % (index, sent), flush=True)
            index += 1
        if after == "close":
            with lock:
                conn.shutdown(socket.SHUT_RDWR)
            return


def serve(conn):
    lock = threading.Lock()
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            method, target = lines[0].split(" ")[:2]
            print("REQ %s %s" % (method, target), flush=True)
            cseq = next(l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("cseq:"))
            extra, body = "", b""
            if method == "DESCRIBE":
                rtpmap = "H265/90000" if h265 else "H264/90000"
                fmtp = "" if h265 else "a=fmtp:96 packetization-mode=1\r\n"
                body = ("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                        "a=rtpmap:96 %s\r\n%sa=control:trackID=0\r\n" % (rtpmap, fmtp)).encode()
                extra = "Content-Type: application/sdp\r\nContent-Base: %s/\r\n" % target
            elif method == "SETUP":
                extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: s3ss10n;timeout=60\r\n"
            answer = ("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sContent-Length: %d\r\n\r\n" % (cseq, extra, len(body))).encode() + body
            with lock:
                conn.sendall(answer)
            if method == "PLAY":
                threading.Thread(target=stream, args=(conn, lock), daemon=True).start()
    except OSError:
        return


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, int(port)))
listener.listen(8)
print("ready", flush=True)
while True:
    raw, _ = listener.accept()
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
