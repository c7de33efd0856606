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
  // Everything a Python function would hold as an object is one here, so that it reads back
  // as it was set and the collector sees it (fn_traverse).
  py::object name;      // any str, as set
  py::object qualname;  // any str, as set
  py::object doc;
  py::object module_name;
  py::object globals;   // the module's namespace: the function keeps it alive
  std::vector<Param> params;
  std::vector<py::object> param_names;  // interned, for keyword matching
  py::object annotations;
  py::object signature;
  Body body;
  AsyncBody async_body;
  CapturingBody capturing_body;
  Captures captures;
  bool cleared = false;  // the collector dropped what the function held: the body never runs again
  std::size_t n_positional = 0;  // positional-only and positional-or-keyword parameters
  std::size_t n_positional_defaults = 0;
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

// The argument errors, worded as CPython words them for a Python function; the function's
// qualified name goes in as the text it is (`%U`), whatever code points it holds.
template <class... Values>
[[noreturn]] void type_error(const char* format, Values... values) {
  PyErr_Format(PyExc_TypeError, format, values...);
  throw py::error_already_set();
}

bool by_keyword(Kind kind) { return kind == Kind::PositionalOrKeyword || kind == Kind::KeywordOnly; }

// The declared parameter named `key` (identity first, as interned names usually match), or -1.
std::ptrdiff_t parameter_named(const Impl& f, PyObject* key, bool positional_only) {
  auto wanted = [&](std::size_t i) {
    return positional_only ? f.params[i].kind == Kind::PositionalOnly : by_keyword(f.params[i].kind);
  };
  const std::size_t n = f.params.size();
  for (std::size_t i = 0; i < n; ++i)
    if (wanted(i) && f.param_names[i].ptr() == key) return static_cast<std::ptrdiff_t>(i);
  for (std::size_t i = 0; i < n; ++i) {
    if (!wanted(i)) continue;
    int eq = PyObject_RichCompareBool(f.param_names[i].ptr(), key, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
py::object quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += std::string("'") + names[i] + "'";
  }
  return py::str(out);
}

// A keyword that names no parameter, with no **kwargs to take it: Python first blames any
// positional-only parameter passed by keyword (all of them, in declared order).
[[noreturn]] void unexpected_keyword(const Impl& f, PyObject* key, PyObject* kwnames) {
  std::string posonly;
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    if (f.params[i].kind != Kind::PositionalOnly) continue;
    for (Py_ssize_t k = 0, nkw = PyTuple_GET_SIZE(kwnames); k < nkw; ++k) {
      int eq = PyObject_RichCompareBool(f.param_names[i].ptr(), PyTuple_GET_ITEM(kwnames, k), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) {
        posonly += (posonly.empty() ? "" : ", ") + std::string(f.params[i].name);
        break;
      }
    }
  }
  if (!posonly.empty())
    type_error("%U() got some positional-only arguments passed as keyword arguments: '%s'", f.qualname.ptr(),
               posonly.c_str());
  type_error("%U() got an unexpected keyword argument '%S'", f.qualname.ptr(), key);
}

[[noreturn]] void too_many_positional(const Impl& f, const Args& values, std::size_t given) {
  std::size_t kwonly_given = 0;
  for (std::size_t i = 0; i < f.params.size(); ++i)
    if (f.params[i].kind == Kind::KeywordOnly && values[i]) ++kwonly_given;
  const auto count = static_cast<Py_ssize_t>(f.n_positional);
  const auto defaults = static_cast<Py_ssize_t>(f.n_positional_defaults);
  py::object takes = py::reinterpret_steal<py::object>(
      defaults ? PyUnicode_FromFormat("from %zd to %zd", count - defaults, count) : PyUnicode_FromFormat("%zd", count));
  if (!takes) throw py::error_already_set();
  py::object keyword_only = py::reinterpret_steal<py::object>(
      kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                          given != 1 ? "s" : "", static_cast<Py_ssize_t>(kwonly_given),
                                          kwonly_given != 1 ? "s" : "")
                   : PyUnicode_FromString(""));
  if (!keyword_only) throw py::error_already_set();
  type_error("%U() takes %U positional argument%s but %zd%U %s given", f.qualname.ptr(), takes.ptr(),
             defaults || count != 1 ? "s" : "", static_cast<Py_ssize_t>(given), keyword_only.ptr(),
             given == 1 && kwonly_given == 0 ? "was" : "were");
}

[[noreturn]] void missing(const Impl& f, const std::vector<const char*>& names, const char* kind) {
  py::object listed = quoted_list(names);
  type_error("%U() missing %i required %s argument%s: %U", f.qualname.ptr(), static_cast<int>(names.size()), kind,
             names.size() == 1 ? "" : "s", listed.ptr());
}

// Binds one call's arguments in the order CPython does, so that a call with several faults
// reports the one Python reports: keywords, then the positional count, then what is missing.
Args bind(const Impl& f, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  const std::size_t n = f.params.size();
  Args values(n);
  if (kwnames == nullptr && nargs == n && f.n_positional == n) {  // the common call: all by position
    for (std::size_t i = 0; i < n; ++i) values.slot(i) = py::reinterpret_borrow<py::object>(args[i]);
    return values;
  }

  // Positional arguments fill the positional parameters in order; the rest go to *args.
  std::size_t taken = nargs < f.n_positional ? nargs : f.n_positional;
  for (std::size_t i = 0; i < taken; ++i) values.slot(i) = py::reinterpret_borrow<py::object>(args[i]);
  if (nargs > f.n_positional && f.var_positional >= 0) {
    py::tuple rest(nargs - f.n_positional);
    for (std::size_t i = f.n_positional; i < nargs; ++i)
      rest[i - f.n_positional] = py::reinterpret_borrow<py::object>(args[i]);
    values.slot(f.var_positional) = std::move(rest);
  }

  // Keywords match parameters by name; positional-only ones go to **kwargs, as in Python.
  py::dict extra;
  if (kwnames != nullptr) {
    for (Py_ssize_t k = 0, nkw = PyTuple_GET_SIZE(kwnames); k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + static_cast<std::size_t>(k)];
      if (!PyUnicode_Check(key)) type_error("%U() keywords must be strings", f.qualname.ptr());
      std::ptrdiff_t found = parameter_named(f, key, false);
      if (found < 0) {
        if (f.var_keyword < 0) unexpected_keyword(f, key, kwnames);
        if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw py::error_already_set();
        continue;
      }
      if (values[found]) type_error("%U() got multiple values for argument '%S'", f.qualname.ptr(), key);
      values.slot(found) = py::reinterpret_borrow<py::object>(value);
    }
  }
  if (nargs > f.n_positional && f.var_positional < 0) too_many_positional(f, values, nargs);
  if (f.var_keyword >= 0) values.slot(f.var_keyword) = std::move(extra);
  if (f.var_positional >= 0 && !values[f.var_positional]) values.slot(f.var_positional) = py::tuple();

  // Defaults, then the missing ones named as Python names them: positional first.
  std::vector<const char*> missing_positional, missing_keyword;
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i]) continue;
    if (f.params[i].default_value) {
      values.slot(i) = f.params[i].default_value;
    } else if (f.params[i].kind == Kind::KeywordOnly) {
      missing_keyword.push_back(f.params[i].name);
    } else {
      missing_positional.push_back(f.params[i].name);
    }
  }
  if (!missing_positional.empty()) missing(f, missing_positional, "positional");
  if (!missing_keyword.empty()) missing(f, missing_keyword, "keyword-only");
  return values;
}

Impl* impl_of(PyObject* self) { return reinterpret_cast<FunctionObject*>(self)->impl; }

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  Impl& f = *impl_of(self);
  try {
    if (f.cleared) {
      PyErr_Format(PyExc_ReferenceError, "%U() was cleared by the garbage collector", f.qualname.ptr());
      return nullptr;
    }
    Args bound = bind(f, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (f.async_body) return detail::start_coroutine(py::reinterpret_borrow<py::object>(self), f.async_body(std::move(bound)));
    // A reference of our own while the body runs: the collector never clears a function
    // that something outside its cycles holds, so what the function owns (its captures, the
    // namespace the body's `Module` views) stays as the body reads it.
    py::object running = py::reinterpret_borrow<py::object>(self);
    if (f.capturing_body) return f.capturing_body(bound, f.captures).release().ptr();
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
  Impl& f = *fo->impl;
  // One visit for each reference held: the collector subtracts one per visit.
  Py_VISIT(fo->dict);
  for (PyObject* held : {f.name.ptr(), f.qualname.ptr(), f.doc.ptr(), f.module_name.ptr(), f.globals.ptr(),
                         f.annotations.ptr(), f.signature.ptr()})
    Py_VISIT(held);
  for (const Param& p : f.params) Py_VISIT(p.default_value.ptr());
  for (const py::object& captured : f.captures) Py_VISIT(captured.ptr());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// A name kept through a clear: an exact text holds no references; anything else (a str
// subclass may hold some) is dropped for the empty text, as CPython does.
py::object plain_text(const py::object& text) {
  return PyUnicode_CheckExact(text.ptr()) ? text : py::reinterpret_steal<py::object>(PyUnicode_New(0, 0));
}

int fn_clear(PyObject* self) {
  auto* fo = reinterpret_cast<FunctionObject*>(self);
  Impl& f = *fo->impl;
  f.cleared = true;
  // Each reference is detached before it is dropped: dropping one may run Python code that
  // reaches this function again, which then finds every field held or empty (read as None).
  Py_CLEAR(fo->dict);
  f.name = plain_text(f.name);
  f.qualname = plain_text(f.qualname);
  for (py::object* held : {&f.doc, &f.module_name, &f.globals, &f.annotations, &f.signature}) *held = py::object();
  for (Param& p : f.params) p.default_value = py::object();
  Captures captures = std::exchange(f.captures, {});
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

PyObject* fn_repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", impl_of(self)->qualname.ptr(), self); }

// Attributes. Name, qualname, doc and module may be reassigned, as on Python functions; what
// the collector cleared reads as None.
PyObject* new_ref_or_none(const py::object& value) { return Py_NewRef(value ? value.ptr() : Py_None); }
template <py::object Impl::*Field>
PyObject* get_field(PyObject* self, void*) {
  return new_ref_or_none(impl_of(self)->*Field);
}
template <py::object Impl::*Field>
int set_field(PyObject* self, PyObject* value, void*) {
  impl_of(self)->*Field = py::reinterpret_borrow<py::object>(value ? value : Py_None);
  return 0;
}
template <py::object Impl::*Field>
int set_text(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
    return -1;
  }
  impl_of(self)->*Field = py::reinterpret_borrow<py::object>(value);
  return 0;
}
PyObject* get_annotations(PyObject* self, void*) {
  const py::object& annotations = impl_of(self)->annotations;
  return annotations ? Py_NewRef(annotations.ptr()) : PyDict_New();
}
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
    {"__name__", get_field<&Impl::name>, set_text<&Impl::name>, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_field<&Impl::qualname>, set_text<&Impl::qualname>, nullptr, const_cast<char*>("__qualname__")},
    {"__doc__", get_field<&Impl::doc>, set_field<&Impl::doc>, nullptr, nullptr},
    {"__module__", get_field<&Impl::module_name>, set_field<&Impl::module_name>, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_field<&Impl::globals>, nullptr, nullptr, nullptr},
    {"__signature__", get_field<&Impl::signature>, nullptr, nullptr, nullptr},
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

py::object build_signature(const Impl& f, const py::dict& annotations) {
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
  py::object returns = annotations.contains("return") ? py::object(annotations["return"]) : empty;
  return inspect.attr("Signature")(params, py::arg("return_annotation") = returns);
}

py::object make(const Module& module, FunctionInfo info, Body body, AsyncBody async_body,
                CapturingBody capturing_body = {}, Captures captures = {}) {
  auto impl = std::make_unique<Impl>();
  impl->name = py::str(info.name);
  impl->qualname = info.qualname.empty() ? impl->name : py::str(info.qualname);
  impl->doc = info.doc ? py::object(py::str(info.doc)) : py::object(py::none());
  impl->module_name = module.name();  // `__module__` is the namespace's `__name__`, as for a def
  impl->globals = module.dict();
  impl->params = std::move(info.params);
  py::dict annotations;
  for (std::size_t i = 0; i < impl->params.size(); ++i) {
    const Param& p = impl->params[i];
    py::str pname(p.name);
    PyObject* interned = pname.release().ptr();
    PyUnicode_InternInPlace(&interned);
    impl->param_names.push_back(py::reinterpret_steal<py::object>(interned));
    if (p.annotation) annotations[p.name] = py::str(p.annotation);
    switch (p.kind) {
      case Kind::PositionalOnly:
      case Kind::PositionalOrKeyword:
        ++impl->n_positional;
        if (p.default_value) ++impl->n_positional_defaults;
        break;
      case Kind::VarPositional: impl->var_positional = static_cast<int>(i); break;
      case Kind::VarKeyword: impl->var_keyword = static_cast<int>(i); break;
      case Kind::KeywordOnly: break;
    }
  }
  if (info.returns) annotations["return"] = py::str(info.returns);
  impl->signature = build_signature(*impl, annotations);
  impl->annotations = std::move(annotations);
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
