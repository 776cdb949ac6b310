"""Document service under /documents/v2: file upload (multipart/form-data), parse
requests and each parse's result as a stream of server-sent events.

The fake's "parse" of a text file gives one chunk per paragraph (text split at
blank lines), with a "# {file name}" chunk first; a web address gives the chunks
scripted for it with script_url(), else one "# {url}" chunk. Before "parse_done"
the stream sends a "parse_progress" event that a client skips.
"""

from __future__ import annotations

import email.parser
import email.policy
import itertools
import threading
from dataclasses import dataclass, field
from typing import Any

from . import sse
from .server import Reply, Request, Router, error_reply, json_reply

BASE = "/documents/v2"


@dataclass
class Upload:
    file_id: str
    filename: str | None
    data: bytes
    content_type: str | None  # the part's own content type, if it had one


@dataclass
class ParseJob:
    parse_id: str
    body: dict
    events: list[Any]


@dataclass
class DocumentService:
    platform: Any
    uploads: dict[str, Upload] = field(default_factory=dict)
    jobs: dict[str, ParseJob] = field(default_factory=dict)
    url_chunks: dict[str, list[Any]] = field(default_factory=dict)
    # When set, the next parse streams these events instead of the fake's own result.
    next_events: list[Any] | None = None

    def __post_init__(self) -> None:
        self._lock = threading.Lock()
        self._ids = itertools.count(1)

    # -- scripting ---------------------------------------------------------
    def script_url(self, url: str, *contents: str) -> None:
        """The chunks that a parse of this address gives."""
        self.url_chunks[url] = [{"content": c} for c in contents]

    def script_events(self, *events: Any) -> None:
        """The events of the next parse's stream (sse.Event items, dicts, Raw...)."""
        self.next_events = list(events)

    # -- routes ------------------------------------------------------------
    def register(self, router: Router) -> None:
        auth = self.platform.authed
        router.add("PUT", f"{BASE}/files", auth(self.upload))
        router.add("POST", f"{BASE}/parse", auth(self.parse))
        router.add("GET", f"{BASE}/parse/{{parse_id}}", auth(self.stream))

    def upload(self, req: Request) -> Reply:
        ctype = req.header("Content-Type") or ""
        if not ctype.startswith("multipart/form-data"):
            return error_reply(415, "expected multipart/form-data")
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + (req.body or b""))
        parts = [p for p in msg.iter_parts()] if msg.is_multipart() else []
        files = [p for p in parts if p.get_param("name", header="content-disposition") == "file"]
        if len(parts) != 1 or len(files) != 1:
            return error_reply(400, "expected exactly one part named file")
        part = files[0]
        with self._lock:
            file_id = f"file-{next(self._ids):04d}"
            self.uploads[file_id] = Upload(file_id, part.get_filename(),
                                           part.get_payload(decode=True) or b"",
                                           part.get("Content-Type"))
        return json_reply({"file_id": file_id, "size": len(self.uploads[file_id].data)})

    def _chunks_for(self, body: dict) -> list[Any] | None:
        if "file_id" in body:
            upload = self.uploads.get(body["file_id"])
            if upload is None:
                return None
            text = upload.data.decode("utf-8", "replace")
            paragraphs = [p.strip() for p in text.replace("\r\n", "\n").split("\n\n") if p.strip()]
            return [{"content": f"# {upload.filename}"}] + [{"content": p} for p in paragraphs]
        url = body["file_url"]
        return self.url_chunks.get(url, [{"content": f"# {url}"}])

    def parse(self, req: Request) -> Reply:
        try:
            body = req.json()
        except ValueError:
            return error_reply(400, "body is not JSON")
        if not isinstance(body, dict) or ("file_id" in body) == ("file_url" in body):
            return error_reply(400, "give exactly one of file_id and file_url")
        if body.get("parsing_options") != {"chunking_strategy": "fragment",
                                           "table_output_mode": "markdown"}:
            return error_reply(400, "unexpected parsing_options")
        with self._lock:
            events = self.next_events
            self.next_events = None
            if events is None:
                chunks = self._chunks_for(body)
                if chunks is None:
                    return error_reply(404, f"file {body['file_id']} not found")
                events = [sse.Event(event="parse_progress", data={"pages_done": 1}),
                          sse.Event(event="parse_done", data={"chunks": chunks})]
            parse_id = f"parse-{next(self._ids):04d}"
            self.jobs[parse_id] = ParseJob(parse_id, body, events)
        return json_reply({"parse_id": parse_id})

    def stream(self, req: Request, parse_id: str) -> Reply:
        job = self.jobs.get(parse_id)
        if job is None:
            return error_reply(404, f"parse {parse_id} not found")
        return Reply(status=200, content_type="text/event-stream", chunks=sse.per_event(job.events))
