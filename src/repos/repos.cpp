// Repository work shared by the GitHub and GitLab middleware modules: the setup, restore
// and probe procedures, the commit and push tools and the prompt hooks.
#include "repos.hpp"

#include <pybind11/eval.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvel::repos {

using namespace pybind11::literals;

namespace {

// Where `git clone` runs. The repository's own directory cannot be the working directory yet,
// since the clone is what creates it.
constexpr const char* kHome = "/home/user";

// Passed to `b::as_tool` as the tool's description; the inner `git_commit` function is defined
// without a docstring of its own.
constexpr const char* kCommitDescription =
    "Create a git commit with all staged and unstaged changes. The message should follow semantic commit "
    "conventions (e.g., 'feat: add user auth', 'fix: resolve null pointer'). Returns the commit hash on success.";

// Gives "<middleware class>.<method>", the qualified name a method has when it is written in a
// Python class body.
std::string qual(const Provider& p, const char* method) { return std::string(p.middleware) + "." + method; }

// For example "_git_push_tool_generator" and "git_push" give
// "_git_push_tool_generator.<locals>.git_push", as Python names a function defined in another.
std::string nested(const char* builder, const char* fn) { return std::string(builder) + ".<locals>." + fn; }

// `get_config().get("configurable", {}).get(key)`.
py::object configurable(const b::Module& mod, const char* key) {
  // Asked for at each call, so the answer belongs to the run in progress and not to the time the
  // middleware was built.
  py::object config = mod.get("get_config")();
  // The empty dict stands in for a missing "configurable" section, so both a missing section and a
  // missing key give None instead of an error.
  return config.attr("get")("configurable", py::dict()).attr("get")(key);
}

// Compares as Python's `==` does, so a value of another type, such as None, is simply unequal.
bool equals(py::handle value, const char* expected) {
  int eq = PyObject_RichCompareBool(value.ptr(), py::str(expected).ptr(), Py_EQ);
  // -1 means that the comparison itself raised; the pending Python error is passed on as a C++
  // exception.
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

// Used on what `_get_repo_path` returns: the first item is the path in the sandbox. An empty
// sequence raises.
py::object first(py::handle sequence) { return py::reinterpret_borrow<py::object>(sequence)[py::int_(0)]; }

// A command that fails does not raise here. The caller has to look at the response with
// `succeeded` and take the text with `output_of`.
py::object execute(py::handle backend, py::handle command) { return b::call(backend.attr("execute"), command); }

// --- lifecycle -------------------------------------------------------------

py::object generate_branch_name(const b::Module& mod, const Provider& p) {
  return b::function(mod,
                     {.name = "_generate_branch_name",
                      .qualname = qual(p, "_generate_branch_name"),
                      .doc = "Generate unique branch name",
                      .params = {{"self"}},
                      .returns = "str"},
                     [mod](const b::Args&) -> py::object {
                       // A random UUID makes the name unique, so no look-up of existing branches
                       // is made. Hex digits and hyphens after "brinwork/" also satisfy
                       // `valid_branch_name`, which `git_push` applies to the recorded name later.
                       return text("brinwork/") + py::str(mod.get("uuid").attr("uuid4")());
                     });
}

py::object clone_repository(const b::Module& mod, const Provider& p, Clone clone) {
  // The steps common to both providers are here; what differs comes in through `clone`: an
  // optional `before` step and the function that makes the URL.
  return b::function(
      mod,
      {.name = "_clone_repository",
       .qualname = qual(p, "_clone_repository"),
       .doc = "Clone repository and configure git. Returns repo_path.",
       .params = {{"self"}, {p.repo_param, "str"}, {p.token_param, "str"}},
       .returns = "str"},
      [mod, clone = std::move(clone)](const b::Args& a) -> py::object {
        py::handle self = a[0];
        const py::object& repo = a[1];
        const py::object& token = a[2];
        // A malformed repository or bot address raises here, before anything reaches the sandbox.
        py::object located = b::call(self.attr("_get_repo_path"), repo);
        // Only the first item is the path. The whole result is kept because `clone.url` receives
        // it too.
        py::object repo_path = first(located);
        py::object email = bot_email(mod);
        py::object backend = self.attr("backend");
        b::call(backend.attr("set_cwd"), text(kHome));
        // `before` may be empty, in which case the step is skipped. When present, it runs ahead of
        // the clone and gets the token.
        if (clone.before) clone.before(mod, backend, token);
        py::object url = clone.url(mod, repo, located, token);
        // Both the URL and the path are quoted, so each reaches git as one argument whatever
        // characters it holds.
        py::object done = execute(backend, text("git clone ") + quote(mod, url) + text(" ") + quote(mod, repo_path));
        // The URL was made with the token and git may repeat it in its message, so the output is
        // masked before it becomes exception text.
        if (!succeeded(done)) raise_exception(mod, text("Clone failed: ") + masked(output_of(done), token));
        // The setup and restore procedures rely on this: their later git commands carry no `cd`
        // and run in the directory set here.
        b::call(backend.attr("set_cwd"), repo_path);
        // Put between double quotes without `quote`; this holds because `bot_email` lets through
        // only characters that a shell leaves alone there.
        execute(backend, text("git config user.email \"") + email + text("\""));
        execute(backend, text("git config user.name \"brinwork-ai\""));
        return repo_path;
      });
}

// Runs in a fixed order: check the base name, clone, check out the base, create the work branch,
// push it. The returned name is what the start hooks record as `head_branch`, and its presence
// turns later runs from setup to probe.
py::object setup_repository(const b::Module& mod, const Provider& p) {
  return b::function(
      mod,
      {.name = "_setup_repository",
       .qualname = qual(p, "_setup_repository"),
       .doc = "First-time setup: clone repo and create new branch. Returns the branch name.",
       .params = {{"self"}, {p.repo_param, "str"}, {p.token_param, "str"}, {"base_branch", "str | None", py::none()}},
       .returns = "str"},
      [mod](const b::Args& a) -> py::object {
        py::handle self = a[0];
        const py::object& token = a[2];
        const py::object& base = a[3];
        // Built even when there is no base (it then reads "None"), but used only in the branches
        // where a base was given.
        py::object prefix = text("Failed to checkout base branch ") + py::str(base) + text(": ");
        // Refused before the clone: git would read such a name as an option or a refspec.
        if (b::truthy(base) && !valid_branch_name(base)) raise_exception(mod, prefix + text("not a valid branch name"));
        // Called through `self`, so an override in a subclass takes effect. It raises on failure,
        // so the steps below can count on a cloned repository as working directory.
        self.attr("_clone_repository")(a[1], token);
        py::object backend = self.attr("backend");
        // Without a base, the work branch starts from whatever branch the clone has checked out,
        // the remote's default.
        if (b::truthy(base)) {
          py::object done = execute(backend, text("git checkout ") + quote(mod, base));
          if (!succeeded(done)) raise_exception(mod, prefix + masked(output_of(done), token));
        }
        py::object branch = self.attr("_generate_branch_name")();
        // The response is not looked at here: if the branch was not created, the push below has no
        // such local name to send and fails with its own message.
        execute(backend, text("git checkout -b ") + quote(mod, branch));
        // Pushed at once, before there is any work on it, so the branch exists on the remote and
        // `_restore_repository` can fetch it if the sandbox is lost. `-u` records the upstream.
        py::object pushed = execute(backend, text("git push -u origin ") + quote(mod, branch));
        if (!succeeded(pushed)) raise_exception(mod, text("Branch creation failed: ") + masked(output_of(pushed), token));
        return branch;
      });
}

// The counterpart of setup for a thread that already has a branch: it creates nothing and returns
// None, since the recorded state stays right.
py::object restore_repository(const b::Module& mod, const Provider& p) {
  return b::function(
      mod,
      {.name = "_restore_repository",
       .qualname = qual(p, "_restore_repository"),
       .doc = "Restore after sandbox recreation: clone repo and checkout existing branch.",
       .params = {{"self"}, {p.repo_param, "str"}, {"head_branch", "str"}, {p.token_param, "str"}},
       .returns = "None"},
      [mod](const b::Args& a) -> py::object {
        py::handle self = a[0];
        const py::object& head = a[2];
        const py::object& token = a[3];
        py::object prefix = text("Failed to checkout branch ") + py::str(head) + text(": ");
        // Checked without the truthiness test that setup makes for its base: a head branch is
        // required here, so None or an empty name is refused as well, before the clone starts.
        if (!valid_branch_name(head)) raise_exception(mod, prefix + text("not a valid branch name"));
        self.attr("_clone_repository")(a[1], token);
        py::object backend = self.attr("backend");
        // The outcome is left to the checkout below, which fails and reports if the branch could
        // not be had.
        execute(backend, text("git fetch origin ") + quote(mod, head));
        // A fresh clone has no local branch of this name, so git creates one that tracks the
        // branch of the same name on origin.
        py::object done = execute(backend, text("git checkout ") + quote(mod, head));
        if (!succeeded(done)) raise_exception(mod, prefix + masked(output_of(done), token));
        return py::none();
      });
}

py::object get_token(const b::Module& mod, const Provider& p) {
  // Only the pointer is handed over in `.doc`, so the string has to live through the `b::function`
  // call.
  std::string doc = std::string("Get ") + p.name + " token from config.";
  return b::function(mod,
                     {.name = p.token_getter,
                      .qualname = qual(p, p.token_getter),
                      .doc = doc.c_str(),
                      .params = {{"self"}},
                      .returns = "str"},
                     [mod, p](const b::Args&) -> py::object {
                       // One name serves twice: `p.token_param` is the key in the configuration
                       // and the parameter name in the clone, setup and restore signatures.
                       py::object token = configurable(mod, p.token_param);
                       // A missing key, None and an empty string are all treated as no token.
                       if (!b::truthy(token)) raise_exception(mod, text(p.token_missing));
                       return token;
                     });
}

py::object is_active_provider(const b::Module& mod, const Provider& p) {
  std::string doc = std::string("Check if ") + p.name + " is the active git provider.";
  return b::function(mod,
                     {.name = "_is_active_provider",
                      .qualname = qual(p, "_is_active_provider"),
                      .doc = doc.c_str(),
                      .params = {{"self"}},
                      .returns = "bool"},
                     [mod, p](const b::Args&) -> py::object {
                       // With no "git_provider" configured the value is None, which equals no
                       // provider name, so the answer is False and `plan_run` plans nothing.
                       return py::bool_(equals(configurable(mod, "git_provider"), p.provider_value));
                     });
}

py::object repo_exists_in_sandbox(const b::Module& mod, const Provider& p) {
  return b::function(mod,
                     {.name = "_repo_exists_in_sandbox",
                      .qualname = qual(p, "_repo_exists_in_sandbox"),
                      .doc = "Check if repo directory exists in the sandbox.",
                      .params = {{"self"}, {p.repo_param, "str"}},
                      .returns = "bool"},
                     [mod](const b::Args& a) -> py::object {
                       py::handle self = a[0];
                       py::object repo_path = first(b::call(self.attr("_get_repo_path"), a[1]));
                       // `echo` runs only if `test -d` succeeds, so the word appears in the output
                       // just when the directory is there.
                       py::object done = execute(self.attr("backend"),
                                                 text("test -d ") + quote(mod, repo_path) + text(" && echo 'exists'"));
                       // Decided by the output and not by the exit code. A substring test, so the
                       // newline after the word does not matter, and a missing directory is a
                       // plain False, not an error.
                       return py::bool_(done.attr("output").contains(text("exists")));
                     });
}

// What a run's start asks of the sandbox, decided from the configuration and the state.
struct Plan {
  // With `Nothing` the three objects may still be empty handles, because `plan_run` can return
  // before it fills them. They are to be read only for `Probe` and `Setup`.
  enum { Nothing, Probe, Setup } step = Nothing;
  py::object target, base, head;
};

// Shared by the sync and async start hooks, so both decide alike. Target and head recorded: probe
// the sandbox. Target without head: first-time setup. No target: log and do nothing, even if a
// head is recorded.
Plan plan_run(const b::Module& mod, const Provider& p, py::handle self, py::handle state) {
  Plan plan;
  // Leaves before the state is read, so the middleware of the provider that is not in use stays
  // silent and logs no skip message.
  if (!b::truthy(self.attr("_is_active_provider")())) return plan;
  plan.target = b::call(state.attr("get"), text("target_repository"));
  plan.base = b::call(state.attr("get"), text("base_branch"));
  plan.head = b::call(state.attr("get"), text("head_branch"));
  if (b::truthy(plan.head) && b::truthy(plan.target)) {
    plan.step = Plan::Probe;
  } else if (!b::truthy(plan.target)) {
    b::call(mod.get("logger").attr("info"), text(p.skip_message));
  } else {
    plan.step = Plan::Setup;
  }
  return plan;
}

// The partial state returned by the start hooks. Once it is recorded, the next run finds a head
// branch and probes instead of setting up a second one.
py::object head_branch_update(py::handle branch) {
  py::dict update;
  update["head_branch"] = branch;
  return update;
}

std::vector<b::Param> run_hook_params(const Provider& p) {
  return {{"self"}, {"state", p.state}, {"runtime", "Runtime[Any]"}};
}

py::object before_agent(const b::Module& mod, const Provider& p) {
  return b::function(
      mod,
      {.name = "before_agent",
       .qualname = qual(p, "before_agent"),
       .doc = "Clone repository on first interaction, or restore if sandbox was recreated.",
       .params = run_hook_params(p),
       .returns = "dict[str, Any] | None"},
      [mod, p](const b::Args& a) -> py::object {
        py::handle self = a[0];
        Plan plan = plan_run(mod, p, self, a[1]);
        if (plan.step == Plan::Probe) {
          // The usual case on later turns: the directory is still there, so nothing is cloned and
          // no token is asked for. A missing token therefore raises only when a clone is needed.
          if (b::truthy(b::call(self.attr("_repo_exists_in_sandbox"), plan.target))) return py::none();
          py::object token = self.attr(p.token_getter)();
          self.attr("_restore_repository")(plan.target, plan.head, token);
          // The head branch is already in the state, so a restore has nothing to update.
          return py::none();
        }
        if (plan.step == Plan::Setup) {
          py::object token = self.attr(p.token_getter)();
          // If setup raises, no update is returned, so no head branch gets recorded for a branch
          // that was not pushed.
          return head_branch_update(self.attr("_setup_repository")(plan.target, token, plan.base));
        }
        return py::none();
      });
}

py::object abefore_agent(const b::Module& mod, const Provider& p) {
  return b::coroutine_function(
      mod,
      {.name = "abefore_agent",
       .qualname = qual(p, "abefore_agent"),
       .doc = "Clone repository on first interaction, or restore if sandbox was recreated (async).",
       .params = run_hook_params(p),
       .returns = "dict[str, Any] | None"},
      [mod, p](b::Args a) -> b::Task {
        // An owning reference, where the sync hook makes do with a handle: the coroutine is
        // suspended at each `co_await` and must keep the object alive itself.
        py::object self = a[0];
        // Runs on the event loop's own thread, since it only reads the configuration and the state
        // and perhaps logs a line.
        Plan plan = plan_run(mod, p, self, a[1]);
        // The sandbox procedures block; they run on worker threads of the event loop.
        if (plan.step == Plan::Probe) {
          py::object to_thread = mod.get("asyncio").attr("to_thread");
          // `to_thread` gets the bound method and its arguments separately. Calling the method
          // here and passing its result would block the loop.
          py::object exists = co_await to_thread(self.attr("_repo_exists_in_sandbox"), plan.target);
          if (b::truthy(exists)) co_return py::none();
          py::object token = self.attr(p.token_getter)();
          // Fetched from the module again because the coroutine was suspended in between and the
          // name may have been replaced meanwhile.
          to_thread = mod.get("asyncio").attr("to_thread");
          co_await to_thread(self.attr("_restore_repository"), plan.target, plan.head, token);
          co_return py::none();
        }
        if (plan.step == Plan::Setup) {
          py::object token = self.attr(p.token_getter)();
          py::object to_thread = mod.get("asyncio").attr("to_thread");
          // Awaited before the update is built, so the branch is recorded only after it was
          // created and pushed.
          py::object branch = co_await to_thread(self.attr("_setup_repository"), plan.target, token, plan.base);
          co_return head_branch_update(branch);
        }
        co_return py::none();
      });
}

// --- prompt section --------------------------------------------------------

// The request with the repository section appended, or an empty handle when the thread
// has no recorded work branch (the request then goes on as it is).
py::object with_section(const b::Module& mod, const Provider& p, py::handle self, py::handle request) {
  py::object state = request.attr("state");
  py::object head = b::call(state.attr("get"), text("head_branch"));
  // `{}` is an empty handle, not Python's None. The caller tests it as a bool and falls back to
  // the original request.
  if (!b::truthy(head)) return {};
  // Tested with `get` first, so the subscript on the next line cannot raise for a missing key.
  if (!b::truthy(b::call(state.attr("get"), text("target_repository")))) return {};
  py::object target = state[text("target_repository")];
  py::object repo_path = first(b::call(self.attr("_get_repo_path"), target));
  py::object review = b::call(state.attr("get"), text("pull_request_url"));
  // The cast gives both arms of the conditional one type. A recorded URL is shown after the
  // prefix, otherwise the words "Not created yet".
  py::object status = text(p.status_prefix) + (b::truthy(review) ? py::object(py::str(review)) : text("Not created yet"));
  // These keywords must cover every placeholder in the provider's prompt: `format` raises KeyError
  // for one that is not supplied, and literal braces in the prompt have to be doubled. The name of
  // the status placeholder differs by provider.
  py::object section = mod.get(p.prompt).attr("format")("target_repository"_a = target, "head_branch"_a = head,
                                                         "repo_path"_a = repo_path, py::arg(p.status_key) = status);
  py::object current = request.attr("system_prompt");
  // The section goes after the existing prompt with a blank line between. With no prompt, or an
  // empty one, the text starts with the two newlines.
  py::object prompt = (b::truthy(current) ? current : text("")) + text("\n\n") + section;
  // The result of `override` is what gets handed on; nothing is assigned to the request that came
  // in.
  return request.attr("override")("system_prompt"_a = prompt);
}

// Builds the four wrapping hooks. `define_middleware` picks them by position, so the order of the
// returned vector must not change.
std::vector<py::object> call_hooks(const b::Module& mod, const Provider& p) {
  std::string doc = std::string("Add ") + p.name + " context to system prompt.";
  std::string adoc = "(async) " + doc;
  // The request with the repository section once a branch is recorded, else as it came.
  b::Transform section = [mod, p](py::handle self, py::handle request) {
    py::object changed = with_section(mod, p, self, request);
    // An empty handle means no section applies, and the request goes on as the very object that
    // came in.
    return changed ? changed : py::reinterpret_borrow<py::object>(request);
  };
  // The sync and async model hooks get the same `section`, so the prompt is the same whichever way
  // the agent is run.
  py::object wrap_model_call = b::hand_on(
      mod,
      {.name = "wrap_model_call",
       .qualname = qual(p, "wrap_model_call"),
       .doc = doc.c_str(),
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", "Callable[[ModelRequest], ModelResponse]"}},
       .returns = "ModelResponse"},
      section);

  py::object awrap_model_call = b::hand_on_async(
      mod,
      {.name = "awrap_model_call",
       .qualname = qual(p, "awrap_model_call"),
       .doc = adoc.c_str(),
       .params = {{"self"},
                  {"request", "ModelRequest"},
                  {"handler", "Callable[[ModelRequest], Awaitable[ModelResponse]]"}},
       .returns = "ModelResponse"},
      section);

  // No transform is passed here or for the async twin below: the repository section concerns model
  // calls only.
  py::object wrap_tool_call = b::hand_on(
      mod,
      {.name = "wrap_tool_call",
       .qualname = qual(p, "wrap_tool_call"),
       .params = {{"self"},
                  {"request", "ToolCallRequest"},
                  {"handler", "Callable[[ToolCallRequest], ToolMessage | Command]"}},
       .returns = "ToolMessage | Command"});

  py::object awrap_tool_call = b::hand_on_async(
      mod,
      {.name = "awrap_tool_call",
       .qualname = qual(p, "awrap_tool_call"),
       .params = {{"self"},
                  {"request", "ToolCallRequest"},
                  {"handler", "Callable[[ToolCallRequest], Awaitable[ToolMessage | Command]]"}},
       .returns = "ToolMessage | Command"});

  // Positions 0 to 3, as `define_middleware` reads them.
  return {wrap_model_call, awrap_model_call, wrap_tool_call, awrap_tool_call};
}

}  // namespace

// --- module helpers ----------------------------------------------------------

void import_standard(const b::Module& mod) {
  // These imports are more than decoration: `mod.get` in the functions above looks up `asyncio`,
  // `uuid`, `logging` and `quote` in the module, so this has to run before they are used.
  mod.import_module("asyncio");
  mod.import_module("logging");
  // This is `shlex.quote`, which the C++ `quote` below fetches by that name.
  mod.import_from("shlex", "quote");
  mod.import_module("uuid");
  mod.import_from("collections.abc", "Awaitable");
  mod.import_from("collections.abc", "Callable");
  for (const char* name : {"Any", "NotRequired", "cast"}) mod.import_from("typing", name);
}

// Has to come before `define_state`, which needs `AgentState`, and `define_middleware`, which
// needs `AgentMiddleware`. `get_config`, `ToolMessage` and `Command` are looked up later, when
// hooks and tools run.
void import_framework(const b::Module& mod) {
  for (const char* name : {"AgentMiddleware", "AgentState", "ModelRequest", "ModelResponse"})
    mod.import_from("langchain.agents.middleware.types", name);
  mod.import_from("langchain.tools", "ToolRuntime");
  mod.import_from("langchain.tools.tool_node", "ToolCallRequest");
  mod.import_from("langchain_core.messages", "ToolMessage");
  mod.import_from("langchain_core.tools", "BaseTool");
  mod.import_from("langchain_core.tools", "tool");
  mod.import_from("langgraph.config", "get_config");
  mod.import_from("langgraph.runtime", "Runtime");
  mod.import_from("langgraph.types", "Command");
  mod.import_from("orvel.backends.protocol", "SandboxBackendProtocol");
}

void define_logger(const b::Module& mod) {
  // Needs `logging` in the module, so `import_standard` goes first. `plan_run` writes its skip
  // message to this logger.
  mod.set("logger", mod.get("logging").attr("getLogger")(mod.name()));
}

// The module's dict serves as globals, so each name in an expression must have been imported
// there: "NotRequired[str]" fails if `NotRequired` is missing.
py::object type_expression(const b::Module& mod, const char* expression) { return py::eval(expression, mod.dict()); }

py::object define_state(const b::Module& mod, const char* name, const char* doc) {
  // The fields the middleware and its tools write are left out of a run's input: a caller
  // naming another `head_branch` would have the run push there.
  py::dict names;
  names["Annotated"] = py::module_::import("typing").attr("Annotated");
  names["OmitFromInput"] = py::module_::import("langchain.agents.middleware.types").attr("OmitFromInput");
  auto type = [&](const char* expression) { return py::eval(expression, mod.dict(), names); };
  py::object cls = b::typed_dict(mod, name, mod.get("AgentState"),
                                 {{"target_repository", type("NotRequired[str]")},
                                  {"base_branch", type("NotRequired[str]")},
                                  {"head_branch", type("NotRequired[Annotated[str, OmitFromInput]]")},
                                  {"pull_request_url", type("NotRequired[Annotated[str | None, OmitFromInput]]")},
                                  {"code_pushed", type("NotRequired[Annotated[bool, OmitFromInput]]")}});
  if (doc != nullptr) cls.attr("__doc__") = py::str(doc);
  return cls;
}

// Reads the environment at the time of the call. A variable that is set but empty counts as set:
// the empty string is returned, not the fallback.
py::object setting(const char* variable, py::handle fallback) {
  return py::module_::import("os").attr("environ").attr("get")(variable, fallback);
}

// Makes one shell word of a value: `a b` becomes `'a b'`. It does not change how git reads that
// word, so a name starting with "-" is still an option to git; `valid_branch_name` deals with
// that.
py::object quote(const b::Module& mod, py::handle value) { return b::call(mod.get("quote"), value); }

// For "/srv/app" this gives "cd /srv/app && ". Because of the "&&", a failing `cd` stops the git
// command from running in some other directory, and the failure shows in the exit code.
py::object cd_prefix(const b::Module& mod, py::handle path) {
  return text("cd ") + quote(mod, path) + text(" && ");
}

bool succeeded(py::handle response) {
  // Compared as a Python value, so an exit code of None is not equal to 0 and counts as failure.
  py::object code = response.attr("exit_code");
  int eq = PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

py::object output_of(py::handle response) { return py::str(response.attr("output")); }

// Never returns, so callers put no `return` after it and can treat the code below as reached only
// when the check passed.
void raise_exception(const b::Module& mod, py::handle message) {
  // Sets the Python error first; `error_already_set` then picks it up and carries it through the
  // C++ frames. The message becomes the exception's argument.
  PyErr_SetObject(mod.get("Exception").ptr(), message.ptr());
  throw py::error_already_set();
}

// A tool's answer that also changes the thread state: the one `Command` sets `field` and adds the
// message the agent sees.
py::object tool_command(const b::Module& mod, const char* field, py::handle value, py::handle content,
                        py::handle runtime) {
  // The id ties the message to the tool call it answers.
  py::object message = mod.get("ToolMessage")("content"_a = content, "tool_call_id"_a = runtime.attr("tool_call_id"));
  py::dict update;
  update[field] = value;
  py::list messages;
  messages.append(message);
  update["messages"] = messages;
  return mod.get("Command")("update"_a = update);
}

bool valid_branch_name(py::handle branch) {
  if (!PyUnicode_Check(branch.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(branch.ptr(), &size);
  if (data == nullptr) {  // lone surrogates: no name git could be given
    PyErr_Clear();
    return false;
  }
  std::string_view name(data, static_cast<std::size_t>(size));
  // What `git check-ref-format --branch` refuses, and a leading "+", which git accepts in a
  // name but reads in a refspec as "force": `git push origin +main` would overwrite the
  // remote's main with the clone's.
  if (name.empty() || name == "HEAD" || name.front() == '-' || name.front() == '+' || name.back() == '.')
    return false;
  for (std::string_view bad : {"..", "@{"})
    if (name.find(bad) != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || std::string_view(" ~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  // Every component (which also rules out a leading, trailing or doubled "/").
  for (std::size_t start = 0;;) {
    std::size_t end = name.find('/', start);
    std::string_view component = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty() || component.front() == '.' || component.ends_with(".lock")) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

py::object url_token(py::handle token) {
  // By default `quote` leaves "/" as it is; the empty `safe` argument has it encoded too, so "a/b"
  // becomes "a%2Fb" and cannot split the part of the URL it stands in.
  return py::module_::import("urllib.parse").attr("quote")(py::str(token), "safe"_a = "");
}

py::object masked(py::handle output, const std::vector<py::object>& tokens) {
  py::list forms;
  for (const py::object& token : tokens) {
    if (!b::truthy(token)) continue;
    forms.append(py::str(token));
    forms.append(url_token(token));
  }
  // The longest form first, so that none leaves a piece of another behind.
  forms.attr("sort")("key"_a = py::module_::import("builtins").attr("len"), "reverse"_a = true);
  py::object out = py::str(output);
  for (py::handle form : forms) out = out.attr("replace")(form, "***");
  return out;
}

py::object masked(py::handle output, py::handle token) {
  return masked(output, std::vector{py::reinterpret_borrow<py::object>(token)});
}

namespace {

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range covers both cases. The
// neighbours stay out: '@' becomes 0x60 and '[' becomes 0x7b, just outside the range.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// local@domain in plain ASCII: letters, digits and . _ % + - before the "@", dot-separated
// host labels of letters, digits and inner hyphens after it. Nothing a shell would expand
// inside double quotes, nothing git would read as an option.
bool plain_address(std::string_view s) {
  // The first "@" splits the address; a second one falls into the domain and fails the label
  // check.
  std::size_t at = s.find('@');
  // An "@" at position 0 means an empty local part. Refusing it here also makes `local.front()`
  // below well defined.
  if (at == 0 || at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  // Stricter than the check of the other characters: a leading "-", ".", "%" or "+" is refused.
  if (!is_alnum(local.front()) && local.front() != '_') return false;
  for (unsigned char c : local)
    if (!is_alnum(c) && std::string_view("._%+-").find(static_cast<char>(c)) == std::string_view::npos) return false;
  // Walks the labels between dots: "mail.example" gives "mail", then "example". A domain without a
  // dot is a single label and is accepted; an empty domain or a dot at the end gives an empty
  // label and is refused.
  for (std::size_t start = 0;;) {
    std::size_t end = domain.find('.', start);
    std::string_view label = domain.substr(start, end == std::string_view::npos ? end : end - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!is_alnum(c) && c != '-') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

py::object bot_email(const b::Module& mod) {
  // Read from the module at each clone, so a changed value is checked anew.
  py::object value = mod.get("GIT_BOT_EMAIL");
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // Drops the encoding error, so that control falls through to the ValueError below, the one
    // error reported for every unusable value.
    if (data == nullptr) PyErr_Clear();
    else if (plain_address(std::string_view(data, static_cast<std::size_t>(size)))) return value;
  }
  // A deployment setting that could change what the identity command does: never run it.
  PyErr_Format(PyExc_ValueError, "%S.GIT_BOT_EMAIL (ORVEL_GIT_BOT_EMAIL) is not a plain e-mail address: %R",
               mod.name().ptr(), value.ptr());
  // Throws the ValueError just set, which names the setting and shows the value as its repr.
  throw py::error_already_set();
}

// --- tools -------------------------------------------------------------------

namespace {

// `output` with the run's tokens masked, both providers' alike: with both middlewares
// installed, one provider's push tool is offered for the other's clone. Outside a run
// there is no token to mask.
py::object masked_tokens(const b::Module& mod, py::object output) {
  py::object config;
  try {
    config = mod.get("get_config")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return output;
  }
  py::object values = config.attr("get")("configurable", py::dict());
  std::vector<py::object> tokens;
  for (const char* key : {"github_token", "gitlab_token"}) tokens.push_back(values.attr("get")(key));
  return masked(output, tokens);
}

}  // namespace

ReviewRequest review_request(py::handle runtime, const char* already_exists) {
  py::object state = runtime.attr("state");
  ReviewRequest r;
  r.target = b::call(state.attr("get"), text("target_repository"));
  r.head = b::call(state.attr("get"), text("head_branch"));
  r.base = b::call(state.attr("get"), text("base_branch"));
  // The base is left out of this test: a thread may have none recorded.
  if (!b::truthy(r.target) || !b::truthy(r.head)) {
    r.answer = text("Error: Repository or head_branch not configured");
    return r;
  }
  // The thread state is the only record: one request per thread.
  py::object existing = b::call(state.attr("get"), text("pull_request_url"));
  // The target, head and base stay filled in here too; `answer` alone tells that there is nothing
  // to create.
  if (b::truthy(existing)) r.answer = text(already_exists) + py::str(existing);
  return r;
}

// The generators are found by name in the module, so both must have been set there before this is
// called. The tools come back in the order commit, push.
py::list commit_and_push_tools(const b::Module& mod, py::handle backend, py::handle get_repo_path) {
  py::list tools;
  for (const char* builder : {"_git_commit_tool_generator", "_git_push_tool_generator"})
    tools.append(mod.get(builder)(backend, get_repo_path));
  return tools;
}

py::object commit_tool_generator(const b::Module& mod, const Provider& p) {
  const char* builder = "_git_commit_tool_generator";
  return b::function(
      mod,
      {.name = builder,
       .doc = "Generate the git_commit tool.",
       .params = {{"backend", "SandboxBackendProtocol"}, {"get_repo_path", "RepoPathGetter"}},
       .returns = "BaseTool"},
      [mod, p, builder](const b::Args& a) {
        // A new function for each call of the generator; it carries that call's backend and path
        // getter as captures.
        py::object git_commit = b::function(
            mod,
            {.name = "git_commit",
             .qualname = nested(builder, "git_commit"),
             .params = {{"message", "str"}, {"runtime", p.runtime}},
             .returns = "str"},
            {a[0], a[1]},
            [mod](const b::Args& t, const b::Captures& c) -> py::object {
              // In the order of the capture list above: `a[0]` is the backend, `a[1]` the path
              // getter.
              const py::object &backend = c[0], &get_repo_path = c[1];
              const py::object& message = t[0];
              py::object target = b::call(t[1].attr("state").attr("get"), text("target_repository"));
              // Problems are returned as text, not raised, so the agent reads them as the tool's
              // result and can react.
              if (!b::truthy(target)) return text("Error: No repository configured");
              // Each command carries its own `cd`, so the tool does not depend on the backend's
              // working directory at that moment.
              py::object cd = cd_prefix(mod, first(b::call(get_repo_path, target)));
              // `-A` takes in new, changed and deleted files alike. The exit code is checked
              // before the commit, so a failed staging is not followed by a partial commit.
              py::object staged = execute(backend, cd + text("git add -A"));
              if (!succeeded(staged)) return text("Error staging changes: ") + output_of(staged);
              // Quoted as one argument, so line breaks and quotation marks in the message reach
              // git unchanged.
              py::object committed = execute(backend, cd + text("git commit -m ") + quote(mod, message));
              if (!succeeded(committed)) {
                py::object out = output_of(committed);
                // git exits with a failure code when the tree is clean. That is no error for the
                // agent, so this one case gets its own answer; lower-casing makes the match
                // independent of capitals.
                if (out.attr("lower")().contains(text("nothing to commit"))) return text("No changes to commit");
                return text("Error committing: ") + out;
              }
              py::object head = execute(backend, cd + text("git rev-parse --short HEAD"));
              // The commit is already made by now, so a failing `rev-parse` costs only the hash.
              // `strip` removes the newline after it; an answer reads "Successfully committed:
              // 1a2b3c4 - fix: typo".
              py::object hash = succeeded(head) ? output_of(head).attr("strip")() : text("unknown");
              return text("Successfully committed: ") + hash + text(" - ") + message;
            });
        return b::as_tool(mod, text(kCommitDescription), git_commit);
      });
}

py::object push_tool_generator(const b::Module& mod, const Provider& p) {
  const char* builder = "_git_push_tool_generator";
  return b::function(
      mod,
      {.name = builder,
       .doc = "Generate the git_push tool.",
       .params = {{"backend", "SandboxBackendProtocol"}, {"get_repo_path", "RepoPathGetter"}},
       .returns = "BaseTool"},
      [mod, p, builder](const b::Args& a) {
        py::object git_push = b::function(
            mod,
            {.name = "git_push",
             .qualname = nested(builder, "git_push"),
             .params = {{"runtime", p.runtime}},
             .returns = "str | Command"},
            {a[0], a[1]},
            [mod, p](const b::Args& t, const b::Captures& c) -> py::object {
              const py::object &backend = c[0], &get_repo_path = c[1];
              const py::object& runtime = t[0];
              py::object state = runtime.attr("state");
              py::object target = b::call(state.attr("get"), text("target_repository"));
              py::object head = b::call(state.attr("get"), text("head_branch"));
              if (!b::truthy(target) || !b::truthy(head))
                return text("Error: Repository or head_branch not configured");
              // git would take such a "branch" as an option (--mirror) or a refspec (HEAD:main, :develop).
              if (!valid_branch_name(head)) return text("Error pushing: not a valid branch name: ") + py::str(head);
              py::object cd = cd_prefix(mod, first(b::call(get_repo_path, target)));
              py::object pushed = execute(backend, cd + text("git push -u origin ") + quote(mod, head));
              // git may quote the remote's address, token and all.
              if (!succeeded(pushed)) return text("Error pushing: ") + masked_tokens(mod, output_of(pushed));
              py::object result = text("Successfully pushed to origin/") + py::str(head);
              py::object review = b::call(state.attr("get"), text("pull_request_url"));
              if (b::truthy(review))
                result = result + text("\n") + text(p.review_exists) + py::str(review);
              else
                result = result + text("\n") + text(p.no_review);
              return tool_command(mod, "code_pushed", py::bool_(true), result, runtime);
            });
        return b::as_tool(mod, text(p.push_description), git_push);
      });
}

// --- the middleware ------------------------------------------------------------

py::object define_middleware(const b::Module& mod, const Provider& p, py::object init, py::object get_repo_path,
                             Clone clone) {
  // Order as returned by `call_hooks`: model sync, model async, tool sync, tool async.
  std::vector<py::object> hooks = call_hooks(mod, p);
  // The methods call each other through `self` under the keys given here, so a key must match the
  // name used in those calls; the token getter goes in under the provider's own name for it.
  // `AgentMiddleware` and the class named by `p.state` must be in the module already.
  return b::make_class(mod, p.middleware, {mod.get("AgentMiddleware")}, nullptr,
                       {{"state_schema", mod.get(p.state)},
                        {"__init__", std::move(init)},
                        {"_generate_branch_name", generate_branch_name(mod, p)},
                        {"_get_repo_path", std::move(get_repo_path)},
                        {"_clone_repository", clone_repository(mod, p, std::move(clone))},
                        {"_setup_repository", setup_repository(mod, p)},
                        {"_restore_repository", restore_repository(mod, p)},
                        {p.token_getter, get_token(mod, p)},
                        {"_is_active_provider", is_active_provider(mod, p)},
                        {"_repo_exists_in_sandbox", repo_exists_in_sandbox(mod, p)},
                        {"before_agent", before_agent(mod, p)},
                        {"abefore_agent", abefore_agent(mod, p)},
                        {"wrap_model_call", hooks[0]},
                        {"awrap_model_call", hooks[1]},
                        {"wrap_tool_call", hooks[2]},
                        {"awrap_tool_call", hooks[3]}});
}

}  // namespace orvel::repos
