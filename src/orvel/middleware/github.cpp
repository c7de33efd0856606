// orvel.middleware.github: the thread's GitHub repository cloned into the sandbox on a
// fresh work branch, with commit, push and pull-request tools and a prompt section.
// What GitLab does alike lives in the shared repository library; this module keeps the
// owner/name repository path, the `gh` login and token URL of the clone, and `gh pr create`.
#include <string>

#include "bridge.hpp"
#include "repos.hpp"

namespace b = orvel::bridge;
namespace r = orvel::repos;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The placeholder {pr_status} has the same spelling as kGitHub.status_key, so the two must be
// renamed together. The tool calls quoted in the text, such as create_pull_request(title, body),
// must likewise follow the parameter lists of the real tools.
constexpr const char* kGitHubSystemPrompt = R"(## GitHub Repository

This session is connected to a GitHub repository. The repository has been cloned
and a unique branch has been created for your work.

- Repository: {target_repository}
- Working Branch: {head_branch}
- Local Path: {repo_path}
{pr_status}

All file operations will affect this cloned repository.

## Git Workflow

After making code changes:
1. Use `git_commit(message)` with a semantic commit message
2. Use `git_push()` to push changes to the remote branch
Always commit AND push after making changes

OPTIONAL: Use `create_pull_request(title, body)` to create a PR)";

constexpr const char* kCreatePullRequestDescription =
    "Create a pull request with a custom title and body. Use this if you need more control over PR content than "
    "git_push provides. Returns existing PR URL if one already exists for this thread.";

// Several of these strings repeat names that are defined elsewhere in this module: .state is the
// class name passed to define_state, .prompt is the module attribute holding the system prompt,
// and .runtime is the annotation on the runtime parameter of create_pull_request. Changing one
// side alone leaves the other pointing at a name that is not there.
const r::Provider kGitHub = {
    .name = "GitHub",
    .provider_value = "GITHUB",
    .middleware = "GitHubMiddleware",
    .state = "GitHubState",
    .runtime = "ToolRuntime[None, GitHubState]",
    .repo_param = "target_repo",
    .token_param = "github_token",
    .token_getter = "_get_github_token",
    .token_missing = "GitHub token not configured.",
    .skip_message = "Skipping GitHub, operating in data analysis mode only",
    .prompt = "GITHUB_SYSTEM_PROMPT",
    .status_key = "pr_status",
    .status_prefix = "- Pull Request: ",
    .review_exists = "PR exists: ",
    .no_review = "No PR exists yet. Use create_pull_request(title, body) to create one.",
    .push_description = "Push commits to the remote branch. Use create_pull_request() after pushing to create a PR.",
};

using r::text;

// The address that `gh pr create` printed: the last line that is one. The backend joins
// standard output and standard error, where `gh` writes its warnings; output with no such
// line is taken whole.
py::object pull_request_address(py::handle output) {
  py::object whole = py::str(output).attr("strip")();
  py::list lines = whole.attr("splitlines")();
  py::tuple schemes = py::make_tuple(text("https://"), text("http://"));
  // The index has to be signed: counting down with an unsigned one would never end the loop. Empty
  // output has no lines, so i starts at -1, the loop is skipped and the empty string is returned.
  for (Py_ssize_t i = py::len(lines) - 1; i >= 0; --i) {
    py::object line = lines[static_cast<std::size_t>(i)].attr("strip")();
    // Python's startswith accepts a tuple of prefixes, so one call tests both schemes. The address
    // must open the line; one in the middle of a sentence does not count.
    if (b::truthy(line.attr("startswith")(schemes))) return line;
  }
  return whole;
}

}  // namespace

PYBIND11_MODULE(github, m) {
  m.doc() = "GitHub repository middleware: work branch, commit, push and pull request.";
  b::Module mod(m);

  r::import_standard(mod);
  r::import_framework(mod);
  r::define_logger(mod);

  // Deployment settings, read by the lifecycle at every clone.
  mod.set("GITHUB_HOST", r::setting("ORVEL_GITHUB_HOST", text("github.com")));
  mod.set("GIT_BOT_EMAIL", r::setting("ORVEL_GIT_BOT_EMAIL", text("brinwork-ai@users.noreply.github.com")));

  r::define_state(mod, "GitHubState", nullptr);
  mod.set("GITHUB_SYSTEM_PROMPT", py::str(kGitHubSystemPrompt));
  // The tuple is (local path, owner, name). The pull-request tool reads element 0, and the clone
  // address is built from elements 1 and 2, so the order is fixed.
  mod.set("RepoPathGetter", r::type_expression(mod, "Callable[[str], tuple[str, str, str]]"));

  mod.set("_git_commit_tool_generator", r::commit_tool_generator(mod, kGitHub));
  mod.set("_git_push_tool_generator", r::push_tool_generator(mod, kGitHub));

  // The lambda below copies only this pointer. That is enough because a string literal lives as
  // long as the program, well past the end of module initialisation.
  const char* pr_builder = "_create_pull_request_tool_generator";
  mod.set(pr_builder,
          b::function(
              mod,
              {.name = pr_builder,
               .doc = "Generate the create_pull_request tool.",
               .params = {{"backend", "SandboxBackendProtocol"}, {"get_repo_path", "RepoPathGetter"}},
               .returns = "BaseTool"},
              [mod, pr_builder](const b::Args& a) {
                // A new tool function is built for each call of the generator. Its captures {a[0],
                // a[1]} come back as c[0] and c[1], while t holds the arguments of the tool call
                // itself, so the order of both lists matters.
                py::object create_pull_request = b::function(
                    mod,
                    {.name = "create_pull_request",
                     .qualname = std::string(pr_builder) + ".<locals>.create_pull_request",
                     .params = {{"title", "str"}, {"body", "str"}, {"runtime", kGitHub.runtime}},
                     .returns = "str | Command"},
                    {a[0], a[1]},
                    [mod](const b::Args& t, const b::Captures& c) -> py::object {
                      const py::object &backend = c[0], &get_repo_path = c[1];
                      const py::object &title = t[0], &body = t[1], &runtime = t[2];
                      r::ReviewRequest request = r::review_request(runtime, "PR already exists: ");
                      // This tests whether an object is held at all, not whether it is truthy in
                      // Python, so even an empty answer would end the call here.
                      if (request.answer) return request.answer;
                      const py::object &target = request.target, &head = request.head, &base = request.base;
                      // Branch names only: `gh` would take anything else as an option.
                      for (const py::object* branch : {&head, &base})
                        if (b::truthy(*branch) && !r::valid_branch_name(*branch))
                          return text("Failed to create PR: not a valid branch name: ") + py::str(*branch);
                      py::object repo_path = b::call(get_repo_path, target)[py::int_(0)];
                      // The option carries its own trailing space. With base "main" the command
                      // reads `--base main --head ...`; with no base it goes straight to --head
                      // with a single space, and `gh` picks the target branch itself.
                      py::object base_flag =
                          b::truthy(base) ? text("--base ") + r::quote(mod, base) + text(" ") : text("");
                      // Title and body are free text inside a shell command, so each is quoted;
                      // otherwise a space or quote mark in a title would split the arguments.
                      py::object command = r::cd_prefix(mod, repo_path) + text("gh pr create --title ") +
                                           r::quote(mod, title) + text(" --body ") + r::quote(mod, body) +
                                           text(" ") + base_flag + text("--head ") + r::quote(mod, head);
                      py::object done = b::call(backend.attr("execute"), command);
                      // Returning here keeps error output away from the address search, and
                      // pull_request_url is not recorded for a failed attempt.
                      if (!r::succeeded(done)) return text("Failed to create PR: ") + r::output_of(done);
                      py::object url = pull_request_address(r::output_of(done));
                      return r::tool_command(mod, "pull_request_url", url, text("Created PR: ") + url, runtime);
                    });
                return b::as_tool(mod, py::str(kCreatePullRequestDescription), create_pull_request);
              }));

  // --- the middleware: what differs from GitLab --------------------------------

  py::object init = b::function(
      mod,
      {.name = "__init__",
       .qualname = "GitHubMiddleware.__init__",
       .params = {{"self"}, {"backend", "SandboxBackendProtocol"}}},
      [mod](const b::Args& a) {
        py::handle self = a[0];
        const py::object& backend = a[1];
        self.attr("backend") = backend;
        // Read through self, this is a bound method: the tools can call it with the repository
        // alone, as RepoPathGetter requires, and a subclass override is respected.
        py::object get_repo_path = self.attr("_get_repo_path");
        py::list tools = r::commit_and_push_tools(mod, backend, get_repo_path);
        // The generator is looked up in the module each time a middleware is constructed, so it
        // must already be set there by then.
        tools.append(mod.get("_create_pull_request_tool_generator")(backend, get_repo_path));
        self.attr("tools") = tools;
        return py::none();
      });

  py::object get_repo_path = b::function(
      mod,
      {.name = "_get_repo_path",
       .qualname = "GitHubMiddleware._get_repo_path",
       .doc = "Compute the local path for a repository.",
       .params = {{"self"}, {"target_repo", "str"}},
       .returns = "tuple[str, str, str]"},
      [mod](const b::Args& a) -> py::object {
        const py::object& target = a[1];
        py::list parts = target.attr("split")("/");
        // "acme/site" splits into two parts and passes; "site" gives one and "a/b/c" gives three,
        // and both raise. The check also keeps the two index reads below in range.
        if (parts.size() != 2) r::raise_exception(mod, text("Invalid repository format: ") + py::str(target));
        py::object owner = parts[0], name = parts[1];
        // For "acme/site" the result is ("/home/user/site", "acme", "site"). The directory comes
        // from the name alone.
        return py::make_tuple(text("/home/user/") + name, owner, name);
      });

  // Neither hook captures anything; the module arrives as an argument.
  r::Clone clone{
      .before =
          [](const b::Module& m, py::handle backend, py::handle token) {
            // Best effort: `gh` needs the login for pull requests only.
            b::call(backend.attr("execute"),
                    text("echo ") + r::quote(m, token) + text(" | gh auth login --with-token"));
          },
      .url =
          [](const b::Module& m, py::handle, py::handle located, py::handle token) -> py::object {
            // Borrowing adds a reference of our own, so the caller's tuple is neither taken over
            // nor released early.
            py::object parts = py::reinterpret_borrow<py::object>(located);
            // GitHub accepts x-access-token as the user name when a token serves as the password
            // over HTTPS. For ("/home/user/site", "acme", "site") the path part becomes
            // /acme/site.git. The host is read from the module on each call, so a changed
            // GITHUB_HOST applies to the next clone.
            return text("https://x-access-token:") + r::url_token(token) + text("@") + py::str(m.get("GITHUB_HOST")) +
                   text("/") + parts[py::int_(1)] + text("/") + parts[py::int_(2)] + text(".git");
          },
  };

  // The hooks are moved in, so clone must not be used after this call.
  r::define_middleware(mod, kGitHub, init, get_repo_path, std::move(clone));
}
