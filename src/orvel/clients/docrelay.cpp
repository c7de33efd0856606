// orvel.clients.docrelay: the client of the web application's documentation-search proxy,
// which holds the index keys on its side; the user's access token is all this side needs.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The token itself never goes into an error text: it would end up in logs.
constexpr const char* kTokenUnsafe =
    "access_token holds a character other than printable ASCII, or a blank at either end";


constexpr const char* kClassDoc = "HTTP client for calling Orvel Next.js ChromaDB search proxy endpoints.";

constexpr const char* kInitDoc =
    "Initialize the client.\n\n"
    "        Args:\n"
    "            base_url: Base URL of the Orvel web application\n"
    "            access_token: BetterAuth access token of the user\n"
    "            timeout: Request timeout in seconds\n"
    "        ";

constexpr const char* kMakeRequestDoc =
    "Make an HTTP request to the proxy.\n\n"
    "        Args:\n"
    "            method: HTTP method in lower case (\"get\" or \"post\")\n"
    "            endpoint: API endpoint path, beginning with \"/\"\n"
    "            **kwargs: Further arguments of the HTTP call (e.g. json)\n\n"
    "        Returns:\n"
    "            The reply body parsed as JSON\n\n"
    "        Raises:\n"
    "            httpx.HTTPStatusError: If the reply status is not a success\n"
    "        ";

constexpr const char* kListDoc =
    "List available documentation collections.\n\n"
    "        Returns:\n"
    "            List of collection names\n"
    "        ";

constexpr const char* kSearchDoc =
    "Search documentation for relevant chunks.\n\n"
    "        Args:\n"
    "            query: Natural language search query\n"
    "            collection: Collection to search\n"
    "            n_results: Number of results to return (default 5, max 20)\n\n"
    "        Returns:\n"
    "            Dictionary with documents, metadatas and distances\n"
    "        ";

}  // namespace

ORVEL_MODULE(docrelay, m) {
  m.doc() = "Client of the Orvel web application's documentation search proxy.";
  b::Module mod(m);

  // Looked up at every request, so a caller may put another HTTP library in its place.
  mod.import_module("httpx");

  const std::string cls = "DocrelayClient";
  auto method = [&](const char* name) { return cls + "." + name; };

  py::object init = b::function(
      mod,
      {.name = "__init__",
       .qualname = method("__init__"),
       .doc = kInitDoc,
       .params = {{"self"}, {"base_url", "str"}, {"access_token", "str"}, {"timeout", "float", py::float_(30.0)}},
       .returns = "None"},
      [](const b::Args& a) {
        py::handle self = a[0];
        if (!b::header_safe(py::str(a[2]))) b::raise(PyExc_ValueError, kTokenUnsafe);
        py::str authorization = py::str("Bearer {}").format(a[2]);
        self.attr("base_url") = a[1].attr("rstrip")("/");
        self.attr("timeout") = a[3];
        py::dict headers;
        headers["Authorization"] = authorization;
        headers["Content-Type"] = "application/json";
        self.attr("headers") = headers;
        return py::none();
      });

  py::object make_request = b::function(
      mod,
      {.name = "_make_request",
       .qualname = method("_make_request"),
       .doc = kMakeRequestDoc,
       .params = {{"self"}, {"method", "str"}, {"endpoint", "str"}, {"kwargs", nullptr, {}, b::Kind::VarKeyword}},
       .returns = "dict"},
      [mod](const b::Args& a) -> py::object {
        py::handle self = a[0];
        // One client per request, closed whether the request succeeds or fails: nothing is
        // shared between calls, so one instance may serve several threads.
        py::object manager = mod.get("httpx").attr("Client")("timeout"_a = self.attr("timeout"));
        py::object result = b::with(manager, [&](py::handle client) {
          // Each step in the order Python takes it, each error as Python raises it: the
          // operation, then the URL (formatted, as an f-string does), then the headers.
          py::object operation = py::getattr(client, a[1]);
          py::object url = py::str("{}{}").format(self.attr("base_url"), a[2]);
          py::dict named;
          named["headers"] = self.attr("headers");
          py::object response = b::call_with_keywords(operation, py::make_tuple(url), std::move(named), a[3]);
          // The status first: an error reply may have no body at all.
          response.attr("raise_for_status")();
          return response.attr("json")();
        });
        // A client whose exit swallowed the error: the request returns nothing.
        return result ? result : py::none();
      });

  py::object list_collections = b::function(
      mod,
      {.name = "list_collections",
       .qualname = method("list_collections"),
       .doc = kListDoc,
       .params = {{"self"}},
       .returns = "list[str]"},
      [](const b::Args& a) {
        py::object reply = a[0].attr("_make_request")("get", "/api/chromadb/collections");
        return reply.attr("get")("collections", py::list());
      });

  py::object search_docs = b::function(mod,
                                       {.name = "search_docs",
                                        .qualname = method("search_docs"),
                                        .doc = kSearchDoc,
                                        .params = {{"self"},
                                                   {"query", "str"},
                                                   {"collection", "str", py::str("airflow_docs")},
                                                   {"n_results", "int", py::int_(5)}},
                                        .returns = "dict"},
                                       [](const b::Args& a) {
                                         py::dict body;
                                         body["query"] = a[1];
                                         body["collection"] = a[2];
                                         body["n_results"] = a[3];
                                         return a[0].attr("_make_request")("post", "/api/chromadb", "json"_a = body);
                                       });

  b::make_class(mod, "DocrelayClient", {}, kClassDoc,
                {{"__init__", init},
                 {"_make_request", make_request},
                 {"list_collections", list_collections},
                 {"search_docs", search_docs}});
}
