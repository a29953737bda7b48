"""A receiver of HTTP uploads that does nothing but receive: the peer of the upload benchmark.

Usage: upload_sink.py PORT. Each connection sends one request with a Content-Length body; the
body is read into one 4 MiB buffer and dropped, then the answer is 200 with an empty body and
the connection is closed. Whatever rate a client reaches against it is the client's own limit.
"""
import socket
import sys


def serve(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    buffer = memoryview(bytearray(4 << 20))
    while True:
        connection, _ = listener.accept()
        with connection:
            received = b""
            while b"\r\n\r\n" not in received:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
            head, _, rest = received.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
                if name.strip().lower() == b"expect" and value.strip().lower() == b"100-continue":
                    connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            left = length - len(rest)
            while left > 0:
                n = connection.recv_into(buffer[: min(left, len(buffer))])
                if n == 0:
                    break
                left -= n
            connection.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


if __name__ == "__main__":
    serve(int(sys.argv[1]))
