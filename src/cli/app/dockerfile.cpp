/*
 * Makes the Dockerfile text of an image in stages. A definition from the analysis becomes an
 * ImageSpec with typed steps, the spec is rendered to text, ENV lines from the user may be
 * inserted, and the result may be handed to a user's template as a variable. The insertion looks
 * for a line that the rendering writes, so it has to come after the rendering and before the
 * template. The stages share no state; each returns new text or an error.
 */
#include "cli/app/dockerfile.hpp"

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/template/template.hpp"
#include "support/text/unicode.hpp"

namespace qm::cli::app {

// Used in both directions: to recognise a definition's steps and to write COPY and ADD lines.
std::string_view instruction_word(BuildInstruction instruction) {
  switch (instruction) {
    case BuildInstruction::Copy:
      return "COPY";
    case BuildInstruction::Run:
      return "RUN";
    case BuildInstruction::Add:
      return "ADD";
    case BuildInstruction::Env:
      return "ENV";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Keeps the steps in their order, which matters in a Dockerfile. A step whose word is none of the
// four, compared with letter case, gets no entry in the spec.
ImageSpec image_spec_from_definition(const ImageDefinition& definition) {
  ImageSpec spec{definition.name, definition.base_image, {}};
  for (const auto& step : definition.steps) {
    for (auto kind : {BuildInstruction::Copy, BuildInstruction::Run, BuildInstruction::Add,
                      BuildInstruction::Env}) {
      if (step.instruction == instruction_word(kind)) {
        spec.steps.push_back(DockerStep{kind, step.args, step.options});
        break;
      }
    }
  }
  return spec;
}

// Pins one exact version: "1.2.3" gives "quillmarsh==1.2.3".
std::string sdk_requirement(std::string_view version) {
  return fmt::format("quillmarsh=={}", version);
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// " --k=v --k2=v2" in key order (std::map iterates by byte order), or "".
std::string options_text(const std::map<std::string, std::string>& options) {
  if (options.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& [k, v] : options) parts.push_back(fmt::format("--{}={}", k, v));
  return " " + join(parts, " ");
}

}  // namespace

std::string render_dockerfile(const ImageSpec& image, std::string_view stage,
                              std::string_view sdk_version) {
  // The last of these entries is also the anchor that insert_build_envs searches for; change the
  // two together, or the user's ENV lines are no longer inserted.
  std::vector<std::string> entries{fmt::format("FROM {} AS {}", image.base_image, stage),
                                   "WORKDIR /app", "ENV PIP_BREAK_SYSTEM_PACKAGES=1"};
  for (const auto& step : image.steps) {
    // Carries its own leading space, so that a step without options gives "RUN ls" and not two
    // spaces.
    const std::string opts = options_text(step.options);
    switch (step.instruction) {
      case BuildInstruction::Run: {
        std::vector<std::string> lines;
        // Each argument is a command with its own RUN line, and each repeats the options: "a" and
        // "b" give "RUN a" and "RUN b".
        for (const auto& cmd : step.args) lines.push_back(fmt::format("RUN{} {}", opts, cmd));
        entries.push_back(join(lines, "\n"));
        break;
      }
      case BuildInstruction::Env: {
        // Two arguments are a name and a value, quoted so that spaces hold: A and "b c" give `ENV
        // A="b c"`. A single argument is written as it stands.
        const std::string body = step.args.size() >= 2
                                     ? fmt::format("{}=\"{}\"", step.args[0], step.args[1])
                                     : join(step.args, " ");
        entries.push_back(fmt::format("ENV{} {}", opts, body));
        break;
      }
      case BuildInstruction::Add:
      case BuildInstruction::Copy:
        entries.push_back(
            fmt::format("{}{} {}", instruction_word(step.instruction), opts, join(step.args, " ")));
        break;
    }
  }
  // The base image may leave another user in force, and the install below writes to system
  // folders.
  entries.push_back("USER root");
  // Comes after the user's steps, and `--force-reinstall` replaces an SDK they or the base image
  // brought. The `test` makes the build fail here, rather than the image later, when the
  // executable is not in its place.
  entries.push_back(
      fmt::format("RUN PIP_USER=false python3 -m pip install --break-system-packages "
                  "--force-reinstall --no-cache-dir {} && "
                  "test -x /usr/local/bin/function-executor",
                  sdk_requirement(sdk_version)));
  // The text ends without a line break.
  return join(entries, "\n");
}

std::string insert_build_envs(std::string_view text, const std::vector<std::string>& values) {
  if (values.empty()) return std::string(text);
  std::vector<std::string> lines;
  for (const auto& value : values) {
    // Split at the first '=' only, so "A=b=c" sets A to "b=c". A value with no '=' is skipped.
    const auto eq = value.find('=');
    if (eq == std::string::npos) continue;
    lines.push_back(fmt::format("ENV {}={}",
                                support::trim_white_space(std::string_view(value).substr(0, eq)),
                                support::trim_white_space(std::string_view(value).substr(eq + 1))));
  }
  // Must match the line in render_dockerfile letter for letter; a text without it comes back
  // unchanged.
  constexpr std::string_view anchor = "ENV PIP_BREAK_SYSTEM_PACKAGES=1";
  const std::string replacement = fmt::format("{}\n{}", anchor, join(lines, "\n"));
  std::string out;
  std::size_t pos = 0;
  // Each occurrence is replaced. The search goes on in the original text behind the anchor, so the
  // inserted lines, which follow a copy of that anchor, are not searched again.
  for (std::size_t at; (at = text.find(anchor, pos)) != std::string_view::npos;
       pos = at + anchor.size()) {
    out.append(text.substr(pos, at - pos));
    out += replacement;
  }
  out.append(text.substr(pos));
  return out;
}

std::expected<std::string, CliError> read_template(const std::filesystem::path& path) {
  auto source = support::read_text_file(path, kDockerfileLimit, {.pipes = true});
  if (!source) {
    return std::unexpected(CliError(support::Error(
        fmt::format("Failed to read template '{}': {}", path.string(), source.error().text()))));
  }
  return std::move(*source);
}

// Reads the file on each call; for several images, read it once and use the overload below.
std::expected<std::string, CliError> render_template(std::string_view text,
                                                     const std::filesystem::path& path) {
  auto source = read_template(path);
  if (!source) return std::unexpected(std::move(source.error()));
  return render_template(text, *source, path);
}

std::expected<std::string, CliError> render_template(std::string_view text, std::string_view source,
                                                     const std::filesystem::path& path) {
  const std::string shown = path.string();
  // Named as the user named the file, so that an error's place reads "(in T.j2:3)".
  auto compiled = support::Template::compile(source, shown);
  if (!compiled) {
    return std::unexpected(CliError(
        support::Error(fmt::format("Invalid template '{}': {}", shown, compiled.error().text()))));
  }
  support::TemplateVars vars;
  // The Dockerfile goes in as a variable's value, not as part of the template's source.
  vars["quillmarsh_image"] = support::TemplateValue(std::string(text));
  auto rendered = compiled->render(vars);
  if (!rendered) {
    return std::unexpected(CliError(support::Error(
        fmt::format("Failed to render template '{}': {}", shown, rendered.error().text()))));
  }
  return std::move(*rendered);
}

}  // namespace qm::cli::app
