"""Capability layer of the orvel data-pipeline and analytics agent."""
