// orvel bridge: the one place where the CPython C API and reference handling live.
//
// Every orvel extension module is written against this header. It lets C++ code
// present exactly what a Python module would:
//
//   * functions that introspect like Python functions (`function`, `coroutine_function`):
//     `inspect.signature` shows the declared parameters with their kinds, defaults and
//     annotation texts; `typing.get_type_hints` resolves those texts through
//     `__globals__` (the module's namespace); `__name__`, `__qualname__`, `__doc__`,
//     `__module__` are set; put in a class they bind as methods; wrong arguments raise
//     `TypeError` worded as Python words it;
//   * coroutine functions whose bodies are C++20 coroutines (`Task`) that `co_await`
//     Python awaitables one after another; calling one returns an awaitable that runs
//     the body only when awaited and offers `__await__`, `send`, `throw` and `close`,
//     so the framework and `asyncio.create_task` take it for a coroutine;
//   * classes made at import time on Python bases (`make_class`, `typed_dict`);
//   * module globals read at call time (`Module::get`), so patching a module attribute
//     redirects the code that uses it.
//
// Everything a module holds is a pybind11 handle (`py::object`): references are owned
// by RAII and nothing outside this library counts references by hand.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <coroutine>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::bridge {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module namespace

// A module's namespace, as its functions see it: the dict is their `__globals__`.
//
// A `Module` is a view: it does not own the namespace. Every function made with it owns the
// namespace as its `__globals__`, where the collector sees it, so a module that is dropped
// from `sys.modules` and imported again leaves its old namespace to the collector once
// nothing uses its functions. A function body may therefore capture the `Module` it was made
// with and use it whenever it runs (a body runs only while its function is alive, and the
// collector never clears a function that is running). Anything else that keeps a `Module`
// must own the namespace itself for as long as it may use it, or run only while the
// module's own body runs (the module object holds the namespace then).
class Module {
 public:
  explicit Module(py::module_ module);

  // The module's `__name__`, looked up now as a global, as Python code reading `__name__` does.
  py::object name() const { return get("__name__"); }
  py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }

  // Looks a global up now, then in builtins; a missing name raises NameError as Python would.
  py::object get(const char* name) const;
  void set(const char* name, py::handle value) const;
  // `from <module> import <name>`: binds the name in this module and returns it.
  py::object import_from(const char* module, const char* name) const;
  // `import <module>` bound under `as_name` (the module's own name by default).
  py::object import_module(const char* module, const char* as_name = nullptr) const;

 private:
  PyObject* dict_;  // borrowed: see above
};

// ---------------------------------------------------------------------------
// Functions

enum class Kind { PositionalOnly = 0, PositionalOrKeyword = 1, VarPositional = 2, KeywordOnly = 3, VarKeyword = 4 };

struct Param {
  const char* name;
  const char* annotation = nullptr;  // annotation text as the signature shows it; nullptr: none
  py::object default_value = {};     // empty handle: the parameter is required
  Kind kind = Kind::PositionalOrKeyword;
};

struct FunctionInfo {
  std::string name;
  std::string qualname;  // empty: same as name
  const char* doc = nullptr;
  std::vector<Param> params;
  const char* returns = nullptr;  // return annotation text; nullptr: none
};

// The arguments of one call, bound to the declared parameters in their order
// (defaults filled in; `*args` a tuple, `**kwargs` a dict).
class Args {
 public:
  explicit Args(std::size_t size = 0) : size_(size) {
    if (size > kInline) heap_.resize(size);
  }
  const py::object& operator[](std::size_t i) const { return size_ > kInline ? heap_[i] : inline_[i]; }
  py::object& slot(std::size_t i) { return size_ > kInline ? heap_[i] : inline_[i]; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInline = 6;  // hooks and tools take fewer: no allocation per call
  std::array<py::object, kInline> inline_;
  std::vector<py::object> heap_;
  std::size_t size_;
};

class Task;
using Body = std::function<py::object(const Args&)>;
// Coroutine bodies are called with owned arguments: they may outlive the call.
using AsyncBody = std::function<Task(Args)>;

// A Python-visible function over `body`. It owns, and shows to the collector, every Python
// object it keeps: `__globals__` (the module's namespace), `__name__` and `__qualname__` (any
// text, kept as given), `__doc__`, `__module__`, annotations, signature, parameter defaults and
// captures. When the collector clears it to break a cycle, it drops them all, and a call
// afterwards raises ReferenceError without running the body.
py::object function(const Module& module, FunctionInfo info, Body body);

// The Python objects a function body keeps from one call to the next: the cells of a
// Python closure. A body must not capture a `py::object` in its C++ closure: the garbage
// collector cannot look inside one, so a cycle through it (a tool whose body keeps a bound
// method of the middleware that lists the tool) would never be freed. Hand such objects to
// `function` as `Captures` instead: the function object owns them, shows each to the
// collector once (tp_traverse) and drops them when the collector breaks a cycle
// (tp_clear); the body reads them from its second parameter, in the order given. A body
// may still capture the `Module` it is made with (a view of the namespace the function
// owns) and plain C++ values.
using Captures = std::vector<py::object>;
using CapturingBody = std::function<py::object(const Args&, const Captures&)>;
py::object function(const Module& module, FunctionInfo info, Captures captures, CapturingBody body);

// A coroutine function: calling it binds the arguments and returns an awaitable that
// starts `body` when first awaited. `inspect.iscoroutinefunction` is true for it.
py::object coroutine_function(const Module& module, FunctionInfo info, AsyncBody body);

// Middleware hooks `(self, request, handler)` that hand the request on and return what the
// handler gives, unchanged: `hand_on` as a plain method, `hand_on_async` as a coroutine method
// that awaits the handler. `transform(self, request)`, when given, makes the request handed
// on (a changed copy, or the same request changed in place); without it the request goes on
// as it came.
using Transform = std::function<py::object(py::handle self, py::handle request)>;
py::object hand_on(const Module& module, FunctionInfo info, Transform transform = {});
py::object hand_on_async(const Module& module, FunctionInfo info, Transform transform = {});

// The transform of model hooks that hand on a copy of the request,
// `request.override(system_prompt=...)`, whose prompt is the request's own (or "" when it has
// none) followed by `separator` and the module constant named `section`, read at each call.
Transform section_in_copy(const Module& module, std::string section, std::string separator = "\n\n");

// `tool(description=description)(fn)`, with `tool` looked up in the module now: how every
// tool builder turns its inner function into a framework tool.
py::object as_tool(const Module& module, py::handle description, py::object fn);

// A Python callable over a C++ callable, for handing to Python APIs
// (`asyncio.to_thread`, `functools.partial`...). Not introspectable beyond that. It may run
// after the function that made it has gone (a worker thread goes on when the coroutine that
// awaited it is cancelled), so `fn` must own what it uses: no `Module`, no borrowed handle.
py::object callable(std::function<py::object()> fn);

// ---------------------------------------------------------------------------
// Coroutines

namespace detail {
struct Awaiter;
}

// Return type of coroutine bodies. Inside a body, `co_await` any Python awaitable (a
// `py::object`) to get its result; `co_return` a `py::object`. A Python exception
// raised by the awaitable is thrown into the body as `py::error_already_set`.
class Task {
 public:
  struct promise_type {
    py::object result;
    std::exception_ptr error;
    py::object inner;          // iterator of the awaitable being awaited
    py::object inner_result;   // what it returned
    py::object inner_error;    // or the exception it raised
    py::object keep_alive;     // the function whose body this is

    Task get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() { error = std::current_exception(); }
    detail::Awaiter await_transform(py::object awaitable);
  };

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  std::coroutine_handle<promise_type> release() { return std::exchange(handle_, {}); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
struct Awaiter {
  py::object awaitable;
  Task::promise_type* promise = nullptr;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<Task::promise_type> h);
  py::object await_resume();
};
}  // namespace detail

// Runs `fn` on a worker thread of the running event loop (`asyncio.to_thread`);
// `co_await` the result.
py::object to_thread(std::function<py::object()> fn);

// ---------------------------------------------------------------------------
// Modules whose loading behaves as a Python module's

namespace detail {
int exec_module(PyObject* module, void (*body)(py::module_&)) noexcept;
}

#ifdef Py_mod_multiple_interpreters
#define ORVEL_MODULE_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define ORVEL_MODULE_INTERPRETERS_SLOT
#endif

// `ORVEL_MODULE(name, m) { ... }` in place of `PYBIND11_MODULE(name, m)`, for modules whose
// import must fail as a Python module's does: the body runs in the module's exec slot
// (multi-phase initialisation), an error it raises leaves the import unchanged (same type and
// message, not wrapped in `ImportError('initialization failed')`), and a module that failed,
// or was dropped from `sys.modules`, runs its body again on the next import. The module has no
// documentation text unless the body sets one.
#define ORVEL_MODULE(name, variable)                                                               \
  static void orvel_module_body_##name(::pybind11::module_&);                                      \
  static int orvel_module_exec_##name(PyObject* module) {                                          \
    return ::orvel::bridge::detail::exec_module(module, &orvel_module_body_##name);                \
  }                                                                                                \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                           \
    static PyModuleDef_Slot slots[] = {                                                            \
        {Py_mod_exec, reinterpret_cast<void*>(&orvel_module_exec_##name)},                         \
        ORVEL_MODULE_INTERPRETERS_SLOT{0, nullptr}};                                               \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr}; \
    return PyModuleDef_Init(&def);                                                                 \
  }                                                                                                \
  void orvel_module_body_##name(::pybind11::module_& variable)

// ---------------------------------------------------------------------------
// Optional extras

// Runs `imports`, the lines of a module's initialisation that load what the optional extra
// `extra` of the distribution brings. A module found missing there is raised again as
// ModuleNotFoundError for the same module (`name` and `path` kept), whose text adds what to
// install: "No module named 'tavily': orvel.clients.tavily needs the 'research' extra;
// install it with: pip install 'orvel[research]'" (the text comes from `orvel._extras`, which
// the Python modules use too). Other errors propagate unchanged. Call it from an
// `ORVEL_MODULE` body, so that the error reaches the importer as it is and the next import
// tries again.
void needs_extra(const Module& module, const char* extra, const std::function<void()>& imports);

// Raises ModuleNotFoundError, as `import <name>` would, when `name` is not installed, without
// importing it: for a dependency that another library loads later (a SQLAlchemy dialect).
// Meant for the `imports` of `needs_extra`.
void require_module(const char* name);

// ---------------------------------------------------------------------------
// Classes

using Members = std::vector<std::pair<const char*, py::object>>;

// `class <name>(<bases>): <doc>; <members>` made by calling the bases' metaclass, as a
// class statement in `module` would.
py::object make_class(const Module& module, const char* name, std::vector<py::object> bases, const char* doc,
                      const Members& members);

// A TypedDict subclass of `base` with the given field types (real type objects, e.g.
// `NotRequired[str]`), in declaration order.
py::object typed_dict(const Module& module, const char* name, py::object base, const Members& fields);

// A read-only property whose getter is `fget`.
py::object property(py::object fget);

// ---------------------------------------------------------------------------
// Text

// Builds one Python text in two passes over `emit`: the first pass measures, the second
// writes into the one allocation. `emit(sink)` must make the same calls both times:
//   sink.text(obj)      appends an exact `str` object, code point for code point (any width,
//                       lone surrogates included); the object must stay alive until the end;
//   sink.ascii(view)    appends ASCII characters;
//   sink.integer(n)     appends the decimal digits of n;
//   sink.text(obj, n) with sink.widen(max_char): the same as sink.text(obj) for a text whose
//                       length and widest character the caller already knows, so that the
//                       measuring pass need not touch the object.
// No Python code runs and no Python object is allocated until the final text, so callers
// may hold borrowed references across the build.
class TextMeasure {
 public:
  void text(PyObject* s) {
    length_ += static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
    if (m > max_char_) max_char_ = m;
  }
  void text(PyObject* /*s*/, Py_ssize_t length) { length_ += static_cast<std::size_t>(length); }
  void widen(Py_UCS4 max_char) {
    if (max_char > max_char_) max_char_ = max_char;
  }
  void ascii(std::string_view a) { length_ += a.size(); }
  void integer(long long n);
  std::size_t length() const { return length_; }
  Py_UCS4 max_char() const { return max_char_; }

 private:
  std::size_t length_ = 0;
  Py_UCS4 max_char_ = 127;
};

class TextWrite {
 public:
  explicit TextWrite(PyObject* out) : out_(out), kind_(PyUnicode_KIND(out)), data_(PyUnicode_DATA(out)) {}
  void text(PyObject* s);
  void text(PyObject* s, Py_ssize_t /*length*/) { text(s); }
  void widen(Py_UCS4 /*max_char*/) {}
  // For callers that lay pieces out themselves: where the next piece goes.
  void seek(Py_ssize_t at) { at_ = at; }
  Py_ssize_t position() const { return at_; }
  void ascii(std::string_view a);
  void integer(long long n);

 private:
  PyObject* out_;
  int kind_;
  void* data_;
  Py_ssize_t at_ = 0;
};

template <class Emit>
py::str build_text(Emit&& emit) {
  TextMeasure measure;
  emit(measure);
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(measure.length()), measure.max_char());
  if (out == nullptr) throw py::error_already_set();
  py::str result = py::reinterpret_steal<py::str>(out);
  TextWrite write(out);
  emit(write);
  return result;
}

// Raises ValueError "Invalid <kind> <name>: it must not contain a NUL character" for the first text value holding a NUL.
void refuse_nul(std::string_view kind, std::initializer_list<std::pair<const char*, py::handle>> fields);

// ---------------------------------------------------------------------------
// Errors

// Raises `exc_type(message)` as a Python exception from C++.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
// The same with a Python text, for messages that hold outside values: every code point stays
// as it is (a lone surrogate has no UTF-8 form, so it cannot pass through a `std::string`).
[[noreturn]] void raise(py::handle exc_type, py::handle message);

// Text of `obj` as `str(obj)` gives it, in UTF-8: for our own values only. A text from
// outside may hold lone surrogates, which raise UnicodeEncodeError here; build messages that
// hold one as Python texts (`py::str(...).format(...)`, `PyUnicode_FromFormat`).
std::string str(py::handle obj);

// `fn(*args, **named, **more)` as Python calls it: the keyword mappings are merged first,
// and a key of `more` that `named` already holds raises the interpreter's TypeError
// ("<module>.<qualname>() got multiple values for keyword argument 'key'"), so the callee
// never sees the call. `more` must be a dict; `named` is used up.
py::object call_with_keywords(py::handle fn, py::handle args, py::dict named, py::handle more);

// `with manager as value: return body(value)` as Python runs it: `__enter__` and `__exit__`
// are looked up on the type, and `__exit__` is called exactly once, with the error the body
// raised (any C++ exception first turned into its Python one, the error being handled while
// `__exit__` runs) or with three Nones. An error `__exit__` suppresses makes the result an
// empty handle, for the caller to carry on after the `with` block.
py::object with(py::handle manager, const std::function<py::object(py::handle value)>& body);

// Whether the text `prompt` already holds the non-empty text `section` (false when either is
// no `str`). Hooks that change a request in place check it first: a retry or fallback
// middleware ahead of them hands the request they already changed to them again.
bool holds_section(py::handle prompt, py::handle section);

// Whether the text `text` (a `str`) can stand in an HTTP header as it is: printable ASCII
// (U+0020 to U+007E) with no blank at either end. HTTP libraries refuse anything else (a line
// break, a no-break space, a "€", a trailing blank) with an error whose text or arguments hold
// the whole value, so keys and tokens are checked with this before they reach one.
bool header_safe(py::handle text);

// Whether `text` is a `str` made only of ASCII letters, digits and the characters of `also`:
// for identifiers that are joined into a URL or host name unescaped, where anything else
// could change what is reached.
bool ascii_word(py::handle text, std::string_view also);

// `fn(arg)` through vectorcall, without building an argument tuple (hot paths: handlers).
py::object call(py::handle fn, py::handle arg);

// `left + middle + right` as Python's `+` gives it, in one allocation when both are texts.
py::object concat(py::handle left, std::string_view middle, py::handle right);

// An interned name, made once and kept for the life of the process, for attribute access
// on hot paths without building a new string each time: `obj.attr(b::intern("name"))`.
py::handle intern(const char* name);

// Truth value of `obj`, as `if obj:` decides it.
bool truthy(py::handle obj);

}  // namespace orvel::bridge
