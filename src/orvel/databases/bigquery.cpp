// orvel.databases.bigquery: cached SQLAlchemy engines for Google BigQuery, built from a
// project identifier and a service-account key given as JSON text.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kDoc = R"(Create a SQLAlchemy Engine for BigQuery.

    Args:
        project_id: GCP project ID
        credentials_json: Service account JSON string
        dataset: Optional default dataset
        location: Processing location (e.g. US, EU); empty for the default

    Returns:
        SQLAlchemy Engine
    )";

constexpr const char* kMissing = "Missing required BigQuery credentials: project_id, credentials_json";
// A key that parses to anything but a non-empty object would leave the dialect without
// credentials, and it would then fall back to the server's own Google identity.
constexpr const char* kNotAKey = "Invalid BigQuery credentials_json: expected a non-empty JSON object (a service-account key)";
// The project goes unescaped into the URL's host and into the client's request paths: only
// what project identifiers are made of ("." and ":" for domain-scoped ones such as
// "example.com:analytics") is taken. "#", "?", "/", "@" or "%" would change the project or
// the request, and "." or ".." alone are path segments that drop it.
constexpr const char* kBadProject =
    "Invalid BigQuery project_id: use only letters, digits, '-', '_', '.' and ':', and not '.' or '..' alone";

bool is_project_id(py::handle project_id) {
  if (!b::ascii_word(project_id, "-_.:")) return false;
  return PyUnicode_CompareWithASCIIString(project_id.ptr(), ".") != 0 &&
         PyUnicode_CompareWithASCIIString(project_id.ptr(), "..") != 0;
}

py::object create_bigquery_engine(const b::Module& mod, const b::Args& a) {
  const py::object& project_id = a[0];
  const py::object& credentials_json = a[1];
  const py::object& dataset = a[2];
  const py::object& location = a[3];
  if (!b::truthy(project_id) || !b::truthy(credentials_json)) b::raise(PyExc_ValueError, kMissing);
  // No value here can hold a NUL; C code on the way to the service would end it there.
  b::refuse_nul("BigQuery", {{"project_id", project_id},
                             {"credentials_json", credentials_json},
                             {"dataset", dataset},
                             {"location", location}});
  if (!is_project_id(project_id)) b::raise(PyExc_ValueError, kBadProject);

  py::object info = mod.get("json").attr("loads")(credentials_json);
  if (!PyDict_Check(info.ptr()) || PyDict_GET_SIZE(info.ptr()) == 0) b::raise(PyExc_ValueError, kNotAKey);

  // Rendered by SQLAlchemy so the dataset is escaped: "bigquery://<project>[/<dataset>]".
  py::object url = mod.get("URL")
                       .attr("create")("bigquery", "host"_a = project_id,
                                       "database"_a = b::truthy(dataset) ? dataset : py::none())
                       .attr("render_as_string")("hide_password"_a = false);

  return mod.get("create_engine")(url, "credentials_info"_a = info,
                                  "location"_a = b::truthy(location) ? location : py::none(),
                                  "pool_pre_ping"_a = true);
}

}  // namespace

ORVEL_MODULE(bigquery, m) {
  m.doc() = "BigQuery engine factory: one cached engine per argument set.";
  b::Module mod(m);

  mod.import_module("json");
  mod.import_from("functools", "lru_cache");
  b::needs_extra(mod, "bigquery", [&] {
    mod.import_from("sqlalchemy", "create_engine");
    mod.import_from("sqlalchemy.engine", "Engine");
    mod.import_from("sqlalchemy.engine", "URL");
    // SQLAlchemy loads the dialect only when an engine is made: checked now, so that a
    // missing extra shows at import.
    b::require_module("sqlalchemy_bigquery");
  });

  py::object factory = b::function(
      mod,
      {.name = "create_bigquery_engine",
       .doc = kDoc,
       .params = {{"project_id", "str", {}, b::Kind::KeywordOnly},
                  {"credentials_json", "str", {}, b::Kind::KeywordOnly},
                  {"dataset", "str", py::str(""), b::Kind::KeywordOnly},
                  {"location", "str", py::str(""), b::Kind::KeywordOnly}},
       .returns = "Engine"},
      [mod](const b::Args& a) { return create_bigquery_engine(mod, a); });
  mod.set("create_bigquery_engine", mod.get("lru_cache")("maxsize"_a = 256)(factory));
}
