// orvel.databases.connections: turns a stored connection configuration into an engine.
// The configuration is read afresh on every call (the companion's file in CLI mode, the
// web backend's store otherwise); the engines are cached by the factories themselves.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kGetDbEngineDoc = R"(Get a SQLAlchemy engine for a stored database connection.

    Args:
        connection_id: Connection ID (web) or connection name (CLI)
        schema: Optional schema to use
        mode: "cli" or "web" - determines the config source

    Returns:
        SQLAlchemy Engine
    )";

constexpr const char* kNoConfig = "No database configuration found. Set up ~/.orvel/databases.yaml for CLI mode.";
constexpr const char* kWebKeyfile =
    "Invalid keyfile: web connections give the BigQuery key as text in \"password\", not as a file path";
constexpr const char* kWebPostgresHost =
    "Invalid PostgreSQL host: web connections give a host name or an IP address (no socket folder, host list, "
    "user, port or path)";
constexpr const char* kWebTokenUri =
    "Invalid BigQuery key in \"password\": web connections take a \"token_uri\" that is an https URL on "
    "googleapis.com or accounts.google.com, with no user part and no port but 443";
constexpr const char* kWebUniverseDomain =
    "Invalid BigQuery key in \"password\": web connections take no \"universe_domain\" but googleapis.com";

// How one keyword of a factory call is read from the configuration.
struct Key {
  const char* keyword;
  const char* key;              // nullptr: the caller's schema
  const char* fallback = nullptr;  // nullptr: required (read by subscript)
};

struct Row {
  const char* type;
  const char* factory;
  std::vector<Key> keys;
};

// Keys are read in the order listed, so the first missing one is the one reported.
const Row kRows[] = {
    {"SNOWFLAKE",
     "create_snowflake_engine",
     {{"username", "username"},
      {"password", "password"},
      {"account", "host"},
      {"role", "role"},
      {"warehouse", "warehouse"},
      {"database", "database"},
      {"schema", nullptr}}},
    {"DATABRICKS",
     "create_databricks_engine",
     {{"host", "host"}, {"http_path", "warehouse"}, {"token", "password"}, {"catalog", "database"}, {"schema", nullptr}}},
    {"POSTGRES",
     "create_postgres_engine",
     {{"username", "username"}, {"password", "password"}, {"host", "host"}, {"port", "port"}, {"database", "database"}}},
    {"BIGQUERY", "create_bigquery_engine", {}},  // its own reading order: see bigquery_kwargs
    {"CLICKHOUSE",
     "create_clickhouse_engine",
     {{"username", "username"},
      {"password", "password"},
      {"host", "host"},
      {"port", "port", "8443"},
      {"database", "database"}}},
    {"MOTHERDUCK", "create_motherduck_engine", {{"token", "password"}, {"database", "database", ""}}},
};

py::object required(py::handle config, const char* key) {
  PyObject* value = PyObject_GetItem(config.ptr(), py::str(key).ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object with_default(py::handle config, const char* key, py::handle fallback) {
  return config.attr("get")(key, fallback);
}

// The key text comes first: a key file, when named, wins over "password" and is read
// before "host", so a missing file is reported as such.
py::dict bigquery_kwargs(const b::Module& mod, py::handle config) {
  py::object key_text = with_default(config, "password", py::str(""));
  py::object keyfile = with_default(config, "keyfile", py::none());
  if (b::truthy(keyfile)) {
    // The file system would refuse it too, but with a message that names no setting.
    b::refuse_nul("BigQuery", {{"keyfile", keyfile}});
    key_text = mod.get("Path")(keyfile).attr("expanduser")().attr("read_text")();
  }
  py::dict kwargs;
  kwargs["project_id"] = required(config, "host");
  kwargs["credentials_json"] = key_text;
  kwargs["dataset"] = with_default(config, "database", py::str(""));
  kwargs["location"] = with_default(config, "warehouse", py::str(""));
  return kwargs;
}

bool equals(py::handle value, const char* text) {
  int r = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `extra`: keywords for the factory beyond the row's (a web login's settings).
py::object create_engine_from_config(const b::Module& mod, py::handle config, py::handle schema,
                                     const py::dict& extra = py::dict()) {
  py::object type = required(config, "type");
  for (const Row& row : kRows) {
    if (!equals(type, row.type)) continue;
    py::dict kwargs;
    if (std::string_view(row.type) == "BIGQUERY") {
      kwargs = bigquery_kwargs(mod, config);
    } else {
      for (const Key& k : row.keys) {
        if (k.key == nullptr) {
          kwargs[k.keyword] = schema;
        } else if (k.fallback == nullptr) {
          kwargs[k.keyword] = required(config, k.key);
        } else {
          kwargs[k.keyword] = with_default(config, k.key, py::str(k.fallback));
        }
      }
    }
    for (auto [key, value] : extra) kwargs[key] = value;
    py::object factory = mod.get(row.factory);
    return factory(**kwargs);
  }
  // Formatted as the f-string formats it: the type may be any object, any text.
  b::raise(PyExc_ValueError, py::str("Unsupported connection type: {}").format(type));
}

// Whether `host` (lower case) is a Google host that serves tokens: "googleapis.com", a name
// under it, or "accounts.google.com".
bool is_google_host(std::string_view host) {
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  constexpr std::string_view domain = ".googleapis.com";
  if (host == domain.substr(1) || host == "accounts.google.com") return true;
  if (host.size() <= domain.size() || !host.ends_with(domain)) return false;
  // One or more non-empty labels before ".googleapis.com".
  std::string_view labels = host.substr(0, host.size() - domain.size());
  return labels.front() != '.' && labels.back() != '.' && labels.find("..") == std::string_view::npos;
}

// Whether `uri` is an https URL on a Google host, with no user part and no port but 443. Only
// printable ASCII without blanks or "\\" is taken, so that no URL parser on the way reads
// another host out of it. Scheme and host may be written in any case.
bool is_google_token_uri(py::handle uri) {
  if (!PyUnicode_Check(uri.ptr()) || !PyUnicode_IS_ASCII(uri.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(uri.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  std::string_view text(data, static_cast<std::size_t>(size));
  for (char c : text)
    if (c <= ' ' || c > '~' || c == '\\') return false;
  // The scheme and authority, up to the first "/", "?" or "#" after "https://".
  constexpr std::string_view scheme = "https://";
  std::size_t end = text.find_first_of("/?#", std::min(text.size(), scheme.size()));
  std::string head(text.substr(0, end));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!head.starts_with(scheme)) return false;
  std::string_view authority = std::string_view(head).substr(scheme.size());
  if (authority.find('@') != std::string_view::npos) return false;
  std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.substr(colon + 1) != "443") return false;
  return is_google_host(authority.substr(0, colon));
}

// A web user's BigQuery key: the Google auth library POSTs to its "token_uri" as it stands, and
// its "universe_domain" moves the API host, so either could make the server send requests (and
// show their replies) wherever the key says. A key that is no JSON object is left to the factory.
void refuse_foreign_google_endpoints(py::handle config) {
  py::object key_text = with_default(config, "password", py::str(""));
  if (!PyUnicode_Check(key_text.ptr())) return;
  py::object key;
  try {
    key = py::module_::import("json").attr("loads")(key_text);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) return;
    throw;
  }
  if (!PyDict_Check(key.ptr())) return;
  py::dict fields = py::reinterpret_borrow<py::dict>(key);
  // A key without "token_uri" is refused by the auth library itself, before any request.
  if (fields.contains("token_uri") && !is_google_token_uri(fields["token_uri"]))
    b::raise(PyExc_ValueError, kWebTokenUri);
  if (fields.contains("universe_domain") && !equals(fields["universe_domain"], "googleapis.com"))
    b::raise(PyExc_ValueError, kWebUniverseDomain);
}

// A web connection's settings come from a web user, not from whoever runs the server: they
// must not make the server read its own files (a BigQuery key file, which would also lend the
// server's Google identity), reach its local sockets (a PostgreSQL host that libpq takes as
// a socket folder, an abstract socket or a host list), reach the server itself or its cloud's
// metadata service over the network (a loopback, unspecified, link-local or metadata address,
// in any spelling or behind a name), send requests elsewhere (a BigQuery key's endpoints) or
// log in as the server (its PostgreSQL client certificate, password file or Kerberos ticket).
// Checked before anything is read or built. Returns the keywords a PostgreSQL factory gets
// beyond the row's: the checked addresses, so that the name cannot be pointed elsewhere after
// the check, and a login by the user's password alone.
py::dict refuse_server_resources(py::handle config) {
  if (b::truthy(with_default(config, "keyfile", py::none()))) b::raise(PyExc_ValueError, kWebKeyfile);
  py::object type = with_default(config, "type", py::none());
  if (equals(type, "BIGQUERY")) refuse_foreign_google_endpoints(config);
  const bool postgres = equals(type, "POSTGRES");
  if (!postgres && !equals(type, "CLICKHOUSE")) return py::dict();
  py::dict extra;
  if (postgres) {
    extra["hostaddr"] = py::str("");  // no address checked: libpq resolves the name itself
    extra["password_only"] = py::bool_(true);
  }
  py::object host = with_default(config, "host", py::none());
  if (!b::truthy(host)) return extra;  // missing or empty: the dispatch and the factory report it
  py::module_ utils = py::module_::import("orvel.databases.utils");
  py::object is_host = utils.attr("is_host_name_or_address");
  if (!b::truthy(b::call(is_host, host))) {
    if (postgres) b::raise(PyExc_ValueError, kWebPostgresHost);
    return extra;  // the ClickHouse factory refuses it, in every mode
  }
  py::object addresses = utils.attr("web_host_addresses")(postgres ? "PostgreSQL" : "ClickHouse", host);
  if (postgres) extra["hostaddr"] = py::str(",").attr("join")(addresses);
  return extra;
}

// `from backend.services.databases import get_database_config`, at call time: the web
// backend need not exist where only CLI mode is used.
py::object web_lookup() {
  py::object module = py::module_::import("backend.services.databases");
  if (!py::hasattr(module, "get_database_config"))
    b::raise(PyExc_ImportError, "cannot import name 'get_database_config' from 'backend.services.databases'");
  return module.attr("get_database_config");
}

// `from orvel.databases.<kind> import create_<kind>_engine`. A factory whose module cannot load
// because its extra is not installed (a dependency outside this package missing) is replaced
// by a stand-in of the same name, so that the other connection types keep working: called, it
// loads the module, which raises the ModuleNotFoundError naming the extra to install (or, once
// installed, calls the factory).
void import_factory(const b::Module& mod, const std::string& kind) {
  const std::string module = "orvel.databases." + kind;
  const std::string name = "create_" + kind + "_engine";
  try {
    mod.import_from(module.c_str(), name.c_str());
    return;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = e.value().attr("name");
    // A module of this package itself missing is a broken install, not a missing extra.
    if (missing.is_none() || b::str(missing) == "orvel" || b::str(missing).starts_with("orvel.")) throw;
  }
  const std::string doc = "Stands in for " + name + " of " + module +
                          ", whose extra is not installed: loads that module, which raises ModuleNotFoundError "
                          "naming the extra to install, and calls its factory once it loads.";
  mod.set(name.c_str(),
          b::function(mod,
                      {.name = name,
                       .doc = doc.c_str(),
                       .params = {{"kwargs", nullptr, {}, b::Kind::VarKeyword}},
                       .returns = "Engine"},
                      [module, name](const b::Args& a) {
                        py::object factory = py::module_::import(module.c_str()).attr(name.c_str());
                        return b::call_with_keywords(factory, py::tuple(), py::dict(), a[0]);
                      }));
}

}  // namespace

ORVEL_MODULE(connections, m) {
  m.doc() = "Connection dispatcher: a stored connection configuration to a SQLAlchemy engine.";
  b::Module mod(m);

  mod.import_from("pathlib", "Path");
  mod.import_from("typing", "Any");
  mod.import_from("typing", "Literal");
  b::needs_extra(mod, "warehouse", [&] { mod.import_from("sqlalchemy.engine", "Engine"); });
  mod.import_from("orvel_cli.lib.databases", "get_local_database_config");
  for (const char* kind : {"bigquery", "clickhouse", "databricks", "motherduck", "postgres", "snowflake"})
    import_factory(mod, kind);

  mod.set("get_db_engine",
          b::function(mod,
                      {.name = "get_db_engine",
                       .doc = kGetDbEngineDoc,
                       .params = {{"connection_id", "str | None", py::none()},
                                  {"schema", "str", py::str("")},
                                  {"mode", "Literal['cli', 'web']", py::str("web")}},
                       .returns = "Engine"},
                      [mod](const b::Args& a) {
                        const py::object& connection_id = a[0];
                        py::object config = py::none();
                        py::dict web_login;
                        if (equals(a[2], "cli")) {
                          config = b::call(mod.get("get_local_database_config"), connection_id);
                        } else if (b::truthy(connection_id)) {
                          config = b::call(web_lookup(), connection_id);
                          if (!config.is_none()) web_login = refuse_server_resources(config);
                        }
                        if (config.is_none()) b::raise(PyExc_ValueError, kNoConfig);
                        if (!web_login.empty()) return create_engine_from_config(mod, config, a[1], web_login);
                        return mod.get("_create_engine_from_config")(config, "schema"_a = a[1]);
                      }));

  mod.set("_create_engine_from_config",
          b::function(mod,
                      {.name = "_create_engine_from_config",
                       .doc = "Create engine from config dict. Engines are cached at source.",
                       .params = {{"config", "dict[str, Any]"}, {"schema", "str", py::str("")}},
                       .returns = "Engine"},
                      [mod](const b::Args& a) { return create_engine_from_config(mod, a[0], a[1]); }));
}
