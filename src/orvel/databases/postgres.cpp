// orvel.databases.postgres: cached SQLAlchemy engines for PostgreSQL, over the URL that
// orvel.databases.utils builds.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kMissing = "username, password, host, database are required for Postgres";

}  // namespace

ORVEL_MODULE(postgres, m) {
  m.doc() = "PostgreSQL engine factory: one cached engine per argument set.";
  b::Module mod(m);

  mod.import_from("functools", "lru_cache");
  b::needs_extra(mod, "postgres", [&] {
    mod.import_from("sqlalchemy", "create_engine");
    mod.import_from("sqlalchemy.engine", "Engine");
    // SQLAlchemy loads the driver (psycopg, named in the URL) only when an engine is made:
    // checked now, so that a missing extra shows at import.
    b::require_module("psycopg");
  });
  mod.import_from("orvel.databases.utils", "build_postgres_url");

  const auto kw = b::Kind::KeywordOnly;
  py::object factory = b::function(
      mod,
      {.name = "create_postgres_engine",
       .doc = "Create a SQLAlchemy Engine for PostgreSQL.",
       .params = {{"username", "str", {}, kw},
                  {"password", "str", {}, kw},
                  {"host", "str", {}, kw},
                  {"port", "str | int", {}, kw},
                  {"database", "str", {}, kw}},
       .returns = "Engine"},
      [mod](const b::Args& a) {
        // The port takes no part: empty means the server's default one.
        if (!b::truthy(a[0]) || !b::truthy(a[1]) || !b::truthy(a[2]) || !b::truthy(a[4]))
          b::raise(PyExc_ValueError, kMissing);
        // libpq reads its connection string up to the first NUL: the rest of that value and
        // every setting after it would be dropped without a word (another port, no password).
        b::refuse_nul("PostgreSQL", {{"username", a[0]}, {"password", a[1]}, {"host", a[2]}, {"port", a[3]},
                                     {"database", a[4]}});
        py::object url = mod.get("build_postgres_url")("username"_a = a[0], "password"_a = a[1], "host"_a = a[2],
                                                        "port"_a = a[3], "database"_a = a[4]);
        return mod.get("create_engine")(url, "pool_pre_ping"_a = true);
      });
  mod.set("create_postgres_engine", mod.get("lru_cache")("maxsize"_a = 256)(factory));
}
