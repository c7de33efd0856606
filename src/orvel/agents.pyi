from typing import Any

from orvel.graph import create_orvel_agent as create_orvel_agent

# What `create_orvel_agent(checkpointer=None, mode="web")` returned when the module was loaded.
orvel_web_agent: Any
