// orvel.middleware.kubernetes: one sandbox pod per conversation thread, created, checked
// and deleted through `kubectl`, and the middleware that points the backend at it.
#include <initializer_list>
#include <string>
#include <string_view>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Filled by Python's str.format in `_create_pod`, so single braces mark fields and a literal brace
// is doubled: `emptyDir: {{}}` reaches the cluster as `emptyDir: {}`. A new literal brace left
// single would make the formatting fail. The deadline counts from the pod's start, not from its
// last use; once it passes, the cluster ends the pod, and `restartPolicy: Never` keeps it ended.
// /workspace is an emptyDir, so its files go when the pod is deleted.
constexpr const char* kPodManifestTemplate = R"(apiVersion: v1
kind: Pod
metadata:
  name: {pod_name}
  namespace: {namespace}
  labels:
    app: orvel-sandbox
    managed-by: orvel
spec:
  activeDeadlineSeconds: {timeout_seconds}
  restartPolicy: Never
  securityContext:
    runAsUser: 1000   # matches 'user' in Dockerfile.sandbox
    runAsGroup: 1000
    fsGroup: 1000
  containers:
  - name: sandbox
    image: {image}
    command: ["sleep", "infinity"]
    workingDir: /workspace
    securityContext:
      allowPrivilegeEscalation: false
      capabilities:
        drop:
          - ALL
      readOnlyRootFilesystem: false
    resources:
      requests:
        memory: "256Mi"
        cpu: "100m"
      limits:
        memory: "2Gi"
        cpu: "1"
    volumeMounts:
    - name: workspace
      mountPath: /workspace
  volumes:
  - name: workspace
    emptyDir: {{}}
)";

// Raised by the sync and the async path alike. `_create_pod` hands back just a bool, so kubectl's
// own reason is found in the log, not in this text.
constexpr const char* kCreateFailed =
    "Failed to create Kubernetes sandbox pod. Ensure the kind cluster is running and the sandbox image is "
    "available. Run './k8s/setup-k8s-local.sh' to set up the environment.";

constexpr const char* kStateAnnotation = "KubernetesSandboxState";
constexpr const char* kUpdateAnnotation = "dict[str, Any] | None";

py::object logger(const b::Module& mod) { return mod.get("logger"); }

// The tail goes through Python's str(), so an exception object, a pod name or captured stderr can
// be passed as it is.
py::object text(std::string_view ascii, py::handle tail) { return py::str(std::string(ascii)) + py::str(tail); }

// Python exceptions derived from `Exception` are the operations' own to report;
// anything else (KeyboardInterrupt, SystemExit) goes on.
bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// No `check` is passed by the callers, so a non-zero exit comes back as a result whose
// `returncode` they must look at. What does raise is a timeout (TimeoutExpired) or a kubectl that
// cannot be started. The command is a list and no shell is involved, so each item arrives as
// exactly one argument, whatever characters it holds.
py::object run(const b::Module& mod, const py::list& command, const py::dict& kwargs) {
  return mod.get("subprocess").attr("run")(command, **kwargs);
}

py::list argv(std::initializer_list<py::object> items) {
  py::list out;
  for (const py::object& item : items) out.append(item);
  return out;
}

// Python's ==, whose own failure is reported as -1 with the Python error set. It has to be thrown
// here, as a negative result would otherwise read as true and leave an error pending for the next
// Python call.
bool equals(py::handle value, py::handle expected) {
  int eq = PyObject_RichCompareBool(value.ptr(), expected.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

// A pod name as the cluster accepts it (a DNS-1123 subdomain): at most 253 characters of
// lowercase letters, digits, '-' and '.', each dot-separated label starting and ending with
// a letter or digit. The recorded name comes from the thread state, which a caller can set;
// anything else must not reach kubectl, where "--all" or "-A" would be read as options.
bool is_pod_name(py::handle value) {
  PyObject* s = value.ptr();
  // Must come first: the length, kind and data macros below are valid for a str object alone.
  if (!PyUnicode_Check(s)) return false;
  Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  if (length == 0 || length > 253) return false;
  // CPython stores a str with 1, 2 or 4 bytes per character; reading through the kind yields whole
  // code points for each layout.
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  // Plain ASCII ranges, so uppercase letters and the letters and digits of other scripts are
  // refused, which a Unicode-aware test would let through.
  auto alnum = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Starting as if a dot had just been read makes the first character the start of a label, so a
  // leading '-' or '.' fails by the same tests as one further in. For "a.-b": 'a' passes, '.'
  // passes because 'a' came before it, then '-' fails because the previous character is '.'.
  Py_UCS4 previous = '.';
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '.') {
      if (!alnum(previous)) return false;  // an empty label, or one ending in '-'
    } else if (c == '-') {
      if (previous == '.') return false;  // a label starting with '-'
    } else if (!alnum(c)) {
      return false;
    }
    previous = c;
  }
  // The loop judges a label's end when it meets the next dot, and the last label has none. This
  // catches "a-" and "a.".
  return alnum(previous);
}

// The thread's recorded pod, or None when there is none to look at. A recorded value that
// is no pod name is logged and dropped: the thread gets a new pod, as if none was recorded.
py::object recorded_pod(const b::Module& mod, py::handle state) {
  // Read with `get`, as a new thread's state has no such key. Absent, None and empty all count as
  // no pod and are passed over without a warning.
  py::object existing = state.attr("get")("pod_name");
  if (!b::truthy(existing)) return py::none();
  if (is_pod_name(existing)) return existing;
  // %r prints the value's repr, so line breaks or control characters in it appear as escapes and
  // the record stays on one line.
  logger(mod).attr("warning")(py::str("Invalid pod name %r in thread state, creating new one"), existing);
  return py::none();
}

// `logger.exception(message)` for the error `e` being handled in C++: Python's handler
// state is set to it for the call, so the record carries it as `sys.exc_info()` does in an
// `except` block.
void log_exception(py::handle log, py::handle message, const py::error_already_set& e) {
  // The member initializer saves the exception handled so far before the constructor body replaces
  // it, and the destructor puts it back even when the logging call throws.
  // PyErr_GetHandledException gives a new reference, hence the steal, or null when nothing is
  // being handled; None then clears the state again.
  struct Handling {
    py::object previous = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    explicit Handling(py::handle exc) { PyErr_SetHandledException(exc.ptr()); }
    ~Handling() { PyErr_SetHandledException(previous ? previous.ptr() : Py_None); }
  } handling(e.value());
  log.attr("exception")(message);
}

// The state update for a newly created pod. A reused pod needs none, since the state already holds
// its name.
py::object updated(py::object pod_name) {
  py::dict update;
  update["pod_name"] = pod_name;
  return update;
}

}  // namespace

// The order matters: imports and settings enter the module first, because the functions look them
// up by name through `mod` when they run, and the middleware class is made last, because it takes
// the finished function objects.
PYBIND11_MODULE(kubernetes, m) {
  m.doc() = "Kubernetes sandbox pods, one per conversation thread, and the middleware that provides them.";
  b::Module mod(m);

  mod.import_module("asyncio");
  mod.import_module("logging");
  mod.import_module("os");
  mod.import_module("subprocess");
  mod.import_module("uuid");
  mod.import_from("typing", "Any");
  mod.import_from("typing", "Awaitable");
  mod.import_from("typing", "Callable");
  py::object NotRequired = mod.import_from("typing", "NotRequired");
  py::object AgentMiddleware = mod.import_from("langchain.agents.middleware.types", "AgentMiddleware");
  py::object AgentState = mod.import_from("langchain.agents.middleware.types", "AgentState");
  mod.import_from("langchain.agents.middleware.types", "ModelRequest");
  mod.import_from("langchain.agents.middleware.types", "ModelResponse");
  mod.import_from("langchain.tools.tool_node", "ToolCallRequest");
  mod.import_from("langchain_core.messages", "ToolMessage");
  mod.import_from("langgraph.runtime", "Runtime");
  mod.import_from("langgraph.types", "Command");
  for (const char* name : {"DEFAULT_IMAGE", "DEFAULT_NAMESPACE", "ENV_K8S_IMAGE", "ENV_K8S_NAMESPACE", "KubernetesBackend"})
    mod.import_from("orvel.backends.kubernetes", name);

  mod.set("logger", mod.get("logging").attr("getLogger")(mod.name()));
  // In seconds, over the pod's whole life: with no argument and no environment value, a pod is
  // ended five minutes after it starts.
  mod.set("DEFAULT_POD_TIMEOUT_SECONDS", py::int_(300));
  mod.set("ENV_K8S_POD_TIMEOUT", py::str("ORVEL_K8S_POD_TIMEOUT"));
  mod.set("POD_MANIFEST_TEMPLATE", py::str(kPodManifestTemplate));

  // Builds `str | None` with Python's own operator. The str type object is borrowed, not owned
  // here, so the wrapper takes a reference of its own.
  py::object optional_text = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)) | py::none();
  py::dict annotations;
  // Written only by the middleware: a run's input naming another workload's pod would have
  // the run work in it, or delete it.
  py::object omit = py::module_::import("langchain.agents.middleware.types").attr("OmitFromInput");
  // Amounts to NotRequired[Annotated[str | None, OmitFromInput]]; the tuple is how a subscript
  // with two arguments is passed. NotRequired allows for a thread that has no pod yet.
  annotations["pod_name"] =
      NotRequired[py::module_::import("typing").attr("Annotated")[py::make_tuple(optional_text, omit)]];
  py::object State = b::make_class(mod, "KubernetesSandboxState", {AgentState},
                                   "State schema for Kubernetes sandbox middleware.", {{"__annotations__", annotations}});

  // `method` holds this string by reference, which is fine while it is called just to build
  // qualified names during module initialization. It must not be captured by a function that runs
  // later.
  const std::string cls = "KubernetesSandboxMiddleware";
  auto method = [&](const char* name) { return cls + "." + name; };

  py::object init = b::function(
      mod,
      {.name = "__init__",
       .qualname = method("__init__"),
       .params = {{"self"}, {"backend", "KubernetesBackend"}, {"timeout_seconds", "int | None", py::none()}},
       .returns = "None"},
      [mod](const b::Args& a) {
        py::handle self = a[0];
        py::object getenv = mod.get("os").attr("getenv");
        self.attr("backend") = a[1];
        // The environment is read when the middleware is constructed, so a later change does not
        // reach an existing instance. The default applies when the variable is unset.
        self.attr("_namespace") = getenv(mod.get("ENV_K8S_NAMESPACE"), mod.get("DEFAULT_NAMESPACE"));
        self.attr("_image") = getenv(mod.get("ENV_K8S_IMAGE"), mod.get("DEFAULT_IMAGE"));
        // A truth test, not a None test: a timeout of 0 also falls through to the environment.
        if (b::truthy(a[2])) {
          self.attr("_timeout") = a[2];
        } else {
          // The default is turned into text so that int() gets a string from either source: "300"
          // becomes 300. An environment value that is no integer raises ValueError, and the
          // middleware is not constructed.
          py::object fallback = py::str(mod.get("DEFAULT_POD_TIMEOUT_SECONDS"));
          self.attr("_timeout") = mod.get("int")(getenv(mod.get("ENV_K8S_POD_TIMEOUT"), fallback));
        }
        return py::none();
      });

  // --- pod operations: each reports its outcome and never raises -------------

  py::object is_pod_running = b::function(
      mod,
      {.name = "_is_pod_running",
       .qualname = method("_is_pod_running"),
       .doc = "Check if a pod exists and is running.",
       .params = {{"self"}, {"pod_name", "str"}},
       .returns = "bool"},
      [mod](const b::Args& a) -> py::object {
        try {
          py::object ns = a[0].attr("_namespace");
          // The jsonpath output is the phase alone, such as "Running" or "Pending", with no table
          // to parse. A pod that does not exist gives a non-zero exit, and so false.
          py::object done = run(mod,
                                argv({py::str("kubectl"), py::str("get"), py::str("pod"), py::str("-n"), ns, a[1],
                                      py::str("-o"), py::str("jsonpath={.status.phase}")}),
                                py::dict("capture_output"_a = true, "text"_a = true, "timeout"_a = 10));
          // The phase must be exactly Running: Pending, Succeeded and Failed all count as not
          // running, and the callers then replace the pod.
          bool running = equals(done.attr("returncode"), py::int_(0)) &&
                         equals(done.attr("stdout").attr("strip")(), py::str("Running"));
          return py::bool_(running);
        } catch (py::error_already_set& e) {
          // A kubectl that is missing or does not answer within 10 seconds ends here too. "Could
          // not tell" is therefore treated like "not running", and the callers go on to delete the
          // pod and create another.
          if (!is_exception(e)) throw;
          logger(mod).attr("debug")(text("Error checking pod status: ", e.value()));
          return py::bool_(false);
        }
      });

  py::object create_pod = b::function(
      mod,
      {.name = "_create_pod",
       .qualname = method("_create_pod"),
       .doc = "Create a new sandbox pod.",
       .params = {{"self"}, {"pod_name", "str"}},
       .returns = "bool"},
      [mod](const b::Args& a) -> py::object {
        py::handle self = a[0];
        py::object pod_name = a[1];
        // The keyword names must match the fields of the template; a field without its argument
        // makes format raise KeyError.
        py::object manifest = mod.get("POD_MANIFEST_TEMPLATE")
                                  .attr("format")("pod_name"_a = pod_name, "namespace"_a = self.attr("_namespace"),
                                                  "image"_a = self.attr("_image"),
                                                  "timeout_seconds"_a = self.attr("_timeout"));
        py::object log = logger(mod);
        try {
          // "-f -" makes kubectl read the manifest from standard input, so no temporary file is
          // written. The namespace is in the manifest, which is why this command has no "-n".
          // Success means the cluster accepted the object, not that the container runs, hence the
          // wait that follows.
          py::object applied =
              run(mod, argv({py::str("kubectl"), py::str("apply"), py::str("-f"), py::str("-")}),
                  py::dict("input"_a = manifest, "capture_output"_a = true, "text"_a = true, "timeout"_a = 30));
          if (!equals(applied.attr("returncode"), py::int_(0))) {
            log.attr("error")(text("Failed to create pod: ", applied.attr("stderr")));
            return py::bool_(false);
          }
          // Two limits, the inner one shorter: kubectl gives up by itself after 60 seconds and
          // explains why on stderr, which is logged below. The 70 seconds of the outer limit apply
          // when kubectl itself hangs. With the two swapped, a slow start would end in a bare
          // timeout with no reason given.
          py::object ready = run(mod,
                                 argv({py::str("kubectl"), py::str("wait"), py::str("-n"), self.attr("_namespace"),
                                       py::str("--for=condition=Ready"), py::str("pod/") + pod_name,
                                       py::str("--timeout=60s")}),
                                 py::dict("capture_output"_a = true, "text"_a = true, "timeout"_a = 70));
          if (!equals(ready.attr("returncode"), py::int_(0))) {
            log.attr("error")(text("Pod failed to become ready: ", ready.attr("stderr")));
            return py::bool_(false);
          }
          log.attr("info")(text("Created sandbox pod: ", pod_name));
          return py::bool_(true);
        } catch (py::error_already_set& e) {
          // TimeoutExpired is itself an Exception, so it has to be tested first to get its short
          // message without a stack. It covers both kubectl calls.
          if (e.matches(mod.get("subprocess").attr("TimeoutExpired"))) {
            log.attr("error")(py::str("Timeout creating/waiting for pod"));
          } else {
            if (!is_exception(e)) throw;
            // The stack goes with the message: this failure was not foreseen.
            log_exception(log, text("Error creating pod: ", e.value()), e);
          }
          return py::bool_(false);
        }
      });

  py::object delete_pod = b::function(
      mod,
      {.name = "_delete_pod",
       .qualname = method("_delete_pod"),
       .doc = "Delete a pod.",
       .params = {{"self"}, {"pod_name", "str"}},
       .returns = "None"},
      [mod](const b::Args& a) {
        try {
          // With --ignore-not-found, a pod that is already gone counts as success. `kubectl
          // delete` by default waits until the pod has been removed, and the 30-second timeout
          // below bounds that wait.
          py::list command = argv({py::str("kubectl"), py::str("delete"), py::str("pod"), py::str("-n"),
                                   a[0].attr("_namespace"), a[1], py::str("--ignore-not-found")});
          // Best effort: a pod already gone and a failed deletion look alike.
          run(mod, command, py::dict("capture_output"_a = true, "timeout"_a = 30));
        } catch (py::error_already_set& e) {
          if (!is_exception(e)) throw;
          logger(mod).attr("debug")(py::str("Error deleting pod ") + py::str(a[1]) + py::str(": ") + py::str(e.value()));
        }
        return py::none();
      });

  py::object generate_pod_name = b::function(
      mod,
      {.name = "_generate_pod_name",
       .qualname = method("_generate_pod_name"),
       .doc = "Generate a unique pod name.",
       .params = {{"self"}},
       .returns = "str"},
      [mod](const b::Args&) {
        // The first 8 of 32 lowercase hex digits, giving for example "orvel-sandbox-3f9a01bc", 22
        // characters. The result has to satisfy `is_pod_name`, or the next run would drop the
        // recorded name and start another pod.
        py::object hex = mod.get("uuid").attr("uuid4")().attr("hex");
        return py::str("orvel-sandbox-") + hex[py::slice(0, 8, 1)];
      });

  // --- the thread's pod ------------------------------------------------------

  py::object get_or_create_pod = b::function(
      mod,
      {.name = "_get_or_create_pod",
       .qualname = method("_get_or_create_pod"),
       .doc = "Get existing pod or create a new one.",
       .params = {{"self"}, {"state", kStateAnnotation}},
       .returns = kUpdateAnnotation},
      [mod](const b::Args& a) -> py::object {
        py::handle self = a[0];
        py::object existing = recorded_pod(mod, a[1]);
        if (!existing.is_none()) {
          // Called through `self`, as are the other pod operations, so an override in a subclass
          // takes effect.
          if (b::truthy(b::call(self.attr("_is_pod_running"), existing))) {
            // The backend has to be pointed at the pod on this path too: the name in the state is
            // not enough when the middleware instance is new.
            self.attr("backend").attr("id") = existing;
            return py::none();
          }
          logger(mod).attr("info")(py::str("Pod ") + py::str(existing) + py::str(" not running, creating new one"));
          // A pod that has ended stays in the cluster as an object until it is deleted. The
          // deletion reports nothing, so its failure does not hold up the new pod.
          b::call(self.attr("_delete_pod"), existing);
        }
        py::object pod_name = self.attr("_generate_pod_name")();
        // Raised before the backend and the state are touched, so both keep what they had. The
        // next run then finds the old name not running, deletes it again without harm and makes
        // another attempt under a fresh name.
        if (!b::truthy(b::call(self.attr("_create_pod"), pod_name))) b::raise(PyExc_RuntimeError, kCreateFailed);
        self.attr("backend").attr("id") = pod_name;
        return updated(pod_name);
      });

  // Blocks the calling thread for as long as kubectl takes. By the timeouts, the worst case is 10
  // seconds for the check, 30 for the deletion, 30 for the apply and 70 for the wait, 140 in all.
  py::object before_agent = b::function(
      mod,
      {.name = "before_agent",
       .qualname = method("before_agent"),
       .doc = "Ensure a sandbox pod exists before agent runs.",
       .params = {{"self"}, {"state", kStateAnnotation}, {"runtime", "Runtime[Any]"}},
       .returns = kUpdateAnnotation},
      [](const b::Args& a) { return b::call(a[0].attr("_get_or_create_pod"), a[1]); });

  // The same steps as `_get_or_create_pod`, with the kubectl work on worker threads so
  // the event loop stays free.
  py::object abefore_agent = b::coroutine_function(
      mod,
      {.name = "abefore_agent",
       .qualname = method("abefore_agent"),
       .doc = "Async version - ensure a sandbox pod exists before agent runs.",
       .params = {{"self"}, {"state", kStateAnnotation}, {"runtime", "Runtime[Any]"}},
       .returns = kUpdateAnnotation},
      [mod](b::Args a) -> b::Task {
        // An owning object, where the sync version makes do with a handle, and the arguments come
        // in by value: both must outlive the suspensions at each co_await.
        py::object self = a[0];
        py::object to_thread = mod.get("asyncio").attr("to_thread");
        // Reading the state and generating a name start no process, so they stay on the event
        // loop.
        py::object existing = recorded_pod(mod, a[1]);
        if (!existing.is_none()) {
          py::object running = co_await to_thread(self.attr("_is_pod_running"), existing);
          if (b::truthy(running)) {
            self.attr("backend").attr("id") = existing;
            co_return py::none();
          }
          logger(mod).attr("info")(py::str("Pod ") + py::str(existing) + py::str(" not running, creating new one"));
          // Awaited, not left running, so the deletion has ended before the new pod is requested,
          // in the same order as the sync path.
          co_await to_thread(self.attr("_delete_pod"), existing);
        }
        py::object pod_name = self.attr("_generate_pod_name")();
        py::object created = co_await to_thread(self.attr("_create_pod"), pod_name);
        // The failure arrives as a false value from the worker thread, and the exception is raised
        // here, inside the coroutine, so whoever awaits the hook receives it.
        if (!b::truthy(created)) b::raise(PyExc_RuntimeError, kCreateFailed);
        self.attr("backend").attr("id") = pod_name;
        co_return updated(pod_name);
      });

  // --- pass-through hooks ----------------------------------------------------

  py::object wrap_model_call = b::hand_on(
      mod,
      {.name = "wrap_model_call",
       .qualname = method("wrap_model_call"),
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", "Callable[[ModelRequest], ModelResponse]"}},
       .returns = "ModelResponse"});

  // The handler's result has to be awaited here, whereas the one given to `wrap_model_call`
  // returns the response directly.
  py::object awrap_model_call = b::hand_on_async(
      mod,
      {.name = "awrap_model_call",
       .qualname = method("awrap_model_call"),
       .params = {{"self"},
                  {"request", "ModelRequest"},
                  {"handler", "Callable[[ModelRequest], Awaitable[ModelResponse]]"}},
       .returns = "ModelResponse"});

  py::object wrap_tool_call = b::hand_on(
      mod,
      {.name = "wrap_tool_call",
       .qualname = method("wrap_tool_call"),
       .params = {{"self"},
                  {"request", "ToolCallRequest"},
                  {"handler", "Callable[[ToolCallRequest], ToolMessage | Command]"}},
       .returns = "ToolMessage | Command"});

  py::object awrap_tool_call = b::hand_on_async(
      mod,
      {.name = "awrap_tool_call",
       .qualname = method("awrap_tool_call"),
       .params = {{"self"},
                  {"request", "ToolCallRequest"},
                  {"handler", "Callable[[ToolCallRequest], Awaitable[ToolMessage | Command]]"}},
       .returns = "ToolMessage | Command"});

  // The keys are the attribute names that the functions above use through `self`, such as
  // `_delete_pod`, so a rename has to be made in both places. `state_schema` adds `pod_name` to
  // the agent's state, which is what lets the returned update be kept and read again on the
  // thread's next run.
  b::make_class(mod, "KubernetesSandboxMiddleware", {AgentMiddleware},
                "Middleware that provides one Kubernetes sandbox pod per conversation thread.",
                {{"state_schema", State},
                 {"__init__", init},
                 {"_is_pod_running", is_pod_running},
                 {"_create_pod", create_pod},
                 {"_delete_pod", delete_pod},
                 {"_generate_pod_name", generate_pod_name},
                 {"_get_or_create_pod", get_or_create_pod},
                 {"before_agent", before_agent},
                 {"abefore_agent", abefore_agent},
                 {"wrap_model_call", wrap_model_call},
                 {"awrap_model_call", awrap_model_call},
                 {"wrap_tool_call", wrap_tool_call},
                 {"awrap_tool_call", awrap_tool_call}});
}
