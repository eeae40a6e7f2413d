"""The error a failed library call raises."""
import re

# One trail segment at the end of a description: " :From HAP_GetPos ", " :from HAP_Open",
# " from HAP_StartServer", " :from ZDC_GetPacket(Server Error)".
_SEGMENT = re.compile(r"\s*:?\s*[Ff]rom\s+([A-Za-z_][A-Za-z0-9_]*)(?:\([^()]*\))?\s*$")


def split_trail(description):
    """(first message, names of the layers the error passed through, innermost first)."""
    names = []
    text = description
    for _ in range(len(description)):  # each round strips at least one character
        m = _SEGMENT.search(text)
        if not m or m.start() == 0:
            break
        names.append(m.group(1))
        text = text[:m.start()]
    names.reverse()
    return text.strip(), tuple(names)


class Error(Exception):
    """A library call failed.

    number: the error number; description: the library's whole text; message: its first message;
    trail: the layers the error passed through, innermost first; call: the C function called.
    """

    def __init__(self, call, number, description):
        self.call = call
        self.number = number
        self.description = description
        self.message, self.trail = split_trail(description)
        super().__init__(f"{call}: error {number}: {description}")
