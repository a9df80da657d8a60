"""The package's exceptions; the extension raises them by the library's status."""


class LumoError(Exception):
    """A failure reported by the Lumo library; ``status`` is its status code."""

    status = 0


class DataError(LumoError):
    """The data is not a Lumo page or image, or it is corrupt or truncated."""

    status = 2


class LimitError(DataError):
    """The page exceeds a decoding limit (``max_pixels``, ``max_wavelet_pixels``, ``max_work``)."""

    status = 2


class ArgumentError(LumoError, ValueError):
    """An argument out of range: an option, a segment outside the page, a wrong array."""

    status = 1


class OutOfMemoryError(LumoError, MemoryError):
    """The library ran out of memory."""

    status = 3


class FileError(LumoError, OSError):
    """A file could not be opened."""

    status = 4


class UnavailableError(LumoError):
    """The page has nothing to render for the request (the background of a bilevel page)."""

    status = 5


class CancelledError(LumoError):
    """A progress callback asked the call to stop."""

    status = 6


_BY_STATUS = {1: ArgumentError, 2: DataError, 3: OutOfMemoryError, 4: FileError,
              5: UnavailableError, 6: CancelledError}


def exception_for(status: int, message: str) -> type:
    """The class of exception for a status and message of the library."""
    if status == 2 and "limit" in message.lower():
        return LimitError
    return _BY_STATUS.get(status, LumoError)
