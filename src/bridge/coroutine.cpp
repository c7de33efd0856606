// C++20 coroutine bodies driven through Python's await protocol.
//
// A coroutine function returns a `CoroutineObject`. The event loop drives it with
// `send`/`throw`; each `co_await` in the body hands the awaited object's iterator to
// this driver, which forwards the loop's `send`/`throw` to that iterator and passes
// whatever it yields (an asyncio future) out unchanged. When the iterator finishes,
// the body resumes with its result or exception. When the body finishes, the driver
// ends with `StopIteration(result)`.
#include <pybind11/detail/exception_translation.h>

#include <pybind11/eval.h>

#include "bridge.hpp"
#include "internal.hpp"

namespace orvel::bridge {

using Handle = std::coroutine_handle<Task::promise_type>;

Task Task::promise_type::get_return_object() { return Task(Handle::from_promise(*this)); }

detail::Awaiter Task::promise_type::await_transform(py::object awaitable) {
  return detail::Awaiter{std::move(awaitable), this};
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (handle_) handle_.destroy();
    handle_ = std::exchange(other.handle_, {});
  }
  return *this;
}

Task::~Task() {
  if (handle_) handle_.destroy();
}

namespace detail {

py::object fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return py::reinterpret_steal<py::object>(value);
#endif
}

void restore_error(const py::object& exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(py::object(exc).release().ptr());
#else
  PyObject* value = exc.ptr();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                PyException_GetTraceback(value));
#endif
}

bool Awaiter::await_suspend(std::coroutine_handle<Task::promise_type> /*h*/) {
  // The iterator of `awaitable`, as an `await` expression takes it.
  PyObject* aw = awaitable.ptr();
  PyObject* it = nullptr;
  if (PyCoro_CheckExact(aw)) {
    it = Py_NewRef(aw);
  } else if (Py_TYPE(aw)->tp_as_async != nullptr && Py_TYPE(aw)->tp_as_async->am_await != nullptr) {
    it = Py_TYPE(aw)->tp_as_async->am_await(aw);
    if (it != nullptr && (PyCoro_CheckExact(it) || !PyIter_Check(it))) {
      PyErr_Format(PyExc_TypeError, "__await__() returned %s", PyCoro_CheckExact(it) ? "a coroutine" : "non-iterator");
      Py_CLEAR(it);
    }
  } else {
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", Py_TYPE(aw)->tp_name);
  }
  if (it == nullptr) {
    promise->inner_error = fetch_error();
    return false;  // resume at once: await_resume raises the error in the body
  }
  promise->inner = py::reinterpret_steal<py::object>(it);
  return true;
}

py::object Awaiter::await_resume() {
  if (promise->inner_error) {
    restore_error(std::exchange(promise->inner_error, {}));
    throw py::error_already_set();
  }
  return std::exchange(promise->inner_result, {});
}

}  // namespace detail

namespace {

struct CoroutineObject {
  PyObject_HEAD
  void* frame;  // the body's coroutine frame, owned; nullptr once finished or closed
  bool started;
  bool running;  // inside send/throw/close: the frame must not be resumed or freed again
  PyObject* weakrefs;
};

Handle handle_of(CoroutineObject* co) { return Handle::from_address(co->frame); }

void destroy_frame(CoroutineObject* co) {
  if (co->frame != nullptr) {
    Handle h = handle_of(co);
    co->frame = nullptr;
    h.destroy();
  }
}

// Sends `value` into, or throws `exc` into, the awaited iterator.
PySendResult forward(PyObject* inner, PyObject* value, PyObject* exc, PyObject** out) {
  if (exc == nullptr) return PyIter_Send(inner, value, out);
  py::object thrower = py::reinterpret_steal<py::object>(PyObject_GetAttrString(inner, "throw"));
  if (!thrower) {
    // No `throw`: the error is raised where the body awaits. A lookup that fails otherwise
    // reports its own error, as CPython's does.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
    PyErr_Clear();
    detail::restore_error(py::reinterpret_borrow<py::object>(exc));
    return PYGEN_ERROR;
  }
  *out = PyObject_CallOneArg(thrower.ptr(), exc);
  if (*out != nullptr) return PYGEN_NEXT;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    py::object stop = detail::fetch_error();
    *out = PyObject_GetAttrString(stop.ptr(), "value");
    return *out != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
  }
  return PYGEN_ERROR;
}

// Marks the coroutine as executing for the life of a send, throw or close. Python code run
// meanwhile (the awaited handler, the body's own calls) may drive this same coroutine; that
// is refused, as CPython refuses it, since it would resume or destroy the frame that is
// running.
class Executing {
 public:
  explicit Executing(CoroutineObject* co) : co_(co) { co_->running = true; }
  ~Executing() { co_->running = false; }
  Executing(const Executing&) = delete;
  Executing& operator=(const Executing&) = delete;

 private:
  CoroutineObject* co_;
};

bool refuse_if_running(const CoroutineObject* co) {
  if (!co->running) return false;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return true;
}

PySendResult step_running(CoroutineObject* co, PyObject* value, PyObject* exc, PyObject** out);

// One step of the driver: delivers a value or an exception, then runs the body until it
// needs the event loop again (NEXT, `*out` is what to yield) or ends (RETURN/ERROR).
PySendResult step(CoroutineObject* co, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  if (refuse_if_running(co)) return PYGEN_ERROR;
  Executing executing(co);
  return step_running(co, value, exc, out);
}

PySendResult step_running(CoroutineObject* co, PyObject* value, PyObject* exc, PyObject** out) {
  if (co->frame == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  Handle h = handle_of(co);
  Task::promise_type& p = h.promise();
  if (!co->started) {
    if (exc != nullptr) {  // thrown in before the body ran: it never runs
      destroy_frame(co);
      detail::restore_error(py::reinterpret_borrow<py::object>(exc));
      return PYGEN_ERROR;
    }
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    co->started = true;
  } else {
    PySendResult r = forward(p.inner.ptr(), value, exc, out);
    if (r == PYGEN_NEXT) return r;
    p.inner = {};
    if (r == PYGEN_RETURN) {
      p.inner_result = py::reinterpret_steal<py::object>(*out);
      *out = nullptr;
    } else {
      p.inner_error = detail::fetch_error();
    }
  }
  for (;;) {
    h.resume();
    if (h.done()) {
      std::exception_ptr error = p.error;
      py::object result = std::move(p.result);
      destroy_frame(co);
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (...) {
          py::detail::try_translate_exceptions();
        }
        return PYGEN_ERROR;
      }
      *out = result ? result.release().ptr() : Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    // The body awaits a new iterator: start it.
    PySendResult r = PyIter_Send(p.inner.ptr(), Py_None, out);
    if (r == PYGEN_NEXT) return r;
    p.inner = {};
    if (r == PYGEN_RETURN) {
      p.inner_result = py::reinterpret_steal<py::object>(*out);
      *out = nullptr;
    } else {
      p.inner_error = detail::fetch_error();
    }
  }
}

// Python-level result of a step: the yielded value, or StopIteration(result), or the error.
PyObject* finish_step(PySendResult r, PyObject* out) {
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    // StopIteration(value) built by call, so that a tuple or exception value stays whole.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
    Py_DECREF(out);
    if (stop != nullptr) {
      PyErr_SetObject(PyExc_StopIteration, stop);
      Py_DECREF(stop);
    }
  }
  return nullptr;
}

PySendResult co_am_send(PyObject* self, PyObject* value, PyObject** out) {
  return step(reinterpret_cast<CoroutineObject*>(self), value, nullptr, out);
}

PyObject* co_send(PyObject* self, PyObject* value) {
  PyObject* out;
  PySendResult r = co_am_send(self, value, &out);
  return finish_step(r, out);
}

PyObject* co_iternext(PyObject* self) { return co_send(self, Py_None); }

PyObject* co_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  // Accepts an exception instance, or a type with an optional value (the legacy form).
  py::object exc;
  PyObject* typ = args[0];
  if (PyExceptionInstance_Check(typ)) {
    exc = py::reinterpret_borrow<py::object>(typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    if (PyObject_IsInstance(val, typ) == 1) {
      exc = py::reinterpret_borrow<py::object>(val);
    } else {
      exc = py::reinterpret_steal<py::object>(val == Py_None ? PyObject_CallNoArgs(typ) : PyObject_CallOneArg(typ, val));
      if (!exc) return nullptr;
    }
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
  }
  if (nargs > 2 && args[2] != Py_None) PyException_SetTraceback(exc.ptr(), args[2]);
  PyObject* out;
  PySendResult r = step(reinterpret_cast<CoroutineObject*>(self), Py_None, exc.ptr(), &out);
  return finish_step(r, out);
}

PyObject* co_close(PyObject* self, PyObject* /*unused*/) {
  auto* co = reinterpret_cast<CoroutineObject*>(self);
  if (refuse_if_running(co)) return nullptr;
  if (co->frame != nullptr && co->started) {
    py::object inner = handle_of(co).promise().inner;
    if (inner) {
      py::object closer = py::reinterpret_steal<py::object>(PyObject_GetAttrString(inner.ptr(), "close"));
      if (!closer) {
        // Nothing to close; a lookup that fails otherwise is reported as CPython reports it.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        else PyErr_WriteUnraisable(inner.ptr());
      } else {
        py::object closed;
        {
          Executing executing(co);
          closed = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(closer.ptr()));
        }
        if (!closed) {
          destroy_frame(co);
          return nullptr;
        }
      }
    }
  }
  // The body does not see GeneratorExit: its frame is destroyed, which releases
  // everything it held.
  destroy_frame(co);
  Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }
PyObject* coro_await_method(PyObject* self, PyObject* /*unused*/) { return Py_NewRef(self); }

void co_dealloc(PyObject* self) {
  auto* co = reinterpret_cast<CoroutineObject*>(self);
  if (co->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  destroy_frame(co);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef co_methods[] = {
    {"send", co_send, METH_O, "send(value) -> the next value the coroutine yields, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(co_throw)), METH_FASTCALL,
     "throw(exc) -> raise exc where the coroutine is suspended."},
    {"close", co_close, METH_NOARGS, "close() -> end the coroutine, releasing what it holds."},
    {"__await__", coro_await_method, METH_NOARGS,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef co_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* coroutine_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(co_am_send)},
        {Py_tp_iter, reinterpret_cast<void*>(coro_await)},
        {Py_tp_iternext, reinterpret_cast<void*>(co_iternext)},
        {Py_tp_dealloc, reinterpret_cast<void*>(co_dealloc)},
        {Py_tp_methods, co_methods},
        {Py_tp_members, co_members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "orvel.coroutine",
        sizeof(CoroutineObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);  // lives for the process
  }();
  return type;
}

}  // namespace

namespace detail {

PyObject* start_coroutine(py::object fn, Task task) {
  Handle h = task.release();
  h.promise().keep_alive = std::move(fn);
  auto* co = PyObject_New(CoroutineObject, coroutine_type());
  if (co == nullptr) {
    h.destroy();
    return nullptr;
  }
  co->frame = h.address();
  co->started = false;
  co->running = false;
  co->weakrefs = nullptr;
  return reinterpret_cast<PyObject*>(co);
}

void mark_coroutine_function(const py::object& fn) {
  py::module_ inspect = py::module_::import("inspect");
  if (py::hasattr(inspect, "markcoroutinefunction")) {
    inspect.attr("markcoroutinefunction")(fn);
  } else {
    // Before 3.12 inspect knows a coroutine function only by the flags of its code object:
    // give it the code of an empty coroutine under its own name (the signature still comes
    // from __signature__, which inspect reads first).
    py::dict ns;
    py::exec("async def _coroutine():\n    pass\ncode = _coroutine.__code__", ns);
    fn.attr("__code__") = ns["code"].attr("replace")(py::arg("co_name") = fn.attr("__name__"));
  }
  // asyncio's own test (and the only one before Python 3.12).
  fn.attr("_is_coroutine") = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
}

}  // namespace detail

py::object to_thread(std::function<py::object()> fn) {
  return py::module_::import("asyncio").attr("to_thread")(callable(std::move(fn)));
}

}  // namespace orvel::bridge
