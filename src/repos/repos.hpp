// Repository work shared by the GitHub and GitLab middleware modules.
//
// Both modules clone the thread's repository into the sandbox on a fresh work branch,
// restore the clone after sandbox loss, offer the same commit and push tools and append
// a repository section to the system prompt. Everything they do alike lives here, once;
// a module supplies only what its provider does differently: the repository path, the
// token clone URL (and, for GitHub, the `gh` login before the clone) and its texts.
//
// Every function made here belongs to the module it is made for: it looks its
// collaborators (`quote`, `get_config`, `logger`, `asyncio`, `uuid`, `ToolMessage`,
// `Command`, `tool`, the prompt constant, the settings) up in that module's globals
// when it runs, so patching a module attribute redirects it.
#pragma once

#include <functional>
#include <vector>

#include "bridge.hpp"

namespace orvel::repos {

namespace b = orvel::bridge;
namespace py = pybind11;

// What tells the two providers apart in the code they share.
struct Provider {
  const char* name;              // "GitHub": in documentation texts
  const char* provider_value;    // the run configuration's `git_provider` for this provider
  const char* middleware;        // class name, for qualified names
  const char* state;             // thread-state schema name, for annotations
  const char* runtime;           // "ToolRuntime[None, <state>]": the tools' runtime annotation
  const char* repo_param;        // parameter name of the repository text in the methods
  const char* token_param;       // parameter name of the token; also its run-configuration key
  const char* token_getter;      // method name of the token lookup
  const char* token_missing;     // message when the token is missing
  const char* skip_message;      // info record when the thread names no repository
  const char* prompt;            // name of the prompt-section constant
  const char* status_key;        // its placeholder for the review-request status line
  const char* status_prefix;     // the status line before the address
  const char* review_exists;     // push result: before the recorded address
  const char* no_review;         // push result: when nothing is recorded
  const char* push_description;  // description of the `git_push` tool
};

// What a provider does differently when it clones.
struct Clone {
  // Runs in the sandbox home right before the clone; may be empty.
  std::function<void(const b::Module&, py::handle backend, py::handle token)> before;
  // The token clone URL, from the repository text and the result of `_get_repo_path`.
  std::function<py::object(const b::Module&, py::handle repo, py::handle repo_path, py::handle token)> url;
};

// Binds the imports both modules share, in their order: `asyncio`, `logging`, `quote`
// (shlex), `uuid` and the typing names.
void import_standard(const b::Module& mod);
// Binds the agent-framework names and `SandboxBackendProtocol`.
void import_framework(const b::Module& mod);
// `logger`: the logging facility's logger named after the module.
void define_logger(const b::Module& mod);
// A typing expression evaluated in the module's namespace (`Callable[[str], tuple[str, str]]`).
py::object type_expression(const b::Module& mod, const char* expression);
// The thread-state schema with its five optional fields, bound under `name`; the three the
// middleware writes (`head_branch`, `pull_request_url`, `code_pushed`) are not taken from input.
py::object define_state(const b::Module& mod, const char* name, const char* doc);

// A deployment setting: the environment variable when it is set, otherwise `fallback`.
py::object setting(const char* variable, py::handle fallback);
// A Python text.
inline py::object text(const char* s) { return py::str(s); }

// `quote(value)` through the module's `quote`.
py::object quote(const b::Module& mod, py::handle value);
// "cd <quoted path> && ": the head of every command that runs inside the clone.
py::object cd_prefix(const b::Module& mod, py::handle path);
// `backend.execute(command)`: its `exit_code` equals 0.
bool succeeded(py::handle response);
// `str(response.output)`.
py::object output_of(py::handle response);
// Raises the interpreter's `Exception` with `message` (a Python text).
[[noreturn]] void raise_exception(const b::Module& mod, py::handle message);
// `Command(update={field: value, "messages": [ToolMessage(content=..., tool_call_id=...)]})`.
py::object tool_command(const b::Module& mod, const char* field, py::handle value, py::handle content,
                        py::handle runtime);
// True for a text that git accepts as a branch name (`git check-ref-format --branch`):
// anything else could reach git as an option (-f) or a refspec (HEAD:main, :develop).
bool valid_branch_name(py::handle branch);

// The token as it goes into a clone URL: percent-encoded, so that an "@", ":" or "/" in it
// cannot end the URL's user part (git would then show the rest as the host's user).
py::object url_token(py::handle token);
// `str(output)` with every occurrence of the token, raw or percent-encoded, replaced by
// "***": for every text built while the token is at hand.
py::object masked(py::handle output, py::handle token);
// The same for several tokens; empty ones are passed over.
py::object masked(py::handle output, const std::vector<py::object>& tokens);

// The module's `GIT_BOT_EMAIL`, read now; a value that is not a plain address raises
// ValueError naming the setting.
py::object bot_email(const b::Module& mod);

// The state checks that open both review-request tools (pull and merge requests): the
// thread's `target_repository`, `head_branch` and `base_branch`, and the tool's answer
// when it must stop here (no repository or work branch, or a request already recorded).
struct ReviewRequest {
  py::object target, head, base;
  py::object answer;  // empty handle: go on and create the request
};
ReviewRequest review_request(py::handle runtime, const char* already_exists);

// The commit and push tools, built by the module's builders: the first two entries of
// a middleware's `tools`.
py::list commit_and_push_tools(const b::Module& mod, py::handle backend, py::handle get_repo_path);

// The tool builders `_git_commit_tool_generator` and `_git_push_tool_generator`.
py::object commit_tool_generator(const b::Module& mod, const Provider& p);
py::object push_tool_generator(const b::Module& mod, const Provider& p);

// `<Middleware>` on `AgentMiddleware` with `state_schema`, the module's own `__init__` and
// `_get_repo_path`, and the shared lifecycle and call hooks, in the order of the class body.
py::object define_middleware(const b::Module& mod, const Provider& p, py::object init, py::object get_repo_path,
                             Clone clone);

}  // namespace orvel::repos
