"""An HTTP server on 127.0.0.1 that records every request and answers from set replies.

Stands in for the web services the search clients talk to (the Tavily API, the web
application's proxies). Import it from a test folder's conftest after putting this folder
on `sys.path`; the fixture `loopback` below is re-exported by the conftests that use it.
"""

from __future__ import annotations

import json
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from collections.abc import Iterator
from typing import Any

import pytest
import tavily


@dataclass
class Exchange:
    """One request as the server received it."""

    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        """The value of a header, its name compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: str | None = "application/json"
    delay: float = 0.0


@dataclass
class Loopback:
    """The server; `reply()` sets what a method and path answer (404 when nothing is set)."""

    requests: list[Exchange] = field(default_factory=list)
    replies: dict[tuple[str, str], Reply] = field(default_factory=dict)
    base_url: str = ""

    def reply(
        self,
        method: str,
        path: str,
        json_body: Any = None,
        *,
        status: int = 200,
        body: bytes | None = None,
        content_type: str | None = "application/json",
        delay: float = 0.0,
    ) -> None:
        """Answer `method path` with `json_body` encoded as JSON, or with the raw `body`
        (none when both are left out)."""
        raw = body if body is not None else (b"" if json_body is None else json.dumps(json_body).encode())
        self.replies[(method.upper(), path)] = Reply(status, raw, content_type if raw else None, delay)

    def only(self) -> Exchange:
        """The one request received; fails when there were none or several."""
        assert len(self.requests) == 1, [(r.method, r.path) for r in self.requests]
        return self.requests[0]

    def start(self) -> Loopback:
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def handle_one(self) -> None:
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if length else b""
                stand_in.requests.append(Exchange(self.command, self.path, list(self.headers.items()), body))
                reply = stand_in.replies.get((self.command, self.path.split("?", 1)[0]))
                if reply is None:
                    reply = Reply(404, b'{"detail": "no reply set"}')
                if reply.delay:
                    time.sleep(reply.delay)
                self.send_response(reply.status)
                if reply.content_type:
                    self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_one  # noqa: N815

            def log_message(self, *args: Any) -> None:
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        self.base_url = f"http://127.0.0.1:{self._httpd.server_address[1]}"
        return self

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()


def closed_port_url() -> str:
    """A loopback URL on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def sdk_at(base_url: str) -> type[tavily.TavilyClient]:
    """The real Tavily SDK client class, sending to `base_url` instead of the Tavily API.

    Built as `TavilySDK(api_key=...)` like the SDK itself; `built` lists every instance made.
    """

    class LoopbackTavilySDK(tavily.TavilyClient):
        built: list[tavily.TavilyClient] = []

        def __init__(self, api_key: str | None = None, **kwargs: Any) -> None:
            kwargs.setdefault("api_base_url", base_url)
            super().__init__(api_key=api_key, **kwargs)
            LoopbackTavilySDK.built.append(self)

    return LoopbackTavilySDK


@pytest.fixture
def loopback(monkeypatch: pytest.MonkeyPatch) -> Iterator[Loopback]:
    """A recording HTTP server on 127.0.0.1; proxies from the environment never apply to it."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    server = Loopback().start()
    yield server
    server.close()
