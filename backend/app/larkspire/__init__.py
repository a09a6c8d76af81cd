"""Larkspire backend service (development and test stand-in)."""

VERSION = "0.1.0"
