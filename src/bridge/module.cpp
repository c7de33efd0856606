// Module namespaces, classes made on Python bases, and small conversions.
#include <pybind11/detail/exception_translation.h>

#include "bridge.hpp"
#include "internal.hpp"

namespace orvel::bridge {

Module::Module(py::module_ module)
    : name_(module.attr("__name__").cast<std::string>()), dict_(module.attr("__dict__")) {}

py::object Module::get(const char* name) const {
  PyObject* value = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  py::dict builtins = py::module_::import("builtins").attr("__dict__");
  value = PyDict_GetItemString(builtins.ptr(), name);
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

void Module::set(const char* name, py::handle value) const { dict_[name] = value; }

py::object Module::import_from(const char* module, const char* name) const {
  py::object value = py::module_::import(module).attr(name);
  set(name, value);
  return value;
}

py::object Module::import_module(const char* module, const char* as_name) const {
  py::object value = py::module_::import(module);
  set(as_name ? as_name : module, value);
  return value;
}

py::object make_class(const Module& module, const char* name, std::vector<py::object> bases, const char* doc,
                      const Members& members) {
  py::tuple base_tuple(bases.size());
  for (std::size_t i = 0; i < bases.size(); ++i) base_tuple[i] = bases[i];
  py::dict ns;
  ns["__module__"] = py::str(module.name());
  ns["__qualname__"] = py::str(name);
  if (doc != nullptr) ns["__doc__"] = py::str(doc);
  for (const auto& [key, value] : members) {
    // Methods carry their class in their qualified name, as in a class statement.
    if (detail::is_function(value)) {
      value.attr("__qualname__") = py::str(std::string(name) + "." + key);
    }
    ns[key] = value;
  }
  // The metaclass a class statement would pick: the most derived one of the bases.
  py::object meta = py::type::of(bases.empty() ? py::object(py::module_::import("builtins").attr("object")) : bases[0]);
  for (const py::object& base : bases) {
    py::object candidate = py::type::of(base);
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(candidate.ptr()), reinterpret_cast<PyTypeObject*>(meta.ptr())))
      meta = candidate;
  }
  py::object cls = meta(py::str(name), base_tuple, ns);
  module.set(name, cls);
  return cls;
}

py::object typed_dict(const Module& module, const char* name, py::object base, const Members& fields) {
  py::dict annotations;
  for (const auto& [key, type] : fields) annotations[key] = type;
  return make_class(module, name, {std::move(base)}, nullptr, {{"__annotations__", annotations}});
}

py::object property(py::object fget) { return py::module_::import("builtins").attr("property")(std::move(fget)); }

void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw py::error_already_set();
}

std::string str(py::handle obj) {
  if (PyUnicode_CheckExact(obj.ptr())) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
  }
  return py::str(obj).cast<std::string>();
}

py::object call(py::handle fn, py::handle arg) {
  // The spare slot before the argument lets a bound method prepend its self in place.
  PyObject* argv[2] = {nullptr, arg.ptr()};
  PyObject* result = PyObject_Vectorcall(fn.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::handle intern(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (s == nullptr) throw py::error_already_set();
  return s;  // the reference is kept on purpose: names live as long as the process
}

void needs_extra(const Module& module, const char* extra, const std::function<void()>& imports) {
  try {
    imports();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = py::module_::import("orvel._extras").attr("missing_extra")(e.value(), module.name(), extra);
    py::set_error(py::type::of(missing), missing);
    throw py::error_already_set();
  }
}

void require_module(const char* name) { py::module_::import("orvel._extras").attr("require_module")(name); }

namespace detail {
int exec_module(PyObject* module, void (*body)(py::module_&)) noexcept {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    body(m);
    return 0;
  } catch (...) {
    // The error as raised: the import machinery drops the module and reports it unchanged.
    py::detail::try_translate_exceptions();
    return -1;
  }
}
}  // namespace detail

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace orvel::bridge
