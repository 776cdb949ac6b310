/*
 * Pushes local files to a branch as one commit through the storage client, without running git.
 * The paths are walked and checked, a credential is minted, and the file list goes to the SDK,
 * which reports progress through a callback that rewrites the spinner's message. The outcome then
 * becomes a JSON line or a summary for people. The order matters: local refusals come before the
 * credential request, and the spinner is cleared before a result or error is shown.
 */
#include "cli/commands/git/push.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/commands/git/push_walk.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/json_output.hpp"
#include "sdk/artifact_storage/credentials.hpp"
#include "support/json/json_write.hpp"
#include "support/overloaded.hpp"
#include "support/term/spinner.hpp"
#include "support/term/style.hpp"

namespace qm::cli::git {

using namespace grammar;

Command push_command() {
  return leaf(
      "push",
      "Push local files to a repo as one commit (resumable chunk upload; no "
      "local git needed)",
      "Push",
      {std::move(option("repo", "repo", "Repo name").required()),
       std::move(option("branch", "branch", "Target branch").default_value("main")),
       std::move(option("message", "message", 'm', "Commit message").default_value("qm push")),
       option("expect_oid", "expect-oid",
              "Force-with-lease: require the branch to currently equal this "
              "commit oid"),
       list_positional("paths",
                       "Files or directories to push (directories "
                       "recurse; repo paths are relative to CWD)"),
       json_flag()});
}

std::expected<PushOptions, std::string> read_push(Matches& matches) {
  Reader r(matches);
  // Branch and message have defaults in the grammar, so reading them as required succeeds without
  // their flags; expect_oid has none and may stay unset.
  PushOptions v{.repo = r.required("repo"),
                .branch = r.required("branch"),
                .message = r.required("message"),
                .expect_oid = r.optional("expect_oid"),
                .paths = r.list("paths"),
                .json = r.flag("json")};
  return r.finish(std::move(v));
}

std::string push_progress_message(const sdk::PushProgress& event) {
  using P = sdk::PushProgress;
  // There is no catch-all case, so a new kind of event will not compile until it gets a message
  // here. With 3 of 10 chunks missing the text is "server lacks 3/10 chunks; uploading...".
  return std::visit(
      support::overloaded{
          [](const P::Hashed& e) {
            return fmt::format("hashed {} files ({} chunks, {} bytes); negotiating...", e.files,
                               e.chunks, e.bytes);
          },
          [](const P::Missing& e) {
            return fmt::format("server lacks {}/{} chunks; uploading...", e.missing, e.total);
          },
          [](const P::Uploaded& e) {
            return fmt::format("uploaded {} chunks ({} bytes)...", e.chunks, e.bytes);
          },
          [](const P::Committed& e) { return fmt::format("committed to {}", e.ref_name); },
      },
      event.value);
}

std::string render_push_outcome(const sdk::PushOutcome& o, bool json, bool color) {
  if (json) {
    // This JSON type sorts its keys, so the order written here does not affect the output.
    nlohmann::json doc = {
        {"bytes_total", o.bytes_total},
        {"bytes_uploaded", o.bytes_uploaded},
        {"chunks_total", o.chunks_total},
        {"chunks_uploaded", o.chunks_uploaded},
        {"commit", o.commit},
        {"created", o.created},
        {"files", o.files},
        {"ref", o.ref_name},
        {"tree", o.tree},
    };
    return support::compact_json(doc) + "\n";
  }
  // Chunks that needed no upload: 10 in total with 3 uploaded give 7. The comparison keeps the
  // count at 0 instead of letting the subtraction go below zero.
  auto dedup = o.chunks_total > o.chunks_uploaded ? o.chunks_total - o.chunks_uploaded : 0;
  return fmt::format(
      "{} {} -> {} ({} files, {} of {} chunks uploaded, {} "
      "deduplicated, {} bytes on the wire)\n",
      support::paint("pushed", support::kBoldGreen, color), o.commit, o.ref_name, o.files,
      o.chunks_uploaded, o.chunks_total, dedup, o.bytes_uploaded);
}

Outcome run_push(CliContext& context, const PushOptions& options, const Io& io) {
  // The branch is checked along with the repo, so a refused name ends the command before any file
  // is walked.
  auto s = start_git_session(context, {{"repo", options.repo}, {"branch", options.branch}});
  if (!s) return std::unexpected(std::move(s.error()));
  // The walk refuses what must not leave (kernel files, two files on one path) before any
  // request, the credential's included.
  std::vector<sdk::PushFile> files;
  std::vector<PushFileId> ids;
  // All roots fill the same two lists, so the path check after the loop sees files from different
  // arguments together.
  for (const auto& root : options.paths) {
    auto walked = collect_push_files(
        root, files, ids, [&](std::string_view line) { io.note(fmt::format("{}\n", line)); });
    if (!walked) return walked;
  }
  // Also reached when no paths were given, since the loop then adds nothing.
  if (files.empty())
    return std::unexpected(CliError::usage("no files found under the given paths"));
  if (auto k = check_push_paths(files, ids); !k) return k;
  ids = {};

  // Minted for this repo, not through project_credential as create, ls and fork do.
  auto credential = sdk::mint_git_credential(s->client, options.repo);
  if (!credential) return std::unexpected(CliError(std::move(credential.error())));

  // Redrawn when its message changes, with no ticker of its own.
  support::Spinner::Options look;
  look.enabled = io.stderr_terminal;
  look.tick_interval = std::chrono::milliseconds(0);
  look.out = io.progress_sink();
  // Shared ownership, because the progress callback holds a copy that is moved away with push
  // while this function still has to clear the spinner.
  auto spinner = std::make_shared<support::Spinner>("chunking...", std::move(look));
  sdk::PushOptions push = sdk::default_push_options();
  push.branch = options.branch;
  push.message = options.message;
  push.expect_oid = options.expect_oid;
  push.progress = [spinner](sdk::PushProgress event) {
    spinner->set_message(push_progress_message(event));
  };
  // files and push are moved from here and must not be read afterwards; the summary draws on the
  // outcome alone.
  auto outcome = sdk::push_files(s->client, s->project, options.repo, credential->gitUsername,
                                 credential->token, std::move(files), std::move(push));
  // Cleared whether the push succeeded or not: an error must not land after its text.
  spinner->finish_and_clear();
  if (!outcome) return std::unexpected(CliError(std::move(outcome.error())));
  // Colour follows standard output, where the summary goes, while the spinner follows standard
  // error.
  auto text = render_push_outcome(*outcome, options.json,
                                  support::colors_enabled(io.stdout_terminal, context.env));
  return options.json ? print_json_text(io, std::move(text)) : io.print(text);
}

}  // namespace qm::cli::git
