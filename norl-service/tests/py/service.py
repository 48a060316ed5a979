"""The built service as a child process on the test database, and plain
HTTP and WebSocket clients over loopback for tests that drive it.

Environment: NORL_TEST_MONGO_URL (the test database); the binary's path is
given by the caller."""
import base64
import http.client
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import uuid


def wait_for(done, limit=10.0, what="condition"):
    """Polls done() until it is true; fails after `limit` seconds."""
    end = time.monotonic() + limit
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {limit} s waiting for {what}")
        time.sleep(0.01)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """Starts the service with its settings in the environment (a database
    of its own) and stops it with SIGTERM."""

    def __init__(self, binary, env=None):
        mongo = os.environ.get("NORL_TEST_MONGO_URL")
        if not mongo:
            raise RuntimeError("NORL_TEST_MONGO_URL is not set")
        self.dir = tempfile.mkdtemp(prefix="norl_py_")
        config = os.path.join(self.dir, "config.hocon")
        with open(config, "w") as f:
            f.write("# settings come from the environment\n")
        self.port = free_port()
        child_env = {k: v for k, v in os.environ.items()
                     if k not in ("SleepDaemonQueueTime", "FoulTime", "GelfEnabled", "FileLog", "ShutdownTimeout")}
        child_env.update({"ServicePort": str(self.port), "LogEnvironment": "k8s", "LogLevel": "info",
                          "MongoUrl": mongo, "DBName": "py_" + uuid.uuid4().hex[:12]})
        child_env.update(env or {})
        self.stdout = open(os.path.join(self.dir, "stdout"), "w")
        self.stderr = open(os.path.join(self.dir, "stderr"), "w")
        self.proc = subprocess.Popen([binary, "-config", config], env=child_env,
                                     stdout=self.stdout, stderr=self.stderr)

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("the service exited at start-up: " + self.stderr_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for(listening, 30, "the service to listen")

    def stderr_text(self):
        with open(os.path.join(self.dir, "stderr")) as f:
            return f.read()

    def stop(self):
        """SIGTERM, then the exit status; fails on a sanitizer report."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stdout.close()
        self.stderr.close()
        err = self.stderr_text()
        shutil.rmtree(self.dir, ignore_errors=True)
        if "Sanitizer" in err:
            raise AssertionError(err)
        return self.proc.returncode

    def request(self, method, target, body=None, headers=None):
        """One request on a fresh connection: (status, headers, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def raw(self, data):
        """Sends raw bytes and reads until the service closes: (status, headers, body)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(data)
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        return parse_response(b"".join(chunks))


def parse_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


class WsClient:
    """A WebSocket client with a plain socket: handshake, masked text
    frames out, the service's unmasked frames in."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /MacLists HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("connection closed during the handshake")
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status, self.headers, _ = parse_response(head + b"\r\n\r\n")

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def frame(self):
        """The next frame: (opcode, payload)."""
        b0, b1 = self._read(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read(8))[0]
        return b0 & 0x0F, self._read(length)

    def text(self):
        """The next text message (pings are answered, other control frames skipped)."""
        while True:
            opcode, payload = self.frame()
            if opcode == 1:
                return payload.decode()
            if opcode == 8:
                raise EOFError("close frame")
            if opcode == 9:
                self.send(payload, opcode=10)

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def close(self, code=1000):
        self.send(struct.pack("!H", code), opcode=8)

    def abort(self):
        self.sock.close()
