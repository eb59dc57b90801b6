"""A TLS SMTP sink for the memory benchmark: implicit TLS (smtps) on a loopback port, one message
at a time, the body read at most RATE bytes a second (0: as fast as it comes) and thrown away.

    python3 tls_sink.py CERT KEY RATE PORTFILE
"""
import socket
import ssl
import sys
import time

cert, key, rate, port_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", 0))
with open(port_file, "w") as out:
    out.write(str(listener.getsockname()[1]))


def serve(conn):
    reader = conn.makefile("rb")

    def reply(text):
        conn.sendall(text.encode() + b"\r\n")

    reply("220 sink ready")
    while True:
        line = reader.readline()
        if not line:
            return
        verb = line[:4].upper()
        if verb in (b"EHLO", b"HELO"):
            reply("250-sink\r\n250 8BITMIME")
        elif verb == b"DATA":
            reply("354 go ahead")
            start, count = time.monotonic(), 0
            while True:
                data_line = reader.readline()
                if not data_line or data_line == b".\r\n":
                    break
                count += len(data_line)
                if rate:
                    ahead = count / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
            reply("250 %d bytes taken" % count)
        elif verb == b"QUIT":
            reply("221 bye")
            return
        else:
            reply("250 ok")


while True:
    raw, _ = listener.accept()
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            serve(conn)
    except (OSError, ssl.SSLError):
        pass
