"""What a ``csv=`` argument asks the planners for: no CSV, the quote-parity
rule of the first CSV release, or records as a CSV reader ends them, in a
dialect given as keywords or as a ``csv.Dialect``."""

from __future__ import annotations

import _csv
import csv as _csv_module
import ctypes
from typing import Any, NamedTuple, Optional, Type, Union

from . import _loader
from ._arguments import BytesLike, one_byte

# The name that asks for the first release's rule: a line feed ends a record
# when an even number of quotes comes before it.
RFC4180 = "rfc4180"

CsvArg = Union[bool, str, _csv_module.Dialect, Type[_csv_module.Dialect], _csv.Dialect, None]

# The keywords' defaults: the readers' own (csv.excel, pandas.read_csv).
DEFAULT_SEP = b","
DEFAULT_QUOTE = b'"'


class CsvRule(NamedTuple):
    """One of: the parity rule with its quote byte, or the reader's rule
    with its dialect."""
    parity_quote: Optional[int]
    dialect: Optional[_loader.CsvDialectRecord]


def _dialect_char(dialect: Any, attribute: str) -> int:
    """A csv.Dialect's character as the one byte the planner compares, -1
    for None."""
    value = getattr(dialect, attribute, None)
    if value is None:
        return -1
    if not isinstance(value, str) or len(value) != 1:
        raise ValueError("the csv dialect's %s must be one character, not %r" % (attribute, value))
    encoded = value.encode("utf-8")
    if len(encoded) != 1:
        # The planner cuts bytes: a character of several bytes in UTF-8
        # cannot be told from the bytes of other characters it shares.
        raise ValueError("the csv dialect's %s %r is %d bytes in UTF-8; CSV partitioning needs "
                         "a one-byte (ASCII) character" % (attribute, value, len(encoded)))
    return encoded[0]


def _resolve_dialect(arg: Any) -> Any:
    """The dialect object a csv= argument that is no bool names."""
    if isinstance(arg, str):
        try:
            return _csv_module.get_dialect(arg)
        except _csv_module.Error:
            raise ValueError("csv=%r names no registered csv dialect (%s) nor %r"
                             % (arg, ", ".join(sorted(_csv_module.list_dialects())),
                                RFC4180)) from None
    if (isinstance(arg, type) and issubclass(arg, _csv_module.Dialect)) \
            or isinstance(arg, (_csv_module.Dialect, _csv.Dialect)):
        return arg
    raise TypeError("csv must be a bool, a csv dialect or its name, not %s" % type(arg).__name__)


def csv_rule(arg: CsvArg, quote: Optional[BytesLike], sep: BytesLike,
             escape: Optional[BytesLike], comment: Optional[BytesLike], doublequote: bool,
             lineterminator: Optional[BytesLike]) -> Optional[CsvRule]:
    """The rule a planner's csv= and CSV keywords ask for; None for no CSV.
    Raises TypeError or ValueError, with the library's own message for a
    dialect whose bytes it refuses, before anything is planned."""
    if arg is None or arg is False:
        if (sep, escape, comment, lineterminator) != (DEFAULT_SEP, None, None, None) \
                or doublequote is not True:
            raise ValueError("sep, escape, comment, doublequote and lineterminator describe CSV; "
                             "give them with csv=True")
        return None
    if isinstance(arg, str) and arg == RFC4180:
        if (sep, escape, comment, lineterminator) != (DEFAULT_SEP, None, None, None) \
                or doublequote is not True:
            raise ValueError("csv=%r counts quotes only; sep, escape, comment, doublequote and "
                             "lineterminator need csv=True" % RFC4180)
        if quote is None:
            raise ValueError("csv=%r needs a quote byte" % RFC4180)
        return CsvRule(one_byte("quote", quote), None)

    record = _loader.CsvDialectRecord()
    record.size = ctypes.sizeof(_loader.CsvDialectRecord)
    record.comment = -1 if comment is None else one_byte("comment", comment)
    record.line_end = -1 if lineterminator is None else one_byte("lineterminator", lineterminator)
    if arg is True:
        record.delimiter = one_byte("sep", sep)
        record.quote = -1 if quote is None else one_byte("quote", quote)
        record.escape = -1 if escape is None else one_byte("escape", escape)
        record.doublequote = 1 if doublequote else 0
    else:
        dialect = _resolve_dialect(arg)
        if (sep, quote, escape) != (DEFAULT_SEP, DEFAULT_QUOTE, None) or doublequote is not True:
            raise ValueError("give the field delimiter, quote, escape and doublequote either by "
                             "the csv dialect or as keywords, not both")
        # csv.reader takes only these four from a dialect: its
        # lineterminator is for writing (the reader ends records at LF,
        # CRLF and CR alike), and QUOTE_NONE turns quotes into data.
        record.delimiter = _dialect_char(dialect, "delimiter")
        no_quotes = getattr(dialect, "quoting", _csv_module.QUOTE_MINIMAL) == _csv_module.QUOTE_NONE
        record.quote = -1 if no_quotes else _dialect_char(dialect, "quotechar")
        record.escape = _dialect_char(dialect, "escapechar")
        record.doublequote = 1 if getattr(dialect, "doublequote", True) else 0
        if record.delimiter < 0:
            raise ValueError("the csv dialect has no delimiter")
        if getattr(dialect, "skipinitialspace", False):
            # The reader opens a quoted field after the spaces too, where
            # the planner takes a quote for data.
            raise ValueError("a csv dialect with skipinitialspace cannot be partitioned: a "
                             "quote after the spaces opens a quoted field")
    check_dialect(record)
    return CsvRule(None, record)


def check_dialect(record: _loader.CsvDialectRecord) -> None:
    """Raises ValueError with the library's message when it refuses the
    dialect: the one place its checks are written."""
    lib = _loader.library()
    if lib.vorlane_csv_dialect_record_ends(None, 0, ctypes.byref(record), None, None) != 0:
        raise ValueError(_loader.last_error(lib))


def compressed_dialect(rule: Optional[CsvRule], path: Any) -> Optional[_loader.CsvDialectRecord]:
    """The dialect a compressed file is planned in: records as a CSV reader
    ends them, the only rule its planner has. The quote-parity rule is
    refused, as the command refuses it, rather than planned by another rule
    than the one asked for."""
    if rule is None:
        return None
    if rule.dialect is None:
        raise ValueError("csv=%r: %r is compressed: it is planned with csv=True (records as a CSV "
                         "reader ends them) only" % (RFC4180, path))
    return rule.dialect
