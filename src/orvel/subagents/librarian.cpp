// orvel.subagents.librarian: the documentation subagent, two tools bound to one
// documentation-search client. The client type is named in annotations only, so loading this
// module loads no ChromaDB client.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The prompt refers to `list_collections` and `search_docs` by name, so renaming either tool below
// means changing this text too.
constexpr const char* kDocsPrompt = R"(You are a documentation expert that helps users find and understand technical documentation.

Your capabilities:
- Search indexed Airflow, DLT (data load tool), and dbt (data build tool) documentation using semantic similarity
- Retrieve relevant documentation chunks based on your query
- Synthesize clear answers from retrieved documentation

Guidelines:
- Use `list_collections` to see available documentation sources
- Use `search_docs` to find relevant documentation chunks
- Always cite the source file path when referencing documentation
- If multiple chunks are relevant, synthesize them into a coherent answer
- If no relevant documentation is found, say so clearly
- For code examples, include the surrounding context from the docs)";

constexpr const char* kFactoryDoc = R"(Create and return the docs subagent configuration.

    Args:
        chromadb_client: ChromaDBClient instance for docs search proxy

    Returns:
        SubAgent configuration, or None if no client is given
    )";

constexpr const char* kListCollectionsDoc = R"(List available documentation collections.

        Returns a list of collection names that can be queried.
        )";

// Becomes the Python docstring of the search tool. It sends the model to list_collections for the
// valid collection names, so the two tools are meant to be offered together.
constexpr const char* kSearchDocsDoc = R"(Search documentation for relevant chunks.

        Uses semantic similarity to find the most relevant documentation
        sections for your query.

        Args:
            query: Natural language search query (e.g., "how to create a DAG")
            collection: Which collection to search (use list_collections to see options)
            n_results: Number of results to return (default 5, max 20)

        Returns:
            Dictionary with retrieved documents, their content, metadata, and relevance scores
        )";

}  // namespace

ORVEL_MODULE(librarian, m) {
  m.doc() = "Documentation RAG subagent for querying indexed documentation from ChromaDB.";
  b::Module mod(m);

  mod.import_from("typing", "TYPE_CHECKING");
  // Imported when the module loads, but fetched again by name when the factory runs.
  mod.import_from("orvel.middleware.subagents", "SubAgent");

  // The factory reads the prompt back from the module under this name, not from the C++ constant.
  mod.set("DOCS_SYSTEM_PROMPT", py::str(kDocsPrompt));

  // Takes an optional client and turns it into a complete subagent configuration. The client is
  // bound into both tools, so each configuration stays tied to the client it was made with.
  mod.set(
      "get_docs_subagent",
      b::function(
          mod,
          {.name = "get_docs_subagent",
           .doc = kFactoryDoc,
           .params = {{"chromadb_client", "ChromaDBClient | None", py::none()}},
           .returns = "SubAgent | None"},
          [mod](const b::Args& a) -> py::object {
            const py::object& client = a[0];
            // No client means no subagent: the caller gets None and has to check for it before
            // adding the result to a list of subagents.
            if (client.is_none()) return py::none();

            // The client travels as a capture and not as a parameter, so the tool's signature is
            // empty and the model has nothing to fill in.
            py::object list_collections = b::function(
                mod,
                {.name = "list_collections",
                 .qualname = "get_docs_subagent.<locals>.list_collections",
                 .doc = kListCollectionsDoc,
                 .returns = "dict"},
                {client}, [](const b::Args&, const b::Captures& c) -> py::object {
                  // The client is asked on every call; no list is kept between calls.
                  py::object collections = c[0].attr("list_collections")();
                  py::dict reply;
                  // The client's answer is placed under a key unchanged, so that the tool returns
                  // a dict, as its annotation says.
                  reply["collections"] = collections;
                  reply["description"] = py::str("Available documentation collections to search");
                  return reply;
                });
            // The defaults let the model give a query alone: search_docs("how to create a DAG")
            // reaches the client as search_docs("how to create a DAG", "airflow_docs", 5).
            py::object search_docs = b::function(
                mod,
                {.name = "search_docs",
                 .qualname = "get_docs_subagent.<locals>.search_docs",
                 .doc = kSearchDocsDoc,
                 .params = {{"query", "str"},
                            {"collection", "str", py::str("airflow_docs")},
                            {"n_results", "int", py::int_(5)}},
                 .returns = "dict"},
                {client}, [](const b::Args& a, const b::Captures& c) -> py::object {
                  // Arguments are passed by position, so the client's method must take query,
                  // collection and result count in this order. Its result goes back as it is, and
                  // an error it raises is not caught here.
                  return c[0].attr("search_docs")(a[0], a[1], a[2]);
                });

            // The functions go into the list as they are, with no separate description, so their
            // names, annotations and docstrings are all they say about themselves.
            py::list tools;
            tools.append(list_collections);
            tools.append(search_docs);
            // Looked up now, so a patched SubAgent is the one used.
            return mod.get("SubAgent")(
                "name"_a = "docs",
                "description"_a = "Documentation expert for searching Airflow, DLT, and dbt docs. Use for questions "
                                  "about APIs, configuration, best practices, or code examples from official "
                                  "documentation.",
                "system_prompt"_a = mod.get("DOCS_SYSTEM_PROMPT"), "tools"_a = tools);
          }));
}
