// Masking of known secrets in texts, in time that grows with the length of the text.
//
// A `SecretMasker` is built once for a set of secrets (each in every quoted form a message may
// hold it) and then masks any number of texts. It replaces with the mask, as one piece each,
// the union of:
//   * every occurrence of a secret, overlapping ones included (found by one Aho-Corasick pass);
//   * around each cut marker ("..." where a library shortens a long value), the longest piece
//     before it that begins a secret and the longest piece after it that ends one, each of at
//     least `shortest` characters, within the text between two markers (the state of a forward
//     automaton at the marker, and of an automaton over the reversed secrets);
//   * the user part of every URL ("scheme://user:password@"), whatever its encoding.
// Every pass visits each character a bounded number of times, however many secrets there are
// and however many markers the text holds.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Text = std::vector<Py_UCS4>;

Text code_points(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected a str");
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  Text out(static_cast<std::size_t>(n));
  if (n > 0 && PyUnicode_AsUCS4(text.ptr(), out.data(), n, 0) == nullptr) throw py::error_already_set();
  return out;
}

// An Aho-Corasick automaton over code points. State 0 is the root; the state reached after
// reading a text is the longest suffix of it that begins one of the patterns.
class Automaton {
 public:
  Automaton(const std::vector<Text>& patterns, bool reversed) {
    // The trie, its edges keyed by (parent, code point): code points take 21 bits.
    std::unordered_map<std::uint64_t, std::int32_t> edges;
    std::vector<std::int32_t> depth{0}, match{0};
    for (const Text& pattern : patterns) {
      std::int32_t state = 0;
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        const Py_UCS4 c = reversed ? pattern[pattern.size() - 1 - i] : pattern[i];
        const std::uint64_t key = (static_cast<std::uint64_t>(state) << 21) | c;
        auto [at, added] = edges.try_emplace(key, static_cast<std::int32_t>(depth.size()));
        if (added) {
          depth.push_back(depth[static_cast<std::size_t>(state)] + 1);
          match.push_back(0);
        }
        state = at->second;
      }
      if (!pattern.empty()) match[static_cast<std::size_t>(state)] = depth[static_cast<std::size_t>(state)];
    }
    const std::size_t count = depth.size();

    // Nodes side by side with what a step reads of them; each node's edges together, sorted by
    // code point, from its `first` to the next node's. One more node closes the last range.
    nodes_.assign(count + 1, Node{});
    for (std::size_t i = 0; i < count; ++i) nodes_[i].depth = depth[i], nodes_[i].match = match[i];
    for (const auto& edge : edges) ++nodes_[static_cast<std::size_t>(edge.first >> 21) + 1].first;
    for (std::size_t i = 0; i < count; ++i) nodes_[i + 1].first += nodes_[i].first;
    edges_.resize(edges.size());
    std::vector<std::int32_t> fill(count);
    for (std::size_t i = 0; i < count; ++i) fill[i] = nodes_[i].first;
    for (const auto& edge : edges)
      edges_[static_cast<std::size_t>(fill[static_cast<std::size_t>(edge.first >> 21)]++)] =
          Edge{static_cast<Py_UCS4>(edge.first & 0x1FFFFF), edge.second};
    edges.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto begin = edges_.begin() + nodes_[i].first, end = edges_.begin() + nodes_[i + 1].first;
      if (end - begin > 1) std::sort(begin, end, [](const Edge& x, const Edge& y) { return x.label < y.label; });
    }
    root_.assign(kRootSpan, 0);
    for (auto i = nodes_[0].first; i < nodes_[1].first; ++i) {
      const Edge& edge = edges_[static_cast<std::size_t>(i)];
      if (edge.label < kRootSpan) root_[edge.label] = edge.target;
    }

    // Failure links breadth first, so a node's link (a shallower node) is done before it; a
    // node's match is the longest pattern that ends it.
    std::vector<std::int32_t> queue{0};
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const auto node = static_cast<std::size_t>(queue[next]);
      for (auto i = nodes_[node].first; i < nodes_[node + 1].first; ++i) {
        const Edge edge = edges_[static_cast<std::size_t>(i)];
        const std::int32_t link = node == 0 ? 0 : step(nodes_[node].fail, edge.label);
        Node& child = nodes_[static_cast<std::size_t>(edge.target)];
        child.fail = link;
        if (child.match == 0) child.match = nodes_[static_cast<std::size_t>(link)].match;
        queue.push_back(edge.target);
      }
    }

    // A node with many children (near the root, where most texts wander) gets its ASCII steps
    // in a table, failure links followed already: one look-up a character there.
    for (std::size_t node = 1; node < count; ++node) {
      if (nodes_[node + 1].first - nodes_[node].first <= kDenseFrom) continue;
      const auto state = static_cast<std::int32_t>(node);
      std::array<std::int32_t, kDenseSpan> table;
      for (Py_UCS4 c = 0; c < kDenseSpan; ++c) table[c] = step(state, c);
      nodes_[node].dense = static_cast<std::int32_t>(dense_.size());
      dense_.push_back(table);
    }
  }

  std::int32_t step(std::int32_t state, Py_UCS4 c) const {
    for (;;) {
      if (const std::int32_t dense = nodes_[static_cast<std::size_t>(state)].dense; dense >= 0 && c < kDenseSpan)
        return dense_[static_cast<std::size_t>(dense)][c];
      const std::int32_t next = child(state, c);
      if (next > 0) return next;
      if (state == 0) return 0;
      state = nodes_[static_cast<std::size_t>(state)].fail;
    }
  }
  // Length of the longest suffix of what was read that begins a pattern.
  std::int32_t depth(std::int32_t state) const { return nodes_[static_cast<std::size_t>(state)].depth; }
  // Length of the longest pattern that ends what was read (0: none).
  std::int32_t match(std::int32_t state) const { return nodes_[static_cast<std::size_t>(state)].match; }

 private:
  static constexpr Py_UCS4 kRootSpan = 0x10000;  // the root's children in a table (the BMP)
  static constexpr Py_UCS4 kDenseSpan = 128;     // the steps of a node with many children...
  static constexpr std::int32_t kDenseFrom = 8;  // ...more than this many

  struct Node {
    std::int32_t first = 0;  // its edges: edges_[first] .. edges_[next node's first]
    std::int32_t fail = 0;
    std::int32_t match = 0;
    std::int32_t depth = 0;
    std::int32_t dense = -1;  // its row in dense_, if it has one
  };
  struct Edge {
    Py_UCS4 label;
    std::int32_t target;
  };

  std::int32_t child(std::int32_t state, Py_UCS4 c) const {
    if (state == 0 && c < kRootSpan) return root_[c];
    const auto node = static_cast<std::size_t>(state);
    const Edge* begin = edges_.data() + nodes_[node].first;
    const Edge* end = edges_.data() + nodes_[node + 1].first;
    if (end - begin <= 8) {
      for (; begin != end; ++begin)
        if (begin->label == c) return begin->target;
      return 0;
    }
    const Edge* at = std::lower_bound(begin, end, c, [](const Edge& e, Py_UCS4 v) { return e.label < v; });
    return at != end && at->label == c ? at->target : 0;
  }

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::int32_t> root_;
  std::vector<std::array<std::int32_t, kDenseSpan>> dense_;
};

bool is_alpha(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(Py_UCS4 c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}
// Where the authority of a URL ends, as far as its user part goes.
bool ends_authority(Py_UCS4 c) { return c == '/' || c == '?' || c == '#' || Py_UNICODE_ISSPACE(c); }

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

std::size_t longest(const std::vector<Text>& patterns) {
  std::size_t most = 0;
  for (const Text& pattern : patterns) most = std::max(most, pattern.size());
  return most;
}

// The user part of each URL: "scheme://" (the scheme a letter, then letters, digits, "+", "."
// or "-"), then up to the last "@" before the first "/", "?", "#" or blank. Each scan stops at
// the next "://" (its "/"), so every character is looked at a bounded number of times.
void url_user_parts(const Text& t, Spans& spans) {
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (t[i] != ':' || t[i + 1] != '/' || t[i + 2] != '/') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (start > 0 && is_scheme_char(t[start - 1])) --start;
    while (start < i && !is_alpha(t[start])) ++start;
    std::size_t end = i + 3, at = 0;
    bool user = false;
    if (start < i) {
      for (; end < n && !ends_authority(t[end]); ++end)
        if (t[end] == '@') at = end, user = true;
    }
    if (user) spans.emplace_back(i + 3, at);  // an empty one too, shown as "scheme://***@"
    i = user ? at + 1 : i + 1;
  }
}

class SecretMasker {
 public:
  SecretMasker(const std::vector<Text>& patterns, std::size_t shortest, const py::str& mask, const py::str& cut)
      : shortest_(std::max<std::size_t>(shortest, 1)),
        mask_(code_points(mask)),
        cut_(code_points(cut)),
        longest_(longest(patterns)),
        forward_(patterns, false),
        backward_(patterns, true) {}

  py::object mask(const py::str& text) const {
    const Text t = code_points(text);
    Spans spans;
    url_user_parts(t, spans);
    cut_ends(t, spans);
    std::int32_t state = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      state = forward_.step(state, t[i]);
      if (const auto length = static_cast<std::size_t>(forward_.match(state))) spans.emplace_back(i + 1 - length, i + 1);
    }
    if (spans.empty()) return text;
    return replaced(t, merged(std::move(spans)));
  }

 private:
  // The pieces that a cut leaves of a secret: before each marker the longest ending of the
  // text since the previous marker that begins a secret, after it the longest beginning of
  // the text up to the next marker that ends one. Only the `longest_` characters on either
  // side can hold such a piece.
  void cut_ends(const Text& t, Spans& spans) const {
    if (cut_.empty() || longest_ == 0) return;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i + cut_.size() <= t.size();) {
      if (t[i] == cut_[0] && std::equal(cut_.begin() + 1, cut_.end(), t.begin() + static_cast<std::ptrdiff_t>(i) + 1)) {
        cuts.push_back(i);
        i += cut_.size();
      } else {
        ++i;
      }
    }
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      const std::size_t at = cuts[k];
      const std::size_t piece_start = k == 0 ? 0 : cuts[k - 1] + cut_.size();
      std::int32_t state = 0;
      for (std::size_t i = std::max(piece_start, at > longest_ ? at - longest_ : 0); i < at; ++i)
        state = forward_.step(state, t[i]);
      if (const auto length = static_cast<std::size_t>(forward_.depth(state)); length >= shortest_)
        spans.emplace_back(at - length, at);

      const std::size_t after = at + cut_.size();
      const std::size_t piece_end = k + 1 < cuts.size() ? cuts[k + 1] : t.size();
      state = 0;
      for (std::size_t i = std::min(piece_end, after + longest_); i > after; --i) state = backward_.step(state, t[i - 1]);
      if (const auto length = static_cast<std::size_t>(backward_.depth(state)); length >= shortest_)
        spans.emplace_back(after, after + length);
    }
  }

  // Overlapping spans as one; spans that only touch stay apart.
  static Spans merged(Spans spans) {
    std::sort(spans.begin(), spans.end());
    Spans out;
    for (const auto& span : spans) {
      if (!out.empty() && span.first < out.back().second)
        out.back().second = std::max(out.back().second, span.second);
      else
        out.push_back(span);
    }
    return out;
  }

  py::str replaced(const Text& t, const Spans& spans) const {
    Text out;
    out.reserve(t.size() + spans.size() * mask_.size());
    std::size_t kept = 0;
    for (const auto& [start, end] : spans) {
      out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(kept), t.begin() + static_cast<std::ptrdiff_t>(start));
      out.insert(out.end(), mask_.begin(), mask_.end());
      kept = end;
    }
    out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(kept), t.end());
    PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
  }

  std::size_t shortest_;
  Text mask_;
  Text cut_;
  std::size_t longest_;  // the longest secret's length; 0: there is none
  Automaton forward_;
  Automaton backward_;
};

}  // namespace

PYBIND11_MODULE(_masking, m) {
  m.doc() = "Masking of known secrets in texts, in time that grows with the length of the text.";
  m.def(
      "secret_masker",
      [](const py::iterable& secrets, std::size_t shortest, const py::str& mask, const py::str& cut) {
        std::vector<Text> patterns;
        for (py::handle secret : secrets)
          if (Text pattern = code_points(secret); !pattern.empty()) patterns.push_back(std::move(pattern));
        auto masker = std::make_shared<const SecretMasker>(patterns, shortest, mask, cut);
        return py::cpp_function([masker](const py::str& text) { return masker->mask(text); }, py::arg("text"));
      },
      py::arg("secrets"), py::kw_only(), py::arg("shortest"), py::arg("mask"), py::arg("cut"),
      R"(A function that masks `secrets` in any text it is given, built once for them.

It replaces with `mask`, one piece each, the union of: every occurrence of a secret
(overlapping ones too); around each `cut` marker, the longest piece before it that begins a
secret and the longest piece after it that ends one (at least `shortest` characters, within
the text between two markers); and the user part of every URL ("scheme://user:password@").
A text with nothing to mask comes back as the same object.)");
}
