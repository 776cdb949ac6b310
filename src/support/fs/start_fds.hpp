#pragma once

// The descriptors the program was started with. Those are the caller's (a redirection, a
// pipe, a descriptor passed on purpose); any other was opened by the program itself (a
// connection, a signal pipe) and a path that reaches it (/dev/fd/N) must never be written
// through.

#include <filesystem>
#include <optional>

namespace qm::support {

// Records which descriptors are open now, and what they refer to; the entry calls it first
// thing, before anything of ours opens a descriptor. Each call records anew. Without any
// call, the first question records.
void note_start_descriptors();

// Whether `fd` was open at the record and still refers to the same file.
bool open_at_start(int fd);

// Whether `fd`, one of 0, 1 and 2, was closed at the record: our /dev/null stands in for it
// since, but the caller's results must not vanish into it.
bool closed_at_start(int fd);

// A reader of an output the caller gave (standard output, a pipe named as a destination) went
// away: noted where the write failed, so that the run ends as a tool ended by SIGPIPE would.
void note_reader_gone();
bool reader_went_away();

// Opens /dev/null onto any of 0, 1 and 2 that is closed, so that no file or socket the
// program opens later takes a standard descriptor's number. Call after the record.
void fill_closed_standard_descriptors();

// The descriptor of ours that `path` reaches through /proc (/dev/fd/N, /dev/stdout, a link to
// /proc/self/fd/N), if any: its last link is read from a directory that lists our descriptors.
std::optional<int> descriptor_named(const std::filesystem::path& path);

}  // namespace qm::support
