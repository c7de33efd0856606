// orvel.agents: the web agent, built once when the module is loaded. Loading fails as a
// Python module's would: the graph factory's own error, unchanged, and nothing kept, so the
// next import builds again.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// `from <module> import <name>` as the statement does it: a missing module raises
// ModuleNotFoundError, a missing name ImportError naming both (not AttributeError).
py::object import_name(const b::Module& mod, const char* module, const char* name) {
  py::module_ source = py::module_::import(module);
  try {
    py::object value = source.attr(name);
    mod.set(name, value);
    return value;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  py::object file = py::getattr(source, "__file__", py::none());
  if (!PyUnicode_Check(file.ptr())) file = py::none();
  // The location as a Python text: a path may hold lone surrogates (undecodable bytes).
  py::object message = py::reinterpret_steal<py::object>(
      file.is_none() ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, module)
                     : PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, file.ptr()));
  if (!message) throw py::error_already_set();
  py::object error = py::module_::import("builtins").attr("ImportError")(message, "name"_a = module, "path"_a = file);
  py::set_error(py::type::of(error), error);
  throw py::error_already_set();
}

}  // namespace

ORVEL_MODULE(agents, m) {
  b::Module mod(m);
  py::object create_orvel_agent = import_name(mod, "orvel.graph", "create_orvel_agent");
  mod.set("orvel_web_agent", create_orvel_agent("checkpointer"_a = py::none(), "mode"_a = "web"));
}
