// orvel.backends.e2b: a sandbox backend whose commands run in an existing E2B sandbox,
// named by `id` and connected to anew for every command.
#include <string>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// stdout, then stderr on a line of its own when both are present.
py::object compose(py::object stdout_text, py::object stderr_text) {
  // With no stderr, stdout is handed back untouched, even when it is empty.
  if (!b::truthy(stderr_text)) return stdout_text;
  // "a" and "b" give "a\nb"; with only one of them present no separator is added.
  if (b::truthy(stdout_text)) return stdout_text + py::str("\n") + stderr_text;
  return stderr_text;
}

// Turns None into an empty text, so that composing the output of a failed command never yields
// None.
py::object text_or_empty(py::object value) { return value.is_none() ? py::object(py::str("")) : value; }

}  // namespace

ORVEL_MODULE(e2b, m) {
  m.doc() = "Sandbox backend that runs commands in an E2B cloud sandbox.";
  b::Module mod(m);

  // Both names are kept on the module and fetched again at each execute, not bound once here.
  b::needs_extra(mod, "e2b", [&] {
    mod.import_from("e2b", "Sandbox");
    // A command that exits non-zero makes the SDK raise this, carrying the command's result.
    mod.import_from("e2b", "CommandExitException");
  });
  mod.import_from("orvel.backends.protocol", "ExecuteResponse");
  // Also held in a local because it becomes the base class when the class is assembled at the end.
  py::object BaseSandbox = mod.import_from("orvel.backends.sandbox", "BaseSandbox");

  // Must be set before the constructor is described, since the default of its timeout parameter is
  // read from here at load time.
  mod.set("SANDBOX_TIMEOUT_SECONDS", py::int_(300));

  const std::string cls = "E2BBackend";
  auto method = [&](const char* name) { return cls + "." + name; };

  // Construction contacts nothing. It leaves the id unset, so reading id or calling execute raises
  // ValueError until one is assigned.
  py::object init = b::function(
      mod,
      {.name = "__init__",
       .qualname = method("__init__"),
       .params = {{"self"}, {"timeout", "int", mod.get("SANDBOX_TIMEOUT_SECONDS")}},
       .returns = "None"},
      [](const b::Args& a) {
        py::handle self = a[0];
        self.attr("_id") = py::none();
        self.attr("_cwd") = py::none();
        self.attr("_timeout") = a[1];
        return py::none();
      });

  // Only stores the value; it takes effect from the next execute, which passes it along with the
  // command.
  py::object set_cwd = b::function(mod,
                                   {.name = "set_cwd",
                                    .qualname = method("set_cwd"),
                                    .doc = "Set the working directory for all commands.",
                                    .params = {{"self"}, {"value", "str"}},
                                    .returns = "None"},
                                   [](const b::Args& a) {
                                     a[0].attr("_cwd") = a[1];
                                     return py::none();
                                   });

  // Gives None until set_cwd has been called.
  py::object get_cwd = b::function(
      mod,
      {.name = "get_cwd", .qualname = method("get_cwd"), .doc = "Return the current working directory.",
       .params = {{"self"}}, .returns = "str"},
      [](const b::Args& a) { return a[0].attr("_cwd"); });

  py::object id_get = b::function(mod, {.name = "id", .qualname = method("id"), .params = {{"self"}}, .returns = "str"},
                                  [](const b::Args& a) {
                                    py::object value = a[0].attr("_id");
                                    // Tests truth rather than None, so an empty string counts as
                                    // unset too.
                                    if (!b::truthy(value)) b::raise(PyExc_ValueError, "Sandbox ID not set");
                                    return value;
                                  });
  // Accepts any value without a check; an empty one is refused later, on reading or executing.
  py::object id_set = b::function(
      mod, {.name = "id", .qualname = method("id"), .params = {{"self"}, {"value", "str"}}, .returns = "None"},
      [](const b::Args& a) {
        a[0].attr("_id") = a[1];
        return py::none();
      });
  // The setter call returns a new property holding both functions, and that one goes into the
  // class.
  py::object id = b::property(id_get).attr("setter")(id_set);

  py::object execute = b::function(
      mod,
      {.name = "execute",
       .qualname = method("execute"),
       .params = {{"self"}, {"command", "str"}, {"envs", "dict[str, str] | None", py::none()}},
       .returns = "ExecuteResponse"},
      [mod](const b::Args& a) {
        // The module handle is captured by value because this body runs long after the loading
        // function has returned.
        py::handle self = a[0];
        py::object sandbox_id = self.attr("_id");
        if (!b::truthy(sandbox_id))
          b::raise(PyExc_ValueError, "Sandbox ID not set. Ensure E2BSandboxMiddleware runs first.");
        // Connecting stands outside the try block, so a failed connection reaches the caller as an
        // exception, whereas a failed run becomes a response. The stored timeout applies to this
        // call and is not passed to the run.
        py::object sandbox = mod.get("Sandbox").attr("connect")(sandbox_id, "timeout"_a = self.attr("_timeout"));
        py::object response = mod.get("ExecuteResponse");
        py::object result;
        try {
          result = sandbox.attr("commands").attr("run")(a[1], "cwd"_a = self.attr("_cwd"), "envs"_a = a[2]);
        } catch (py::error_already_set& e) {
          // KeyboardInterrupt, SystemExit and the like do not derive from Exception and must pass
          // through, or an interrupt would look like command output.
          if (!e.matches(PyExc_Exception)) throw;
          py::object exc = e.value();
          // A non-zero exit is a result, not a failure of the run: its output and
          // status go to the caller like any other command's.
          int exited = PyObject_IsInstance(exc.ptr(), mod.get("CommandExitException").ptr());
          // A negative answer means the instance check itself raised, so that newer error replaces
          // the one being handled.
          if (exited < 0) throw py::error_already_set();
          // Other failures have no exit status of their own, so 1 is reported: an exception
          // reading "timed out" becomes "Error: timed out" with exit code 1.
          if (!exited)
            return response("output"_a = py::str("Error: ") + py::str(exc), "exit_code"_a = 1, "truncated"_a = false);
          // Either stream may be None on the exception, hence the conversion first. Exit status 2
          // with no stdout and stderr "bad" returns output "bad" and exit code 2.
          py::object output = compose(text_or_empty(exc.attr("stdout")), text_or_empty(exc.attr("stderr")));
          return response("output"_a = output, "exit_code"_a = exc.attr("exit_code"), "truncated"_a = false);
        }
        // Reached only when run returned normally, since both branches of the handler above return
        // or throw.
        py::object output = compose(result.attr("stdout"), result.attr("stderr"));
        return response("output"_a = output, "exit_code"_a = result.attr("exit_code"), "truncated"_a = false);
      });

  // The functions become methods only here; the key "id" receives the property, not the bare
  // getter.
  b::make_class(mod, "E2BBackend", {BaseSandbox}, "E2B sandbox backend that lazily connects using id from state.",
                {{"__init__", init}, {"set_cwd", set_cwd}, {"get_cwd", get_cwd}, {"id", id}, {"execute", execute}});
}
