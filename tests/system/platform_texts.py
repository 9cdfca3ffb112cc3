"""What the program's output takes from the system it runs on, per platform, in one table.

The failed socket call's text in Go's forms ("bind: address already in use" on Linux; on Windows
the call as Go names it there and Windows' own message: "connectex: No connection could be made
because the target machine actively refused it.") and the program's own name in its usage text.
VORNIX_PLATFORM says which build VORNIX_BIN runs: "linux" (default) or "windows" (the .exe, under
Wine here). Every value is a regular expression. Wine has no message of its own for some Winsock
codes; FormatMessage then fails, and the program says "winapi error #<code>" as Go does.
"""

import os
import re

PLATFORM = os.environ.get("VORNIX_PLATFORM", "linux")

_TEXTS = {
    "linux": {
        "bind_address_not_available": r"bind: cannot assign requested address",
        "bind_address_in_use": r"bind: address already in use",
        "connect_refused": r"connect: connection refused",
    },
    "windows": {
        "bind_address_not_available":
            r"bind: (The requested address is not valid in its context\.|winapi error #10049)",
        "bind_address_in_use":
            r"bind: (Only one usage of each socket address \(protocol/network address/port\) is normally "
            r"permitted\.|winapi error #10048)",
        "connect_refused":
            r"connectex: (No connection could be made because the target machine actively refused it\."
            r"|Connection refused\.)",
    },
}


def text(name: str) -> str:
    """The pattern of the system's part of an error text on this platform."""
    return _TEXTS[PLATFORM][name]


def program_name(binary: str) -> str:
    """The pattern of the program's name as its usage text shows it (its argv[0])."""
    if PLATFORM == "windows":
        return r"[A-Za-z]:\\.*vornix-publish\.exe"  # Wine hands the .exe its Windows path
    return re.escape(binary)
