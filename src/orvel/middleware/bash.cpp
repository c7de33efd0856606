// orvel.middleware.bash: the `bash` tool, run in a sandbox backend or on the local
// machine, and the middleware that offers it with its prompt section.
#include <string>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Gives the agent a shell tool with one of two bodies, chosen once in the middleware's
// constructor: a sandbox backend's execute method, or a local subprocess under a time limit. Both
// bodies return plain text, with "(no output)" for a silent command. The local path goes through
// run_local, which calls kill_group when waiting for the command fails. The constructor also
// stores the prompt section on the instance, from where append_section adds it to each model
// request that lacks it.
constexpr const char* kBashToolDescription = R"(Execute a bash command in the shell.

Usage:
- Use this tool to run shell commands like git, npm, python, etc.
- Commands run in the current working directory
- Returns stdout and stderr output
- Use with caution - commands can modify the system)";

constexpr const char* kBashSystemPrompt = R"(## Bash Tool

You have access to execute bash commands using the `bash` tool.
Use this for system operations, running scripts, git commands, etc.)";

constexpr const char* kCommandFunctionAnnotation = "Callable[[ToolCallRequest], ToolMessage | Command]";

// Names the inner function as Python would name a nested one: "_local_bash_tool" gives
// "_local_bash_tool.<locals>.bash".
std::string qualname(const char* builder) { return std::string(builder) + ".<locals>.bash"; }

// Both builders go through here, so the sandbox and local tools show the model the same
// description, taken from the module attribute when the tool is built.
py::object as_tool(const b::Module& mod, py::object fn) {
  return b::as_tool(mod, mod.get("BASH_TOOL_DESCRIPTION"), std::move(fn));
}

bool matches(const py::error_already_set& e, py::handle type) { return e.matches(type); }

// Ends every process the command started: the shell leads its own session, so its
// children (and theirs) share its process group even after the shell itself is gone.
void kill_group(const b::Module& mod, py::handle proc) {
  py::object os = mod.get("os");
  try {
    // The shell's pid serves as the group id only because run_local starts it with
    // start_new_session, which makes it the leader of a new group. Without that flag this call
    // would not reach the command's processes.
    os.attr("killpg")(proc.attr("pid"), mod.get("signal").attr("SIGKILL"));
  } catch (py::error_already_set& e) {
    // The group is already gone (or was never ours to signal): nothing left to end.
    if (!matches(e, PyExc_OSError)) throw;
  }
  // Reaps the killed shell, which would otherwise stay behind as a zombie. No time limit is
  // needed, since SIGKILL cannot be caught or ignored.
  proc.attr("wait")();
  // A process that left the group may still hold the pipes; they are not read again.
  for (const char* stream : {"stdout", "stderr"}) {
    py::object pipe = proc.attr(stream);
    if (!pipe.is_none()) pipe.attr("close")();
  }
}

// Runs the command line through the system shell in `working_dir`; the output is
// stdout, then stderr under a header when both are present. The command reads an empty
// input, never the agent's own (a CLI user's next line), and a byte that is not text in
// the output shows as a replacement character instead of losing the rest.
py::object run_local(const b::Module& mod, py::handle command, py::handle working_dir) {
  py::object subprocess = mod.get("subprocess");
  py::object timeout = mod.get("_COMMAND_TIMEOUT_SECONDS");
  py::object proc = subprocess.attr("Popen")(
      command, "shell"_a = true, "stdin"_a = subprocess.attr("DEVNULL"), "stdout"_a = subprocess.attr("PIPE"),
      "stderr"_a = subprocess.attr("PIPE"), "text"_a = true, "errors"_a = "replace", "cwd"_a = working_dir,
      "start_new_session"_a = true);
  py::object streams;
  try {
    streams = proc.attr("communicate")("timeout"_a = timeout);
  } catch (py::error_already_set& e) {
    kill_group(mod, proc);
    if (matches(e, subprocess.attr("TimeoutExpired")))
      return py::str("Error: Command timed out after {} seconds").format(timeout);
    throw;
  }
  py::object out = streams[py::int_(0)];
  py::object err = streams[py::int_(1)];
  py::object text = py::str("");
  if (b::truthy(out)) text = text + out;
  if (b::truthy(err)) text = b::truthy(text) ? text + py::str("\nSTDERR:\n") + err : text + err;
  if (!b::truthy(text)) return py::str("(no output)");
  return text;
}

// Works for both model hooks. The text comes from the instance's own system_prompt, not from the
// module constant, so changing that attribute changes what later requests get.
py::object append_section(py::handle self, py::handle request) {
  static const py::handle name = b::intern("system_prompt");
  py::object current = request.attr(name);
  py::object section = self.attr(name);
  // Since the request is changed in place, the same one can come by again with the section already
  // in it; returning early keeps the section from being added twice.
  if (b::holds_section(current, section)) return py::reinterpret_borrow<py::object>(request);
  // The prompt may be None, which cannot be joined to text. Starting from "" the result is a line
  // break followed by the section.
  if (!b::truthy(current)) current = py::str("");
  request.attr(name) = b::concat(current, "\n", section);
  return py::reinterpret_borrow<py::object>(request);  // changed in place, handed on itself
}

}  // namespace

PYBIND11_MODULE(bash, m) {
  m.doc() = "Shell tool and middleware for the agent.";
  b::Module mod(m);

  // These modules are kept as attributes of this one because run_local and kill_group fetch them
  // by name on each call.
  mod.import_module("os");
  mod.import_module("signal");
  mod.import_module("subprocess");
  mod.import_from("pathlib", "Path");
  mod.import_from("typing", "Callable");
  py::object AgentMiddleware = mod.import_from("langchain.agents.middleware.types", "AgentMiddleware");
  mod.import_from("langchain.agents.middleware.types", "ModelRequest");
  mod.import_from("langchain.agents.middleware.types", "ModelResponse");
  mod.import_from("langchain.tools.tool_node", "ToolCallRequest");
  mod.import_from("langchain_core.messages", "ToolMessage");
  mod.import_from("langchain_core.tools", "BaseTool");
  mod.import_from("langchain_core.tools", "tool");
  mod.import_from("langgraph.types", "Command");
  mod.import_from("orvel.backends.protocol", "BackendProtocol");
  mod.import_from("orvel.backends.protocol", "SandboxBackendProtocol");

  mod.set("BASH_TOOL_DESCRIPTION", py::str(kBashToolDescription));
  mod.set("BASH_SYSTEM_PROMPT", py::str(kBashSystemPrompt));
  // Time limit of one local command, in seconds; read at every call.
  mod.set("_COMMAND_TIMEOUT_SECONDS", py::int_(120));

  // --- tool builders -------------------------------------------------------

  mod.set("_sandbox_bash_tool",
          b::function(mod,
                      {.name = "_sandbox_bash_tool",
                       .doc = "Bash tool that executes in a sandbox.",
                       .params = {{"backend", "SandboxBackendProtocol"}},
                       .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object backend = a[0];
                        // The backend is handed over in the captures list and read back as c[0] on
                        // each call, so the tool stays bound to the backend it was built with.
                        py::object bash = b::function(
                            mod,
                            {.name = "bash", .qualname = qualname("_sandbox_bash_tool"),
                             .params = {{"command", "str"}}, .returns = "str"},
                            {backend}, [](const b::Args& t, const b::Captures& c) -> py::object {
                              const py::object& backend = c[0];
                              // The exit status is not the model's concern: a failing
                              // command's output is what it needs to see.
                              py::object output = b::call(backend.attr("execute"), t[0]).attr("output");
                              // Covers None as well as empty text.
                              if (b::truthy(output)) return output;
                              return py::str("(no output)");
                            });
                        return as_tool(mod, bash);
                      }));

  mod.set("_local_bash_tool",
          b::function(mod,
                      {.name = "_local_bash_tool",
                       .doc = "Bash tool that executes locally via subprocess.",
                       .params = {{"working_dir", "Path | None", py::none()}},
                       .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object working_dir = a[0];
                        py::object bash = b::function(
                            mod,
                            {.name = "bash", .qualname = qualname("_local_bash_tool"),
                             .params = {{"command", "str"}}, .returns = "str"},
                            {working_dir}, [mod](const b::Args& t, const b::Captures& c) -> py::object {
                              const py::object& working_dir = c[0];
                              try {
                                return run_local(mod, t[0], working_dir);
                              } catch (py::error_already_set& e) {
                                // Ordinary failures, such as a working directory that no longer
                                // exists, become "Error: ..." text for the model.
                                // KeyboardInterrupt and SystemExit do not derive from Exception
                                // and go on up, so the run can still be stopped.
                                if (!matches(e, PyExc_Exception)) throw;
                                return py::str("Error: ") + py::str(e.value());
                              }
                            });
                        return as_tool(mod, bash);
                      }));

  // --- the middleware ------------------------------------------------------

  const std::string cls = "BashMiddleware";
  auto method = [&](const char* name) { return cls + "." + name; };

  py::object init = b::function(
      mod,
      {.name = "__init__",
       .qualname = method("__init__"),
       .params = {{"self"}, {"backend", "BackendProtocol | None", py::none()}},
       .returns = "None"},
      [mod](const b::Args& a) {
        py::handle self = a[0];
        py::object backend = a[1];
        // Must be set on the instance, as append_section reads it from there on every model call.
        self.attr("system_prompt") = mod.get("BASH_SYSTEM_PROMPT");
        py::list tools;
        // The check returns -1 when it raises, hence the test before the value is used as a yes or
        // no. None is no instance and so takes the local branch.
        int sandbox = PyObject_IsInstance(backend.ptr(), mod.get("SandboxBackendProtocol").ptr());
        if (sandbox < 0) throw py::error_already_set();
        if (sandbox) {
          tools.append(b::call(mod.get("_sandbox_bash_tool"), backend));
        } else {
          // Fixed now: a later change of the backend's directory does not move the tool.
          py::object path = mod.get("Path");
          // A backend that is not a sandbox supplies only the directory; its commands still run on
          // the local machine. With no backend the current directory of this process is used.
          py::object working_dir =
              b::truthy(backend) ? b::call(path, backend.attr("get_cwd")()) : path.attr("cwd")();
          tools.append(b::call(mod.get("_local_bash_tool"), working_dir));
        }
        self.attr("tools") = tools;
        return py::none();
      });

  // append_section is the request step of this hook and of the asynchronous one below, so both add
  // the same text.
  py::object wrap_model_call = b::hand_on(
      mod,
      {.name = "wrap_model_call",
       .qualname = method("wrap_model_call"),
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", "Callable[[ModelRequest], ModelResponse]"}},
       .returns = "ModelResponse"},
      append_section);

  py::object awrap_model_call = b::hand_on_async(
      mod,
      {.name = "awrap_model_call",
       .qualname = method("awrap_model_call"),
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", "Callable[[ModelRequest], ModelResponse]"}}},
      append_section);

  // Unlike the model hooks, the two tool-call hooks are given no step that changes the request.
  py::object wrap_tool_call = b::hand_on(
      mod,
      {.name = "wrap_tool_call",
       .qualname = method("wrap_tool_call"),
       .params = {{"self"}, {"request", "ToolCallRequest"}, {"handler", kCommandFunctionAnnotation}},
       .returns = "ToolMessage | Command"});

  py::object awrap_tool_call = b::hand_on_async(
      mod,
      {.name = "awrap_tool_call",
       .qualname = method("awrap_tool_call"),
       .params = {{"self"}, {"request", "ToolCallRequest"}, {"handler", kCommandFunctionAnnotation}},
       .returns = "ToolMessage | Command"});

  // Comes last because the class body takes the function objects built above; a hook left out of
  // this list would not be part of the class.
  b::make_class(mod, "BashMiddleware", {AgentMiddleware}, "Middleware for providing bash execution to an agent.",
                {{"__init__", init},
                 {"wrap_model_call", wrap_model_call},
                 {"awrap_model_call", awrap_model_call},
                 {"wrap_tool_call", wrap_tool_call},
                 {"awrap_tool_call", awrap_tool_call}});
}
