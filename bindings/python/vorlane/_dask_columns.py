"""The column types of read_csv's partitions: decided once on the client
from the first rows pandas reads, and given to every partition, so that
each partition's columns are what pandas gives for the whole file, or the
partition fails saying why.

pandas decides a column's type from all of its values; a partition sees
only its own. Left alone, a partition of "004" and "005" reads as numbers
where the whole file reads as text, a partition whose first row has as
many fields as the header takes no index where the whole file's first row
gave one, and categories differ from partition to partition.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Tuple

import pandas  # type: ignore[import]

_types = pandas.api.types
# The names an implicit index's columns are read under.
_INDEX = "vorlaneindex%d"


def _all_of(values: Any, kind: type) -> bool:
    present = values.dropna()
    return bool(len(present)) and all(isinstance(value, kind) for value in present)


def _text_kind(values: Any) -> str:
    """How pandas read a column of the sample: "text" when every value is
    a string (later values that look like numbers must stay text, so it is
    read as text everywhere), "bools" for True and False with missing
    values (object, since no boolean type holds NaN), "object" otherwise."""
    if values.dtype != object:
        return "typed"
    if _all_of(values, str) or not values.notna().any():
        return "text"
    if _all_of(values, bool):
        return "bools"
    return "object"


def _is_category(dtype: Any) -> bool:
    return isinstance(dtype, pandas.CategoricalDtype) or (isinstance(dtype, str) and
                                                         dtype == "category")


class ColumnPlan:
    """What every partition is told, and what it checks, about its columns."""

    def __init__(self, sample: Any, options: Dict[str, Any], sep: str, end: str,
                 assume_missing: bool = False) -> None:
        self.sep = sep
        self.end = end
        given = options.get("dtype")
        given_map: Dict[Any, Any] = given if isinstance(given, dict) else {}
        taken = set(given_map) | set(options.get("converters") or ())
        dates = options.get("parse_dates")
        if isinstance(dates, (list, tuple)):
            taken |= {item for item in dates if not isinstance(item, (list, tuple))}
        columns = list(sample.columns)
        spec = options.get("index_col")
        # index_col=0 is a column; only None and False are not.
        explicit_index = spec is not None and spec is not False

        # The first data row decides, for the whole file, whether its first
        # fields are the index (more fields than the header has names):
        # every partition is given that decision rather than make its own.
        self.implicit_index = 0
        self.index_names: List[Any] = []
        if spec is None and not isinstance(sample.index, pandas.RangeIndex):
            if any(isinstance(character, str) and character in _INDEX
                   for character in (sep, end, options.get("quotechar"), options.get("comment"),
                                     options.get("escapechar"))):
                raise ValueError("vorlane.dask.read_csv cannot give every partition the index "
                                 "the file's first row makes (more fields than the header has "
                                 "names) with these dialect characters; give index_col")
            self.implicit_index = sample.index.nlevels
            self.index_names = list(sample.index.names)

        # pandas looks dtype= up by name, then by the column's place in the
        # file. A name is ambiguous once names repeat (a dtype for "a" is
        # also applied to "a.1"), and an implicit index has none: places
        # are used wherever they are certain.
        by_place = (not explicit_index and options.get("usecols") is None and
                    options.get("engine") in (None, "c") and
                    not any(isinstance(column, int) for column in columns))

        def key(position: int, column: Any) -> Any:
            return self.implicit_index + position if by_place else column

        # column -> (kind, dtype): "typed" columns must come out of every
        # partition as the sample's type (whole numbers may widen to float).
        self.kinds: Dict[Any, Tuple[str, Any]] = {}
        self.forced: Dict[Any, Any] = {}
        single = given is not None and not isinstance(given, dict)
        for position, column in enumerate(columns):
            dtype = sample[column].dtype
            if _is_category(given_map.get(column)) or (single and _is_category(given)) or \
                    _is_category(dtype):
                # Each partition has the categories of its own rows; the
                # whole file's are not known until all are read.
                self.kinds[column] = ("category", dtype)
                continue
            kind = "typed" if single or column in taken else _text_kind(sample[column])
            if kind == "text":
                self.forced[key(position, column)] = object
            if kind == "typed" and assume_missing and not single and column not in taken and \
                    _types.is_integer_dtype(dtype):
                dtype = _types.pandas_dtype("float64")
            self.kinds[column] = (kind, dtype)

        # Index columns whose values are text stay text too.
        if not single and (self.implicit_index or explicit_index) and not dates:
            specs = list(spec) if isinstance(spec, (list, tuple)) else [spec]
            for level in range(sample.index.nlevels):
                values = sample.index.get_level_values(level).to_series()
                if _text_kind(values) != "text":
                    continue
                if self.implicit_index:
                    index_key: Any = _INDEX % level
                else:
                    index_key = specs[level] if level < len(specs) else None
                if index_key is not None and index_key not in taken:
                    self.forced[index_key] = object

        meta = sample.iloc[:0]
        for column, (kind, dtype) in self.kinds.items():
            if kind == "category":
                known = given_map.get(column)
                if not (isinstance(known, pandas.CategoricalDtype) and
                        known.categories is not None):
                    # Dask's mark for categories not known until computed.
                    meta[column] = pandas.Series(pandas.Categorical(
                        [], categories=["__UNKNOWN_CATEGORIES__"]), index=meta.index)
            elif meta[column].dtype != dtype:
                meta[column] = meta[column].astype(dtype)
        self.meta = meta

    def options(self, options: Dict[str, Any], header: bytes,
                encode: Callable[[str], bytes]) -> Tuple[Dict[str, Any], bytes]:
        """A partition's reading options and header line: the text dtypes
        (the caller's own win), and the file's index decision. `encode`
        gives text as the file's bytes."""
        part = dict(options)
        if self.forced:
            given = part.get("dtype")
            part["dtype"] = {**self.forced, **(given if isinstance(given, dict) else {})}
        if self.implicit_index:
            levels = [_INDEX % level for level in range(self.implicit_index)]
            part["index_col"] = levels[0] if len(levels) == 1 else levels
            # Named leading fields in the header make the first fields the
            # index, whatever the partition's first row holds (named, since
            # pandas gives no dtype to an index column without a name). A
            # file without a header line is given one, which names=
            # replaces.
            sep = encode(self.sep)
            if header:
                header = b"".join(encode(level) + sep for level in levels) + header
            else:
                names = levels + list(part.get("names") or [])
                part["names"] = names
                part["header"] = 0
                header = sep.join(encode(level) for level in levels) + \
                    sep * (len(names) - len(levels)) + encode(self.end)
        return part, header

    def check(self, frame: Any, columns: List[Any], start: int, path: str) -> Any:
        """The partition with the types pandas gives these columns in the
        whole file where its rows decide them; a clear error where its
        values would have made pandas read the whole column as another
        type, which the partitions before did not give."""
        if self.implicit_index:
            frame.index.names = self.index_names
        wrong = []
        for column in columns:
            kind, wanted = self.kinds[column]
            values = frame[column]
            have = values.dtype
            if len(frame) == 0:
                # No rows (a header alone, blank lines): pandas has no value
                # to decide by, and every type holds none.
                frame[column] = values.astype(wanted)
                continue
            if kind == "category" or have == wanted or (kind == "object" and have == object):
                continue
            empty = not values.notna().any()
            if kind == "bools":
                # No value, or no missing one: the whole file's column holds
                # these as the objects True, False and NaN. Text here would
                # have made the whole column text.
                if have == bool or empty:
                    frame[column] = values.astype(object)
                else:
                    wrong.append((column, "True and False", "text"))
                continue
            if (_types.is_float_dtype(wanted) and _types.is_integer_dtype(have)) or \
                    (empty and not _types.is_integer_dtype(wanted) and
                     not _types.is_bool_dtype(wanted)):
                # Whole numbers in a float column are the floats pandas
                # reads; a column with no value here takes the file's type.
                frame[column] = values.astype(wanted)
                continue
            wrong.append((column, wanted, have))
        if wrong:
            raise ValueError(
                "the rows of %r from byte %d have other column types than the file's first rows "
                "(%s); pass dtype=%r to read these columns alike in every partition"
                % (path, start,
                   "; ".join("%s: %s in the sample, %s here" % item for item in wrong),
                   {column: "str" if have == "text" else str(have)
                    for column, _, have in wrong}))
        return frame
