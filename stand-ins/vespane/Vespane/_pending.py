"""Placeholders for library functions that this build does not provide yet."""


def pending(module, name):
    """A function `module.name` that raises NotImplementedError naming itself when called."""

    def placeholder(*args, **kwargs):
        raise NotImplementedError(f"{module}.{name} is not available in this Vespane build yet")

    placeholder.__name__ = placeholder.__qualname__ = name
    placeholder.__module__ = module
    placeholder.__doc__ = f"Not available in this Vespane build yet (raises NotImplementedError)."
    return placeholder
