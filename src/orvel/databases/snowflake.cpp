// orvel.databases.snowflake: cached SQLAlchemy engines for Snowflake, over the URL that
// orvel.databases.utils builds.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kMissing = "Missing required Snowflake credentials: username, password, account";
constexpr const char* kBadAccount = "Invalid Snowflake account: use only letters, digits, '-', '_' and '.'";
constexpr const char* kForeignAccountHost = "Invalid Snowflake account: '.snowflakecomputing.com' may only end it";
constexpr const char* kServiceDomain = ".snowflakecomputing.com";

// The connector joins the account into "https://<account>.snowflakecomputing.com/...", so a
// ':', '/', '#', '?' or '@' in it sends the login to any host. An account that names the
// service's domain is taken as the whole host name, so the domain must end it.
void refuse_foreign_account(py::handle account) {
  PyObject* s = account.ptr();
  if (!PyUnicode_Check(s)) return;  // not a text: the URL builder refuses it
  if (!b::ascii_word(account, "-_.")) b::raise(PyExc_ValueError, kBadAccount);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  py::str domain(kServiceDomain);
  const Py_ssize_t at = PyUnicode_Find(s, domain.ptr(), 0, n, 1);
  if (at == -2) throw py::error_already_set();
  if (at >= 0 && at != n - PyUnicode_GET_LENGTH(domain.ptr())) b::raise(PyExc_ValueError, kForeignAccountHost);
}

}  // namespace

ORVEL_MODULE(snowflake, m) {
  m.doc() = "Snowflake engine factory: one cached engine per argument set.";
  b::Module mod(m);

  mod.import_from("functools", "lru_cache");
  b::needs_extra(mod, "snowflake", [&] {
    mod.import_from("sqlalchemy", "create_engine");
    mod.import_from("sqlalchemy.engine", "Engine");
    // SQLAlchemy loads the dialect (which brings the connector) only when an engine is
    // made: checked now, so that a missing extra shows at import.
    b::require_module("snowflake.sqlalchemy");
  });
  mod.import_from("orvel.databases.utils", "build_snowflake_url");

  const auto kw = b::Kind::KeywordOnly;
  py::object factory = b::function(
      mod,
      {.name = "create_snowflake_engine",
       .doc = "Create a SQLAlchemy Engine for Snowflake.",
       .params = {{"username", "str", {}, kw},
                  {"password", "str", {}, kw},
                  {"account", "str", {}, kw},
                  {"role", "str", {}, kw},
                  {"warehouse", "str", {}, kw},
                  {"database", "str", {}, kw},
                  {"schema", "str", {}, kw}},
       .returns = "Engine"},
      [mod](const b::Args& a) {
        if (!b::truthy(a[0]) || !b::truthy(a[1]) || !b::truthy(a[2])) b::raise(PyExc_ValueError, kMissing);
        b::refuse_nul("Snowflake", {{"username", a[0]}, {"password", a[1]}, {"account", a[2]}, {"role", a[3]},
                                    {"warehouse", a[4]}, {"database", a[5]}, {"schema", a[6]}});
        refuse_foreign_account(a[2]);
        py::object url = mod.get("build_snowflake_url")("username"_a = a[0], "password"_a = a[1], "account"_a = a[2],
                                                         "role"_a = a[3], "warehouse"_a = a[4], "database"_a = a[5],
                                                         "schema"_a = a[6]);
        return mod.get("create_engine")(url, "pool_pre_ping"_a = true);
      });
  mod.set("create_snowflake_engine", mod.get("lru_cache")("maxsize"_a = 256)(factory));
}
