"""The smallest module of the package: one function that answers 0."""

def p1() -> int:
    """Returns 0; takes no arguments."""
