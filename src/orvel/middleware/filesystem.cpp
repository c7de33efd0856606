// orvel.middleware.filesystem: six file tools over a backend, grep formatting, result cap,
// and the middleware that offers the tools and their prompt section.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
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

// The mode an exact text names; no Python code runs.
Mode mode_of_text(PyObject* mode) {
  if (PyUnicode_CompareWithASCIIString(mode, "files_with_matches") == 0) return Mode::Files;
  if (PyUnicode_CompareWithASCIIString(mode, "count") == 0) return Mode::Count;
  if (PyUnicode_CompareWithASCIIString(mode, "content") == 0) return Mode::Content;
  return Mode::Unknown;
}

// The mode any object names, compared with `==` in the order the formats are tried.
Mode mode_of(py::handle mode) {
  static const std::pair<const char*, Mode> names[] = {
      {"files_with_matches", Mode::Files}, {"count", Mode::Count}, {"content", Mode::Content}};
  if (PyUnicode_CheckExact(mode.ptr())) return mode_of_text(mode.ptr());
  for (const auto& [name, value] : names) {
    int eq = PyObject_RichCompareBool(mode.ptr(), py::str(name).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq != 0) return value;
  }
  return Mode::Unknown;
}

// ValueError(f"Unknown output_mode: {output_mode}"): the mode as text formatting gives it,
// whatever characters it holds.
[[noreturn]] void unknown_mode(py::handle mode) {
  py::object shown = py::reinterpret_steal<py::object>(PyObject_Format(mode.ptr(), py::str("").ptr()));
  if (!shown) throw py::error_already_set();
  py::object message = py::str("Unknown output_mode: ") + shown;
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// str(value); an exact text is itself.
py::object text_of(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return py::reinterpret_borrow<py::object>(value);
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
  if (!text) throw py::error_already_set();
  return text;
}

// --- ordering paths ----------------------------------------------------------------------
//
// sorted() orders texts by code point. Grep results can name a hundred thousand files, and
// comparing whole texts through the generic comparison is no faster than Python's own sort,
// so exact texts are ordered here by radix: each text is read once for its next code points
// from `depth`, packed into a few integers that sort without touching the text again, a run of
// texts that tie moves on to the following code points, and short runs are finished by direct
// comparison. The order is the code-point order whatever the texts' storage widths (latin-1,
// UCS-2, UCS-4, lone surrogates included).

class TextOrder {
 public:
  // `texts` are exact str objects, alive while this runs, none wider than `widest_kind`, all
  // sharing their first `shared` code points. No Python code runs. Equal texts end up next to
  // each other, in no set order.
  TextOrder(const std::vector<PyObject*>& texts, int widest_kind, Py_ssize_t shared) : texts_(texts), shared_(shared) {
    per_ = widest_kind == PyUnicode_1BYTE_KIND ? 8 : widest_kind == PyUnicode_2BYTE_KIND ? 4 : 3;
    bits_ = widest_kind == PyUnicode_1BYTE_KIND ? 8 : widest_kind == PyUnicode_2BYTE_KIND ? 16 : 21;
    const std::size_t n = texts.size();
    keyed_.resize(n);
    // The texts were made one after another: read in that order they stream from memory.
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 8 < n) {
        __builtin_prefetch(texts[i + 8]);
        __builtin_prefetch(reinterpret_cast<const char*>(texts[i + 8]) + 64);
      }
      keyed_[i].item = static_cast<std::uint32_t>(i);
      load(keyed_[i], shared);
    }
    run(shared);
  }

  // Indices into `texts`, in ascending order of the texts.
  std::vector<std::uint32_t> order() const {
    std::vector<std::uint32_t> out(keyed_.size());
    for (std::size_t i = 0; i < keyed_.size(); ++i) out[i] = keyed_[i].item;
    return out;
  }

  // Writes the texts in ascending order, one a line: the line of text `item` is the text,
  // then what `after(item)` writes. Texts are latin-1 and the output one byte a character;
  // a text whose characters after the shared start all fit in its key is written from the
  // key, so that writing runs through the keys in order instead of jumping between texts.
  template <class After>
  void write_lines(b::TextWrite& write, After after) const {
    const auto* start = static_cast<const char*>(PyUnicode_DATA(texts_[0]));
    for (std::size_t i = 0; i < keyed_.size(); ++i) {
      const Keyed& k = keyed_[i];
      if (i > 0) write.ascii("\n");
      if (reloaded_.empty() || !reloaded_[k.item]) {
        if (static_cast<Py_ssize_t>(k.count) < span()) {
          unsigned char bytes[8 * kWords];
          for (int w = 0; w < kWords; ++w) {
            const std::uint64_t word = __builtin_bswap64(k.words[w]);
            std::memcpy(bytes + 8 * w, &word, sizeof word);
          }
          write.ascii(std::string_view(start, static_cast<std::size_t>(shared_)));
          write.ascii(std::string_view(reinterpret_cast<const char*>(bytes), k.count));
          after(k.item);
          continue;
        }
      }
      write.text(texts_[k.item]);
      after(k.item);
    }
  }

 private:
  static constexpr int kWords = 4;  // a text's next 32 latin-1 code points (16 UCS-2, 12 UCS-4)

  struct Keyed {
    std::uint64_t words[kWords];  // the code points from the range's base, packed, zero past the end
    std::uint32_t count;          // how many the text has there: fewer than a key holds where it ends
    std::uint32_t item;
  };

  Py_ssize_t span() const { return static_cast<Py_ssize_t>(per_) * kWords; }

  // The text's code points from `base` on, packed so that keys compare as the code points do.
  void load(Keyed& k, Py_ssize_t base) const {
    PyObject* text = texts_[k.item];
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t left = std::clamp<Py_ssize_t>(length - base, 0, span());
    k.count = static_cast<std::uint32_t>(left);
    if (bits_ == 8) {  // latin-1 throughout: eight code points are eight bytes
      const auto* p = static_cast<const Py_UCS1*>(PyUnicode_DATA(text)) + base;
      unsigned char buffer[8 * kWords];
      if (left < span()) {
        std::memset(buffer, 0, sizeof buffer);
        std::memcpy(buffer, p, static_cast<std::size_t>(left));
        p = buffer;
      }
      for (int w = 0; w < kWords; ++w) {
        std::uint64_t word;
        std::memcpy(&word, p + 8 * w, sizeof word);
        k.words[w] = __builtin_bswap64(word);
      }
      return;
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t i = base;
    for (int w = 0; w < kWords; ++w) {
      std::uint64_t key = 0;
      for (int j = 0; j < per_; ++j, ++i) key = (key << bits_) | (i < length ? PyUnicode_READ(kind, data, i) : 0);
      k.words[w] = key;
    }
  }

  static bool keyed_less(const Keyed& a, const Keyed& b) {
    for (int w = 0; w < kWords; ++w)
      if (a.words[w] != b.words[w]) return a.words[w] < b.words[w];
    return a.count < b.count;
  }
  static bool keyed_equal(const Keyed& a, const Keyed& b) {
    for (int w = 0; w < kWords; ++w)
      if (a.words[w] != b.words[w]) return false;
    return a.count == b.count;
  }

  // Orders keyed_[lo, hi) by key: byte by byte from the most significant, each range split
  // into the runs that share its byte, short runs finished by comparison. One pass finds the
  // first byte where a range's keys differ, so bytes they all share cost nothing.
  void sort_keyed(std::size_t lo, std::size_t hi) {
    constexpr int kCountByte = 8 * kWords;
    auto digit = [](const Keyed& k, int b) -> std::size_t {
      if (b == kCountByte) return k.count & 0xFF;
      return (k.words[b / 8] >> (56 - 8 * (b % 8))) & 0xFF;
    };
    struct Part {
      std::size_t lo, hi;
      bool spare;  // the part lies in spare_ (at the same places), to come back to keyed_
    };
    // Each split moves a part to the other buffer; parts end up back in keyed_.
    spare_.resize(keyed_.size());
    std::vector<Part> parts{{lo, hi, false}};
    std::array<std::size_t, 256> histogram;
    while (!parts.empty()) {
      auto [from, to, in_spare] = parts.back();
      parts.pop_back();
      Keyed* here = in_spare ? spare_.data() : keyed_.data();
      Keyed* there = in_spare ? keyed_.data() : spare_.data();
      Keyed *first = here + from, *last = here + to;
      auto settle = [&] {
        if (in_spare) std::copy(first, last, keyed_.data() + from);
      };
      if (to - from < 256) {
        std::sort(first, last, keyed_less);
        settle();
        continue;
      }
      std::uint64_t differ[kWords] = {};
      std::uint32_t count = 0;
      for (auto it = first; it != last; ++it) {
        for (int w = 0; w < kWords; ++w) differ[w] |= it->words[w] ^ first->words[w];
        count |= it->count ^ first->count;
      }
      int byte = kCountByte;
      for (int w = 0; w < kWords; ++w) {
        if (differ[w] != 0) {
          byte = 8 * w + __builtin_clzll(differ[w]) / 8;
          break;
        }
      }
      if (byte == kCountByte && count == 0) {  // all equal
        settle();
        continue;
      }
      histogram.fill(0);
      for (auto it = first; it != last; ++it) ++histogram[digit(*it, byte)];
      std::size_t at = from;
      for (auto& c : histogram) at += std::exchange(c, at);  // now where each digit's run starts
      const std::array<std::size_t, 256> start = histogram;
      for (auto it = first; it != last; ++it) there[histogram[digit(*it, byte)]++] = *it;
      for (std::size_t d = 0; d < 256; ++d) {
        if (histogram[d] - start[d] > 1) {
          parts.push_back({start[d], histogram[d], !in_spare});
        } else if (histogram[d] - start[d] == 1 && !in_spare) {
          keyed_[start[d]] = spare_[start[d]];
        }
      }
    }
  }

  void run(Py_ssize_t base) {
    struct Range {
      std::size_t lo, hi;
      Py_ssize_t base;
    };
    std::vector<Range> todo;
    if (keyed_.size() > 1) todo.push_back({0, keyed_.size(), base});
    while (!todo.empty()) {
      Range r = todo.back();
      todo.pop_back();
      sort_keyed(r.lo, r.hi);
      // Texts that tie on a whole key go on with the code points after it; texts that tie
      // where they end are equal.
      for (std::size_t a = r.lo; a < r.hi;) {
        std::size_t b = a + 1;
        while (b < r.hi && keyed_equal(keyed_[b], keyed_[a])) ++b;
        if (b - a > 1 && static_cast<Py_ssize_t>(keyed_[a].count) == span()) {
          reloaded_.resize(keyed_.size());
          for (std::size_t k = a; k < b; ++k) {
            load(keyed_[k], r.base + span());
            reloaded_[keyed_[k].item] = true;
          }
          todo.push_back({a, b, r.base + span()});
        }
        a = b;
      }
    }
  }

  const std::vector<PyObject*>& texts_;
  int per_ = 8;
  int bits_ = 8;
  std::vector<Keyed> keyed_;
  std::vector<Keyed> spare_;
  std::vector<bool> reloaded_;  // by text: its key holds code points past the first ones
  Py_ssize_t shared_ = 0;
};

// Code points two texts share at their start, counting no further than `limit`.
Py_ssize_t shared_prefix(PyObject* a, PyObject* b, Py_ssize_t limit) {
  limit = std::min({limit, PyUnicode_GET_LENGTH(a), PyUnicode_GET_LENGTH(b)});
  const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
  const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
  Py_ssize_t i = 0;
  if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
    const auto* pa = static_cast<const Py_UCS1*>(da);
    const auto* pb = static_cast<const Py_UCS1*>(db);
    for (; i + 8 <= limit; i += 8) {  // eight at a time up to the first difference
      std::uint64_t x, y;
      std::memcpy(&x, pa + i, 8);
      std::memcpy(&y, pb + i, 8);
      if (x != y) break;
    }
    while (i < limit && pa[i] == pb[i]) ++i;
    return i;
  }
  while (i < limit && PyUnicode_READ(ka, da, i) == PyUnicode_READ(kb, db, i)) ++i;
  return i;
}

// Sorts a list in place as list.sort() does: exact texts by the radix order above (equal
// texts are the same text, whichever comes first), anything else by the objects' own `<`.
void sort_list(py::list& items) {
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<PyObject*> texts(static_cast<std::size_t>(n));
  int widest = PyUnicode_1BYTE_KIND;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    if (!PyUnicode_CheckExact(item) || n > 0xFFFFFFFFLL) {
      if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
      return;
    }
    texts[static_cast<std::size_t>(i)] = item;
    widest = std::max(widest, static_cast<int>(PyUnicode_KIND(item)));
  }
  // `items` is this function's own list and keeps the texts alive.
  const std::vector<std::uint32_t> order = TextOrder(texts, widest, 0).order();
  py::list sorted(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = py::handle(texts[order[i]]);
  items = std::move(sorted);
}

std::size_t decimal_digits(long long n) {
  char digits[24];
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
}

// --- grouping ------------------------------------------------------------------------------
//
// Matches grouped by path, paths in order of first appearance, lines in input order.
//
// Grep results run to millions of matches, so grouping first borrows: while every match is an
// exact dict with exact str keys and an exact str path, reading the match and finding its
// group run no Python code and make no Python object, so what the caller's list holds cannot
// change and pointers into it stay valid. The first match outside that shape, and any step
// that may run Python code (a key's __hash__ or __eq__, a value's __str__, a path's __lt__),
// starts owning: every value held so far gets a reference of its own, and so does every later
// one, before any such code runs.

class Groups {
 public:
  struct Entry {
    std::uint32_t group;
    bool numbered;       // `number` is the line: an exact int of machine size
    long long number;
    PyObject* line;      // otherwise the line, later its text form
    PyObject* text;      // the text, later its text form
  };

  // `expected`: how many matches there are, when known; at most that many files, and most
  // often far fewer, so the table starts no bigger than a few megabytes.
  Groups(bool keep_lines, std::size_t expected = 0) : keep_lines_(keep_lines) {
    while (initial_slots_ < 2 * expected && initial_slots_ < (std::size_t{1} << 18)) initial_slots_ *= 2;
  }

  bool owning() const { return owning_; }
  // Whether a path that is no exact text has been grouped: looking a path up may then run code.
  bool foreign_paths() const { return foreign_; }

  // From now on Python code may run: hold a reference to everything kept.
  void own_all() {
    if (owning_) return;
    owning_ = true;
    owned_.reserve(paths.size() + 2 * entries.size());
    for (PyObject* path : paths) own(path);
    for (const Entry& e : entries) {
      if (e.line != nullptr) own(e.line);
      own(e.text);
    }
  }

  // The group of `path`, by the paths' own hash and equality, as a dict keys them. Runs Python
  // code only for a path that is no exact text or where such a path is grouped, so it owns
  // everything first in those cases.
  std::uint32_t group(PyObject* path) {
    const bool text = PyUnicode_CheckExact(path);
    // A backend lists one file's matches together, often with one path object.
    if (path == last_path_ && text) return last_group_;
    if (!text || foreign_) own_all();
    Py_hash_t hash = PyObject_Hash(path);
    if (hash == -1) throw py::error_already_set();
    if (2 * (paths.size() + 1) > table_.size()) grow();
    const std::size_t mask = table_.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(hash);
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    for (; table_[i].group != 0; i = (i + 1) & mask) {
      const std::uint32_t candidate = table_[i].group - 1;
      if (table_[i].tag != tag || hashes_[candidate] != hash) continue;
      if (same_path(paths[candidate], path)) {
        last_group_ = candidate;
        last_path_ = paths[last_group_];  // the group's own object, held as long as the groups
        return last_group_;
      }
    }
    if (paths.size() >= 0xFFFFFFFEu) b::raise(PyExc_MemoryError, "too many files to group");
    const auto g = static_cast<std::uint32_t>(paths.size());
    table_[i] = Slot{tag, g + 1};
    paths.push_back(path);
    hashes_.push_back(hash);
    counts.push_back(0);
    room.push_back(0);
    lengths.push_back(0);
    if (owning_) own(path);
    if (!text) foreign_ = true;
    if (text) {
      // What ordering and writing need of the path, while it is in cache.
      widest_kind_ = std::max(widest_kind_, static_cast<int>(PyUnicode_KIND(path)));
      path_max_char = std::max(path_max_char, PyUnicode_MAX_CHAR_VALUE(path));
      lengths.back() = PyUnicode_GET_LENGTH(path);
      // The shared start serves only the ordering of exact texts, and the first path need
      // not be one once another object has been grouped.
      if (!foreign_) shared_ = g == 0 ? PyUnicode_GET_LENGTH(path) : shared_prefix(paths[0], path, shared_);
    }
    last_path_ = path;
    return last_group_ = g;
  }

  // Fetches the table slot of an exact text ahead of its lookup; computing its hash (which the
  // text keeps) runs no code.
  void prefetch(PyObject* path) {
    if (!PyUnicode_CheckExact(path) || table_.empty()) return;
    Py_hash_t hash = PyObject_Hash(path);
    if (hash == -1) {
      PyErr_Clear();  // cannot happen for a text; looked up on time anyway
      return;
    }
    __builtin_prefetch(&table_[static_cast<std::size_t>(hash) & (table_.size() - 1)]);
  }

  // One match's line and text under its group.
  void add(std::uint32_t g, PyObject* line, PyObject* text) {
    ++counts[g];
    if (!keep_lines_) return;
    Entry e{g, false, 0, line, text};
    if (PyLong_CheckExact(line)) {
      int overflow = 0;
      e.number = PyLong_AsLongLongAndOverflow(line, &overflow);
      e.numbered = overflow == 0;
      if (e.numbered) e.line = nullptr;
    }
    if (!e.numbered || !PyUnicode_CheckExact(text)) {
      plain_lines = false;
    } else {
      measure(e);  // now, while the text is in cache
    }
    if (owning_) {
      if (e.line != nullptr) own(e.line);
      own(e.text);
    }
    entries.push_back(e);
  }

  // Takes ownership of a text made for the groups (a text form).
  PyObject* keep(py::object made) {
    owned_.push_back(std::move(made));
    return owned_.back().ptr();
  }

  // Group ids ordered by path, as sorted() orders the paths (first appearance breaking ties
  // for objects that compare so).
  // Files and counts of latin-1 paths, in path order, straight from the ordering's keys.
  bool latin1_paths() const { return !foreign_ && widest_kind_ == PyUnicode_1BYTE_KIND && !paths.empty(); }
  py::object latin1_lines(bool with_count) {
    std::size_t total = paths.size() - 1;  // the line breaks
    for (std::size_t g = 0; g < paths.size(); ++g) {
      total += static_cast<std::size_t>(lengths[g]);
      if (with_count) total += 2 + decimal_digits(counts[g]);
    }
    TextOrder sorter(paths, widest_kind_, shared_);
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(total), path_max_char);
    if (out == nullptr) throw py::error_already_set();
    py::str result = py::reinterpret_steal<py::str>(out);
    b::TextWrite write(out);
    sorter.write_lines(write, [&](std::uint32_t g) {
      if (with_count) {
        write.ascii(": ");
        write.integer(counts[g]);
      }
    });
    return result;
  }

  std::vector<std::uint32_t> sorted() {
    if (!foreign_) {  // distinct exact texts
      TextOrder sorter(paths, widest_kind_, shared_);
      return sorter.order();
    }
    own_all();
    py::list keys(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) keys[i] = py::handle(paths[i]);
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    // Back from objects to groups by identity: each group's path is one object.
    std::unordered_map<PyObject*, std::uint32_t> index;
    index.reserve(paths.size());
    for (std::uint32_t g = 0; g < paths.size(); ++g) index.emplace(paths[g], g);
    std::vector<std::uint32_t> order(paths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = index.at(PyList_GET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(i)));
    return order;
  }

  std::vector<PyObject*> paths;
  std::vector<std::uint32_t> counts;
  std::vector<Py_ssize_t> lengths;  // of the paths that are exact texts
  Py_UCS4 path_max_char = 127;      // widest character of those
  std::vector<Entry> entries;
  bool plain_lines = true;  // every kept line numbered and every kept text an exact str
  std::vector<std::size_t> room;  // characters of each file's lines, "\n  " line ": " text
  Py_UCS4 widest = 127;           // widest character of the lines measured

  // Adds an entry whose line and text are in text form (or numbered) to the room it takes.
  void measure(const Entry& e) {
    std::size_t line_chars;
    if (e.numbered) {
      char digits[24];
      line_chars = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, e.number).ptr - digits);
    } else {
      line_chars = static_cast<std::size_t>(PyUnicode_GET_LENGTH(e.line));
      widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(e.line));
    }
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(e.text));
    room[e.group] += 3 + line_chars + 2 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(e.text));
  }

 private:
  // Path -> group: open addressing over a power-of-two table, half full at most. A slot
  // keeps a part of the hash, so most probes settle without touching the path.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t group;  // plus one; 0 marks a free slot
  };

  static bool same_path(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) == 0;
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
  }

  void grow() {
    // Past a few megabytes, grow eightfold: rehashing a big table is a pass of random writes.
    const std::size_t slots = table_.empty() ? initial_slots_ : table_.size() * (table_.size() >= (1u << 18) ? 8 : 2);
    std::vector<Slot> table(slots, Slot{0, 0});
    const std::size_t mask = table.size() - 1;
    for (std::uint32_t g = 0; g < paths.size(); ++g) {
      std::size_t i = static_cast<std::size_t>(hashes_[g]) & mask;
      while (table[i].group != 0) i = (i + 1) & mask;
      table[i] = Slot{static_cast<std::uint32_t>(hashes_[g]), g + 1};
    }
    table_.swap(table);
  }

  void own(PyObject* obj) { owned_.push_back(py::reinterpret_borrow<py::object>(obj)); }

  bool keep_lines_;
  bool owning_ = false;
  bool foreign_ = false;
  int widest_kind_ = PyUnicode_1BYTE_KIND;  // of the paths that are exact texts
  Py_ssize_t shared_ = 0;                   // code points they all share at their start
  std::vector<py::object> owned_;
  std::vector<Slot> table_;
  std::size_t initial_slots_ = 64;
  std::vector<Py_hash_t> hashes_;
  PyObject* last_path_ = nullptr;
  std::uint32_t last_group_ = 0;
};

PyObject* const* match_keys() {
  static PyObject* keys[3] = {PyUnicode_InternFromString("path"), PyUnicode_InternFromString("line"),
                              PyUnicode_InternFromString("text")};
  return keys;
}

// The path, line and text of a match that is an exact dict whose keys are all exact texts,
// read without running Python code: no key's __hash__ or __eq__ can take part. False for any
// other match, or one that lacks a key; it is then read as Python reads it.
bool scan(PyObject* match, PyObject* (&values)[3]) {
  if (!PyDict_CheckExact(match)) return false;
  PyObject* const* keys = match_keys();
  values[0] = values[1] = values[2] = nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(match, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    // Keys are usually the interned literals themselves; others are compared by content.
    int k = key == keys[0] ? 0 : key == keys[1] ? 1 : key == keys[2] ? 2 : -1;
    if (k < 0 && PyUnicode_GET_LENGTH(key) == 4) {
      for (k = 2; k >= 0 && PyUnicode_Compare(key, keys[k]) != 0; --k) {
      }
    }
    if (k >= 0) values[k] = value;
  }
  return values[0] != nullptr && values[1] != nullptr && values[2] != nullptr;
}

py::object get_item(py::handle match, PyObject* key) {
  py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(match.ptr(), key));
  if (!value) throw py::error_already_set();
  return value;
}

// One match as Python reads it, `grouped.setdefault(match["path"], []).append((match["line"],
// match["text"]))`, in that order, every value owned as soon as it is read.
void add_owned(Groups& groups, py::handle match) {
  groups.own_all();
  PyObject* values[3];
  if (!groups.foreign_paths() && scan(match.ptr(), values) && PyUnicode_CheckExact(values[0])) {
    // Nothing below runs code: own the three values, then group.
    py::object path = py::reinterpret_borrow<py::object>(values[0]);
    py::object line = py::reinterpret_borrow<py::object>(values[1]);
    py::object text = py::reinterpret_borrow<py::object>(values[2]);
    groups.add(groups.group(path.ptr()), line.ptr(), text.ptr());
    return;
  }
  PyObject* const* keys = match_keys();
  py::object path = get_item(match, keys[0]);
  const std::uint32_t g = groups.group(path.ptr());
  py::object line = get_item(match, keys[1]);
  py::object text = get_item(match, keys[2]);
  groups.add(g, line.ptr(), text.ptr());
}

Groups group_matches(py::handle matches, bool keep_lines) {
  PyObject* seq = matches.ptr();
  const bool sequence = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
  Groups groups(keep_lines, sequence ? static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)) : 0);
  if (!sequence) {
    // Any other iterable hands out matches that may die once the next is taken.
    groups.own_all();
    for (auto match : matches) add_owned(groups, match);
    return groups;
  }
  // Matches are scattered dicts: fetch each dict, then its table, then read its values and
  // fetch them, a few steps ahead of use, so that the loop does not wait on memory once per
  // step. What is read ahead is used only while grouping still borrows (no code has run
  // since); once it owns, each match is read on time.
  struct Ahead {
    PyObject* values[3];
    bool found;
  };
  constexpr Py_ssize_t kAhead = 8;
  std::array<Ahead, kAhead + 1> ahead{};
  auto size = [&] { return PySequence_Fast_GET_SIZE(seq); };
  auto at = [&](Py_ssize_t i) { return i < size() ? PySequence_Fast_GET_ITEM(seq, i) : nullptr; };
  auto read_ahead = [&](Py_ssize_t i) {
    Ahead& slot = ahead[static_cast<std::size_t>(i % (kAhead + 1))];
    PyObject* match = at(i);
    slot.found = match != nullptr && !groups.owning() && scan(match, slot.values);
    if (!slot.found) return;
    __builtin_prefetch(slot.values[0]);
    __builtin_prefetch(reinterpret_cast<const char*>(slot.values[0]) + 64);
    if (keep_lines) {
      __builtin_prefetch(slot.values[1]);
      __builtin_prefetch(slot.values[2]);
    }
  };
  // Half way: the path has arrived, so its hash is known and its slot can be fetched.
  auto hash_ahead = [&](Py_ssize_t i) {
    const Ahead& slot = ahead[static_cast<std::size_t>(i % (kAhead + 1))];
    if (slot.found && !groups.owning() && i < size()) groups.prefetch(slot.values[0]);
  };
  if (keep_lines) groups.entries.reserve(static_cast<std::size_t>(size()));
  for (Py_ssize_t i = 0; i < kAhead; ++i) read_ahead(i);
  for (Py_ssize_t i = 0; i < size(); ++i) {
    if (PyObject* next = at(i + 32)) __builtin_prefetch(next);
    if (PyObject* next = at(i + 16); next != nullptr && PyDict_CheckExact(next)) {
      const char* table = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(next)->ma_keys);
      __builtin_prefetch(table);
      __builtin_prefetch(table + 64);
      __builtin_prefetch(table + 128);
    }
    read_ahead(i + kAhead);
    hash_ahead(i + kAhead / 2);
    const Ahead& now = ahead[static_cast<std::size_t>(i % (kAhead + 1))];
    if (!groups.owning() && now.found && PyUnicode_CheckExact(now.values[0])) {
      groups.add(groups.group(now.values[0]), now.values[1], now.values[2]);
    } else {
      // Owned while it is read: its own code could drop it from the list meanwhile.
      add_owned(groups, py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i)));
    }
  }
  return groups;
}

// --- formatting ------------------------------------------------------------------------------


// One line a file, in path order, joined by "\n": the path's text form (`shown`), then, for
// `with_count`, ": " and its number of matches. Every line is laid out in path order first,
// then written in the order the files came, which is the order memory holds their paths in:
// copying them streams through memory instead of jumping between scattered texts.
py::object lines_by_file(const Groups& groups, const std::vector<PyObject*>& shown, const std::vector<std::uint32_t>& order,
                         bool with_count) {
  std::vector<std::size_t> at(shown.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t g = order[i];
    if (i > 0) total += 1;
    at[g] = total;
    total += static_cast<std::size_t>(groups.lengths[g]);
    if (with_count) total += 2 + decimal_digits(groups.counts[g]);
  }
  if (total > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(total), groups.path_max_char);
  if (out == nullptr) throw py::error_already_set();
  py::str result = py::reinterpret_steal<py::str>(out);
  b::TextWrite write(out);
  for (std::size_t g = 0; g < shown.size(); ++g) {
    const auto start = static_cast<Py_ssize_t>(at[g]);
    write.seek(start > 0 ? start - 1 : 0);
    if (start > 0) write.ascii("\n");
    write.text(shown[g]);
    if (with_count) {
      write.ascii(": ");
      write.integer(groups.counts[g]);
    }
  }
  return result;
}

// The grouped matches in the three formats. The text forms of paths, lines and texts that are
// not already exact texts (or machine-sized ints) are made in the order the formats show them,
// as Python's formatting would make them.
py::object format_groups(Groups& groups, Mode mode) {
  if (mode != Mode::Content && groups.latin1_paths()) return groups.latin1_lines(mode == Mode::Count);
  std::vector<std::uint32_t> order = groups.sorted();
  const auto& paths = groups.paths;
  if (mode == Mode::Files) {
    const bool texts = std::all_of(paths.begin(), paths.end(), [](PyObject* p) { return PyUnicode_Check(p); });
    if (!texts) {  // "\n".join() decides, and words its TypeError
      py::list sorted(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = py::handle(paths[order[i]]);
      return py::str("\n").attr("join")(sorted);
    }
    if (groups.foreign_paths()) {  // texts of other types: measured as they are
      return b::build_text([&](auto& sink) {
        for (std::size_t i = 0; i < order.size(); ++i) {
          if (i > 0) sink.ascii("\n");
          sink.text(paths[order[i]]);
        }
      });
    }
    return lines_by_file(groups, paths, order, false);
  }

  const bool plain_paths = !groups.foreign_paths();
  std::vector<PyObject*> shown(paths);  // each path's text form
  if (mode == Mode::Count) {
    if (!plain_paths) {
      groups.own_all();
      for (std::uint32_t g : order) {
        shown[g] = groups.keep(text_of(paths[g]));
        groups.lengths[g] = PyUnicode_GET_LENGTH(shown[g]);
        groups.path_max_char = std::max(groups.path_max_char, PyUnicode_MAX_CHAR_VALUE(shown[g]));
      }
    }
    return lines_by_file(groups, shown, order, true);
  }

  auto& entries = groups.entries;
  if (!plain_paths || !groups.plain_lines) {
    // f"{path}:" then f"  {line}: {text}" for each of its matches, file by file.
    groups.own_all();
    std::vector<std::size_t> first(paths.size() + 1, 0);
    for (std::size_t g = 0; g < paths.size(); ++g) first[g + 1] = first[g] + groups.counts[g];
    std::vector<std::size_t> by_file(entries.size());
    {
      std::vector<std::size_t> fill(first.begin(), first.end() - 1);
      for (std::size_t k = 0; k < entries.size(); ++k) by_file[fill[entries[k].group]++] = k;
    }
    std::fill(groups.room.begin(), groups.room.end(), 0);
    groups.widest = 127;
    for (std::uint32_t g : order) {
      if (!PyUnicode_CheckExact(paths[g])) {
        shown[g] = groups.keep(text_of(paths[g]));
        groups.lengths[g] = PyUnicode_GET_LENGTH(shown[g]);
        groups.path_max_char = std::max(groups.path_max_char, PyUnicode_MAX_CHAR_VALUE(shown[g]));
      }
      for (std::size_t j = first[g]; j < first[g + 1]; ++j) {
        Groups::Entry& e = entries[by_file[j]];
        if (!e.numbered) e.line = groups.keep(text_of(e.line));
        if (!PyUnicode_CheckExact(e.text)) e.text = groups.keep(text_of(e.text));
        groups.measure(e);
      }
    }
  }

  // Each file's block is laid out first (path, ":" and its lines' room), then the lines are
  // written in the order they came, each at its file's cursor. The texts are so read in the
  // order they were made, which is the order memory holds them in, instead of jumping between
  // a million scattered texts in path order.
  const auto& room = groups.room;
  const Py_UCS4 widest = std::max(groups.widest, groups.path_max_char);
  std::vector<Py_ssize_t> start(paths.size()), cursor(paths.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::uint32_t g = order[i];
    if (i > 0) total += 1;
    start[g] = static_cast<Py_ssize_t>(total);
    total += static_cast<std::size_t>(groups.lengths[g]) + 1;
    cursor[g] = static_cast<Py_ssize_t>(total);
    total += room[g];
  }
  if (total > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(total), widest);
  if (out == nullptr) throw py::error_already_set();
  py::str result = py::reinterpret_steal<py::str>(out);
  b::TextWrite write(out);
  for (std::size_t g = 0; g < paths.size(); ++g) {  // in the order the files came, see below
    write.seek(start[g] - (start[g] > 0 ? 1 : 0));
    if (start[g] > 0) write.ascii("\n");
    write.text(shown[g]);
    write.ascii(":");
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k + 16 < entries.size()) __builtin_prefetch(entries[k + 16].text);
    const auto& e = entries[k];
    write.seek(cursor[e.group]);
    write.ascii("\n  ");
    if (e.numbered)
      write.integer(e.number);
    else
      write.text(e.line);
    write.ascii(": ");
    write.text(e.text);
    cursor[e.group] = write.position();
  }
  return result;
}

// `_format_grep_results` over any mapping, step by step as Python runs it: sorted(keys),
// then results[path] for each path, each entry unpacked into (line, text).
std::pair<py::object, py::object> unpack_pair(py::handle entry) {
  PyObject* obj = entry.ptr();
  if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) && PySequence_Fast_GET_SIZE(obj) == 2)
    return {py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, 0)),
            py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, 1))};
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
      PyErr_Clear();
      b::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(obj)->tp_name + " object");
    }
    throw py::error_already_set();
  }
  py::object items[2];
  for (int k = 0; k < 2; ++k) {
    items[k] = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (!items[k]) {
      if (PyErr_Occurred()) throw py::error_already_set();
      b::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(k) + ")");
    }
  }
  py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
  if (extra) b::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1]};
}

py::object format_mapping(py::handle results, py::handle output_mode) {
  const Mode mode = mode_of(output_mode);
  if (mode == Mode::Unknown) unknown_mode(output_mode);
  py::list keys = py::reinterpret_steal<py::list>(PySequence_List(results.attr("keys")().ptr()));
  if (!keys) throw py::error_already_set();
  sort_list(keys);
  const py::str newline("\n");
  if (mode == Mode::Files) return newline.attr("join")(keys);
  py::list lines;
  for (auto path : keys) {
    if (mode == Mode::Count) {
      py::object shown = text_of(path.ptr());
      Py_ssize_t n = PyObject_Length(get_item(results, path.ptr()).ptr());
      if (n < 0) throw py::error_already_set();
      lines.append(shown + py::str(": ") + py::str(py::int_(n)));
      continue;
    }
    lines.append(text_of(path.ptr()) + py::str(":"));
    for (auto entry : get_item(results, path.ptr())) {
      auto [line, text] = unpack_pair(entry);
      py::object line_text = text_of(line.ptr());
      lines.append(py::str("  ") + line_text + py::str(": ") + text_of(text.ptr()));
    }
  }
  return newline.attr("join")(lines);
}

// `grouped` as Python builds it, for a `_format_grep_results` that is not ours.
py::dict group_as_python(py::handle matches) {
  PyObject* const* keys = match_keys();
  py::dict grouped;
  for (auto match : matches) {
    py::object path = get_item(match, keys[0]);
    PyObject* found = PyDict_SetDefault(grouped.ptr(), path.ptr(), py::list().ptr());
    if (found == nullptr) throw py::error_already_set();
    py::object list = py::reinterpret_borrow<py::object>(found);
    py::object line = get_item(match, keys[1]);
    py::object text = get_item(match, keys[2]);
    if (PyList_Append(list.ptr(), py::make_tuple(line, text).ptr()) < 0) throw py::error_already_set();
  }
  return grouped;
}

// ---------------------------------------------------------------------------
// The result cap

// sum(len(item) for item in items), exact however large the lengths: a machine sum while it
// fits, Python's integers from the first overflow on.
py::object total_length(py::handle items) {
  py::object carried = py::int_(0);
  Py_ssize_t partial = 0;
  for (auto item : items) {
    Py_ssize_t n = PyObject_Length(item.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t sum;
    if (__builtin_add_overflow(partial, n, &sum)) {
      carried = carried + py::int_(partial);
      partial = n;
    } else {
      partial = sum;
    }
  }
  return carried + py::int_(partial);
}

// value[:stop]
py::object head(py::handle value, py::handle stop) {
  py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, stop.ptr(), nullptr));
  if (!slice) throw py::error_already_set();
  return get_item(value, slice.ptr());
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
  if (!b::holds_section(current, section))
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
                            {backend}, [](const b::Args& t, const b::Captures& c) {
                              return paths_of(b::call(c[0].attr("ls_info"), t[0]));
                            });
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
                            {backend}, [](const b::Args& t, const b::Captures& c) {
                              const py::object& backend = c[0];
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
                            {backend}, [](const b::Args& t, const b::Captures& c) -> py::object {
                              const py::object& backend = c[0];
                              py::object res = backend.attr("write")(t[0], t[1]);
                              py::object error = res.attr("error");
                              if (b::truthy(error)) return error;
                              return py::str("Updated file ") + text_of(res.attr("path").ptr());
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
              [](const b::Args& a) { return format_mapping(a[0], a[1]); }));

  mod.set("format_grep_matches",
          b::function(mod,
                      {.name = "format_grep_matches",
                       .doc = "Format structured grep matches using existing formatting logic.",
                       .params = {{"matches", "list[GrepMatch]"}, {"output_mode", kModes}},
                       .returns = "str"},
                      [mod, loaded_formatter](const b::Args& a) -> py::object {
                        if (!b::truthy(a[0])) return py::str("No matches found");
                        py::object formatter = mod.get("_format_grep_results");
                        // A replaced formatter, or a mode that is no plain text (its own `==`
                        // decides), gets the grouped mapping as Python builds it.
                        if (!formatter.is(*loaded_formatter) || !PyUnicode_CheckExact(a[1].ptr()))
                          return formatter(group_as_python(a[0]), a[1]);
                        const Mode mode = mode_of_text(a[1].ptr());
                        Groups groups = group_matches(a[0], mode == Mode::Content);
                        if (mode == Mode::Unknown) unknown_mode(a[1]);  // once every match is read, as Python does
                        return format_groups(groups, mode);
                      }));

  mod.set("truncate_if_too_long",
          b::function(mod,
                      {.name = "truncate_if_too_long",
                       .doc = "Truncate list or string result if it exceeds token limit (rough estimate: 4 chars/token).",
                       .params = {{"result", "list[str] | str"}},
                       .returns = "list[str] | str"},
                      [mod](const b::Args& a) -> py::object {
                        py::object result = a[0];
                        py::object budget = mod.get("TOOL_RESULT_TOKEN_LIMIT") * py::int_(4);
                        if (PyList_Check(result.ptr())) {
                          py::object total_chars = total_length(result);
                          if (!(total_chars > budget)) return result;
                          Py_ssize_t items = PyObject_Length(result.ptr());
                          if (items < 0) throw py::error_already_set();
                          py::object keep = py::reinterpret_steal<py::object>(
                              PyNumber_FloorDivide((py::int_(items) * budget).ptr(), total_chars.ptr()));
                          if (!keep) throw py::error_already_set();
                          py::list tail;
                          tail.append(mod.get("TRUNCATION_GUIDANCE"));
                          return head(result, keep) + tail;
                        }
                        Py_ssize_t length = PyObject_Length(result.ptr());
                        if (length < 0) throw py::error_already_set();
                        if (!(py::int_(length) > budget)) return result;
                        return head(result, budget) + py::str("\n") + mod.get("TRUNCATION_GUIDANCE");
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
                            {backend}, [](const b::Args& t, const b::Captures& c) -> py::object {
                              const py::object& backend = c[0];
                              py::object res = backend.attr("edit")(t[0], t[1], t[2],
                                                                    "replace_all"_a = py::bool_(b::truthy(t[3])));
                              py::object error = res.attr("error");
                              if (b::truthy(error)) return error;
                              py::object occurrences = text_of(res.attr("occurrences").ptr());
                              py::object path = text_of(res.attr("path").ptr());
                              return py::str("Successfully replaced ") + occurrences +
                                     py::str(" instance(s) of the string in '") + path + py::str("'");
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
                            {backend}, [mod](const b::Args& t, const b::Captures& c) -> py::object {
                              const py::object& backend = c[0];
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
                            {backend}, [](const b::Args& t, const b::Captures& c) {
                              const py::object& backend = c[0];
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
