#!/usr/bin/env python3
"""A keys endpoint that costs nothing: the floor for the large benchmarks.

  static_server.py BODY_FILE MAX_SECONDS

Holds BODY_FILE in memory with its response header and answers every
request, whatever its target, with it in one write, then closes the
connection. Prints "listening on http://127.0.0.1:PORT/" once it accepts
connections, and stops by itself after MAX_SECONDS. One connection at a
time is all a benchmark run makes.
"""
import socket
import sys
import time


def main() -> None:
    with open(sys.argv[1], "rb") as f:
        body = f.read()
    deadline = time.monotonic() + float(sys.argv[2])
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("listening on http://127.0.0.1:%d/" % server.getsockname()[1],
          flush=True)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        server.settimeout(left)
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        with conn:
            conn.settimeout(5)
            try:
                request = b""
                while b"\r\n\r\n" not in request and len(request) < 65536:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    request += chunk
                if b"\r\n\r\n" in request:
                    conn.sendall(answer)
                    conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass


if __name__ == "__main__":
    main()
