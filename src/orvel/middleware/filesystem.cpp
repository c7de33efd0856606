// orvel.middleware.filesystem: six file tools over a backend, grep formatting, result cap,
// and the middleware that offers the tools and their prompt section.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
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

enum class Mode { Files, Count, Content, Unknown };

bool text_equals(py::handle value, const char* text) {
  int eq = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

Mode mode_of(py::handle output_mode) {
  if (text_equals(output_mode, "files_with_matches")) return Mode::Files;
  if (text_equals(output_mode, "count")) return Mode::Count;
  if (text_equals(output_mode, "content")) return Mode::Content;
  return Mode::Unknown;
}

// What grouping keeps of each match's line and text.
enum class Keep {
  Nothing,  // paths and counts only ("files_with_matches", "count")
  Values,   // the values themselves (for a replaced `_format_grep_results`)
  Shown,    // their text forms, measured, ready to be written ("content")
};

// Matches grouped by path, paths in order of first appearance, lines in input order.
//
// Grep results run to millions of matches, so grouping works on plain pointers: while every
// match is an exact dict holding an exact str path (and, when kept, an exact str text and a
// machine-sized int line), no Python code runs and no Python object is made, so the pointers
// borrowed from the caller's list stay valid. The first value outside that shape switches to
// owning every pointer, because from then on Python code (a mapping's __getitem__, a key's
// __eq__, a value's __str__...) may run.
class Groups {
 public:
  struct Entry {
    std::uint32_t group;
    PyObject* line;      // Values: the line; Shown: its text form, or null when `number` holds it
    PyObject* text;      // Values: the text; Shown: its text form
    long long number;    // Shown: the line number, when it is a machine-sized int
    Py_ssize_t length;   // Shown: length of the text form
  };

  Groups(py::object source, Keep keep) : source_(std::move(source)), keep_(keep) {}

  void add(PyObject* path, PyObject* line, PyObject* text) {
    std::optional<long long> number;
    if (keep_ == Keep::Shown) number = line_number(line);
    bool plain = PyUnicode_CheckExact(path) && (keep_ != Keep::Shown || (PyUnicode_CheckExact(text) && number));
    if (!plain) make_owning();
    if (owning_) path = own(path);
    std::uint32_t group = group_of(path);
    ++counts[group];
    if (keep_ == Keep::Values) {
      entries.push_back({group, owning_ ? own(line) : line, owning_ ? own(text) : text, 0, 0});
    } else if (keep_ == Keep::Shown) {
      // Read now, while the match is in cache: formatting then writes the texts in path order.
      Entry entry{group, nullptr, text, 0, 0};
      if (number) {
        entry.number = *number;
      } else {
        entry.line = own(py::str(line).release().ptr(), true);
      }
      if (owning_) entry.text = PyUnicode_CheckExact(text) ? own(text) : own(py::str(text).release().ptr(), true);
      entry.length = PyUnicode_GET_LENGTH(entry.text);
      widen(entry.text);
      std::size_t line_chars;
      if (entry.line != nullptr) {
        widen(entry.line);
        line_chars = static_cast<std::size_t>(PyUnicode_GET_LENGTH(entry.line));
      } else {
        char digits[24];
        line_chars = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, entry.number).ptr - digits);
      }
      chars[group] += 3 + line_chars + 2 + static_cast<std::size_t>(entry.length);  // "\n  " line ": " text
      entries.push_back(entry);
    }
  }

  bool owning() const { return owning_; }

  // A path listed with no lines still counts as a file.
  void add_path(PyObject* path) { group_of(owning_ ? own(path) : path); }

  void make_owning() {
    if (owning_) return;
    owning_ = true;
    for (PyObject* path : paths) own(path);
    for (const Entry& e : entries) {
      if (e.line != nullptr) own(e.line);
      own(e.text);
    }
  }

  // Group ids ordered by path, as sorted() orders the paths.
  std::vector<std::uint32_t> sorted() {
    std::vector<std::uint32_t> order(paths.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    bool all_text = std::all_of(paths.begin(), paths.end(), [](PyObject* p) { return PyUnicode_CheckExact(p); });
    if (all_text) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return PyUnicode_Compare(paths[a], paths[b]) < 0; });
      return order;
    }
    // Other keys sort by their own `<`, exactly as sorted() does it.
    py::list keys(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) keys[i] = py::reinterpret_borrow<py::object>(paths[i]);
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = group_of(keys[i].ptr());
    return order;
  }

  // The grouped mapping as Python code would have built it (Keep::Values).
  py::dict to_dict() const {
    py::dict out;
    std::vector<py::list> lists;
    for (PyObject* path : paths) {
      lists.emplace_back();
      out[py::handle(path)] = lists.back();
    }
    for (const Entry& e : entries) lists[e.group].append(py::make_tuple(py::handle(e.line), py::handle(e.text)));
    return out;
  }

  Py_UCS4 max_char = 127;  // widest character of the kept texts
  std::vector<PyObject*> paths;
  std::vector<std::uint32_t> counts;
  std::vector<std::size_t> chars;  // Keep::Shown: characters of each group's lines
  std::vector<Entry> entries;

 private:
  // Path -> group, by the paths' own hash and equality (as a dict keys them): open
  // addressing over a power-of-two table, half full at most.
  struct Slot {
    PyObject* key;
    Py_hash_t hash;
    std::uint32_t group;
  };

  static bool same_path(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) == 0;
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
  }

  void grow() {
    std::vector<Slot> old(table_.empty() ? 64 : table_.size() * 2, Slot{nullptr, 0, 0});
    old.swap(table_);
    const std::size_t mask = table_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key == nullptr) continue;
      std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
      while (table_[i].key != nullptr) i = (i + 1) & mask;
      table_[i] = slot;
    }
  }

  void widen(PyObject* text) {
    Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(text);
    if (widest > max_char) max_char = widest;
  }

  static std::optional<long long> line_number(PyObject* line) {
    if (!PyLong_CheckExact(line)) return std::nullopt;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(line, &overflow);
    if (overflow != 0) return std::nullopt;
    return value;
  }

  std::uint32_t group_of(PyObject* path) {
    if (path == last_path_) return last_group_;  // a backend lists one file's matches together
    Py_hash_t hash = PyObject_Hash(path);
    if (hash == -1) throw py::error_already_set();
    if (table_.empty() || 2 * (paths.size() + 1) > table_.size()) grow();
    const std::size_t mask = table_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    for (; table_[i].key != nullptr; i = (i + 1) & mask) {
      if (table_[i].hash == hash && same_path(table_[i].key, path)) {
        last_path_ = path;
        return last_group_ = table_[i].group;
      }
    }
    std::uint32_t group = static_cast<std::uint32_t>(paths.size());
    table_[i] = Slot{path, hash, group};
    paths.push_back(path);
    counts.push_back(0);
    chars.push_back(0);
    last_path_ = path;
    return last_group_ = group;
  }

  PyObject* own(PyObject* obj, bool stolen = false) {
    owned_.push_back(stolen ? py::reinterpret_steal<py::object>(obj) : py::reinterpret_borrow<py::object>(obj));
    return obj;
  }

  py::object source_;  // holds what the borrowed pointers point into
  Keep keep_;
  bool owning_ = false;
  std::vector<py::object> owned_;
  std::vector<Slot> table_;
  PyObject* last_path_ = nullptr;
  std::uint32_t last_group_ = 0;
};

PyObject* item(PyObject* match, PyObject* key, py::object& holder) {
  if (PyDict_CheckExact(match)) {
    PyObject* value = PyDict_GetItemWithError(match, key);  // borrowed
    if (value != nullptr) return value;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  holder = py::reinterpret_steal<py::object>(PyObject_GetItem(match, key));  // also raises the KeyError
  if (!holder) throw py::error_already_set();
  return holder.ptr();
}

Groups group_matches(py::handle matches, Keep keep) {
  static PyObject* keys[3] = {PyUnicode_InternFromString("path"), PyUnicode_InternFromString("line"),
                              PyUnicode_InternFromString("text")};
  Groups groups{py::reinterpret_borrow<py::object>(matches), keep};
  auto add = [&](PyObject* match) {
    py::object held[3];  // values a non-dict mapping made for us
    py::object keep;     // a mapping's own code could drop it from the list meanwhile
    if (!PyDict_CheckExact(match)) keep = py::reinterpret_borrow<py::object>(match);
    PyObject* path = item(match, keys[0], held[0]);
    PyObject* line = item(match, keys[1], held[1]);
    PyObject* text = item(match, keys[2], held[2]);
    if (keep) groups.make_owning();  // the mapping ran code of its own
    groups.add(path, line, text);
  };
  if (!PyList_CheckExact(matches.ptr())) {
    for (auto match : matches) add(match.ptr());
    return groups;
  }
  // Matches are scattered dicts: fetch each dict, then its table, then look its values up
  // and fetch them, a few steps ahead of use, so that the loop does not wait on memory once
  // per step. A dict lookup by an exact str key runs no Python code, so looking up early
  // is the same as looking up on time until the grouping starts owning (then code may run
  // between the two, and lookups happen on time again).
  struct Looked {
    PyObject* values[3];
    bool found;
  };
  constexpr Py_ssize_t kLookAhead = 4;
  std::array<Looked, kLookAhead + 1> looked{};
  PyObject* list = matches.ptr();
  if (keep != Keep::Nothing) groups.entries.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  auto at = [&](Py_ssize_t i) { return i < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, i) : nullptr; };
  auto look = [&](Py_ssize_t i) {
    Looked& slot = looked[static_cast<std::size_t>(i % (kLookAhead + 1))];
    slot.found = false;
    PyObject* match = at(i);
    if (match == nullptr || !PyDict_CheckExact(match) || groups.owning()) return;
    for (int k = 0; k < 3; ++k) {
      slot.values[k] = PyDict_GetItemWithError(match, keys[k]);
      if (slot.values[k] == nullptr) {
        PyErr_Clear();  // looked up again on time, which reports it in order
        return;
      }
    }
    slot.found = true;
    if (keep == Keep::Shown) {
      __builtin_prefetch(slot.values[1]);
      __builtin_prefetch(slot.values[2]);
    }
  };
  for (Py_ssize_t i = 0; i < kLookAhead; ++i) look(i);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (PyObject* ahead = at(i + 16)) __builtin_prefetch(ahead);
    if (PyObject* ahead = at(i + 8); ahead != nullptr && PyDict_CheckExact(ahead)) {
      const char* table = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(ahead)->ma_keys);
      __builtin_prefetch(table);
      __builtin_prefetch(table + 64);
      __builtin_prefetch(table + 128);
    }
    look(i + kLookAhead);
    const Looked& now = looked[static_cast<std::size_t>(i % (kLookAhead + 1))];
    if (now.found && !groups.owning())
      groups.add(now.values[0], now.values[1], now.values[2]);
    else
      add(PyList_GET_ITEM(list, i));
  }
  return groups;
}

// The mapping `_format_grep_results` takes: path -> [(line, text), ...].
Groups groups_from_mapping(py::handle results, Keep keep) {
  Groups groups{py::reinterpret_borrow<py::object>(results), keep};
  groups.make_owning();  // iterating a mapping may run code of its own
  for (auto pair : py::reinterpret_borrow<py::object>(results).attr("items")()) {
    auto key_value = py::reinterpret_borrow<py::sequence>(pair);
    py::object path = key_value[0];
    groups.add_path(path.ptr());
    for (auto entry : key_value[1]) {
      py::tuple fields = py::tuple(py::reinterpret_borrow<py::object>(entry));
      if (fields.size() != 2) {
        const std::string got = std::to_string(fields.size());
        b::raise(PyExc_ValueError, fields.size() > 2 ? "too many values to unpack (expected 2)"
                                                     : "not enough values to unpack (expected 2, got " + got + ")");
      }
      groups.add(path.ptr(), fields[0].ptr(), fields[1].ptr());
    }
  }
  return groups;
}

py::object format_groups(Groups& groups, Mode mode, py::handle output_mode) {
  if (mode == Mode::Unknown) b::raise(PyExc_ValueError, "Unknown output_mode: " + b::str(output_mode));
  std::vector<std::uint32_t> order = groups.sorted();
  const auto& paths = groups.paths;
  bool all_text = std::all_of(paths.begin(), paths.end(), [](PyObject* p) { return PyUnicode_CheckExact(p); });
  if (mode == Mode::Files && !all_text) {  // "\n".join() decides, and words its TypeError
    py::list sorted(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = py::handle(paths[order[i]]);
    return py::str("\n").attr("join")(sorted);
  }
  // Paths as the formats show them: str(path).
  std::vector<py::object> shown(paths.size());
  for (std::size_t g = 0; g < paths.size(); ++g)
    shown[g] = PyUnicode_CheckExact(paths[g]) ? py::reinterpret_borrow<py::object>(paths[g]) : py::str(paths[g]);
  if (mode != Mode::Content) {
    return b::build_text([&](auto& sink) {
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) sink.ascii("\n");
        sink.text(shown[order[i]].ptr());
        if (mode == Mode::Count) {
          sink.ascii(": ");
          sink.integer(groups.counts[order[i]]);
        }
      }
    });
  }

  // Content: each file's block is laid out first (path, ":" and its lines' room), then the
  // lines are written in the order they came, each at its file's cursor. The texts are so
  // read in the order they were made, which is the order memory holds them in, instead of
  // jumping between a million scattered texts in path order.
  std::vector<Py_ssize_t> start(paths.size()), cursor(paths.size());
  Py_ssize_t total = 0;
  Py_UCS4 widest = groups.max_char;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::uint32_t g = order[i];
    if (i > 0) total += 1;
    start[g] = total;
    total += PyUnicode_GET_LENGTH(shown[g].ptr()) + 1;
    cursor[g] = total;
    total += static_cast<Py_ssize_t>(groups.chars[g]);
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(shown[g].ptr()));
  }
  PyObject* out = PyUnicode_New(total, widest);
  if (out == nullptr) throw py::error_already_set();
  py::str result = py::reinterpret_steal<py::str>(out);
  b::TextWrite write(out);
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::uint32_t g = order[i];
    write.seek(start[g] - (i > 0 ? 1 : 0));
    if (i > 0) write.ascii("\n");
    write.text(shown[g].ptr());
    write.ascii(":");
  }
  const auto& entries = groups.entries;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k + 16 < entries.size()) __builtin_prefetch(entries[k + 16].text);
    const auto& e = entries[k];
    write.seek(cursor[e.group]);
    write.ascii("\n  ");
    if (e.line != nullptr)
      write.text(e.line);
    else
      write.integer(e.number);
    write.ascii(": ");
    write.text(e.text);
    cursor[e.group] = write.position();
  }
  return result;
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
  return b::as_tool(mod, mod.get(description), std::move(fn));
}

std::string qualname(const char* builder, const char* tool) { return std::string(builder) + ".<locals>." + tool; }

py::object append_section(py::handle self, py::handle request) {
  static const py::handle name = b::intern("system_prompt");
  py::object current = request.attr(name);
  py::object section = self.attr(name);
  request.attr(name) = b::truthy(current) ? b::concat(current, "\n\n", section) : section;
  return py::reinterpret_borrow<py::object>(request);  // changed in place, handed on itself
}

}  // namespace

PYBIND11_MODULE(filesystem, m) {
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
              [](const b::Args& a) {
                Mode mode = mode_of(a[1]);
                if (mode == Mode::Unknown) b::raise(PyExc_ValueError, "Unknown output_mode: " + b::str(a[1]));
                Groups groups = groups_from_mapping(a[0], mode == Mode::Content ? Keep::Shown : Keep::Nothing);
                return format_groups(groups, mode, a[1]);
              }));

  mod.set("format_grep_matches",
          b::function(mod,
                      {.name = "format_grep_matches",
                       .doc = "Format structured grep matches using existing formatting logic.",
                       .params = {{"matches", "list[GrepMatch]"}, {"output_mode", kModes}},
                       .returns = "str"},
                      [mod, loaded_formatter](const b::Args& a) -> py::object {
                        if (!b::truthy(a[0])) return py::str("No matches found");
                        py::object formatter = mod.get("_format_grep_results");
                        if (!formatter.is(*loaded_formatter))
                          return formatter(group_matches(a[0], Keep::Values).to_dict(), a[1]);
                        Mode mode = mode_of(a[1]);
                        Groups groups = group_matches(a[0], mode == Mode::Content ? Keep::Shown : Keep::Nothing);
                        return format_groups(groups, mode, a[1]);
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
       .params = {{"self"}, {"backend", "FilesystemBackend"}}},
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

  py::object wrap_model_call = b::hand_on(
      mod,
      {.name = "wrap_model_call",
       .qualname = method("wrap_model_call"),
       .doc = "Update the system prompt to include instructions on using the filesystem.",
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", "Callable[[ModelRequest], ModelResponse]"}},
       .returns = "ModelResponse"},
      append_section);

  py::object awrap_model_call = b::hand_on_async(
      mod,
      {.name = "awrap_model_call",
       .qualname = method("awrap_model_call"),
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler"}},
       .returns = "ModelResponse"},
      append_section);

  py::object wrap_tool_call = b::hand_on(
      mod,
      {.name = "wrap_tool_call",
       .qualname = method("wrap_tool_call"),
       .params = {{"self"},
                  {"request", "ToolCallRequest"},
                  {"handler", "Callable[[ToolCallRequest], ToolMessage | Command]"}},
       .returns = "ToolMessage | Command"});

  py::object awrap_tool_call = b::hand_on_async(
      mod,
      {.name = "awrap_tool_call",
       .qualname = method("awrap_tool_call"),
       .params = {{"self"}, {"request", "ToolCallRequest"}, {"handler"}},
       .returns = "ToolMessage | Command"});

  b::make_class(mod, "FilesystemMiddleware", {AgentMiddleware}, "Middleware for providing filesystem tools to an agent.",
                {{"state_schema", mod.get("FilesystemState")},
                 {"__init__", init},
                 {"wrap_model_call", wrap_model_call},
                 {"awrap_model_call", awrap_model_call},
                 {"wrap_tool_call", wrap_tool_call},
                 {"awrap_tool_call", awrap_tool_call}});
}
