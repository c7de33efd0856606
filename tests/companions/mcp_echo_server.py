"""A small MCP server for the companion tests, built with the `mcp` package's own server API.

`python mcp_echo_server.py` serves over stdio; `python mcp_echo_server.py --http` serves
streamable HTTP on a free loopback port and prints the port on its first line.
`--banner NAME,...` first prints, over stdio, what a server that shows its settings would: a
banner with the first variable's value, each variable's value as it stands (a key file's lines
each on a line of its own), then all of them as one JSON line. `--hold PATH` first creates
PATH + ".started", then waits until PATH exists before it goes on.
"""

import json
import os
import socket
import sys
import time
from pathlib import Path

from mcp.server.fastmcp import Context, FastMCP

server = FastMCP("echo", stateless_http=True)


@server.tool()
def echo(text: str) -> str:
    """Repeat the text back."""
    return f"echo: {text}"


@server.tool()
def authorization(ctx: Context) -> str:
    """The Authorization header of the HTTP request that carried this call."""
    request = ctx.request_context.request
    return "" if request is None else request.headers.get("authorization", "")


@server.tool()
def variable(name: str) -> str:
    """The value of an environment variable of this server process ("" when it is unset)."""
    return os.environ.get(name, "")


@server.tool(description="")
def quiet() -> str:
    return "quiet"


def serve_http() -> None:
    import uvicorn

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    # Listening before the port is told: early connections wait in the backlog.
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    config = uvicorn.Config(server.streamable_http_app(), log_level="warning", lifespan="on")
    uvicorn.Server(config).run(sockets=[sock])


def print_banner(names: list[str]) -> None:
    values = {name: os.environ.get(name, "") for name in names}
    print(f"echo server starting, API key: {values[names[0]]}")
    for value in values.values():
        print(value)
    print(json.dumps(values), flush=True)


if __name__ == "__main__":
    if "--http" in sys.argv[1:]:
        serve_http()
    else:
        if "--hold" in sys.argv[1:]:
            hold = Path(sys.argv[sys.argv.index("--hold") + 1])
            Path(f"{hold}.started").touch()
            while not hold.exists():
                time.sleep(0.01)
        if "--banner" in sys.argv[1:]:
            print_banner(sys.argv[sys.argv.index("--banner") + 1].split(","))
        server.run()
