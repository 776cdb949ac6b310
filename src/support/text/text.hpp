#pragma once

// Small text helpers over UTF-8.

#include <string>
#include <string_view>

namespace qm::support {

// Removes Unicode white space from both ends of UTF-8 text; bytes that are not valid UTF-8
// are never white space.
std::string_view trim_unicode_space(std::string_view text);

// How text from elsewhere is escaped: C0 and C1 control characters (and DEL) always become
// visible escapes ("\x1b", "\x9b"), so that the text cannot move the cursor, recolour or
// retitle a terminal, or hide itself.
struct EscapeRule {
  // Line feed and tab too, and the line and paragraph separators (U+2028, U+2029), so that the
  // text stays one field of one line: a name cannot forge a row of a table or a record.
  bool line_breaks = false;
  // The characters a terminal shows as something else than themselves, so that one name
  // could pass for another: the invisible controls of bidirectional text ("\u202e"), which
  // show it reordered; the characters that display as nothing ("\u200b", the Hangul fillers,
  // tags, format controls, code points that are ignorable by default even where unassigned,
  // the noncharacters "\ufffe" and "\ufdd0") or break the line. A zero width joiner between two
  // pictographs of an emoji is kept, as is a variation selector after a character it can vary.
  bool invisible = true;
  // Escapes written as JSON writes them ("\u001b", "\u200b", and beyond the first plane the
  // pair "\udb40\udc41"), for the text of a JSON document, where they stand for the same
  // characters. The line and paragraph separators are escaped then whatever `line_breaks`
  // says: a JavaScript reader takes them for line breaks.
  bool json = false;
};

// Appends `text` to `out` escaped by `rule`; other bytes, invalid UTF-8 included, are kept.
void append_escaped(std::string& out, std::string_view text, EscapeRule rule);

// Text for a terminal, as a whole: controls and invisible characters escaped, line feeds and
// tabs kept.
std::string escape_controls(std::string_view text);

// A JSON document for a terminal: what escape_controls escapes, as JSON escapes, so that it
// holds the same values and shows each character as itself; line feeds and tabs kept (a writer
// escapes those within strings).
std::string escape_json_for_terminal(std::string_view json);

// One field or cell of a line laid out by qm, wherever it is written: controls and line
// breaks escaped. A terminal gets the invisible characters escaped as well (`for_terminal`
// over the whole text).
std::string escape_field(std::string_view text);
void append_field(std::string& out, std::string_view text);

// One cell of a table, which is laid out for a person and measured as it is written:
// everything above escaped, whatever the output, so that its columns line up wherever it is
// shown.
std::string escape_cell(std::string_view text);

// escape_controls when the text goes to a terminal; the text as it is otherwise.
std::string for_terminal(std::string_view text, bool terminal);

// A text from elsewhere in a sentence: one field of its line on a terminal (escape_field), so
// that it cannot start a line of its own there; as it is otherwise, for scripts to capture.
std::string field_for_terminal(std::string_view text, bool terminal);

// Every occurrence of `from` (not empty) replaced by `to`, left to right; the replacement is not
// searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace qm::support
