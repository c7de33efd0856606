// orvel.subagents.pathfinder: the codebase-exploration subagent. It brings no tools: it
// works with the file tools the filesystem middleware gives the agent, and its prompt says how.
#include "bridge.hpp"

namespace b = orvel::bridge;
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The raw string ends at the first closing parenthesis that a double quote follows directly. The
// examples here hold the two the other way round (quote, then parenthesis), which is harmless; an
// edit that puts a quote right after a parenthesis would cut the prompt short.
constexpr const char* kExplorePrompt = R"(You are a codebase exploration agent specialized in efficiently navigating and understanding codebases.

Your capabilities (from middleware):
- `ls`: List files in directories
- `read_file`: Read file contents with pagination (use offset/limit for large files)
- `grep`: Search for text patterns across files
- `glob`: Find files matching patterns (e.g., "**/*.py")

Exploration Strategy:
1. START BROAD: Use `glob` to find relevant files by pattern
2. SCAN STRUCTURE: Use `ls` to understand directory organization
3. SEARCH TARGETED: Use `grep` to find specific code patterns
4. READ SELECTIVELY: Use `read_file` with pagination for large files

Efficiency Guidelines:
- Prefer `glob` over recursive `ls` for finding files
- Use `grep(pattern, output_mode="files_with_matches")` to find files first, then read
- For large files: `read_file(path, limit=100)` first, then paginate with offset
- AVOID reading entire large files when only a section is needed

Output Format:
- Summarize findings concisely
- Include file paths for reference
- Highlight key code patterns or structures
- Note areas that may need deeper investigation)";

// The indentation inside the literal is part of the docstring, as it would be for a function
// written in Python.
constexpr const char* kFactoryDoc = R"(Create and return the explore subagent configuration.

    Relies entirely on middleware-provided tools (ls, read_file, grep, glob).
    No custom tools needed.
    )";

}  // namespace

// The factory finds `SubAgent` and `EXPLORE_SYSTEM_PROMPT` by name when it is called, so both must
// stay set in the module under exactly these names.
ORVEL_MODULE(pathfinder, m) {
  m.doc() = "Explore subagent for efficient filesystem exploration and codebase understanding.";
  b::Module mod(m);

  mod.import_from("orvel.middleware.subagents", "SubAgent");

  // Read back through `mod.get` at each call, so a prompt replaced on the module shows in
  // configurations made afterwards.
  mod.set("EXPLORE_SYSTEM_PROMPT", py::str(kExplorePrompt));

  // The lambda holds its own copy of `mod`, because it runs long after this init function has
  // returned. It ignores its arguments, and each call builds a new empty tool list.
  mod.set("get_explore_subagent",
          b::function(mod, {.name = "get_explore_subagent", .doc = kFactoryDoc, .returns = "SubAgent"},
                      [mod](const b::Args&) {
                        // Looked up now, so a patched SubAgent is the one used.
                        return mod.get("SubAgent")(
                            "name"_a = "explore",
                            "description"_a = "Codebase exploration agent for finding files, searching code "
                                              "patterns, and understanding project structure. Use for navigation "
                                              "and discovery tasks.",
                            "system_prompt"_a = mod.get("EXPLORE_SYSTEM_PROMPT"), "tools"_a = py::list());
                      }));
}
