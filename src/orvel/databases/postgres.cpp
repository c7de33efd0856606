// orvel.databases.postgres: cached SQLAlchemy engines for PostgreSQL, over the URL that
// orvel.databases.utils builds.
#include <cstddef>
#include <utility>

#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kMissing = "username, password, host, database are required for Postgres";

constexpr const char* kDoc = R"(Create a SQLAlchemy Engine for PostgreSQL.

    `hostaddr` (optional): the addresses, comma-separated, that `host` was checked to resolve
    to; connections go to them, and `host` is kept for TLS verification. `password_only`
    (default False): log in by `password` alone, never by this process's client certificate,
    password file or Kerberos ticket, and refuse a server that asks for no password (this needs
    libpq 16 or later, as psycopg's binary package brings).
    )";

// A login by the given password alone, for users whose identity is not this process's: libpq
// would otherwise present this process's client certificate (~/.postgresql/postgresql.crt),
// its password file and its Kerberos ticket to any server that asks, and would let a server
// that asks for no password at all (trust, a certificate alone) in as whoever is named.
const std::pair<const char*, const char*> kPasswordOnly[] = {
    {"sslcertmode", "disable"},
    {"require_auth", "scram-sha-256,md5,password"},
    {"gssencmode", "disable"},
    {"passfile", "/dev/null/passfile"},  // a file that cannot exist
};

// libpq's connection settings for a checked address and a password-only login; empty when
// neither is asked for.
py::dict connect_args(py::handle host, py::handle hostaddr, py::handle password_only) {
  py::dict args;
  if (b::truthy(hostaddr)) {
    // libpq pairs hosts and addresses one by one. The name stays what TLS checks the
    // server's certificate against; the addresses are the ones connected to, so the name
    // cannot be pointed elsewhere once the caller checked them.
    py::object sep = py::str(",");
    if (!b::truthy(host.attr("__contains__")(sep))) {
      py::list hosts;
      const std::size_t count = py::cast<std::size_t>(hostaddr.attr("count")(sep)) + 1;
      for (std::size_t i = 0; i < count; ++i) hosts.append(host);
      args["host"] = sep.attr("join")(hosts);
    }
    args["hostaddr"] = hostaddr;
  }
  if (b::truthy(password_only))
    for (const auto& [key, value] : kPasswordOnly) args[key] = py::str(value);
  return args;
}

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
       .doc = kDoc,
       .params = {{"username", "str", {}, kw},
                  {"password", "str", {}, kw},
                  {"host", "str", {}, kw},
                  {"port", "str | int", {}, kw},
                  {"database", "str", {}, kw},
                  {"hostaddr", "str", py::str(""), kw},
                  {"password_only", "bool", py::bool_(false), kw}},
       .returns = "Engine"},
      [mod](const b::Args& a) {
        // The port takes no part: empty means the server's default one.
        if (!b::truthy(a[0]) || !b::truthy(a[1]) || !b::truthy(a[2]) || !b::truthy(a[4]))
          b::raise(PyExc_ValueError, kMissing);
        // libpq reads its connection string up to the first NUL: the rest of that value and
        // every setting after it would be dropped without a word (another port, no password).
        b::refuse_nul("PostgreSQL", {{"username", a[0]}, {"password", a[1]}, {"host", a[2]}, {"port", a[3]},
                                     {"database", a[4]}, {"hostaddr", a[5]}});
        py::object url = mod.get("build_postgres_url")("username"_a = a[0], "password"_a = a[1], "host"_a = a[2],
                                                        "port"_a = a[3], "database"_a = a[4]);
        py::dict args = connect_args(a[2], a[5], a[6]);
        if (args.empty()) return mod.get("create_engine")(url, "pool_pre_ping"_a = true);
        return mod.get("create_engine")(url, "pool_pre_ping"_a = true, "connect_args"_a = args);
      });
  mod.set("create_postgres_engine", mod.get("lru_cache")("maxsize"_a = 256)(factory));
}
