"""Plain Python rendering of the filesystem module's rules, for the benchmark to compare against."""

from __future__ import annotations

import os
from typing import Literal

from langchain_core.tools import BaseTool, tool

TOOL_RESULT_TOKEN_LIMIT = 20000
TRUNCATION_GUIDANCE = "... [results truncated, try being more specific with your parameters]"
DEFAULT_READ_OFFSET = 0
DEFAULT_READ_LIMIT = 500


def _format_grep_results(results: dict[str, list[tuple[int, str]]], output_mode: str) -> str:
    if output_mode == "files_with_matches":
        return "\n".join(sorted(results.keys()))
    if output_mode == "count":
        return "\n".join(f"{path}: {len(results[path])}" for path in sorted(results.keys()))
    if output_mode == "content":
        lines = []
        for path in sorted(results.keys()):
            lines.append(f"{path}:")
            for line_num, line in results[path]:
                lines.append(f"  {line_num}: {line}")
        return "\n".join(lines)
    raise ValueError(f"Unknown output_mode: {output_mode}")


def format_grep_matches(matches: list[dict], output_mode: str) -> str:
    if not matches:
        return "No matches found"
    grouped: dict[str, list[tuple[int, str]]] = {}
    for match in matches:
        grouped.setdefault(match["path"], []).append((match["line"], match["text"]))
    return _format_grep_results(grouped, output_mode)


def truncate_if_too_long(result: list[str] | str) -> list[str] | str:
    budget = TOOL_RESULT_TOKEN_LIMIT * 4
    if isinstance(result, list):
        total_chars = sum(len(item) for item in result)
        if total_chars > budget:
            keep = len(result) * budget // total_chars
            return result[:keep] + [TRUNCATION_GUIDANCE]
        return result
    if len(result) > budget:
        return result[:budget] + "\n" + TRUNCATION_GUIDANCE
    return result


def _read_file_tool_generator(backend) -> BaseTool:
    def read_file(file_path: str, offset: int = DEFAULT_READ_OFFSET, limit: int = DEFAULT_READ_LIMIT) -> str:
        return backend.read(file_path, offset=offset, limit=limit)

    return tool(description="Reads a file.")(read_file)


class FilesystemMiddleware:
    def __init__(self, section: str) -> None:
        self.system_prompt = section

    def wrap_model_call(self, request, handler):
        if request.system_prompt:
            request.system_prompt = request.system_prompt + "\n\n" + self.system_prompt
        else:
            request.system_prompt = self.system_prompt
        return handler(request)


def grep_scan(root: str, pattern: str) -> list[dict]:
    """Every file under `root` read whole, in path order, and its matching lines as the
    backend lists them: the plain way to search a tree in Python."""
    matches: list[dict] = []
    found: list[str] = []
    for top, dirs, files in os.walk(root):
        found += [os.path.join(top, name) for name in files]
    found.sort(key=lambda path: path.split(os.sep))
    for path in found:
        try:
            with open(path, "rb") as file:
                content = file.read().decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        if "\0" in content:
            continue
        shown = "/" + os.path.relpath(path, root).replace(os.sep, "/")
        for number, line in enumerate(content.splitlines(), 1):
            if pattern in line:
                matches.append({"path": shown, "line": number, "text": line})
    return matches
