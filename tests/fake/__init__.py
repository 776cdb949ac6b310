"""Fakes of the platform's services for the end-to-end tests (standard library only)."""
