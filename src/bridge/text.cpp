// One-allocation text assembly for large tool results.
#include <cstring>

#include "bridge.hpp"

namespace orvel::bridge {

void TextBuilder::append(py::handle obj) {
  PyObject* text = obj.ptr();
  if (!PyUnicode_CheckExact(text)) {
    owned_.push_back(py::str(obj));
    text = owned_.back().ptr();
  }
  // Pieces hold the text alive only through the caller (exact str) or `owned_`: the
  // caller's objects must outlive `build`, which every caller here guarantees by
  // holding the containers the pieces come from.
  std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  if (n == 0) return;
  Py_UCS4 max = PyUnicode_MAX_CHAR_VALUE(text);
  if (max > max_char_) max_char_ = max;
  pieces_.push_back({text, 0, n});
  length_ += n;
}

void TextBuilder::append_ascii(std::string_view ascii) {
  if (ascii.empty()) return;
  if (!pieces_.empty() && pieces_.back().text == nullptr)
    pieces_.back().length += ascii.size();
  else
    pieces_.push_back({nullptr, ascii_.size(), ascii.size()});
  ascii_.append(ascii);
  length_ += ascii.size();
}

void TextBuilder::append_int(py::handle n) {
  if (PyLong_CheckExact(n.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      append_ascii(std::to_string(v));
      return;
    }
    PyErr_Clear();
  }
  append(n);
}

py::str TextBuilder::build() {
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(length_), max_char_);
  if (out == nullptr) throw py::error_already_set();
  py::str result = py::reinterpret_steal<py::str>(out);
  const int kind = PyUnicode_KIND(out);
  void* data = PyUnicode_DATA(out);
  Py_ssize_t at = 0;
  for (const Piece& piece : pieces_) {
    if (piece.text != nullptr) {
      if (PyUnicode_CopyCharacters(out, at, piece.text, 0, static_cast<Py_ssize_t>(piece.length)) < 0)
        throw py::error_already_set();
    } else if (kind == PyUnicode_1BYTE_KIND) {
      std::memcpy(static_cast<char*>(data) + at, ascii_.data() + piece.offset, piece.length);
    } else {
      for (std::size_t i = 0; i < piece.length; ++i)
        PyUnicode_WRITE(kind, data, at + static_cast<Py_ssize_t>(i),
                        static_cast<Py_UCS4>(static_cast<unsigned char>(ascii_[piece.offset + i])));
    }
    at += static_cast<Py_ssize_t>(piece.length);
  }
  pieces_.clear();
  owned_.clear();
  ascii_.clear();
  length_ = 0;
  max_char_ = 127;
  return result;
}

}  // namespace orvel::bridge
