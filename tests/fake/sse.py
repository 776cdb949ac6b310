"""Server-sent events: the process-run event shapes and their encoding.

A stream is a list of items:
- dict or list: one event whose data is the compact JSON text;
- str: one event whose data is that text (a text with line feeds becomes several
  data lines, which a reader joins again);
- Event: an event with a name, id, retry or comment besides its data;
- Raw: bytes put into the stream as they are (broken framing, bad UTF-8, a last
  event without its blank line);
- Wait: a pause until a threading.Event is set.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from typing import Any, Iterable

STARTED_AT = "2026-01-01T00:00:00Z"
TIMESTAMP = 1767225600000


@dataclass
class Event:
    data: Any = None  # dict/list -> JSON, str -> text, None -> no data line
    event: str | None = None
    id: str | None = None
    retry: int | None = None
    comment: str | None = None


@dataclass
class Raw:
    data: bytes


@dataclass
class Wait:
    """Hold the stream here until the event is set (streams sent one chunk per
    event only), so a test can look at what the client did with the part before."""

    gate: threading.Event
    timeout: float = 30.0


def started(pid: int = 1, started_at: Any = STARTED_AT) -> dict:
    return {"pid": pid, "started_at": started_at}


def stdout(line: str, timestamp: Any = TIMESTAMP) -> dict:
    return {"line": line, "timestamp": timestamp, "stream": "stdout"}


def stderr(line: str, timestamp: Any = TIMESTAMP) -> dict:
    return {"line": line, "timestamp": timestamp, "stream": "stderr"}


def exited(code: int | None = None, signal: int | None = None, oom_killed: bool | None = None) -> dict:
    doc: dict[str, Any] = {}
    if code is not None:
        doc["exit_code"] = code
    if signal is not None:
        doc["signal"] = signal
    if oom_killed is not None:
        doc["oom_killed"] = oom_killed
    return doc


def keepalive() -> dict:
    return {"type": "keepalive"}


def _data_text(data: Any) -> str:
    if isinstance(data, str):
        return data
    return json.dumps(data, separators=(",", ":"))


def encode_event(item: Any, eol: str = "\n") -> bytes:
    if isinstance(item, Raw):
        return item.data
    if isinstance(item, Wait):
        raise ValueError("Wait works only in streams sent one chunk per event")
    ev = item if isinstance(item, Event) else Event(data=item)
    lines = []
    if ev.comment is not None:
        lines.append(f":{ev.comment}")
    if ev.event is not None:
        lines.append(f"event: {ev.event}")
    if ev.id is not None:
        lines.append(f"id: {ev.id}")
    if ev.retry is not None:
        lines.append(f"retry: {ev.retry}")
    if ev.data is not None:
        for line in _data_text(ev.data).split("\n"):
            lines.append(f"data: {line}")
    return ("".join(line + eol for line in lines) + eol).encode()


def encode(items: Iterable[Any], eol: str = "\n") -> bytes:
    """The whole stream as one byte string; eol is "\\n", "\\r\\n" or "\\r"."""
    return b"".join(encode_event(item, eol) for item in items)


def per_event(items: Iterable[Any], eol: str = "\n") -> Iterable[bytes]:
    """One chunk per event, made as the stream is sent."""
    for item in items:
        if isinstance(item, Wait):
            item.gate.wait(item.timeout)
            continue
        yield encode_event(item, eol)


def batched(items: Iterable[Any], batch_bytes: int = 65536, eol: str = "\n") -> Iterable[bytes]:
    """Events packed into chunks of about batch_bytes, made as the stream is sent
    (for long streams, where one write per event would slow the fake down)."""
    buf: list[bytes] = []
    size = 0
    for item in items:
        data = encode_event(item, eol)
        buf.append(data)
        size += len(data)
        if size >= batch_bytes:
            yield b"".join(buf)
            buf, size = [], 0
    if buf:
        yield b"".join(buf)


def split(data: bytes, size: int | None = None, at: Iterable[int] | None = None) -> list[bytes]:
    """Cut a stream into chunks: every `size` bytes, or at the given offsets."""
    if at is not None:
        cuts = sorted(set(i for i in at if 0 < i < len(data)))
        bounds = [0, *cuts, len(data)]
        return [data[a:b] for a, b in zip(bounds, bounds[1:])]
    if size:
        return [data[i : i + size] for i in range(0, len(data), size)]
    return [data]


def parse(data: bytes) -> list[dict[str, str]]:
    """A small reader of the event-stream format, for the fake's own tests.

    Returns one dict per dispatched event with "data" and, when given, "event"
    and "id". A last event without a blank line is not dispatched.
    """
    text = data.decode("utf-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    events: list[dict[str, str]] = []
    data_lines: list[str] = []
    fields: dict[str, str] = {}
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    for line in lines[:-1]:  # text after the last line end is incomplete
        if line == "":
            if data_lines:
                events.append({**fields, "data": "\n".join(data_lines)})
            data_lines, fields = [], {}
            continue
        if line.startswith(":"):
            continue
        name, _, value = line.partition(":")
        if value.startswith(" "):
            value = value[1:]
        if name == "data":
            data_lines.append(value)
        elif name in ("event", "id"):
            fields[name] = value
    return events
