"""The import program of the desktop edition: moves the data of a terminal
edition of Larkspire (a folder with ``run.sh`` and ``var/larkspire.db``) into
the desktop data directory.

Run as ``python -s -B -m larkspire.datamove COMMAND …``.  Every command writes
JSON lines on standard output: any number of events (``phase``/``progress``)
and then exactly one answer with ``ok``; free text goes to standard error.
No secret value is ever written to any output.
"""
