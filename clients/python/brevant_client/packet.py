"""Data packets, deltas, apply answers and pushes.

Values stay in their wire form: decimals and dates are strings
("3571.7900", "2014-03-01"), blobs base64 text. parse_datetime turns a
datetime text into a datetime; when sending, datetime, date, time, Decimal
and bytes values are written in their wire form.
"""

import datetime as _dt
import re
from dataclasses import dataclass, field as _field
from typing import Any, Optional


@dataclass(frozen=True)
class Field:
    """One field description of a data packet; raw is the object as it came."""

    name: str
    kind: str
    size: Optional[int]
    precision: Optional[int]
    scale: Optional[int]
    flags: tuple
    default: Optional[str]
    raw: dict = _field(repr=False, compare=False)

    @classmethod
    def from_json(cls, raw):
        return cls(name=raw.get("name"), kind=raw.get("kind"), size=raw.get("size"),
                   precision=raw.get("precision"), scale=raw.get("scale"),
                   flags=tuple(raw.get("flags") or ()), default=raw.get("default"), raw=raw)

    @property
    def in_key(self):
        return "pfInKey" in self.flags

    @property
    def read_only(self):
        """Only read: no generated statement writes it."""
        return not self.flags


class _FieldIndex:
    """Field positions by name, without regard to letter case."""

    def __init__(self, fields):
        self.fields = [f if isinstance(f, Field) else Field.from_json(f) for f in fields]
        self.names = [f.name for f in self.fields]
        self._by_name = {name.casefold(): i for i, name in enumerate(self.names)}

    def index(self, name):
        try:
            return self._by_name[name.casefold()]
        except KeyError:
            raise KeyError(f"no field {name!r}; the fields are {', '.join(self.names)}") from None

    def as_list(self, row):
        """A row as a list in field order, from a list or a dict by field name
        (fields missing from the dict are null)."""
        if isinstance(row, dict):
            values = [None] * len(self.fields)
            for name, value in row.items():
                values[self.index(name)] = value
            return values
        values = list(row)
        if len(values) != len(self.fields):
            raise ValueError(f"a row of {len(values)} values for {len(self.fields)} fields")
        return values

    def as_dict(self, row):
        return dict(zip(self.names, row))


class Packet:
    """The answer to a read: fields, rows (lists in field order), readOnly
    and more; pieces is how many messages it came in."""

    def __init__(self, fields, rows, read_only=False, more=False, pieces=1):
        self._index = _FieldIndex(fields)
        self.rows = rows
        self.read_only = read_only
        self.more = more
        self.pieces = pieces

    @property
    def fields(self):
        return self._index.fields

    @property
    def names(self):
        return self._index.names

    def index(self, name):
        """The position of a field, found without regard to letter case."""
        return self._index.index(name)

    def dicts(self):
        """The rows as dicts by field name."""
        names = self._index.names
        return [dict(zip(names, row)) for row in self.rows]

    def row_dict(self, row):
        return self._index.as_dict(row)

    def delta(self):
        """An empty delta on this packet's fields."""
        return Delta(self.fields)

    def to_json(self):
        return {"fields": [f.raw for f in self.fields], "readOnly": self.read_only,
                "rows": self.rows, "more": self.more}

    def __len__(self):
        return len(self.rows)

    def __iter__(self):
        return iter(self.rows)

    def __repr__(self):
        return (f"Packet({len(self.fields)} fields, {len(self.rows)} rows, "
                f"read_only={self.read_only}, more={self.more})")


class Delta:
    """Changes to send with apply, in the order they are made.

    Rows may be lists in field order or dicts by field name (any letter case);
    a dict of an inserted row leaves the fields it does not name null.
    """

    def __init__(self, fields):
        if isinstance(fields, Packet):
            fields = fields.fields
        self._index = _FieldIndex(fields)
        self.changes = []

    def insert(self, values):
        self.changes.append({"type": "insert", "values": self._index.as_list(values)})
        return self

    def delete(self, old):
        self.changes.append({"type": "delete", "old": self._index.as_list(old)})
        return self

    def modify(self, old, changed):
        """old: the row as read; changed: only the fields changed, by name,
        with their new values (None sets a field to null)."""
        names = self._index.names
        by_name = {names[self._index.index(name)]: value for name, value in changed.items()}
        self.changes.append({"type": "modify", "old": self._index.as_list(old),
                             "changed": by_name})
        return self

    def to_json(self):
        return {"fields": [f.raw for f in self._index.fields], "changes": self.changes}

    def __len__(self):
        return len(self.changes)


@dataclass
class ApplyResult:
    """The answer to an apply: rejected holds each failed change as it was
    sent, with change (its index), message and current (the row as it now
    stands, or None)."""

    error_count: int
    rejected: list

    @classmethod
    def from_json(cls, raw):
        return cls(error_count=raw.get("errorCount", 0), rejected=raw.get("rejected") or [])

    @property
    def ok(self):
        return self.error_count == 0


def _is_apply_answer(value):
    return isinstance(value, dict) and "errorCount" in value


@dataclass
class BatchResult:
    """The outcome of several deltas in one transaction (CDSApplyUpdates).

    returned holds, for each element: None when it was applied (rolled back
    again if the batch stopped later), an apply answer for the provider that
    rejected rows, or the delta as sent when it was not reached.
    """

    providers: list
    returned: list

    @property
    def ok(self):
        """Every delta sent came back null."""
        return (len(self.returned) == len(self.providers)
                and all(value is None for value in self.returned))

    @property
    def rejected(self):
        """(index, ApplyResult) of the provider that rejected rows, or None."""
        for i, value in enumerate(self.returned):
            if _is_apply_answer(value):
                return i, ApplyResult.from_json(value)
        return None


@dataclass
class CallResult:
    """A server method's result and the new values of its by-reference
    parameters by name (None when it has none)."""

    result: Any
    by_ref: Optional[dict]


@dataclass(frozen=True)
class Push:
    """A value broadcast to a callback id on a channel. A push with dropped
    set says the server removed this connection's registration of the id
    (reason "queue full"); it has no channel or value."""

    callback_id: str
    channel: Optional[str]
    value: Any
    arg_type: Optional[int] = None
    dropped: bool = False
    reason: Optional[str] = None

    @classmethod
    def from_json(cls, body):
        return cls(callback_id=body.get("callbackId"), channel=body.get("channel"),
                   value=body.get("value"), arg_type=body.get("argType"),
                   dropped=bool(body.get("dropped", False)), reason=body.get("reason"))


_DATETIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)(?:\.(\d{1,6}))?")


def parse_datetime(text):
    """A datetime text of the wire ("YYYY-MM-DDTHH:MM:SS.ffff") as a datetime."""
    m = _DATETIME.fullmatch(text)
    if not m:
        raise ValueError(f"not a datetime text: {text!r}")
    fraction = m.group(7) or ""
    parts = [int(g) for g in m.groups()[:6]]
    return _dt.datetime(*parts, int(fraction.ljust(6, "0")) if fraction else 0)
