// orvel.middleware.reasoning: a tool through which the model shows the user a short
// thought; the thought lives in the tool call, the tool answers with an empty message.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Names the tool as `reasoning(thought)`, which must agree with the name and parameter given to
// the function below.
constexpr const char* kReasoningPrompt = R"(## Reasoning Tool

You have access to a reasoning tool to communicate your thought process:
- `reasoning(thought)`: Display a brief thought/status update to the user

Use sparingly for:
- Acknowledging user input before taking action
- Explaining your approach before executing a complex action
- Providing brief status updates during multi-step tasks

Keep thoughts concise (1-2 sentences).)";

}  // namespace

PYBIND11_MODULE(reasoning, m) {
  m.doc() = "Reasoning-display middleware: brief thoughts shown to the user.";
  b::Module mod(m);

  mod.import_from("typing", "Awaitable");
  mod.import_from("typing", "Callable");
  py::object AgentMiddleware = mod.import_from("langchain.agents.middleware.types", "AgentMiddleware");
  mod.import_from("langchain.agents.middleware.types", "ModelRequest");
  mod.import_from("langchain.agents.middleware.types", "ModelResponse");
  mod.import_from("langchain.tools", "ToolRuntime");
  mod.import_from("langchain_core.messages", "ToolMessage");
  mod.import_from("langchain_core.tools", "BaseTool");
  mod.import_from("langchain_core.tools", "tool");

  // Published under a module name because both model-call wrappers refer to the section by that
  // name rather than by the C++ constant.
  mod.set("REASONING_PROMPT", py::str(kReasoningPrompt));

  // Builds a new tool on each call. The inner function captures no state of its own, so tools made
  // by separate calls do not affect one another.
  mod.set("_create_reasoning_tool",
          b::function(mod, {.name = "_create_reasoning_tool", .doc = "Create the reasoning tool.", .returns = "BaseTool"},
                      [mod](const b::Args&) {
                        // Only the thought is for the model to fill in; LangChain supplies the
                        // runtime, which is used here for the call's id. The function body never
                        // reads the thought.
                        py::object fn = b::function(
                            mod,
                            {.name = "reasoning",
                             .qualname = "_create_reasoning_tool.<locals>.reasoning",
                             .params = {{"thought", "str"}, {"runtime", "ToolRuntime"}},
                             .returns = "ToolMessage"},
                            // The thought reaches the user as the call's argument; nothing goes back to the model.
                            [mod](const b::Args& t) {
                              // The content is empty, but the message itself is still needed: chat
                              // models expect every tool call to be answered by a message carrying
                              // its id.
                              return mod.get("ToolMessage")("content"_a = "",
                                                            "tool_call_id"_a = t[1].attr("tool_call_id"));
                            });
                        // The function has no docstring, so the description is handed over here.
                        // This is the text that tells the model when to use the tool.
                        return b::as_tool(mod,
                                          py::str("Display a brief thought or status update to the user. Keep it "
                                                  "concise (1-2 sentences)."),
                                          fn);
                      }));

  py::object init = b::function(mod, {.name = "__init__", .params = {{"self"}}, .returns = "None"},
                                [mod](const b::Args& a) {
                                  py::list tools;
                                  // Goes through the module's factory by name instead of building
                                  // the tool in place, so the tool is made in one spot only.
                                  tools.append(mod.get("_create_reasoning_tool")());
                                  // The agent collects a middleware's tools from this attribute,
                                  // so it must be set during construction.
                                  a[0].attr("tools") = tools;
                                  return py::none();
                                });

  // Adds the prompt section before the handler gets the request. Without it the model would still
  // have the tool, but not the advice to use it sparingly.
  py::object wrap_model_call = b::hand_on(
      mod,
      {.name = "wrap_model_call",
       .doc = "Add reasoning tool context to system prompt.",
       .params = {{"self"}, {"request", "ModelRequest"}, {"handler", "Callable[[ModelRequest], ModelResponse]"}},
       .returns = "ModelResponse"},
      b::section_in_copy(mod, "REASONING_PROMPT"));

  // Must add the same section as the synchronous form, or the agent's instructions would depend on
  // how it was run. The handler's annotation differs because its result has to be awaited.
  py::object awrap_model_call = b::hand_on_async(
      mod,
      {.name = "awrap_model_call",
       .doc = "(async) Add reasoning tool context to system prompt.",
       .params = {{"self"},
                  {"request", "ModelRequest"},
                  {"handler", "Callable[[ModelRequest], Awaitable[ModelResponse]]"}},
       .returns = "ModelResponse"},
      b::section_in_copy(mod, "REASONING_PROMPT"));

  // Only the constructor and the two model-call wrappers are defined here; the remaining hooks
  // come from AgentMiddleware.
  b::make_class(mod, "ReasoningMiddleware", {AgentMiddleware}, "Middleware that provides a reasoning tool for the agent.",
                {{"__init__", init}, {"wrap_model_call", wrap_model_call}, {"awrap_model_call", awrap_model_call}});
}
