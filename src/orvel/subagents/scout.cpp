// orvel.subagents.scout: the research subagent, four web tools bound to one web-search
// client. The client type is named in annotations only, so loading this module never loads
// the Tavily client or its SDK.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The tool names in backticks have to match the names given to `client_tool` in the factory below;
// renaming a tool means changing both places.
constexpr const char* kResearchPrompt = R"(You are a research agent specialized in finding accurate, up-to-date information.

Your capabilities:
- Web search for general knowledge, news, and technical topics
- Extract content from specific URLs and documentation pages
- Quick Q&A lookups for concise answers

Guidelines:
- Use `web_search` for broad queries and discovering relevant sources
- Use `extract_content` when you have specific URLs to read
- Use `quick_answer` for simple factual questions
- Always cite your sources
- Synthesize information from multiple sources when possible
- For API/framework docs, search for official documentation first)";

// The None promised here is the early return at the top of the factory body.
constexpr const char* kFactoryDoc = R"(Create and return the research subagent configuration.

    Args:
        tavily_client: TavilyClient instance for web search proxy

    Returns:
        SubAgent configuration, or None if no client is given
    )";

// The default of 5 is stated here as text and set separately in the parameter list of
// `web_search`, so a change has to be made in both.
constexpr const char* kWebSearchDoc = R"(Search the web for information.

        Args:
            query: Search query string
            max_results: Number of results to return (default 5)
            include_raw_content: Include full page content in results
        )";

constexpr const char* kExtractContentDoc = R"(Extract and parse content from specific URLs.

        Useful for reading documentation pages, articles, or any web content
        when you already know the URL.

        Args:
            urls: List of URLs to extract content from
        )";

constexpr const char* kQuickAnswerDoc = R"(Get a concise answer to a simple question.

        Best for factual questions that have short, direct answers.

        Args:
            query: A question to answer
        )";

// The default for `max_results` is set only where the tool is built in the factory, not in this
// text.
constexpr const char* kSearchContextDoc = R"(Get search results formatted as context for analysis.

        Returns concatenated content from search results, useful for
        building context for further analysis.

        Args:
            query: Search query string
            max_results: Number of results to include
        )";

// A tool of this subagent: `client.<name>(<its arguments, by position>)`, returned unchanged.
py::object client_tool(const b::Module& mod, const char* name, const char* doc, std::vector<b::Param> params,
                       const char* returns, const py::object& client) {
  // Taken before `params` is moved into the definition below; after the move the vector could no
  // longer be asked for its size.
  std::size_t arity = params.size();
  // The client goes in as a capture and comes back as `c[0]`, while the lambda itself holds only
  // `name` and `arity`. `name` is kept as a bare pointer, so callers must pass a string that
  // outlives the tool, as the literals below do. The qualified name has the form Python gives to a
  // function defined inside `get_research_subagent`.
  return b::function(mod,
                    {.name = name,
                     .qualname = std::string("get_research_subagent.<locals>.") + name,
                     .doc = doc,
                     .params = std::move(params),
                     .returns = returns},
                    {client}, [name, arity](const b::Args& a, const b::Captures& c) {
                      // One slot for each declared parameter: three for `web_search`, one for
                      // `quick_answer`.
                      py::tuple args(arity);
                      // Names are dropped here, so the order of a tool's parameter list must be
                      // the order in which the client's method takes them.
                      for (std::size_t i = 0; i < arity; ++i) args[i] = a[i];
                      // `name` is both the tool's name and the client's method name, so the two
                      // cannot differ. The method is looked up at each call, and an exception it
                      // raises goes on to the tool's caller.
                      return c[0].attr(name)(*args);
                    });
}

}  // namespace

ORVEL_MODULE(scout, m) {
  m.doc() = "Research subagent with web search, content extraction, and documentation lookup.";
  b::Module mod(m);

  mod.import_from("typing", "TYPE_CHECKING");
  mod.import_from("orvel.middleware.subagents", "SubAgent");

  // The factory reads this attribute again at each call, so the prompt can be replaced on the
  // module without rebuilding anything.
  mod.set("RESEARCH_SYSTEM_PROMPT", py::str(kResearchPrompt));

  // The client's type appears only as annotation text, which is why nothing has to be imported for
  // it here.
  mod.set("get_research_subagent",
          b::function(
              mod,
              {.name = "get_research_subagent",
               .doc = kFactoryDoc,
               .params = {{"tavily_client", "TavilyClient | None", py::none()}},
               .returns = "SubAgent | None"},
              [mod](const b::Args& a) -> py::object {
                const py::object& client = a[0];
                // Leaves before a tool is built, so no tool is ever bound to None and a missing
                // client gives no subagent at all.
                if (client.is_none()) return py::none();
                // A new list for each call, filled with tools that share the one client passed in;
                // two calls with different clients do not affect each other.
                py::list tools;
                // Parameters are listed in the order in which `client_tool` passes them on: query,
                // number of results, raw content flag.
                tools.append(client_tool(mod, "web_search", kWebSearchDoc,
                                         {{"query", "str"},
                                          {"max_results", "int", py::int_(5)},
                                          {"include_raw_content", "bool", py::bool_(false)}},
                                         "dict", client));
                // A single list parameter: several URLs go to the client as one argument, not as
                // one argument each.
                tools.append(client_tool(mod, "extract_content", kExtractContentDoc, {{"urls", "list[str]"}}, "dict",
                                         client));
                tools.append(client_tool(mod, "quick_answer", kQuickAnswerDoc, {{"query", "str"}}, "str", client));
                // The fourth tool differs from `web_search` in its declared result: text instead
                // of a dict, and without the raw content flag.
                tools.append(client_tool(mod, "get_search_context", kSearchContextDoc,
                                         {{"query", "str"}, {"max_results", "int", py::int_(5)}}, "str", client));
                // Looked up now, so a patched SubAgent is the one used.
                return mod.get("SubAgent")("name"_a = "research",
                                           "description"_a =
                                               "Research agent for web searches, documentation lookup, API "
                                               "references, and real-time information. Use for any query "
                                               "requiring external knowledge.",
                                           "system_prompt"_a = mod.get("RESEARCH_SYSTEM_PROMPT"), "tools"_a = tools);
              }));
}
