"""Ask-the-user middleware: argument models, the tool's reply and the prompt section.

The interrupt itself is exercised in a real agent loop (test_agent_loop.py); here it is
replaced through the module global so that the reply can be checked case by case.
"""

from __future__ import annotations

import inspect
from types import SimpleNamespace
from typing import Any

import pydantic
import pytest
from langchain.agents.middleware.types import AgentMiddleware, ModelRequest
from langgraph.types import Command

from orvel.middleware import askbox
from orvel.middleware.askbox import ASKBOX_PROMPT, AskboxMiddleware, Question, QuestionOption, _create_ask_user_tool


def question(header: str, n_options: int = 2, **extra: Any) -> dict:
    options = [{"label": f"Option {i}", "description": f"Meaning {i}"} for i in range(n_options)]
    return {"question": f"Which {header}?", "header": header, "options": options, **extra}


@pytest.fixture
def resume_with(monkeypatch: pytest.MonkeyPatch):
    """Replaces the interrupt by one that records its value and returns the given resume value."""
    asked: list[Any] = []

    def install(value: Any) -> list[Any]:
        def fake_interrupt(v: Any) -> Any:
            asked.append(v)
            return value

        monkeypatch.setattr(askbox, "interrupt", fake_interrupt)
        return asked

    return install


def ask(questions: list[dict], call_id: str = "call-1") -> Command:
    tool = _create_ask_user_tool()
    parsed = [Question.model_validate(q) for q in questions]
    return tool.func(parsed, SimpleNamespace(tool_call_id=call_id))


def reply_of(result: Command) -> Any:
    assert isinstance(result, Command)
    assert list(result.update) == ["messages"]
    [message] = result.update["messages"]
    return message


def test_models_and_schema() -> None:
    assert issubclass(Question, pydantic.BaseModel) and issubclass(QuestionOption, pydantic.BaseModel)
    assert (Question.__doc__, QuestionOption.__doc__) == ("A question to ask the user.", "A single option for a question.")
    assert Question.__module__ == "orvel.middleware.askbox"
    schema = Question.model_json_schema()
    assert list(schema["properties"]) == ["question", "header", "options", "multi_select"]
    assert schema["required"] == ["question", "header", "options"]
    props = schema["properties"]
    assert props["question"]["description"] == "The question to ask (end with ?)"
    assert props["header"]["description"] == "Short label for the question (max 12 chars)"
    assert props["options"] == {
        "description": "2-4 options for the user to choose from",
        "items": {"$ref": "#/$defs/QuestionOption"},
        "maxItems": 4,
        "minItems": 2,
        "title": "Options",
        "type": "array",
    }
    assert props["multi_select"] == {
        "default": False,
        "description": "Allow multiple selections",
        "title": "Multi Select",
        "type": "boolean",
    }
    option = schema["$defs"]["QuestionOption"]
    assert option["properties"]["label"]["description"] == "Display text for this option (1-5 words)"
    assert option["properties"]["description"]["description"] == "Explanation of what this option means"
    assert option["required"] == ["label", "description"]


@pytest.mark.parametrize(("n_options", "valid"), [(0, False), (1, False), (2, True), (4, True), (5, False)])
def test_options_count_is_the_only_constraint(n_options: int, valid: bool) -> None:
    # Header far over twelve characters and no question mark: guidance only.
    data = question("A very long header indeed", n_options) | {"question": "no mark"}
    if valid:
        assert len(Question.model_validate(data).options) == n_options
    else:
        with pytest.raises(pydantic.ValidationError):
            Question.model_validate(data)


def test_tool_shape() -> None:
    tool = _create_ask_user_tool()
    assert tool.name == "ask_user"
    assert tool.description == (
        "Ask the user a clarifying question with structured options. Use when you need user input to proceed."
    )
    assert list(tool.tool_call_schema.model_json_schema()["properties"]) == ["questions"]
    assert str(inspect.signature(tool.func)) == "(questions: 'list[Question]', runtime: 'ToolRuntime') -> 'Command'"
    assert tool.func.__doc__.startswith("\n        Ask the user one or more questions.\n")
    assert str(inspect.signature(_create_ask_user_tool)) == "() -> 'BaseTool'"
    assert _create_ask_user_tool() is not tool


@pytest.mark.parametrize("count", [0, 5])
def test_wrong_number_of_questions(resume_with, count: int) -> None:
    asked = resume_with({"answers": {}})
    message = reply_of(ask([question(f"H{i}") for i in range(count)], "call-9"))
    assert (message.content, message.tool_call_id) == ("Error: Provide 1-4 questions.", "call-9")
    assert asked == []


def test_interrupt_value(resume_with) -> None:
    asked = resume_with({"answers": {"Scope": "All"}})
    ask([question("Scope", 3), question("Target", 2, multi_select=True)], "call-4")
    assert asked == [
        {
            "type": "ask_user",
            "questions": [
                {
                    "question": "Which Scope?",
                    "header": "Scope",
                    "options": [{"label": f"Option {i}", "description": f"Meaning {i}"} for i in range(3)],
                    "multi_select": False,
                },
                {
                    "question": "Which Target?",
                    "header": "Target",
                    "options": [{"label": f"Option {i}", "description": f"Meaning {i}"} for i in range(2)],
                    "multi_select": True,
                },
            ],
            "tool_call_id": "call-4",
        }
    ]
    assert list(asked[0]) == ["type", "questions", "tool_call_id"]


@pytest.mark.parametrize(
    ("headers", "resume", "lines"),
    [
        (["Scope", "Target"], {"answers": {"Scope": "All tables"}}, ["**Scope:** All tables", "**Target:** No answer provided"]),
        (["Scope", "Scope"], {"answers": {"Scope": "Both"}}, ["**Scope:** Both", "**Scope:** Both"]),
        (["Pick"], {"answers": {"Pick": ["a", "b"]}}, ["**Pick:** ['a', 'b']"]),
        (["Pick"], {"answers": {"Pick": None}}, ["**Pick:** None"]),
        (["Pick"], {"answers": {"Pick": 3}}, ["**Pick:** 3"]),
        (["A", "B"], {}, ["**A:** No answer provided", "**B:** No answer provided"]),
        (["A"], {"other": 1}, ["**A:** No answer provided"]),
    ],
)
def test_reply_lists_answers_by_header(resume_with, headers: list[str], resume: dict, lines: list[str]) -> None:
    resume_with(resume)
    message = reply_of(ask([question(h) for h in headers], "call-2"))
    assert message.content == "User responses:\n" + "\n".join(lines)
    assert message.tool_call_id == "call-2"


@pytest.mark.parametrize(
    "resume",
    ["just text", ["A"], None, 3, {"answers": ["not", "a", "mapping"]}, {"answers": "A"}, {"answers": None}],
)
def test_resume_value_that_is_not_a_mapping_answers_nothing(resume_with, resume: Any) -> None:
    resume_with(resume)
    message = reply_of(ask([question("A"), question("B")]))
    assert message.content == "User responses:\n**A:** No answer provided\n**B:** No answer provided"


def make_request(system_prompt: str | None) -> ModelRequest:
    return ModelRequest(model=None, messages=[], system_prompt=system_prompt, state={"messages": []})  # type: ignore[arg-type]


def test_prompt_section_text() -> None:
    assert len(ASKBOX_PROMPT) == 458
    assert ASKBOX_PROMPT.startswith("\n## Asking User Questions\n\nYou have access to an `ask_user` tool")
    assert ASKBOX_PROMPT.endswith("- Only ask when truly needed - don't over-ask\n")


@pytest.mark.parametrize(
    ("prompt", "expected"),
    [(None, "\n\n" + ASKBOX_PROMPT), ("", "\n\n" + ASKBOX_PROMPT), ("Base.", "Base.\n\n" + ASKBOX_PROMPT)],
)
@pytest.mark.asyncio
async def test_wrap_model_call_appends_section(prompt: str | None, expected: str) -> None:
    mw = AskboxMiddleware()
    request = make_request(prompt)
    seen: list[ModelRequest] = []
    assert mw.wrap_model_call(request, lambda r: seen.append(r) or "sync") == "sync"

    async def handler(r: ModelRequest) -> str:
        seen.append(r)
        return "async"

    assert await mw.awrap_model_call(request, handler) == "async"
    assert [r.system_prompt for r in seen] == [expected, expected]
    assert all(r is not request for r in seen)
    assert request.system_prompt == prompt


def test_middleware_shape() -> None:
    mw, other = AskboxMiddleware(), AskboxMiddleware()
    assert issubclass(AskboxMiddleware, AgentMiddleware)
    assert AskboxMiddleware.__doc__ == "Middleware for asking user clarifying questions."
    assert [t.name for t in mw.tools] == ["ask_user"]
    assert mw.tools[0] is not other.tools[0]
    assert "tools" in vars(mw) and list(vars(mw)) == ["tools"]
    assert AskboxMiddleware.before_agent is AgentMiddleware.before_agent
    assert AskboxMiddleware.wrap_tool_call is AgentMiddleware.wrap_tool_call
    assert str(inspect.signature(AskboxMiddleware.wrap_model_call)) == "(self, request, handler)"
    assert inspect.iscoroutinefunction(AskboxMiddleware.awrap_model_call)
