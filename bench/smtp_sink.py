"""The SMTP server of the benchmarks: a sink on a loopback port that accepts every command,
offers PIPELINING, 8BITMIME, SMTPUTF8 and DSN, and throws each message away. A message's data is
read in large blocks and only searched for its end, so that the sink costs little beside the
senders it measures. Replies to commands that came together go out together, in one write, as
a server that takes pipelined commands sends them. One thread per connection.

    python3 smtp_sink.py PORT
"""
import socket
import sys
import threading

EHLO_REPLY = b"250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-DSN\r\n250 SIZE\r\n"
END_OF_DATA = b"\r\n.\r\n"
BLOCK = 1 << 20


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.pending = b""
        self.replies = []

    def reply(self, text):
        self.replies.append(text)

    def receive(self):
        """More of what the client sent, once the replies so far have gone; b"" at its end."""
        if self.replies:
            self.conn.sendall(b"".join(self.replies))
            self.replies = []
        return self.conn.recv(BLOCK)

    def line(self):
        """The next command line without its CR LF; None when the client has gone."""
        while True:
            end = self.pending.find(b"\r\n")
            if end >= 0:
                line, self.pending = self.pending[:end], self.pending[end + 2:]
                return line
            chunk = self.receive()
            if not chunk:
                return None
            self.pending += chunk

    def skip_data(self):
        """Reads up to the line of a single "." (the CR LF of DATA's line counts as the first
        line end); the byte count, or None when the client has gone."""
        window, taken = b"\r\n" + self.pending, 0
        while True:
            end = window.find(END_OF_DATA)
            if end >= 0:
                self.pending = window[end + len(END_OF_DATA):]
                return taken + end
            taken += len(window) - 4
            window = window[-4:]
            chunk = self.receive()
            if not chunk:
                return None
            window += chunk

    def serve(self):
        send = self.reply
        send(b"220 sink ready\r\n")
        while True:
            line = self.line()
            if line is None:
                return
            verb = line[:4].upper()
            if verb == b"EHLO":
                send(EHLO_REPLY)
            elif verb == b"DATA":
                send(b"354 go ahead\r\n")
                count = self.skip_data()
                if count is None:
                    return
                send(b"250 2.0.0 %d bytes taken\r\n" % count)
            elif verb == b"QUIT":
                self.conn.sendall(b"".join(self.replies) + b"221 2.0.0 bye\r\n")
                return
            else:
                send(b"250 2.0.0 ok\r\n")


def handle(conn):
    with conn:
        try:
            Connection(conn).serve()
        except OSError:
            pass


def main():
    listener = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=1000)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
