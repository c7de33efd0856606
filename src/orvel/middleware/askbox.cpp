// orvel.middleware.askbox: the ask_user tool, which suspends the run with structured
// questions and hands the user's answers back to the model, and its middleware.
#include <string>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Loading the module builds the pydantic argument models, then the tool factory, then the
// middleware class. Each middleware instance makes its own tool through the factory, and a call of
// that tool ends in the native ask_user function. That function runs in two passes: the first
// stops at the interrupt, and the resumed one starts again from its top and goes on to format the
// answers. What the function returns is a graph update holding one tool message, for an error as
// well as for answers.
constexpr const char* kAskboxPrompt = R"(
## Asking User Questions

You have access to an `ask_user` tool for asking clarifying questions when:
- Requirements are ambiguous
- Multiple valid approaches exist
- User preferences matter for the decision
- You need to confirm before a significant action

Guidelines:
- Keep questions concise and specific
- Provide 2-4 clear options with brief descriptions
- Use the header field for a short category label
- Only ask when truly needed - don't over-ask
)";

constexpr const char* kAskUserDoc = R"(
        Ask the user one or more questions.

        Args:
            questions: List of questions (1-4) to ask the user.
                Each question has: question, header, options, multi_select
        )";

// Wraps the reply in a Command that updates `messages`. The ToolMessage must carry the id of the
// call it answers, or the model's tool call would stay unmatched in the history.
py::object tool_reply(const b::Module& mod, py::handle content, py::handle tool_call_id) {
  py::object message = mod.get("ToolMessage")("content"_a = content, "tool_call_id"_a = tool_call_id);
  py::list messages;
  messages.append(message);
  py::dict update;
  update["messages"] = messages;
  return mod.get("Command")("update"_a = update);
}

// The ABC check can run Python code and fail, which shows as -1 with the error set, so that case
// is told apart from a plain no.
bool is_mapping(py::handle value) {
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  int found = PyObject_IsInstance(value.ptr(), mapping.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

// LangGraph reruns the interrupted node on resume, so everything before the interrupt happens
// twice and must stay free of side effects.
py::object ask_user(const b::Module& mod, py::handle questions, py::handle runtime) {
  py::object tool_call_id = runtime.attr("tool_call_id");
  // A failed length is -1, which would slip past both range tests below, so it is raised first.
  Py_ssize_t count = PyObject_Length(questions.ptr());
  if (count < 0) throw py::error_already_set();
  // The `list[Question]` annotation sets no limit on the count, so it is checked here: 0 or 5
  // questions get the error text as a normal tool reply, without suspending the run.
  if (count == 0 || count > 4) return tool_reply(mod, py::str("Error: Provide 1-4 questions."), tool_call_id);

  py::list asked;
  // The interrupt value is kept in the checkpoint, so the pydantic models are turned into plain
  // dicts first.
  for (auto question : questions) asked.append(question.attr("model_dump")());
  py::dict value;
  value["type"] = py::str("ask_user");
  value["questions"] = asked;
  value["tool_call_id"] = tool_call_id;
  // Suspends the run on the first pass; on resume it returns what the host sent.
  py::object resume = b::call(mod.get("interrupt"), value);
  // The checkpoint keeps the resume value, so one that cannot be read must not fail the
  // tool: that would fail every later resume of the thread too. It answers nothing.
  py::object answers = py::dict();
  // The expected shape is {"answers": {header: answer}}. A bare text or None leaves `answers`
  // empty, and every question then shows the fallback text.
  if (is_mapping(resume)) {
    answers = resume.attr("get")("answers", py::dict());
    // The default given to `get` covers only an absent key; "answers" may also be present as None
    // or a list.
    if (!is_mapping(answers)) answers = py::dict();
  }

  py::list lines;
  lines.append(py::str("User responses:"));
  py::str missing("No answer provided");
  for (auto question : questions) {
    py::object header = question.attr("header");
    // Answers are found by the question's exact header, not by its position. A header present with
    // the value None shows as "None", not as the fallback.
    py::object answer = answers.attr("get")(header, missing);
    // Any type of answer is accepted: a list such as ["A", "B"] shows as ['A', 'B']. The call
    // returns a new reference, which is handed over below.
    PyObject* shown = PyObject_Format(answer.ptr(), nullptr);  // as an f-string shows it
    if (shown == nullptr) throw py::error_already_set();
    // Header "Database" answered with "Postgres" gives "**Database:** Postgres". Both go in as
    // arguments, so braces in them are not read as placeholders.
    lines.append(py::str("**{}:** {}").format(header, py::reinterpret_steal<py::object>(shown)));
  }
  return tool_reply(mod, py::str("\n").attr("join")(lines), tool_call_id);
}

}  // namespace

PYBIND11_MODULE(askbox, m) {
  m.doc() = "Ask-the-user middleware: structured questions through an interrupt.";
  b::Module mod(m);

  py::object AgentMiddleware = mod.import_from("langchain.agents.middleware.types", "AgentMiddleware");
  mod.import_from("langchain.agents.middleware.types", "ModelRequest");
  mod.import_from("langchain.agents.middleware.types", "ModelResponse");
  mod.import_from("langchain.tools", "ToolRuntime");
  mod.import_from("langchain_core.messages", "ToolMessage");
  mod.import_from("langchain_core.tools", "BaseTool");
  mod.import_from("langchain_core.tools", "tool");
  mod.import_from("langgraph.types", "Command");
  mod.import_from("langgraph.types", "interrupt");
  py::object BaseModel = mod.import_from("pydantic", "BaseModel");
  py::object Field = mod.import_from("pydantic", "Field");

  // --- argument models -----------------------------------------------------

  py::module_ builtins = py::module_::import("builtins");
  py::object str_type = builtins.attr("str");

  // Pydantic takes a field's type from `__annotations__` and its settings from the class attribute
  // of the same name, so each field has to be listed in both places.
  py::dict option_fields;
  option_fields["label"] = str_type;
  option_fields["description"] = str_type;
  py::object QuestionOption = b::make_class(
      mod, "QuestionOption", {BaseModel}, "A single option for a question.",
      {{"__annotations__", option_fields},
       {"label", Field("description"_a = "Display text for this option (1-5 words)")},
       {"description", Field("description"_a = "Explanation of what this option means")}});

  py::dict question_fields;
  question_fields["question"] = str_type;
  question_fields["header"] = str_type;
  // This subscripts the real class, not its name as text, so QuestionOption has to be made before
  // this line.
  question_fields["options"] = builtins.attr("list")[QuestionOption];
  question_fields["multi_select"] = builtins.attr("bool");
  // Validation enforces 2 to 4 options, while the 12 characters for `header` are only advice in
  // the description. `multi_select` alone has a default and may be left out.
  b::make_class(mod, "Question", {BaseModel}, "A question to ask the user.",
                {{"__annotations__", question_fields},
                 {"question", Field("description"_a = "The question to ask (end with ?)")},
                 {"header", Field("description"_a = "Short label for the question (max 12 chars)")},
                 {"options", Field("description"_a = "2-4 options for the user to choose from", "min_length"_a = 2,
                                   "max_length"_a = 4)},
                 {"multi_select", Field("default"_a = false, "description"_a = "Allow multiple selections")}});

  mod.set("ASKBOX_PROMPT", py::str(kAskboxPrompt));

  // --- the tool ------------------------------------------------------------

  mod.set("_create_ask_user_tool",
          b::function(mod, {.name = "_create_ask_user_tool", .doc = "Create the ask_user tool.", .returns = "BaseTool"},
                      [mod](const b::Args&) {
                        // The lambdas hold `mod` by value because they run long after this init
                        // function has returned. LangChain fills in `runtime` itself, so the model
                        // supplies only `questions`.
                        py::object fn = b::function(
                            mod,
                            {.name = "ask_user",
                             .qualname = "_create_ask_user_tool.<locals>.ask_user",
                             .doc = kAskUserDoc,
                             .params = {{"questions", "list[Question]"}, {"runtime", "ToolRuntime"}},
                             .returns = "Command"},
                            [mod](const b::Args& t) { return ask_user(mod, t[0], t[1]); });
                        return b::as_tool(mod,
                                          py::str("Ask the user a clarifying question with structured options. Use "
                                                  "when you need user input to proceed."),
                                          fn);
                      }));

  // --- the middleware ------------------------------------------------------

  py::object init = b::function(mod, {.name = "__init__", .params = {{"self"}}, .returns = "None"},
                                [mod](const b::Args& a) {
                                  py::list tools;
                                  tools.append(mod.get("_create_ask_user_tool")());
                                  // The agent collects a middleware's tools from this attribute.
                                  a[0].attr("tools") = tools;
                                  return py::none();
                                });

  // The synchronous and asynchronous wrappers name the same prompt section; changing only one
  // would give the two kinds of run different instructions.
  py::object wrap_model_call = b::hand_on(
      mod,
      {.name = "wrap_model_call",
       .doc = "Add user input instructions to system prompt.",
       .params = {{"self"}, {"request"}, {"handler"}}},
      b::section_in_copy(mod, "ASKBOX_PROMPT"));

  py::object awrap_model_call = b::hand_on_async(
      mod,
      {.name = "awrap_model_call", .doc = "Async version of wrap_model_call.", .params = {{"self"}, {"request"}, {"handler"}}},
      b::section_in_copy(mod, "ASKBOX_PROMPT"));

  b::make_class(mod, "AskboxMiddleware", {AgentMiddleware}, "Middleware for asking user clarifying questions.",
                {{"__init__", init}, {"wrap_model_call", wrap_model_call}, {"awrap_model_call", awrap_model_call}});
}
