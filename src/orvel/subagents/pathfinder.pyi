from orvel.middleware.subagents import SubAgent as SubAgent

EXPLORE_SYSTEM_PROMPT: str

def get_explore_subagent() -> SubAgent:
    """Create and return the explore subagent configuration."""
