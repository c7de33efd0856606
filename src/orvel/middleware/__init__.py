"""Agent middleware: file and shell tools, sandboxes, repositories, conversation aids."""
