// Module namespaces, classes made on Python bases, and small conversions.
#include <pybind11/detail/exception_translation.h>

#include "bridge.hpp"
#include "internal.hpp"

namespace orvel::bridge {

Module::Module(py::module_ module) : dict_(PyModule_GetDict(module.ptr())) {
  if (dict_ == nullptr) throw py::error_already_set();
}

namespace {
// `dict[key]` or nullptr when the key is missing; a failing comparison of keys raises.
PyObject* lookup(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value;
}
}  // namespace

py::object Module::get(const char* name) const {
  py::str key(name);
  if (PyObject* value = lookup(dict_, key.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::object builtins = py::module_::import("builtins").attr("__dict__");
  if (PyObject* value = lookup(builtins.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(value);
  raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

void Module::set(const char* name, py::handle value) const {
  if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw py::error_already_set();
}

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
  ns["__module__"] = module.name();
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

void raise(py::handle exc_type, py::handle message) {
  PyErr_SetObject(exc_type.ptr(), message.ptr());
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

namespace {

// How the interpreter names a callable in its call errors: "<module>.<qualname>()", or
// "<qualname>()" for builtins, or str(fn) when it has no qualified name.
py::object described(py::handle fn) {
  py::object qualname = py::reinterpret_steal<py::object>(PyObject_GetAttrString(fn.ptr(), "__qualname__"));
  if (!qualname) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::str(fn);
  }
  py::object module = py::reinterpret_steal<py::object>(PyObject_GetAttrString(fn.ptr(), "__module__"));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  PyObject* text = nullptr;
  if (module && !module.is_none()) {
    int other = PyObject_RichCompareBool(module.ptr(), py::str("builtins").ptr(), Py_NE);
    if (other < 0) throw py::error_already_set();
    if (other) text = PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr());
  }
  if (text == nullptr && !PyErr_Occurred()) text = PyUnicode_FromFormat("%S()", qualname.ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// Looks `name` up on the type of `obj` and binds it to `obj`, as `with` finds its methods.
py::object special_method(py::handle obj, const char* name) {
  PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), intern(name).ptr());  // borrowed
  if (found == nullptr) return {};
  py::object method = py::reinterpret_borrow<py::object>(found);  // owned before any code runs
  descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
  if (bind == nullptr) return method;
  PyObject* bound = bind(method.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  if (bound == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

// The error `exc` as the one being handled (`sys.exception()`) while it lives, as in an
// `except` block: an error raised meanwhile gets it as its context.
class Handling {
 public:
  explicit Handling(py::handle exc) : previous_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exc.ptr());
  }
  ~Handling() { PyErr_SetHandledException(previous_ ? previous_.ptr() : Py_None); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  py::object previous_;
};

}  // namespace

py::object call_with_keywords(py::handle fn, py::handle args, py::dict named, py::handle more) {
  // A private copy to walk: comparing keys may run code, which must not change what is walked.
  py::object extra = py::reinterpret_steal<py::object>(PyDict_Copy(more.ptr()));
  if (!extra) throw py::error_already_set();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
    int held = PyDict_Contains(named.ptr(), key);
    if (held < 0) throw py::error_already_set();
    if (held) {
      py::object who = described(fn);
      if (PyUnicode_Check(key))
        PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", who.ptr(), key);
      else
        PyErr_Format(PyExc_TypeError, "%U keywords must be strings", who.ptr());
      throw py::error_already_set();
    }
    if (PyDict_SetItem(named.ptr(), key, value) < 0) throw py::error_already_set();
  }
  PyObject* result = PyObject_Call(fn.ptr(), args.ptr(), named.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object with(py::handle manager, const std::function<py::object(py::handle)>& body) {
  py::object enter = special_method(manager, "__enter__");
  if (!enter) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                   Py_TYPE(manager.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object exit = special_method(manager, "__exit__");
  if (!exit) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError,
                   "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                   Py_TYPE(manager.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object value = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(enter.ptr()));
  if (!value) throw py::error_already_set();
  py::object result;
  py::object error;
  try {
    result = body(value);
  } catch (...) {
    // Whatever the body threw, as the Python error it stands for.
    py::detail::try_translate_exceptions();
    error = detail::fetch_error();
  }
  if (!error) {
    PyObject* done = PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr);
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
    return result;
  }
  bool suppressed;
  {
    Handling handling(error);
    py::object traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(error.ptr()));
    PyObject* done = PyObject_CallFunctionObjArgs(exit.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())),
                                                  error.ptr(), traceback ? traceback.ptr() : Py_None, nullptr);
    if (done == nullptr) throw py::error_already_set();
    suppressed = truthy(py::reinterpret_steal<py::object>(done));
  }
  if (suppressed) return {};
  detail::restore_error(error);
  throw py::error_already_set();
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
