#!/usr/bin/python3
"""A WebDAV front end on 127.0.0.1 for tests: it hands every request to a
WebDAV server behind it (rclone's own) and answers it back, except as its
mode says:

  trickle            every request: 500 with a chunked body of one byte every
                     0.5 s, never ending (no server behind it is needed)
  slow SECONDS       every request waits SECONDS before it is handed on
  put-broken         a PUT: the connection is reset once its headers and at
                     most 64 KiB of its body are read
  put-507            a PUT: its body is read, then 507 Insufficient Storage
  put-silent         a PUT: its body is never read and it is never answered
  delete-silent      a DELETE: never answered

Usage: webdav_front.py PORT-FILE BACKEND-PORT MODE [SECONDS]. The port it
listens on is written to PORT-FILE once it takes connections.
"""
import http.client
import http.server
import os
import socket
import struct
import sys
import time

port_file, backend_port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else None

    def reset(self):
        # An RST instead of an orderly close: the client's write fails.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def trickle(self):
        self.send_response(500)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        while True:
            self.wfile.write(b"1\r\nx\r\n")
            self.wfile.flush()
            time.sleep(0.5)

    def answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def forward(self):
        data = self.body()
        upstream = http.client.HTTPConnection("127.0.0.1", backend_port, timeout=600)
        dropped = ("connection", "transfer-encoding", "content-length")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in dropped}
        upstream.request(self.command, self.path, body=data, headers=headers)
        reply = upstream.getresponse()
        payload = reply.read()
        self.send_response(reply.status, reply.reason)
        for key, value in reply.getheaders():
            if key.lower() not in ("connection", "transfer-encoding", "content-length"):
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        upstream.close()

    def handle_any(self):
        try:
            if mode == "trickle":
                return self.trickle()
            if mode == "slow":
                time.sleep(delay)
            elif mode == "put-broken" and self.command == "PUT":
                self.rfile.read(min(int(self.headers.get("Content-Length") or 0), 65536))
                return self.reset()
            elif mode == "put-507" and self.command == "PUT":
                self.body()
                return self.answer(507, "Insufficient Storage")
            elif (mode, self.command) in (("put-silent", "PUT"), ("delete-silent", "DELETE")):
                while True:
                    time.sleep(3600)
            self.forward()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Front)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
