"""The web-agent entry: loading `orvel.agents` builds the agent once, and fails as a Python
module does. Each case runs in a fresh interpreter, with `orvel.graph` replaced through
`sys.modules` where the case needs another factory."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

# Puts a replacement `orvel.graph` in place; `factory_body` is the body of its
# `create_orvel_agent(*args, **kwargs)`, which records each call in `calls`.
PRELUDE = """
import json, sys, types
graph = types.ModuleType("orvel.graph")
graph.__file__ = "/replacement/graph.py"
calls = []
def create_orvel_agent(*args, **kwargs):
    calls.append([list(args), kwargs])
{factory_body}
graph.create_orvel_agent = create_orvel_agent
sys.modules["orvel.graph"] = graph

def load():
    try:
        import orvel.agents as agents
    except BaseException as error:
        return [type(error).__name__, str(error)]
    return ["loaded", agents.orvel_web_agent]
"""


def run(script: str, factory_body: str = "    return {'agent': len(calls)}") -> list:
    """Runs the prelude and `script` in a fresh interpreter; `script` prints one JSON value."""
    code = PRELUDE.format(factory_body=factory_body) + textwrap.dedent(script)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEL_")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_loading_builds_the_agent_once_with_the_web_keywords() -> None:
    out = run(
        """
        first = load()
        import orvel.agents as again
        print(json.dumps([first, calls, again.__doc__, again.orvel_web_agent is sys.modules["orvel.agents"].orvel_web_agent,
                          sorted(k for k in vars(again) if not k.startswith("__"))]))
        """
    )
    assert out == [
        ["loaded", {"agent": 1}],
        [[[], {"checkpointer": None, "mode": "web"}]],
        None,
        True,
        ["create_orvel_agent", "orvel_web_agent"],
    ]


def test_the_factory_error_propagates_unchanged_and_the_next_import_tries_again() -> None:
    out = run(
        """
        class GraphError(Exception):
            pass
        graph.GraphError = GraphError
        failures = [load(), load()]
        gone = "orvel.agents" not in sys.modules
        graph.fail = False
        print(json.dumps([failures, gone, load(), len(calls)]))
        """,
        factory_body=(
            "    if getattr(graph, 'fail', True):\n"
            "        raise graph.GraphError('no model configured: set ORVEL_MODEL')\n"
            "    return 'built'"
        ),
    )
    error = ["GraphError", "no model configured: set ORVEL_MODEL"]
    assert out == [[error, error], True, ["loaded", "built"], 3]


@pytest.mark.parametrize(
    ("setup", "expected"),
    [
        ("del graph.create_orvel_agent",
         ["ImportError", "cannot import name 'create_orvel_agent' from 'orvel.graph' (/replacement/graph.py)"]),
        ('sys.modules["orvel.graph"] = None',
         ["ModuleNotFoundError", "import of orvel.graph halted; None in sys.modules"]),
        ("graph.create_orvel_agent = lambda: 'no keywords'",
         ["TypeError", "<lambda>() got an unexpected keyword argument 'checkpointer'"]),
    ],
    ids=["missing-name", "missing-module", "factory-without-keywords"],
)
def test_import_errors(setup: str, expected: list) -> None:
    out = run(
        f"""
        {setup}
        print(json.dumps([load(), "orvel.agents" in sys.modules]))
        """
    )
    assert out == [expected, False]


def test_a_module_dropped_from_sys_modules_is_built_again() -> None:
    out = run(
        """
        first = load()
        del sys.modules["orvel.agents"]
        print(json.dumps([first, load(), len(calls)]))
        """
    )
    assert out == [["loaded", {"agent": 1}], ["loaded", {"agent": 2}], 2]


def test_the_real_graph_builds_offline_without_settings(tmp_path) -> None:
    probe = textwrap.dedent(
        """
        import json
        import orvel.agents
        agent = orvel.agents.orvel_web_agent
        reply = agent.invoke({"messages": [("user", "hello")]})["messages"][-1].content
        print(json.dumps([type(agent).__name__, reply]))
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEL_") and k != "TAVILY_API_KEY"}
    env.update(HOME=str(tmp_path), ORVEL_WORKSPACE=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    kind, reply = json.loads(done.stdout.strip().splitlines()[-1])
    assert kind == "CompiledStateGraph"
    assert reply.startswith("No chat model is configured. Set ORVEL_MODEL")
