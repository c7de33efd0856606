// Python-visible functions over C++ bodies: argument binding, introspection, method binding.
#include <pybind11/detail/exception_translation.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "bridge.hpp"
#include "internal.hpp"

namespace orvel::bridge {

namespace {

struct Impl {
  std::string name;
  std::string qualname;
  py::object doc;
  py::object module_name;
  py::dict globals;
  std::vector<Param> params;
  std::vector<py::object> param_names;  // interned, for keyword matching
  py::dict annotations;
  py::object signature;
  Body body;
  AsyncBody async_body;
  CapturingBody capturing_body;
  Captures captures;       // owned here so that the collector sees them (fn_traverse)
  bool cleared = false;    // the collector dropped `captures`
  std::size_t n_positional = 0;  // positional-only and positional-or-keyword parameters
  int var_positional = -1;
  int var_keyword = -1;
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  Impl* impl;
};

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

std::string quoted_list(const std::vector<std::string>& names) {
  // Python's wording: 'a', 'a' and 'b', 'a', 'b' and 'c'
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

Args bind(const Impl& f, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  const std::size_t n = f.params.size();
  Args values(n);
  const std::string& who = f.qualname;
  if (kwnames == nullptr && nargs == n && f.n_positional == n) {  // the common call: all by position
    for (std::size_t i = 0; i < n; ++i) values.slot(i) = py::reinterpret_borrow<py::object>(args[i]);
    return values;
  }

  // Positional arguments fill the positional parameters in order; the rest go to *args.
  std::size_t taken = nargs < f.n_positional ? nargs : f.n_positional;
  for (std::size_t i = 0; i < taken; ++i) values.slot(i) = py::reinterpret_borrow<py::object>(args[i]);
  if (nargs > f.n_positional) {
    if (f.var_positional < 0) {
      std::size_t required = 0;
      for (std::size_t i = 0; i < f.n_positional; ++i)
        if (!f.params[i].default_value) ++required;
      std::string takes = required == f.n_positional
                              ? std::to_string(f.n_positional)
                              : "from " + std::to_string(required) + " to " + std::to_string(f.n_positional);
      type_error(who + "() takes " + takes + " positional argument" + (f.n_positional == 1 ? "" : "s") + " but " +
                 std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    py::tuple rest(nargs - f.n_positional);
    for (std::size_t i = f.n_positional; i < nargs; ++i)
      rest[i - f.n_positional] = py::reinterpret_borrow<py::object>(args[i]);
    values.slot(f.var_positional) = std::move(rest);
  }

  // Keywords match parameters by name.
  py::dict extra;
  std::vector<std::string> positional_only_by_keyword;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      std::ptrdiff_t found = -1;
      for (std::size_t i = 0; i < n; ++i) {
        if (f.params[i].kind == Kind::VarPositional || f.params[i].kind == Kind::VarKeyword) continue;
        if (f.param_names[i].ptr() == key) { found = static_cast<std::ptrdiff_t>(i); break; }
      }
      if (found < 0) {
        for (std::size_t i = 0; i < n; ++i) {
          if (f.params[i].kind == Kind::VarPositional || f.params[i].kind == Kind::VarKeyword) continue;
          int eq = PyObject_RichCompareBool(f.param_names[i].ptr(), key, Py_EQ);
          if (eq < 0) throw py::error_already_set();
          if (eq) { found = static_cast<std::ptrdiff_t>(i); break; }
        }
      }
      if (found >= 0 && f.params[found].kind == Kind::PositionalOnly) {
        if (f.var_keyword < 0) {
          positional_only_by_keyword.push_back(f.params[found].name);
          continue;
        }
        found = -1;  // goes to **kwargs, as in Python
      }
      if (found < 0) {
        if (f.var_keyword < 0)
          type_error(who + "() got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
        extra[key] = py::reinterpret_borrow<py::object>(value);
        continue;
      }
      if (values[found]) type_error(who + "() got multiple values for argument '" + f.params[found].name + "'");
      values.slot(found) = py::reinterpret_borrow<py::object>(value);
    }
  }
  if (!positional_only_by_keyword.empty())
    type_error(who + "() got some positional-only arguments passed as keyword arguments: " +
               [&] {
                 std::string s;
                 for (std::size_t i = 0; i < positional_only_by_keyword.size(); ++i)
                   s += (i ? ", '" : "'") + positional_only_by_keyword[i] + "'";
                 return s;
               }());
  if (f.var_keyword >= 0) values.slot(f.var_keyword) = std::move(extra);
  if (f.var_positional >= 0 && !values[f.var_positional]) values.slot(f.var_positional) = py::tuple();

  // Defaults, then the missing ones named as Python names them.
  std::vector<std::string> missing_positional, missing_keyword;
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i]) continue;
    if (f.params[i].default_value) {
      values.slot(i) = f.params[i].default_value;
    } else if (f.params[i].kind == Kind::KeywordOnly) {
      missing_keyword.emplace_back(f.params[i].name);
    } else {
      missing_positional.emplace_back(f.params[i].name);
    }
  }
  auto missing = [&](const std::vector<std::string>& names, const char* what) {
    type_error(who + "() missing " + std::to_string(names.size()) + " required " + what + " argument" +
               (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
  };
  if (!missing_positional.empty()) missing(missing_positional, "positional");
  if (!missing_keyword.empty()) missing(missing_keyword, "keyword-only");
  return values;
}

Impl* impl_of(PyObject* self) { return reinterpret_cast<FunctionObject*>(self)->impl; }

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  Impl& f = *impl_of(self);
  try {
    Args bound = bind(f, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (f.async_body) return detail::start_coroutine(py::reinterpret_borrow<py::object>(self), f.async_body(std::move(bound)));
    if (f.capturing_body) {
      if (f.cleared) raise(PyExc_ReferenceError, f.qualname + "() was cleared by the garbage collector");
      // A reference of our own while the body runs: the collector never clears a function
      // that something outside its cycles holds, so `captures` stays as the body reads it.
      py::object running = py::reinterpret_borrow<py::object>(self);
      return f.capturing_body(bound, f.captures).release().ptr();
    }
    return f.body(bound).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* fo = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(fo->dict);
  // Each owned capture once: the collector subtracts one reference per visit.
  for (const py::object& captured : fo->impl->captures) Py_VISIT(captured.ptr());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int fn_clear(PyObject* self) {
  auto* fo = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(fo->dict);
  // Detach first, release after: dropping a reference may run Python code that calls us.
  Captures dropped = std::exchange(fo->impl->captures, {});
  if (fo->impl->capturing_body) fo->impl->cleared = true;
  dropped.clear();
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* fo = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  if (fo->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  delete fo->impl;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %s at %p>", impl_of(self)->qualname.c_str(), self);
}

// Attributes. Name, qualname, doc and module may be reassigned, as on Python functions.
template <py::object Impl::*Field>
PyObject* get_field(PyObject* self, void*) {
  return py::object(impl_of(self)->*Field).release().ptr();
}
template <py::object Impl::*Field>
int set_field(PyObject* self, PyObject* value, void*) {
  impl_of(self)->*Field = value ? py::reinterpret_borrow<py::object>(value) : py::none();
  return 0;
}
PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(impl_of(self)->name.c_str()); }
PyObject* get_qualname(PyObject* self, void*) { return PyUnicode_FromString(impl_of(self)->qualname.c_str()); }
template <std::string Impl::*Field>
int set_text(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ and __qualname__ must be set to a string object");
    return -1;
  }
  impl_of(self)->*Field = PyUnicode_AsUTF8(value);
  return 0;
}
PyObject* get_annotations(PyObject* self, void*) { return py::object(impl_of(self)->annotations).release().ptr(); }
PyObject* get_globals(PyObject* self, void*) { return py::object(impl_of(self)->globals).release().ptr(); }
PyObject* get_signature(PyObject* self, void*) { return py::object(impl_of(self)->signature).release().ptr(); }
PyObject* get_defaults(PyObject* self, void*) {
  Impl& f = *impl_of(self);
  py::list defaults;
  for (std::size_t i = 0; i < f.n_positional; ++i)
    if (f.params[i].default_value) defaults.append(f.params[i].default_value);
  if (defaults.empty()) Py_RETURN_NONE;
  return py::tuple(defaults).release().ptr();
}
PyObject* get_kwdefaults(PyObject* self, void*) {
  py::dict kw;
  for (const Param& p : impl_of(self)->params)
    if (p.kind == Kind::KeywordOnly && p.default_value) kw[p.name] = p.default_value;
  if (kw.empty()) Py_RETURN_NONE;
  return kw.release().ptr();
}

// Functions are immutable code: copies are the function itself, as for Python functions.
PyObject* fn_copy(PyObject* self, PyObject* /*unused*/) { return Py_NewRef(self); }

PyMethodDef fn_methods[] = {
    {"__copy__", fn_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", fn_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_text<&Impl::name>, nullptr, nullptr},
    {"__qualname__", get_qualname, set_text<&Impl::qualname>, nullptr, nullptr},
    {"__doc__", get_field<&Impl::doc>, set_field<&Impl::doc>, nullptr, nullptr},
    {"__module__", get_field<&Impl::module_name>, set_field<&Impl::module_name>, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
        {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
        {Py_tp_getset, fn_getset},
        {Py_tp_methods, fn_methods},
        {0, nullptr},
    };
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot all_slots[std::size(slots) + 1];
    std::size_t i = 0;
    for (; slots[i].slot != 0; ++i) all_slots[i] = slots[i];
    all_slots[i++] = {Py_tp_members, members};
    all_slots[i] = {0, nullptr};
    static PyType_Spec spec = {
        "orvel.function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        all_slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);  // lives for the process
  }();
  return type;
}

py::object build_signature(const Impl& f) {
  py::module_ inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object empty = Parameter.attr("empty");
  static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                "VAR_KEYWORD"};
  py::list params;
  for (const Param& p : f.params) {
    py::object annotation = p.annotation ? py::object(py::str(p.annotation)) : empty;
    py::object default_value = p.default_value ? p.default_value : empty;
    params.append(Parameter(p.name, Parameter.attr(kinds[static_cast<int>(p.kind)]),
                            py::arg("default") = default_value, py::arg("annotation") = annotation));
  }
  py::object returns = f.annotations.contains("return") ? py::object(f.annotations["return"]) : empty;
  return inspect.attr("Signature")(params, py::arg("return_annotation") = returns);
}

py::object make(const Module& module, FunctionInfo info, Body body, AsyncBody async_body,
                CapturingBody capturing_body = {}, Captures captures = {}) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(info.name);
  impl->qualname = info.qualname.empty() ? impl->name : std::move(info.qualname);
  impl->doc = info.doc ? py::object(py::str(info.doc)) : py::object(py::none());
  impl->module_name = py::str(module.name());
  impl->globals = module.dict();
  impl->params = std::move(info.params);
  for (std::size_t i = 0; i < impl->params.size(); ++i) {
    const Param& p = impl->params[i];
    py::str pname(p.name);
    PyObject* interned = pname.release().ptr();
    PyUnicode_InternInPlace(&interned);
    impl->param_names.push_back(py::reinterpret_steal<py::object>(interned));
    if (p.annotation) impl->annotations[p.name] = py::str(p.annotation);
    switch (p.kind) {
      case Kind::PositionalOnly:
      case Kind::PositionalOrKeyword: ++impl->n_positional; break;
      case Kind::VarPositional: impl->var_positional = static_cast<int>(i); break;
      case Kind::VarKeyword: impl->var_keyword = static_cast<int>(i); break;
      case Kind::KeywordOnly: break;
    }
  }
  if (info.returns) impl->annotations["return"] = py::str(info.returns);
  impl->signature = build_signature(*impl);
  impl->body = std::move(body);
  impl->async_body = std::move(async_body);
  impl->capturing_body = std::move(capturing_body);
  impl->captures = std::move(captures);

  PyTypeObject* type = function_type();
  auto* fo = PyObject_GC_New(FunctionObject, type);
  if (fo == nullptr) throw py::error_already_set();
  fo->vectorcall = fn_vectorcall;
  fo->dict = nullptr;
  fo->weakrefs = nullptr;
  fo->impl = impl.release();
  PyObject_GC_Track(fo);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fo));
}

}  // namespace

py::object function(const Module& module, FunctionInfo info, Body body) {
  return make(module, std::move(info), std::move(body), {});
}

py::object function(const Module& module, FunctionInfo info, Captures captures, CapturingBody body) {
  return make(module, std::move(info), {}, {}, std::move(body), std::move(captures));
}

py::object coroutine_function(const Module& module, FunctionInfo info, AsyncBody body) {
  py::object fn = make(module, std::move(info), {}, std::move(body));
  detail::mark_coroutine_function(fn);
  return fn;
}

py::object hand_on(const Module& module, FunctionInfo info, Transform transform) {
  return function(module, std::move(info), [transform = std::move(transform)](const Args& a) {
    return call(a[2], transform ? transform(a[0], a[1]) : a[1]);
  });
}

py::object hand_on_async(const Module& module, FunctionInfo info, Transform transform) {
  // The body runs when awaited, so the request is transformed then, as in a Python coroutine.
  return coroutine_function(module, std::move(info), [transform = std::move(transform)](Args a) -> Task {
    py::object request = transform ? transform(a[0], a[1]) : a[1];
    co_return co_await call(a[2], request);
  });
}

Transform section_in_copy(const Module& module, std::string section, std::string separator) {
  return [module, section = std::move(section), separator = std::move(separator)](py::handle, py::handle request) {
    static const py::handle name = intern("system_prompt");
    py::object current = request.attr(name);
    py::object prompt = concat(truthy(current) ? current : py::str(""), separator, module.get(section.c_str()));
    return request.attr("override")(py::arg("system_prompt") = prompt);
  };
}

py::object as_tool(const Module& module, py::handle description, py::object fn) {
  py::object decorator = module.get("tool")(py::arg("description") = description);
  return call(decorator, fn);
}

namespace detail {
bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }
}  // namespace detail

py::object callable(std::function<py::object()> fn) {
  return py::cpp_function([fn = std::move(fn)]() { return fn(); });
}

}  // namespace orvel::bridge
