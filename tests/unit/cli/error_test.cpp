/*
 * Checks how a CliError reaches the user: its one-line text, the report with its chain of causes,
 * the optional debug section and the process exit status. Most tests are tables of an error and
 * the exact output expected. The report prints the error's own text and then follows the linked
 * causes, leaving out those that add nothing, while the debug form lists causes in its own layout.
 * Exit codes and cancellation set a status without printing a report.
 */
#include "cli/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "git_objects/error.hpp"

namespace qm::cli {
namespace {

using support::HttpError;

// An HTTP error with one cause beneath it. The null pointer ends the chain, so reports show a
// single "Caused by" line.
HttpError connect_failure() {
  auto inner = std::make_shared<const support::Cause>(
      support::Cause{"Connection refused (os error 111)", "Os { code: 111 }", nullptr});
  return HttpError{HttpError::Kind::Connect, "error sending request", inner};
}

TEST(CliError, DisplayTexts) {
  struct Case {
    CliError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {CliError::usage("bad port"), "bad port"},
      {CliError::auth(""), ""},
      {CliError::config("Cannot create configuration directory: '/x' exists as a file"),
       "Cannot create configuration directory: '/x' exists as a file"},
      {CliError(connect_failure()), "HTTP request failed: error sending request"},
      {CliError(support::IoError::from_errno(ENOENT)),
       "IO error: No such file or directory (os error 2)"},
      {CliError(support::JsonError{"expected value", 1, 1}), "expected value at line 1 column 1"},
      {CliError(support::TomlError{"oops", 0, 0}), "oops"},
      {CliError::toml_ser(support::TomlError{"cannot write", 0, 0}), "cannot write"},
      {CliError(sdk::SdkError::authentication("Unauthorized")),
       "Authentication failed: Unauthorized"},
      {CliError::other("logs requires a sandbox ID or the 'streams' subcommand"),
       "logs requires a sandbox ID or the 'streams' subcommand"},
      {CliError::cancelled(), "Operation cancelled"},
      {CliError::exit_code(-1), "Process exited with code -1"},
  };
  // A row's position must equal its variant's index, so a variant added in the middle needs its
  // row at the same place.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.index(), i);  // the table is in variant order
    EXPECT_EQ(cases[i].error.text(), cases[i].text);
  }
}

TEST(CliError, Report) {
  struct Case {
    const char* name;
    CliError error;
    std::string report;
  };
  // The same missing file reads "IO error: ..." as a direct Io error, but has no such prefix when
  // it is a cause under another text.
  auto io_context =
      support::Error::wrap("failed to read Dockerfile", support::IoError::from_errno(ENOENT));
  auto deep = support::Error::wrap("failed to read Dockerfile",
                                   support::IoError::from_errno(ENOENT))
                  .context("failed to read Dockerfile")  // same text again: printed once
                  .context("image build failed");
  // The "once" rows hold errors whose text already says everything, so no "Caused by" line may
  // repeat it. An empty message still gives a line with "Error: ".
  std::vector<Case> cases = {
      {"http with source", CliError(connect_failure()),
       "Error: HTTP request failed: error sending request\n"
       "  Caused by: Connection refused (os error 111)\n"},
      {"io", CliError(support::IoError::from_errno(EACCES)),
       "Error: IO error: Permission denied (os error 13)\n"},
      {"json once", CliError(support::JsonError{"trailing characters", 2, 5}),
       "Error: trailing characters at line 2 column 5\n"},
      {"toml once", CliError(support::TomlError{"bad key", 3, 1}),
       "Error: TOML parse error at line 3, column 1: bad key\n"},
      {"sdk once", CliError(sdk::SdkError::server_error(503, "Server error")),
       "Error: Server error: 503 Service Unavailable - Server error\n"},
      {"sdk wrapping http", CliError(sdk::SdkError::middleware(connect_failure())),
       "Error: error sending request\n  Caused by: Connection refused (os error 111)\n"},
      {"other message alone", CliError::other("something broke"), "Error: something broke\n"},
      {"other over io", CliError(io_context),
       "Error: failed to read Dockerfile\n"
       "  Caused by: No such file or directory (os error 2)\n"},
      {"other with repeated context", CliError(deep),
       "Error: image build failed\n"
       "  Caused by: failed to read Dockerfile\n"
       "  Caused by: No such file or directory (os error 2)\n"},
      {"empty usage", CliError::usage(""), "Error: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_error_report(c.error, false), c.report) << c.name;
}

TEST(CliError, ReportSkipsCausesContainedInTheLastLine) {
  // A chain: top "a b c", cause "b" (inside the top text: skipped), cause "" (always skipped),
  // cause "d" (new), cause "d" again (inside the last printed line: skipped).
  auto d2 = std::make_shared<const support::Cause>(support::Cause{"d", "", nullptr});
  // Built from the last cause to the first, because each one holds a pointer to the next.
  auto d = std::make_shared<const support::Cause>(support::Cause{"d", "", d2});
  auto empty = std::make_shared<const support::Cause>(support::Cause{"", "", d});
  auto b = std::make_shared<const support::Cause>(support::Cause{"b", "", empty});
  // The comparison is with the last printed line, not with the cause just before: after "b" and
  // the empty cause are skipped, "d" is still compared with "a b c" and printed.
  CliError e(support::Error("a b c", b));
  EXPECT_EQ(render_error_report(e, false), "Error: a b c\n  Caused by: d\n");
}

TEST(CliError, DebugSection) {
  CliError e = CliError::usage("say \"hi\"");
  // The debug form names the variant and quotes its payload with escapes, whereas the report's
  // first line shows the quotes as typed.
  EXPECT_EQ(e.debug(), "Usage(\"say \\\"hi\\\"\")");
  EXPECT_EQ(render_error_report(e, true),
            "Error: say \"hi\"\n\nDebug info:\n  Usage(\"say \\\"hi\\\"\")\n");
  EXPECT_EQ(CliError::exit_code(3).debug(), "ExitCode(3)");
  EXPECT_EQ(CliError::cancelled().debug(), "Cancelled");
  EXPECT_EQ(CliError(sdk::SdkError::client_error("x")).debug(), "Sdk(ClientError(\"x\"))");

  // A multi-line rendering is printed unchanged after the two spaces.
  CliError other(support::Error::wrap("outer", support::IoError::from_errno(ENOENT)));
  std::string report = render_error_report(other, true);
  EXPECT_EQ(report,
            "Error: outer\n  Caused by: No such file or directory (os error 2)\n"
            "\nDebug info:\n  " +
                other.debug() + "\n");
  // Makes sure the rendering really has several lines; otherwise the comparison above would not
  // show that they are left unindented.
  EXPECT_NE(other.debug().find('\n'), std::string::npos);

  // A format error deep in the chain shows its variant there; a system error its text.
  auto pack =
      support::Error::wrap("bad fast-clone pack id x", git_objects::PackError::bad_oid_hex("x"))
          .context("clone failed");
  auto chained = CliError(support::Error::wrap("outer", support::IoError::from_errno(ENOENT)));
  // The pack error appears as BadOidHex("x") here but as "invalid oid hex: x" in the report below,
  // so the two outputs use different renderings of the same cause.
  EXPECT_EQ(CliError(pack).debug(),
            "Other(clone failed\n\nCaused by:\n    0: bad fast-clone pack id x\n"
            "    1: BadOidHex(\"x\"))");
  EXPECT_EQ(render_error_report(CliError(pack), false),
            "Error: clone failed\n  Caused by: bad fast-clone pack id x\n"
            "  Caused by: invalid oid hex: x\n");
  EXPECT_EQ(chained.debug(),
            "Other(outer\n\nCaused by:\n    No such file or directory (os error 2))");
}

TEST(CliError, DebugNumbersCausesOnlyWhenThereAreSeveral) {
  auto one = support::Error::wrap("outer", support::IoError::from_errno(ENOENT));
  EXPECT_EQ(CliError(one).debug(),
            "Other(outer\n\nCaused by:\n    No such file or directory (os error 2))");
  // Adding a context pushes "outer" down to be the first of two causes, and numbering starts at 0.
  // With one cause there is no number, and with none the "Caused by" heading is gone too.
  auto two = one.context("top");
  EXPECT_EQ(
      CliError(two).debug(),
      "Other(top\n\nCaused by:\n    0: outer\n    1: No such file or directory (os error 2))");
  EXPECT_EQ(CliError(support::Error("alone")).debug(), "Other(alone)");
}

TEST(CliError, ExitStatuses) {
  struct Case {
    CliError error;
    int status;
    // True where the outcome must carry no report, leaving the status as the whole result.
    bool silent;
  };
  // The expected statuses match the low byte of the code, as with -1 giving 255 and 257 giving 1.
  // Where a nonzero code has a low byte of 0, as 256, 512 and -256 do, the status is 1, so that a
  // failure is not taken for success.
  std::vector<Case> cases = {
      {CliError::exit_code(0), 0, true},
      {CliError::exit_code(3), 3, true},
      {CliError::exit_code(255), 255, true},
      {CliError::exit_code(-1), 255, true},
      {CliError::exit_code(256), 1, true},
      {CliError::exit_code(257), 1, true},
      {CliError::exit_code(512), 1, true},
      {CliError::exit_code(-256), 1, true},
      {CliError::cancelled(), 1, true},
      {CliError::usage("x"), 1, false},
      {CliError(sdk::SdkError::client_error("x")), 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status(c.error), c.status) << c.error.debug();
    auto outcome = error_outcome(c.error, true);
    EXPECT_EQ(outcome.status, c.status);
    // Compares emptiness with the flag in both directions: silent errors must print nothing, and
    // the others must print something.
    EXPECT_EQ(outcome.report.empty(), c.silent) << c.error.debug();
  }
}

}  // namespace
}  // namespace qm::cli
