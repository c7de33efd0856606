// orvel.clients.tavily: the direct web-search client, calling Tavily through its SDK with
// the service key of the process environment (web mode).
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Queries longer than this are cut to it, the last three characters becoming "...".
constexpr Py_ssize_t kMaxQueryLength = 400;
// Its three characters match the 3 subtracted from the limit in cut_query. Changing its length
// means changing both, or a cut query no longer comes to exactly 400.
constexpr const char* kEllipsis = "...";

constexpr const char* kKeyMissing = "TAVILY_API_KEY not set";
// The key itself never goes into an error text: it would end up in logs.
constexpr const char* kKeyUnsafe =
    "TAVILY_API_KEY holds a character other than printable ASCII, or a blank at either end";


// Counted in code points: a text of multi-byte characters is cut after 397 characters.
py::object cut_query(py::handle query) {
  // Applies to str and its subclasses, whose length is read directly without calling a
  // Python-level __len__.
  if (PyUnicode_Check(query.ptr())) {
    // A query of exactly 400 characters is still returned whole, as the same object with one more
    // reference.
    if (PyUnicode_GET_LENGTH(query.ptr()) <= kMaxQueryLength) return py::reinterpret_borrow<py::object>(query);
    // For 1000 characters this keeps the first 397, and the ellipsis brings the result to 400.
    PyObject* head = PyUnicode_Substring(query.ptr(), 0, kMaxQueryLength - 3);
    if (head == nullptr) throw py::error_already_set();
    // The substring is a new reference, so it is taken over here rather than borrowed, which would
    // leak it.
    return py::reinterpret_steal<py::object>(head) + py::str(kEllipsis);
  }
  // Anything else is measured and sliced as Python's len() and [:] do it.
  if (static_cast<Py_ssize_t>(py::len(query)) <= kMaxQueryLength) return py::reinterpret_borrow<py::object>(query);
  // Whatever the slice returns must accept + with a str. A list of 401 items therefore raises
  // TypeError at the next step, while one of 400 was already returned unchanged.
  py::object head = query[py::slice(0, kMaxQueryLength - 3, 1)];
  return head + py::str(kEllipsis);
}

constexpr const char* kClassDoc =
    "Client for Tavily web search, extraction and Q&A.\n\n"
    "    Reads TAVILY_API_KEY from the environment once, when constructed.\n"
    "    ";

// The 400 in this text, and in the two query descriptions further down, is written by hand and
// must be kept in step with kMaxQueryLength.
constexpr const char* kWebSearchDoc =
    "Search the web.\n\n"
    "        Args:\n"
    "            query: Search query (truncated to 400 chars max)\n"
    "            max_results: Number of results to return\n"
    "            include_raw_content: Include full page content in results\n\n"
    "        Returns:\n"
    "            Search results from Tavily\n"
    "        ";

constexpr const char* kExtractDoc =
    "Extract content from URLs.\n\n"
    "        Args:\n"
    "            urls: List of URLs to extract content from\n\n"
    "        Returns:\n"
    "            Extracted content for each URL\n"
    "        ";

constexpr const char* kQuickAnswerDoc =
    "Get a short direct answer to a question.\n\n"
    "        Args:\n"
    "            query: The question (truncated to 400 chars max)\n\n"
    "        Returns:\n"
    "            The answer text\n"
    "        ";

constexpr const char* kContextDoc =
    "Get search results joined into one context text.\n\n"
    "        Args:\n"
    "            query: Search query (truncated to 400 chars max)\n"
    "            max_results: Number of results to include\n\n"
    "        Returns:\n"
    "            The search context text\n"
    "        ";

}  // namespace

// The SDK's class is stored as TavilySDK because this module publishes its own class under the
// SDK's name, TavilyClient; sharing one name would make the constructor look up the wrong class.
ORVEL_MODULE(tavily, m) {
  m.doc() = "Direct Tavily web-search client for the research subagent.";
  b::Module mod(m);

  // Kept on the module and fetched at each construction, so a replacement put there is the one
  // asked for the key.
  mod.import_module("os");
  // Looked up at every construction, so a caller may put another SDK client in its place.
  b::needs_extra(mod, "research", [&] { mod.set("TavilySDK", py::module_::import("tavily").attr("TavilyClient")); });

  const std::string cls = "TavilyClient";
  // Builds the dotted names, for example "TavilyClient.extract_content"; it refers to the local
  // class name and is used only while loading.
  auto method = [&](const char* name) { return cls + "." + name; };

  // Checks the key before creating the SDK client, so a bad key fails at construction instead of
  // at the first search. The module is captured by value, as the function outlives the loading
  // code.
  py::object init = b::function(
      mod, {.name = "__init__", .qualname = method("__init__"), .params = {{"self"}}, .returns = "None"},
      [mod](const b::Args& a) {
        py::object key = mod.get("os").attr("getenv")("TAVILY_API_KEY");
        // getenv gives None for an unset variable; an empty one is treated the same way.
        if (!b::truthy(key)) b::raise(PyExc_ValueError, kKeyMissing);
        // The type test must come first, because header_safe reads its argument as a str without
        // checking. A key of another type, possible when os has been replaced, goes to the SDK as
        // it is.
        if (PyUnicode_Check(key.ptr()) && !b::header_safe(key)) b::raise(PyExc_ValueError, kKeyUnsafe);
        // The other methods all work through this attribute. If the SDK constructor raises, it is
        // never set and the error reaches the caller unchanged.
        a[0].attr("_client") = mod.get("TavilySDK")("api_key"_a = key);
        return py::none();
      });

  py::object web_search = b::function(mod,
                                      {.name = "web_search",
                                       .qualname = method("web_search"),
                                       .doc = kWebSearchDoc,
                                       .params = {{"self"},
                                                  {"query", "str"},
                                                  {"max_results", "int", py::int_(5)},
                                                  {"include_raw_content", "bool", py::bool_(false)}},
                                       .returns = "dict"},
                                      [](const b::Args& a) {
                                        // Cut before the call, so the SDK never receives the
                                        // overlong text; the caller gets no sign of the cut beyond
                                        // the trailing dots.
                                        py::object query = cut_query(a[1]);
                                        // Reduces any truthy or falsy argument to a real bool: 1
                                        // is sent as True and None as False.
                                        py::bool_ raw(b::truthy(a[3]));
                                        // The result count is forwarded without a range check, and
                                        // the reply is returned as the SDK gives it.
                                        return a[0].attr("_client").attr("search")(
                                            query, "max_results"_a = a[2], "include_raw_content"_a = raw);
                                      });

  // The list goes through unchanged; the query limit does not apply to URLs.
  py::object extract_content = b::function(
      mod,
      {.name = "extract_content",
       .qualname = method("extract_content"),
       .doc = kExtractDoc,
       .params = {{"self"}, {"urls", "list[str]"}},
       .returns = "dict"},
      [](const b::Args& a) { return a[0].attr("_client").attr("extract")("urls"_a = a[1]); });

  // Differs from web_search in the SDK call it makes and in taking no result count; the question
  // is cut by the same rule.
  py::object quick_answer = b::function(mod,
                                        {.name = "quick_answer",
                                         .qualname = method("quick_answer"),
                                         .doc = kQuickAnswerDoc,
                                         .params = {{"self"}, {"query", "str"}},
                                         .returns = "str"},
                                        [](const b::Args& a) {
                                          py::object query = cut_query(a[1]);
                                          // The query is passed by position, and errors from the
                                          // SDK propagate, as nothing here catches them.
                                          return a[0].attr("_client").attr("qna_search")(query);
                                        });

  py::object get_search_context = b::function(
      mod,
      {.name = "get_search_context",
       .qualname = method("get_search_context"),
       .doc = kContextDoc,
       .params = {{"self"}, {"query", "str"}, {"max_results", "int", py::int_(5)}},
       .returns = "str"},
      [](const b::Args& a) {
        // The limit concerns only the query sent; the context text that comes back is not
        // shortened here.
        py::object query = cut_query(a[1]);
        return a[0].attr("_client").attr("get_search_context")(query, "max_results"_a = a[2]);
      });

  // Until this call the functions are only local objects. The keys become the attribute names that
  // Python callers use, so a new method must be listed here as well as defined above.
  b::make_class(mod, "TavilyClient", {}, kClassDoc,
                {{"__init__", init},
                 {"web_search", web_search},
                 {"extract_content", extract_content},
                 {"quick_answer", quick_answer},
                 {"get_search_context", get_search_context}});
}
