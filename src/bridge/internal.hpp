// Pieces shared between the bridge's own source files; not part of its interface.
#pragma once

#include <structmember.h>

#include "bridge.hpp"

#if PY_VERSION_HEX < 0x030C0000
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace orvel::bridge::detail {

// Wraps a started-on-first-await coroutine body into the Python awaitable that a
// coroutine function returns. `fn` is kept alive while the body may still run.
PyObject* start_coroutine(py::object fn, Task task);

// Makes `inspect.iscoroutinefunction` and `asyncio.iscoroutinefunction` true for `fn`.
void mark_coroutine_function(const py::object& fn);

// True for functions made by `function` and `coroutine_function`.
bool is_function(py::handle obj);

// The exception being raised, taken out of the interpreter (normalised).
py::object fetch_error();
// Sets `exc` as the exception being raised.
void restore_error(const py::object& exc);

}  // namespace orvel::bridge::detail
