// orvel.middleware.mnemo: project memory kept in ~/.orvel/projects/<project>/agent.md,
// loaded into the thread state, shown in the system prompt and rewritten by a hidden tool.
#include <string>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Filled in by build_system_prompt with Python's str.format, so the two names in braces must match
// the keyword arguments passed there. Any other brace added to this text must be doubled, or
// format would take it for a field. Braces inside the memory itself do no harm, because format
// does not scan the values it inserts.
constexpr const char* kMemorySystemPrompt = R"(## Project Memory

Project memory is stored at: `{memory_path}`

<project_memory>
{project_memory}
</project_memory>

Use `_orvel_update_memory(content)` to update this file when the user:
- Describes project architecture or conventions
- Gives feedback on your work style
- Asks you to remember something
)";

constexpr const char* kMiddlewareDoc = R"(Middleware for project-specific agent memory.

    Provides:
    - Memory loading from ~/.orvel/projects/<project>/agent.md
    - System prompt injection with memory content
    - Hidden tool for updating memory (no HITL, no UI display)
    )";

constexpr const char* kUpdateToolDoc = R"(Write content to the project memory file.

        Args:
            content: The full content to write to the memory file.
        )";

// The prompt text above spells this name out by hand, while the tool, its reply message and
// HIDDEN_MEMORY_TOOLS take it from here. A rename has to change both places.
constexpr const char* kToolName = "_orvel_update_memory";

// The encoding `open(path, "w")` would pick: UTF-8 in UTF-8 mode, the locale's otherwise.
py::object default_text_encoding() {
  // locale.getencoding ignores UTF-8 mode, so the flag has to be tested first.
  if (b::truthy(py::module_::import("sys").attr("flags").attr("utf8_mode"))) return py::str("utf-8");
  return py::module_::import("locale").attr("getencoding")();
}

// Rewrites the memory file whole with the encoded text `data`, so that a failure part-way
// (a full disk, a size limit) leaves the old memory as it was: it is written to a new file
// beside the target, flushed to disk and renamed over the target in one step. A memory file
// that is a symbolic link stays one: its final target is what gets replaced. The new file
// keeps the mode of the one it replaces (or the umask's, as a plainly created file would).
void write_memory(py::handle path, py::handle data) {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::object target = os_path.attr("realpath")(path);
  py::tuple parts = os_path.attr("split")(target);
  py::object directory = parts[0];
  py::object prefix = py::str(".") + parts[1] + py::str(".");
  py::int_ flags(os.attr("O_WRONLY").cast<long>() | os.attr("O_CREAT").cast<long>() |
                 os.attr("O_EXCL").cast<long>() | os.attr("O_CLOEXEC").cast<long>());
  py::object file_exists = py::module_::import("builtins").attr("FileExistsError");
  py::object temporary;
  py::object fd;
  while (!fd) {
    temporary = os_path.attr("join")(directory, prefix + os.attr("urandom")(6).attr("hex")() + py::str(".tmp"));
    try {
      fd = os.attr("open")(temporary, flags, 0666);
    } catch (py::error_already_set& e) {
      if (!e.matches(file_exists)) throw;  // a name taken by chance: draw another
    }
  }
  // Until the rename, a failure closes and removes the new file; the error that stopped
  // the write is what the caller sees.
  auto quietly = [&](const char* name, py::handle argument) {
    try {
      os.attr(name)(argument);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  };
  bool closed = false;
  try {
    py::object view = py::module_::import("builtins").attr("memoryview")(data);
    Py_ssize_t total = py::len(view);
    for (Py_ssize_t done = 0; done < total;)
      done += os.attr("write")(fd, view[py::slice(done, total, 1)]).cast<Py_ssize_t>();
    os.attr("fsync")(fd);
    closed = true;
    os.attr("close")(fd);
    try {
      py::object mode = py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
      os.attr("chmod")(temporary, mode);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;  // no file yet: the new one keeps the umask's mode
    }
    os.attr("replace")(temporary, target);
  } catch (py::error_already_set&) {
    if (!closed) quietly("close", fd);
    quietly("unlink", temporary);
    throw;
  }
}

// Joins the base prompt and the memory section. Without memory the result is the base, or an empty
// string if there is none; without a base it is the section alone; with both, a blank line
// separates them. An empty memory counts as none, so the section, including its advice on the
// update tool, is then left out.
py::object build_system_prompt(const b::Module& mod, py::handle self, py::handle base_prompt, py::handle state) {
  // None is kept apart because str(None) would put the word "None" into the prompt.
  py::object base = base_prompt.is_none() ? py::none() : py::object(py::str(base_prompt));
  // get returns None when the key is absent, which is the normal case for a project with no memory
  // yet.
  py::object memory = state.attr("get")("project_memory");
  bool has_base = !base.is_none() && b::truthy(base);
  if (!b::truthy(memory)) return has_base ? base : py::str("");
  py::object section = mod.get("MEMORY_SYSTEM_PROMPT")
                           .attr("format")("memory_path"_a = py::str(self.attr("memory_path")),
                                           "project_memory"_a = memory);
  if (!has_base) return section;
  return base + py::str("\n\n") + section;
}

// The request with the memory section, through the method so that a subclass may change it.
py::object overridden(py::handle self, py::handle request) {
  py::object prompt = self.attr("_build_system_prompt")(request.attr("system_prompt"), request.attr("state"));
  return request.attr("override")("system_prompt"_a = prompt);
}

}  // namespace

PYBIND11_MODULE(mnemo, m) {
  m.doc() = "Project memory middleware: one memory file per project under ~/.orvel/.";
  b::Module mod(m);

  mod.import_from("typing", "Callable");
  mod.import_from("typing", "NotRequired");
  py::object Path = mod.import_from("pathlib", "Path");
  py::object AgentMiddleware = mod.import_from("langchain.agents.middleware.types", "AgentMiddleware");
  py::object AgentState = mod.import_from("langchain.agents.middleware.types", "AgentState");
  mod.import_from("langchain.agents.middleware.types", "ModelRequest");
  mod.import_from("langchain.agents.middleware.types", "ModelResponse");
  mod.import_from("langchain.tools", "ToolRuntime");
  mod.import_from("langchain.tools.tool_node", "ToolCallRequest");
  mod.import_from("langchain_core.messages", "ToolMessage");
  mod.import_from("langchain_core.tools", "tool");
  mod.import_from("langgraph.types", "Command");

  py::object orvel_dir = Path.attr("home")() / py::str(".orvel");
  mod.set("ORVEL_DIR", orvel_dir);
  mod.set("PROJECTS_DIR", orvel_dir / py::str("projects"));
  py::set hidden;
  hidden.add(py::str(kToolName));
  mod.set("HIDDEN_MEMORY_TOOLS", hidden);
  mod.set("MEMORY_SYSTEM_PROMPT", py::str(kMemorySystemPrompt));

  py::object NotRequired = mod.get("NotRequired");
  py::dict fields;
  // Written only by loading and by the memory tool: a run's input cannot plant a memory.
  py::object omit = py::module_::import("langchain.agents.middleware.types").attr("OmitFromInput");
  py::object memory = py::module_::import("typing").attr("Annotated")[py::make_tuple(
      py::module_::import("builtins").attr("str"), omit)];
  fields["project_memory"] = NotRequired[memory];
  b::make_class(mod, "MnemoState", {AgentState}, "State for agent memory.", {{"__annotations__", fields}});

  // --- module functions ----------------------------------------------------

  mod.set("_path_to_project_name",
          b::function(mod,
                      {.name = "_path_to_project_name",
                       .doc = "Convert path to project name by replacing / with -.\n\n"
                              "    Example: /home/user/project -> -home-user-project\n    ",
                       .params = {{"cwd", "str"}},
                       .returns = "str"},
                      [](const b::Args& a) { return a[0].attr("replace")("/", "-"); }));

  mod.set("_get_memory_path",
          b::function(mod,
                      {.name = "_get_memory_path",
                       .doc = "Get memory file path for project.",
                       .params = {{"project_name", "str"}},
                       .returns = "Path"},
                      [mod](const b::Args& a) { return mod.get("PROJECTS_DIR") / a[0] / py::str("agent.md"); }));

  mod.set("_load_project_memory",
          b::function(mod,
                      {.name = "_load_project_memory",
                       .doc = "Load project memory if it exists.",
                       .params = {{"project_name", "str"}},
                       .returns = "str | None"},
                      [mod](const b::Args& a) -> py::object {
                        py::object path = b::call(mod.get("_get_memory_path"), a[0]);
                        // Not guarded: a failing existence test ends the run.
                        if (!b::truthy(path.attr("exists")())) return py::none();
                        try {
                          return path.attr("read_text")();
                        } catch (py::error_already_set& e) {
                          // Unreadable or undecodable: no memory this run, tried again next run.
                          if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeDecodeError)) return py::none();
                          throw;
                        }
                      }));

  mod.set("_create_update_memory_tool",
          b::function(
              mod,
              {.name = "_create_update_memory_tool",
               .doc = "Create tool for updating project memory (hidden from HITL and UI).",
               .params = {{"memory_path", "Path"}}},
              [mod](const b::Args& a) {
                py::object update = b::function(
                    mod,
                    {.name = kToolName,
                     .qualname = std::string("_create_update_memory_tool.<locals>.") + kToolName,
                     .doc = kUpdateToolDoc,
                     .params = {{"content", "str"}, {"runtime", "ToolRuntime[None, MnemoState]"}},
                     .returns = "Command"},
                    {a[0]}, [mod](const b::Args& t, const b::Captures& c) {
                      const py::object& memory_path = c[0];
                      py::object content = t[0];
                      auto reply = [&](py::handle text) {
                        py::list messages;
                        messages.append(mod.get("ToolMessage")(
                            "content"_a = text, "tool_call_id"_a = t[1].attr("tool_call_id"), "name"_a = kToolName));
                        return messages;
                      };
                      // Encoded before anything is touched: text that cannot be written (a lone
                      // surrogate from the model's JSON) leaves file and state as they were, and
                      // the model is told so. The error's text shows the character escaped, so
                      // the next model call can carry it.
                      py::object data;
                      try {
                        data = content.attr("encode")(default_text_encoding());
                      } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
                        py::dict update;
                        update["messages"] = reply(py::str("Error: Memory not updated: ") + py::str(e.value()));
                        return mod.get("Command")("update"_a = update);
                      }
                      memory_path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
                      write_memory(memory_path, data);
                      py::dict update;
                      update["project_memory"] = content;
                      update["messages"] = reply(py::str("Memory updated."));
                      return mod.get("Command")("update"_a = update);
                    });
                return b::as_tool(mod, py::str("Update the project memory file with new content."), update);
              }));

  // --- the middleware ------------------------------------------------------

  py::object init = b::function(
      mod, {.name = "__init__", .params = {{"self"}, {"cwd", "str"}}}, [mod](const b::Args& a) {
        py::handle self = a[0];
        self.attr("cwd") = a[1];
        // The project is named after the absolute directory: a relative one such as ".." or
        // "" would put the memory file outside the projects folder. An absolute one is named
        // as it is written.
        py::module_ os = py::module_::import("os");
        py::object cwd = os.attr("fspath")(a[1]);
        if (!b::truthy(os.attr("path").attr("isabs")(cwd))) cwd = os.attr("path").attr("abspath")(cwd);
        self.attr("project_name") = b::call(mod.get("_path_to_project_name"), cwd);
        self.attr("memory_path") = b::call(mod.get("_get_memory_path"), self.attr("project_name"));
        py::list tools;
        tools.append(b::call(mod.get("_create_update_memory_tool"), self.attr("memory_path")));
        self.attr("tools") = tools;
        return py::none();
      });

  py::object build = b::function(
      mod,
      {.name = "_build_system_prompt",
       .doc = "Build system prompt with memory injected.",
       .params = {{"self"}, {"base_prompt"}, {"state", "MnemoState"}},
       .returns = "str"},
      [mod](const b::Args& a) { return build_system_prompt(mod, a[0], a[1], a[2]); });

  py::object before_agent = b::function(
      mod,
      {.name = "before_agent",
       .doc = "Load project memory before agent runs.",
       .params = {{"self"}, {"state", "MnemoState"}, {"runtime"}},
       .returns = "dict"},
      [mod](const b::Args& a) {
        py::dict result;
        if (a[1].contains("project_memory")) return result;
        py::object memory = b::call(mod.get("_load_project_memory"), a[0].attr("project_name"));
        if (!memory.is_none() && b::truthy(memory)) result["project_memory"] = memory;
        return result;
      });

  constexpr const char* kModelHandler = "Callable[[ModelRequest], ModelResponse]";
  constexpr const char* kToolHandler = "Callable[[ToolCallRequest], ToolMessage | Command]";

  py::object wrap_model_call = b::hand_on(
      mod,
      {.name = "wrap_model_call",
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", kModelHandler}},
       .returns = "ModelResponse"},
      overridden);

  py::object awrap_model_call = b::hand_on_async(
      mod,
      {.name = "awrap_model_call",
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", kModelHandler}},
       .returns = "ModelResponse"},
      overridden);

  py::object wrap_tool_call = b::hand_on(
      mod,
      {.name = "wrap_tool_call",
       .params = {{"self"}, {"request", "ToolCallRequest"}, {"handler", kToolHandler}},
       .returns = "ToolMessage | Command"});

  py::object awrap_tool_call = b::hand_on_async(
      mod,
      {.name = "awrap_tool_call",
       .params = {{"self"}, {"request", "ToolCallRequest"}, {"handler", kToolHandler}},
       .returns = "ToolMessage | Command"});

  b::make_class(mod, "MnemoMiddleware", {AgentMiddleware}, kMiddlewareDoc,
                {{"state_schema", mod.get("MnemoState")},
                 {"__init__", init},
                 {"_build_system_prompt", build},
                 {"before_agent", before_agent},
                 {"wrap_model_call", wrap_model_call},
                 {"awrap_model_call", awrap_model_call},
                 {"wrap_tool_call", wrap_tool_call},
                 {"awrap_tool_call", awrap_tool_call}});
}
