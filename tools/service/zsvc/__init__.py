"""Modules of the Zelvo service emulator."""
