// Text: two-pass assembly for large tool results, and checks of texts bound for the network.
#include <charconv>
#include <cstring>

#include "bridge.hpp"

namespace orvel::bridge {

namespace {
// The view points into the caller's buffer and has no terminating NUL, so it is valid only while
// that buffer lives.
std::string_view digits(long long n, char (&buffer)[24]) {
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  (void)ec;  // 24 characters hold every long long
  return {buffer, static_cast<std::size_t>(end - buffer)};
}
}  // namespace

// Counts with the same conversion that TextWrite::integer writes with, so both agree on the
// length: -120 adds 4.
void TextMeasure::integer(long long n) {
  char buffer[24];
  length_ += digits(n, buffer).size();
}

void TextWrite::text(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (kind_ == PyUnicode_1BYTE_KIND) {  // then every piece is one byte a character too
    // The offset at_ counts characters, and serves as a byte offset only because each character is
    // one byte here. The target must already have room.
    std::memcpy(static_cast<Py_UCS1*>(data_) + at_, PyUnicode_DATA(s), static_cast<std::size_t>(n));
  } else if (PyUnicode_CopyCharacters(out_, at_, s, 0, n) < 0) {
    // Thrown before at_ moves, with the Python error already set by the failed copy.
    throw py::error_already_set();
  }
  at_ += n;
}

void TextWrite::ascii(std::string_view a) {
  if (kind_ == PyUnicode_1BYTE_KIND) {
    std::memcpy(static_cast<Py_UCS1*>(data_) + at_, a.data(), a.size());
  } else {
    // Characters are two or four bytes wide here, so a block copy would pack several letters into
    // one; each is widened singly.
    for (std::size_t i = 0; i < a.size(); ++i)
      PyUnicode_WRITE(kind_, data_, at_ + static_cast<Py_ssize_t>(i), static_cast<Py_UCS4>(static_cast<unsigned char>(a[i])));
  }
  at_ += static_cast<Py_ssize_t>(a.size());
}

void TextWrite::integer(long long n) {
  char buffer[24];
  ascii(digits(n, buffer));
}

py::object concat(py::handle left, std::string_view middle, py::handle right) {
  if (PyUnicode_CheckExact(left.ptr()) && PyUnicode_CheckExact(right.ptr())) {
    return build_text([&](auto& sink) {
      sink.text(left.ptr());
      sink.ascii(middle);
      sink.text(right.ptr());
    });
  }
  // Subclasses and other types take Python's own + so that their operators still run and
  // unsupported operands raise TypeError.
  return left + py::str(std::string(middle)) + right;
}

// An empty section counts as absent, although a plain search would find it at position 0 of any
// prompt.
bool holds_section(py::handle prompt, py::handle section) {
  if (!PyUnicode_Check(prompt.ptr()) || !PyUnicode_Check(section.ptr()) || PyUnicode_GET_LENGTH(section.ptr()) == 0)
    return false;
  Py_ssize_t at = PyUnicode_Find(prompt.ptr(), section.ptr(), 0, PyUnicode_GET_LENGTH(prompt.ptr()), 1);
  // -2 means the search itself failed, while -1 is merely no match.
  if (at == -2) throw py::error_already_set();
  return at >= 0;
}

// The argument must already be a str, as nothing here checks it. Inner spaces pass, so "a b" is
// accepted and " a" is not; tabs and line breaks fail.
bool header_safe(py::handle text) {
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x20 || c > 0x7e) return false;
  }
  // The length test comes first, so an empty text passes without reading index -1.
  return n == 0 || (PyUnicode_READ(kind, data, 0) != ' ' && PyUnicode_READ(kind, data, n - 1) != ' ');
}

// An empty text passes, so a caller that needs a value must test for that itself.
bool ascii_word(py::handle text, std::string_view also) {
  PyObject* s = text.ptr();
  if (!PyUnicode_Check(s)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // The range test must precede the cast: U+012D would otherwise narrow to 0x2D and match a "-"
    // in the extra characters.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos);
    if (!ok) return false;
  }
  return true;
}

void refuse_nul(std::string_view kind, std::initializer_list<std::pair<const char*, py::handle>> fields) {
  for (const auto& [name, value] : fields) {
    PyObject* s = value.ptr();
    if (!PyUnicode_Check(s)) continue;
    // The search covers the stored length, because a Python str may carry a NUL anywhere inside
    // it.
    const Py_ssize_t at = PyUnicode_FindChar(s, 0, 0, PyUnicode_GET_LENGTH(s), 1);
    if (at == -2) throw py::error_already_set();
    if (at >= 0) raise(PyExc_ValueError, "Invalid " + std::string(kind) + " " + name + ": it must not contain a NUL character");
  }
}

}  // namespace orvel::bridge
