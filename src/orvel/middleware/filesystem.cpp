// orvel.middleware.filesystem: six file tools over a backend, grep formatting, result cap,
// and the middleware that offers the tools and their prompt section.
#include <string>
#include <utility>
#include <vector>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModes = "Literal['files_with_matches', 'content', 'count']";

constexpr const char* kListFilesToolDescription = R"(Lists all files in the filesystem by directory.

Usage:
- The path parameter should be a relative path (e.g., "examples" or "src/components")
- The list_files tool will return a list of all files in the specified directory.
- You should almost ALWAYS use this tool before using the Read or Edit tools.)";

constexpr const char* kReadFileToolDescriptionHead =
    R"(Reads a file from the filesystem. You can access any file directly by using this tool.
Assume this tool is able to read all files on the machine. If the User provides a path to a file assume that path is valid. It is okay to read a file that does not exist; an error will be returned.

Usage:
- The file_path parameter should be a relative path (e.g., "examples/script.py")
- By default, it reads up to )";

constexpr const char* kReadFileToolDescriptionTail = R"( lines starting from the beginning of the file
- **IMPORTANT for large files and codebase exploration**: Use pagination with offset and limit parameters to avoid context overflow
  - First scan: read_file(path, limit=100) to see file structure
  - Read more sections: read_file(path, offset=100, limit=200) for next 200 lines
  - Only omit limit (read full file) when necessary for editing
- Specify offset and limit: read_file(path, offset=0, limit=100) reads first 100 lines
- Any lines longer than 2000 characters will be truncated
- Results are returned using cat -n format, with line numbers starting at 1
- You have the capability to call multiple tools in a single response. It is always better to speculatively read multiple files as a batch that are potentially useful.
- If you read a file that exists but has empty contents you will receive a system reminder warning in place of file contents.
- You should ALWAYS make sure a file has been read before editing it.)";

constexpr const char* kFilesystemSystemPrompt =
    R"(## Filesystem Tools `ls`, `read_file`, `write_file`, `edit_file`, `glob`, `grep`

You have access to a filesystem which you can interact with using these tools.
All file paths must start with a /.

- ls: list files in a directory (requires absolute path)
- read_file: read a file from the filesystem
- write_file: write to a file in the filesystem
- edit_file: edit a file in the filesystem
- glob: find files matching a pattern (e.g., "**/*.py")
- grep: search for text within files)";

constexpr const char* kWriteFileToolDescription = R"(Writes to a new file in the filesystem.

Usage:
- The file_path parameter should be a relative path (e.g., "examples/new_script.py")
- The content parameter must be a string
- The write_file tool will create the a new file.
- Prefer to edit existing files over creating new ones when possible.)";

constexpr const char* kEditFileToolDescription = R"(Performs exact string replacements in files.

Usage:
- You must use your `Read` tool at least once in the conversation before editing. This tool will error if you attempt an edit without reading the file.
- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) as it appears AFTER the line number prefix. The line number prefix format is: spaces + line number + tab. Everything after that tab is the actual file content to match. Never include any part of the line number prefix in the old_string or new_string.
- ALWAYS prefer editing existing files. NEVER write new files unless explicitly required.
- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.
- The edit will FAIL if `old_string` is not unique in the file. Either provide a larger string with more surrounding context to make it unique or use `replace_all` to change every instance of `old_string`.
- Use `replace_all` for replacing and renaming strings across the file. This parameter is useful if you want to rename a variable for instance.)";

constexpr const char* kGrepToolDescription = R"(Search for a pattern in files.

Usage:
- The grep tool searches for text patterns across files
- The pattern parameter is the text to search for (literal string, not regex)
- The path parameter filters which directory to search in (default is the current working directory)
- The glob parameter accepts a glob pattern to filter which files to search (e.g., `*.py`)
- The output_mode parameter controls the output format:
  - `files_with_matches`: List only file paths containing matches (default)
  - `content`: Show matching lines with file path and line numbers
  - `count`: Show count of matches per file

Examples:
- Search all files: `grep(pattern="TODO")`
- Search Python files only: `grep(pattern="import", glob="*.py")`
- Show matching lines: `grep(pattern="error", output_mode="content")`)";

constexpr const char* kGlobToolDescription = R"(Find files matching a glob pattern.

Usage:
- The glob tool finds files by matching patterns with wildcards
- Supports standard glob patterns: `*` (any characters), `**` (any directories), `?` (single character)
- Returns a list of relative file paths that match the pattern

Examples:
- `**/*.py` - Find all Python files
- `*.txt` - Find all text files in root
- `subdir/**/*.md` - Find all markdown files under subdir)";

// ---------------------------------------------------------------------------
// Grep formatting

// Matches grouped by path, paths in order of first appearance.
struct Grouped {
  py::dict index;  // path -> position in `paths`
  std::vector<py::object> paths;
  std::vector<std::vector<std::pair<py::object, py::object>>> entries;

  void add(py::handle path, py::object line, py::object text) {
    PyObject* at = PyDict_GetItemWithError(index.ptr(), path.ptr());
    std::size_t slot;
    if (at != nullptr) {
      slot = PyLong_AsSize_t(at);
    } else {
      if (PyErr_Occurred()) throw py::error_already_set();
      slot = paths.size();
      index[path] = py::int_(slot);
      paths.push_back(py::reinterpret_borrow<py::object>(path));
      entries.emplace_back();
    }
    entries[slot].emplace_back(std::move(line), std::move(text));
  }

  py::dict to_dict() const {
    py::dict out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      py::list items(entries[i].size());
      for (std::size_t j = 0; j < entries[i].size(); ++j)
        items[j] = py::make_tuple(entries[i][j].first, entries[i][j].second);
      out[paths[i]] = items;
    }
    return out;
  }

  static Grouped from_mapping(py::handle results) {
    Grouped g;
    for (auto item : py::reinterpret_borrow<py::object>(results).attr("items")()) {
      auto pair = py::reinterpret_borrow<py::sequence>(item);
      py::object path = pair[0];
      for (auto entry : pair[1]) {
        auto fields = py::reinterpret_borrow<py::sequence>(entry);
        if (fields.size() != 2)
          b::raise(PyExc_ValueError, "expected 2 values to unpack (got " + std::to_string(fields.size()) + ")");
        g.add(path, fields[0], fields[1]);
      }
    }
    return g;
  }
};

py::object item(py::handle mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key);
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject* value = PyObject_GetItem(mapping.ptr(), key);  // also raises the KeyError
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

bool text_equals(py::handle value, const char* text) {
  int eq = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

py::object format_grouped(const Grouped& g, py::handle output_mode) {
  enum { Files, Count, Content } mode;
  if (text_equals(output_mode, "files_with_matches"))
    mode = Files;
  else if (text_equals(output_mode, "count"))
    mode = Count;
  else if (text_equals(output_mode, "content"))
    mode = Content;
  else
    b::raise(PyExc_ValueError, "Unknown output_mode: " + b::str(output_mode));

  py::list sorted(g.paths.size());
  for (std::size_t i = 0; i < g.paths.size(); ++i) sorted[i] = g.paths[i];
  if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
  if (mode == Files) return py::str("\n").attr("join")(sorted);

  b::TextBuilder out;
  bool first = true;
  for (auto path : sorted) {
    const auto& entries = g.entries[PyLong_AsSize_t(g.index[path].ptr())];
    if (!first) out.append_ascii("\n");
    first = false;
    out.append(path);
    if (mode == Count) {
      out.append_ascii(": " + std::to_string(entries.size()));
      continue;
    }
    out.append_ascii(":");
    for (const auto& [line, text] : entries) {
      out.append_ascii("\n  ");
      out.append_int(line);
      out.append_ascii(": ");
      out.append(text);
    }
  }
  return out.build();
}

// ---------------------------------------------------------------------------

py::list paths_of(py::handle infos) {
  py::list out;
  py::str key("path"), none_text("");
  for (auto info : infos) {
    if (PyDict_Check(info.ptr())) {
      PyObject* value = PyDict_GetItemWithError(info.ptr(), key.ptr());
      if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
      out.append(value ? py::reinterpret_borrow<py::object>(value) : py::object(none_text));
    } else {
      out.append(info.attr("get")(key, none_text));
    }
  }
  return out;
}

// Wraps a tool function in `tool(description=<constant>)`, both looked up now.
py::object as_tool(const b::Module& mod, const char* description, py::object fn) {
  py::object decorator = mod.get("tool")("description"_a = mod.get(description));
  return b::call(decorator, fn);
}

std::string qualname(const char* builder, const char* tool) { return std::string(builder) + ".<locals>." + tool; }

void append_section(py::handle self, py::handle request) {
  py::object current = request.attr("system_prompt");
  py::object section = self.attr("system_prompt");
  if (b::truthy(current))
    request.attr("system_prompt") = current + py::str("\n\n") + section;
  else
    request.attr("system_prompt") = section;
}

}  // namespace

PYBIND11_MODULE(filesystem, m, py::mod_gil_not_used()) {
  m.doc() = "Filesystem tools and middleware for the agent.";
  b::Module mod(m);

  mod.import_from("typing", "Callable");
  mod.import_from("typing", "Literal");
  py::object AgentMiddleware = mod.import_from("langchain.agents.middleware.types", "AgentMiddleware");
  py::object AgentState = mod.import_from("langchain.agents.middleware.types", "AgentState");
  mod.import_from("langchain.agents.middleware.types", "ModelRequest");
  mod.import_from("langchain.agents.middleware.types", "ModelResponse");
  mod.import_from("langchain.tools.tool_node", "ToolCallRequest");
  mod.import_from("langchain_core.messages", "ToolMessage");
  mod.import_from("langchain_core.tools", "BaseTool");
  mod.import_from("langchain_core.tools", "tool");
  mod.import_from("langgraph.types", "Command");
  for (const char* name : {"EditResult", "FilesystemBackend", "GrepMatch", "WriteResult"})
    mod.import_from("orvel.backends.filesystem", name);
  mod.import_from("orvel.backends.protocol", "BackendProtocol");

  mod.set("DEFAULT_READ_OFFSET", py::int_(0));
  mod.set("DEFAULT_READ_LIMIT", py::int_(500));
  mod.set("TOOL_RESULT_TOKEN_LIMIT", py::int_(20000));
  mod.set("TRUNCATION_GUIDANCE", py::str("... [results truncated, try being more specific with your parameters]"));
  mod.set("LIST_FILES_TOOL_DESCRIPTION", py::str(kListFilesToolDescription));
  mod.set("READ_FILE_TOOL_DESCRIPTION", py::str(std::string(kReadFileToolDescriptionHead) +
                                                 b::str(mod.get("DEFAULT_READ_LIMIT")) +
                                                 kReadFileToolDescriptionTail));
  mod.set("FILESYSTEM_SYSTEM_PROMPT", py::str(kFilesystemSystemPrompt));
  mod.set("WRITE_FILE_TOOL_DESCRIPTION", py::str(kWriteFileToolDescription));
  mod.set("EDIT_FILE_TOOL_DESCRIPTION", py::str(kEditFileToolDescription));
  mod.set("GREP_TOOL_DESCRIPTION", py::str(kGrepToolDescription));
  mod.set("GLOB_TOOL_DESCRIPTION", py::str(kGlobToolDescription));

  b::typed_dict(mod, "FilesystemState", AgentState, {});

  // --- tool builders -------------------------------------------------------

  mod.set("_ls_tool_generator",
          b::function(mod, {.name = "_ls_tool_generator", .params = {{"backend", "BackendProtocol"}}, .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object backend = a[0];
                        py::object ls = b::function(
                            mod, {.name = "ls", .qualname = qualname("_ls_tool_generator", "ls"),
                                  .params = {{"path", "str"}}, .returns = "list[str]"},
                            [backend](const b::Args& t) { return paths_of(b::call(backend.attr("ls_info"), t[0])); });
                        return as_tool(mod, "LIST_FILES_TOOL_DESCRIPTION", ls);
                      }));

  mod.set("_read_file_tool_generator",
          b::function(mod, {.name = "_read_file_tool_generator", .params = {{"backend", "BackendProtocol"}}, .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object backend = a[0];
                        py::object read_file = b::function(
                            mod,
                            {.name = "read_file",
                             .qualname = qualname("_read_file_tool_generator", "read_file"),
                             .params = {{"file_path", "str"},
                                        {"offset", "int", mod.get("DEFAULT_READ_OFFSET")},
                                        {"limit", "int", mod.get("DEFAULT_READ_LIMIT")}},
                             .returns = "str"},
                            [backend](const b::Args& t) {
                              return backend.attr("read")(t[0], "offset"_a = t[1], "limit"_a = t[2]);
                            });
                        return as_tool(mod, "READ_FILE_TOOL_DESCRIPTION", read_file);
                      }));

  mod.set("_write_file_tool_generator",
          b::function(mod,
                      {.name = "_write_file_tool_generator",
                       .doc = "Generate the write_file tool",
                       .params = {{"backend", "BackendProtocol"}},
                       .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object backend = a[0];
                        py::object write_file = b::function(
                            mod,
                            {.name = "write_file",
                             .qualname = qualname("_write_file_tool_generator", "write_file"),
                             .params = {{"file_path", "str"}, {"content", "str"}},
                             .returns = "str"},
                            [backend](const b::Args& t) -> py::object {
                              py::object res = backend.attr("write")(t[0], t[1]);
                              py::object error = res.attr("error");
                              if (b::truthy(error)) return error;
                              return py::str("Updated file " + b::str(res.attr("path")));
                            });
                        return as_tool(mod, "WRITE_FILE_TOOL_DESCRIPTION", write_file);
                      }));

  // The formatter as loaded; grep results are formatted natively while it is in place.
  auto loaded_formatter = std::make_shared<py::object>();

  mod.set("_format_grep_results",
          *loaded_formatter = b::function(
              mod,
              {.name = "_format_grep_results",
               .doc = "Format grep search results based on output mode.",
               .params = {{"results", "dict[str, list[tuple[int, str]]]"}, {"output_mode", kModes}},
               .returns = "str"},
              [](const b::Args& a) { return format_grouped(Grouped::from_mapping(a[0]), a[1]); }));

  mod.set("format_grep_matches",
          b::function(mod,
                      {.name = "format_grep_matches",
                       .doc = "Format structured grep matches using existing formatting logic.",
                       .params = {{"matches", "list[GrepMatch]"}, {"output_mode", kModes}},
                       .returns = "str"},
                      [mod, loaded_formatter](const b::Args& a) -> py::object {
                        if (!b::truthy(a[0])) return py::str("No matches found");
                        static PyObject* keys[3] = {};
                        if (keys[0] == nullptr) {
                          keys[0] = PyUnicode_InternFromString("path");
                          keys[1] = PyUnicode_InternFromString("line");
                          keys[2] = PyUnicode_InternFromString("text");
                        }
                        Grouped grouped;
                        for (auto match : a[0]) {
                          py::object path = item(match, keys[0]);
                          grouped.add(path, item(match, keys[1]), item(match, keys[2]));
                        }
                        py::object formatter = mod.get("_format_grep_results");
                        if (formatter.is(*loaded_formatter)) return format_grouped(grouped, a[1]);
                        return formatter(grouped.to_dict(), a[1]);
                      }));

  mod.set("truncate_if_too_long",
          b::function(mod,
                      {.name = "truncate_if_too_long",
                       .doc = "Truncate list or string result if it exceeds token limit (rough estimate: 4 chars/token).",
                       .params = {{"result", "list[str] | str"}},
                       .returns = "list[str] | str"},
                      [mod](const b::Args& a) -> py::object {
                        py::object result = a[0];
                        py::object limit = mod.get("TOOL_RESULT_TOKEN_LIMIT");
                        py::object budget = limit * py::int_(4);
                        if (PyList_Check(result.ptr())) {
                          Py_ssize_t total = 0;
                          for (auto entry : result) {
                            Py_ssize_t n = PyObject_Length(entry.ptr());
                            if (n < 0) throw py::error_already_set();
                            total += n;
                          }
                          py::int_ total_chars(total);
                          if (!(total_chars > budget)) return result;
                          py::object count = py::int_(PyList_GET_SIZE(result.ptr())) * budget;
                          py::object keep = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(count.ptr(), total_chars.ptr()));
                          if (!keep) throw py::error_already_set();
                          py::list out = py::reinterpret_steal<py::list>(
                              PyList_GetSlice(result.ptr(), 0, keep.cast<Py_ssize_t>()));
                          if (!out) throw py::error_already_set();
                          out.append(mod.get("TRUNCATION_GUIDANCE"));
                          return out;
                        }
                        Py_ssize_t length = PyObject_Length(result.ptr());
                        if (length < 0) throw py::error_already_set();
                        if (!(py::int_(length) > budget)) return result;
                        py::object head = py::reinterpret_steal<py::object>(PySequence_GetSlice(result.ptr(), 0, budget.cast<Py_ssize_t>()));
                        if (!head) throw py::error_already_set();
                        return head + py::str("\n") + mod.get("TRUNCATION_GUIDANCE");
                      }));

  mod.set("_edit_file_tool_generator",
          b::function(mod,
                      {.name = "_edit_file_tool_generator",
                       .doc = "Generate the edit_file tool.",
                       .params = {{"backend", "BackendProtocol"}},
                       .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object backend = a[0];
                        py::object edit_file = b::function(
                            mod,
                            {.name = "edit_file",
                             .qualname = qualname("_edit_file_tool_generator", "edit_file"),
                             .params = {{"file_path", "str"},
                                        {"old_string", "str"},
                                        {"new_string", "str"},
                                        {"replace_all", "bool", py::bool_(false), b::Kind::KeywordOnly}},
                             .returns = "str"},
                            [backend](const b::Args& t) -> py::object {
                              py::object res = backend.attr("edit")(t[0], t[1], t[2],
                                                                    "replace_all"_a = py::bool_(b::truthy(t[3])));
                              py::object error = res.attr("error");
                              if (b::truthy(error)) return error;
                              return py::str("Successfully replaced " + b::str(res.attr("occurrences")) +
                                             " instance(s) of the string in '" + b::str(res.attr("path")) + "'");
                            });
                        return as_tool(mod, "EDIT_FILE_TOOL_DESCRIPTION", edit_file);
                      }));

  mod.set("_grep_tool_generator",
          b::function(mod,
                      {.name = "_grep_tool_generator",
                       .doc = "Generate the grep tool.",
                       .params = {{"backend", "BackendProtocol"}},
                       .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object backend = a[0];
                        py::object grep = b::function(
                            mod,
                            {.name = "grep",
                             .qualname = qualname("_grep_tool_generator", "grep"),
                             .params = {{"pattern", "str"},
                                        {"path", "str | None", py::none()},
                                        {"glob", "str | None", py::none()},
                                        {"output_mode", kModes, py::str("files_with_matches")}},
                             .returns = "str"},
                            [mod, backend](const b::Args& t) -> py::object {
                              py::object raw = backend.attr("grep_raw")(t[0], "path"_a = t[1], "glob"_a = t[2]);
                              // A text is the backend's own report (an invalid pattern...): as it is.
                              if (PyUnicode_Check(raw.ptr())) return raw;
                              py::object formatted = mod.get("format_grep_matches")(raw, t[3]);
                              return b::call(mod.get("truncate_if_too_long"), formatted);
                            });
                        return as_tool(mod, "GREP_TOOL_DESCRIPTION", grep);
                      }));

  mod.set("_glob_tool_generator",
          b::function(mod,
                      {.name = "_glob_tool_generator",
                       .doc = "Generate the glob tool",
                       .params = {{"backend", "BackendProtocol"}},
                       .returns = "BaseTool"},
                      [mod](const b::Args& a) {
                        py::object backend = a[0];
                        py::object glob = b::function(
                            mod,
                            {.name = "glob",
                             .qualname = qualname("_glob_tool_generator", "glob"),
                             .params = {{"pattern", "str"}, {"path", "str", py::str(".")}},
                             .returns = "list[str]"},
                            [backend](const b::Args& t) {
                              return paths_of(backend.attr("glob_info")(t[0], "path"_a = t[1]));
                            });
                        return as_tool(mod, "GLOB_TOOL_DESCRIPTION", glob);
                      }));

  // --- the middleware ------------------------------------------------------

  const std::string cls = "FilesystemMiddleware";
  auto method = [&](const char* name) { return cls + "." + name; };

  py::object init = b::function(
      mod,
      {.name = "__init__",
       .qualname = method("__init__"),
       .doc = "Initialize the filesystem middleware",
       .params = {{"self"}, {"backend", "FilesystemBackend"}},
       .returns = "None"},
      [mod](const b::Args& a) {
        py::handle self = a[0];
        self.attr("system_prompt") = mod.get("FILESYSTEM_SYSTEM_PROMPT");
        self.attr("backend") = a[1];
        py::object backend = self.attr("backend");
        py::list tools;
        for (const char* builder : {"_ls_tool_generator", "_read_file_tool_generator", "_write_file_tool_generator",
                                    "_edit_file_tool_generator", "_grep_tool_generator", "_glob_tool_generator"})
          tools.append(b::call(mod.get(builder), backend));
        self.attr("tools") = tools;
        return py::none();
      });

  py::object wrap_model_call = b::function(
      mod,
      {.name = "wrap_model_call",
       .qualname = method("wrap_model_call"),
       .doc = "Update the system prompt to include instructions on using the filesystem.",
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", "Callable[[ModelRequest], ModelResponse]"}},
       .returns = "ModelResponse"},
      [](const b::Args& a) {
        append_section(a[0], a[1]);
        return b::call(a[2], a[1]);
      });

  py::object awrap_model_call = b::coroutine_function(
      mod,
      {.name = "awrap_model_call",
       .qualname = method("awrap_model_call"),
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler"}},
       .returns = "ModelResponse"},
      [](b::Args a) -> b::Task {
        append_section(a[0], a[1]);
        co_return co_await b::call(a[2], a[1]);
      });

  py::object wrap_tool_call = b::function(
      mod,
      {.name = "wrap_tool_call",
       .qualname = method("wrap_tool_call"),
       .params = {{"self"},
                  {"request", "ToolCallRequest"},
                  {"handler", "Callable[[ToolCallRequest], ToolMessage | Command]"}},
       .returns = "ToolMessage | Command"},
      [](const b::Args& a) { return b::call(a[2], a[1]); });

  py::object awrap_tool_call = b::coroutine_function(
      mod,
      {.name = "awrap_tool_call",
       .qualname = method("awrap_tool_call"),
       .params = {{"self"}, {"request", "ToolCallRequest"}, {"handler"}},
       .returns = "ToolMessage | Command"},
      [](b::Args a) -> b::Task { co_return co_await b::call(a[2], a[1]); });

  b::make_class(mod, "FilesystemMiddleware", {AgentMiddleware}, "Middleware for providing filesystem tools to an agent.",
                {{"state_schema", mod.get("FilesystemState")},
                 {"__init__", init},
                 {"wrap_model_call", wrap_model_call},
                 {"awrap_model_call", awrap_model_call},
                 {"wrap_tool_call", wrap_tool_call},
                 {"awrap_tool_call", awrap_tool_call}});
}
