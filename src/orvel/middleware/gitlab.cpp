// orvel.middleware.gitlab: the thread's GitLab project cloned into the sandbox on a fresh
// work branch, with commit, push and merge-request tools and a prompt section.
// What GitHub does alike lives in the shared repository library; this module keeps the
// nested project paths, the `oauth2` token URL of the clone and the merge request over HTTP.
#include <string>

#include "bridge.hpp"
#include "repos.hpp"

namespace b = orvel::bridge;
namespace r = orvel::repos;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// {mr_status} is the same name as status_key in kGitLab, so the two have to change together.
constexpr const char* kGitLabSystemPrompt = R"(## GitLab Repository

This session is connected to a GitLab project. The repository has been cloned
and a unique branch has been created for your work.

- Project: {target_repository}
- Working Branch: {head_branch}
- Local Path: {repo_path}
{mr_status}

All file operations will affect this cloned repository.

## Git Workflow

After making code changes:
1. Use `git_commit(message)` with a semantic commit message
2. Use `git_push()` to push changes to the remote branch
Always commit AND push after making changes

OPTIONAL: Use `create_merge_request(title, description)` to create a merge request)";

constexpr const char* kCreateMergeRequestDescription =
    "Create a GitLab merge request with a custom title and description. Use this after pushing changes to create a "
    "merge request. Returns existing MR URL if one already exists for this thread.";

// Counterpart of kGitHub with the same fields. repo_param repeats the parameter name of
// _get_repo_path below, and token_getter names the method that __init__ passes to the
// merge-request tool.
const r::Provider kGitLab = {
    .name = "GitLab",
    .provider_value = "GITLAB",
    .middleware = "GitLabMiddleware",
    .state = "GitLabState",
    .runtime = "ToolRuntime[None, GitLabState]",
    .repo_param = "target_repository",
    .token_param = "gitlab_token",
    .token_getter = "_get_gitlab_token",
    .token_missing = "GitLab token not configured.",
    .skip_message = "Skipping GitLab, operating in data analysis mode only",
    .prompt = "GITLAB_SYSTEM_PROMPT",
    .status_key = "mr_status",
    .status_prefix = "- Merge Request: ",
    .review_exists = "Merge request exists: ",
    .no_review = "No merge request exists yet. Use create_merge_request(title, description) to create one.",
    .push_description =
        "Push commits to the remote branch. Use create_merge_request() after pushing to create a merge request.",
};

using r::text;

// A fixed text, so the refusal can be shown to the model without any part of the token in it.
constexpr const char* kMalformedToken =
    "Error: GitLab token is malformed (control or non-ASCII characters, or blanks around it)";

// A token the HTTP header can carry as it is: printable ASCII with no blank at either end.
// Anything else would be refused by the HTTP library with an error that quotes it.
bool well_formed_token(py::handle token) {
  // The order of the tests matters: the length macro may be used on a str object only, so the type
  // is checked first. An empty token is refused before its characters are looked at.
  return PyUnicode_Check(token.ptr()) && PyUnicode_GET_LENGTH(token.ptr()) > 0 && b::header_safe(token);
}

// The reply's body when it is a JSON object, otherwise none: a proxy in front of GitLab
// answers with an HTML page, a refusal may be plain text, and `null` or a list is no reply
// GitLab gives.
py::object json_object(py::handle reply) {
  py::object body;
  try {
    body = reply.attr("json")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // JSONDecodeError and UnicodeDecodeError alike
    return py::none();
  }
  return PyDict_Check(body.ptr()) ? body : py::none();
}

}  // namespace

PYBIND11_MODULE(gitlab, m) {
  m.doc() = "GitLab repository middleware: work branch, commit, push and merge request.";
  b::Module mod(m);

  r::import_standard(mod);
  // urllib's quote as `urlquote`: `quote` is shlex's, for the sandbox commands.
  mod.set("urlquote", py::module_::import("urllib.parse").attr("quote"));
  mod.import_module("httpx");
  r::import_framework(mod);
  r::define_logger(mod);

  // Deployment settings. The lifecycle reads the host and the address at every clone and
  // the merge-request tool reads GITLAB_API_BASE at every call.
  py::object host = r::setting("ORVEL_GITLAB_HOST", text("gitlab.com"));
  mod.set("GITLAB_HOST", host);
  mod.set("GIT_BOT_EMAIL", r::setting("ORVEL_GIT_BOT_EMAIL", text("brinwork-ai@users.noreply.github.com")));
  mod.set("GITLAB_API_BASE", text("https://") + host + text("/api/v4"));

  r::define_state(mod, "GitLabState",
                  "GitLab state uses the same field names as GitHubState for frontend compatibility.\n\n"
                  "The merge request's URL is kept in `pull_request_url`.");
  mod.set("GITLAB_SYSTEM_PROMPT", py::str(kGitLabSystemPrompt));
  mod.set("RepoPathGetter", r::type_expression(mod, "Callable[[str], tuple[str, str]]"));

  mod.set("_git_commit_tool_generator", r::commit_tool_generator(mod, kGitLab));
  mod.set("_git_push_tool_generator", r::push_tool_generator(mod, kGitLab));

  const char* mr_builder = "_create_merge_request_tool_generator";
  mod.set(
      mr_builder,
      b::function(
          mod,
          {.name = mr_builder,
           .doc = "Generate the create_merge_request tool.",
           .params = {{"get_gitlab_token", "Callable[[], str]"}},
           .returns = "BaseTool"},
          [mod, mr_builder](const b::Args& a) {
            py::object create_merge_request = b::function(
                mod,
                {.name = "create_merge_request",
                 .qualname = std::string(mr_builder) + ".<locals>.create_merge_request",
                 .params = {{"title", "str"}, {"description", "str"}, {"runtime", kGitLab.runtime}},
                 .returns = "str | Command"},
                {a[0]},
                [mod](const b::Args& t, const b::Captures& c) -> py::object {
                  const py::object& get_gitlab_token = c[0];
                  const py::object &title = t[0], &description = t[1], &runtime = t[2];
                  r::ReviewRequest request = r::review_request(runtime, "Merge request already exists: ");
                  if (request.answer) return request.answer;
                  const py::object &target = request.target, &head = request.head;
                  const py::object base = b::truthy(request.base) ? request.base : text("main");
                  // Branch names only, as for the pushes and pull requests.
                  for (const py::object* branch : {&head, &base})
                    if (!r::valid_branch_name(*branch))
                      return text("Failed to create merge request: not a valid branch name: ") + py::str(*branch);

                  py::object token;
                  try {
                    token = get_gitlab_token();
                  } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    return text("Error: ") + py::str(e.value());
                  }
                  // Refused before any request, with a text that does not hold it.
                  if (!well_formed_token(py::str(token))) return text(kMalformedToken);

                  py::object encoded = mod.get("urlquote")(target, "safe"_a = "");
                  py::object httpx = mod.get("httpx");
                  try {
                    py::object url = py::str(mod.get("GITLAB_API_BASE")) + text("/projects/") + encoded +
                                     text("/merge_requests");
                    py::dict headers;
                    headers["Authorization"] = text("Bearer ") + py::str(token);
                    headers["Content-Type"] = "application/json";
                    py::dict body;
                    body["source_branch"] = head;
                    body["target_branch"] = base;
                    body["title"] = title;
                    body["description"] = description;
                    py::object reply =
                        httpx.attr("post")(url, "headers"_a = headers, "json"_a = body, "timeout"_a = 30);
                    py::object status = reply.attr("status_code");
                    bool created = status.equal(py::int_(200)) || status.equal(py::int_(201));
                    py::object body_object = json_object(reply);
                    py::object raw = reply.attr("text");
                    if (!created) {
                      py::object message = body_object.is_none() ? raw : body_object.attr("get")("message", raw);
                      return text("Failed to create merge request: ") + r::masked(message, token);
                    }
                    // Not GitLab's answer (a proxy's page, say): nothing to record.
                    if (body_object.is_none()) return text("Failed to create merge request: ") + r::masked(raw, token);
                    py::object web_url = body_object.attr("get")("web_url", "");
                    return r::tool_command(mod, "pull_request_url", web_url,
                                           text("Created merge request: ") + py::str(web_url), runtime);
                  } catch (py::error_already_set& e) {
                    if (!e.matches(httpx.attr("RequestError"))) throw;
                    return text("Failed to create merge request: ") + r::masked(e.value(), token);
                  }
                });
            return b::as_tool(mod, py::str(kCreateMergeRequestDescription), create_merge_request);
          }));

  // --- the middleware: what differs from GitHub --------------------------------

  py::object init = b::function(
      mod,
      {.name = "__init__",
       .qualname = "GitLabMiddleware.__init__",
       .params = {{"self"}, {"backend", "SandboxBackendProtocol"}}},
      [mod](const b::Args& a) {
        py::handle self = a[0];
        const py::object& backend = a[1];
        self.attr("backend") = backend;
        py::list tools = r::commit_and_push_tools(mod, backend, self.attr("_get_repo_path"));
        tools.append(b::call(mod.get("_create_merge_request_tool_generator"), self.attr("_get_gitlab_token")));
        self.attr("tools") = tools;
        return py::none();
      });

  py::object get_repo_path = b::function(
      mod,
      {.name = "_get_repo_path",
       .qualname = "GitLabMiddleware._get_repo_path",
       .doc = "Compute the local path for a repository.\n\n"
              "Returns (repo_path, repo_name).\n"
              "GitLab projects can have nested paths like \"group/subgroup/repo\".",
       .params = {{"self"}, {"target_repository", "str"}},
       .returns = "tuple[str, str]"},
      [](const b::Args& a) -> py::object {
        py::object name = a[1].attr("split")("/")[py::int_(-1)];
        return py::make_tuple(text("/home/user/") + name, name);
      });

  r::Clone clone{
      // No command-line login: the token reaches the sandbox only inside the clone URL,
      // through which the clone's later pushes authenticate.
      .before = {},
      .url =
          [](const b::Module& m, py::handle target, py::handle, py::handle token) -> py::object {
            return text("https://oauth2:") + r::url_token(token) + text("@") + py::str(m.get("GITLAB_HOST")) + text("/") +
                   py::str(target) + text(".git");
          },
  };

  r::define_middleware(mod, kGitLab, init, get_repo_path, std::move(clone));
}
