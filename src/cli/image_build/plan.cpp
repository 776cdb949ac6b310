/*
 * Turns Dockerfile text, or a typed image reference, into a DockerfilePlan without contacting any
 * service. Dockerfile text is first cut into logical instructions, which are then walked in file
 * order, since the stage names and references met so far decide how a later reference is
 * classified. The image of a FROM is held back until the next FROM appears, so the last one held
 * becomes the base image and earlier ones become template candidates. An import skips the walk and
 * gets a generated one-line Dockerfile, so that both sources yield the same kind of plan.
 */
#include "cli/image_build/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"
#include "support/text/shell_words.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx::image {

using support::is_white_space;

namespace {

// Byte offset of the first white space at or after `from`, and its byte length.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view s, std::size_t from = 0) {
  std::size_t i = from;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c = support::decode_utf8(s, j);
    if (is_white_space(c)) return {i, j - i};
    i = j;
  }
  // The length 0 goes with npos, so callers test the offset before they add the two.
  return {std::string_view::npos, 0};
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(support::decode_utf8(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

// UTF-8 is decoded forwards, so this scans the whole text and remembers the end of the last
// character that is not white space. For "a b " the end moves to 1, then to 3, and the result is
// "a b"; text of white space alone leaves it at 0 and gives an empty view.
std::string_view trim_end(std::string_view s) {
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(support::decode_utf8(s, j))) end = j;
    i = j;
  }
  return s.substr(0, end);
}

// The words are views into the caller's text, which must outlive them. Trimming before each search
// means that a run of white space never yields an empty word.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  s = trim_start(s);
  while (!s.empty()) {
    auto [at, len] = find_white_space(s);
    words.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s = trim_start(s.substr(at + len));
  }
  return words;
}

// Changes ASCII letters alone and ignores the locale; other bytes, including those of multi-byte
// characters, pass through unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Uses the file's stem, unless that is "dockerfile" in any case; then the parent directory gives
// the name. "/srv/web/api.dockerfile" gives "api", while "/srv/web/Dockerfile" and
// "/srv/web/Dockerfile.dev" both give "web". A missing, ".." or non-UTF-8 name ends in the
// fallback, as does "/Dockerfile", whose parent has no name.
std::string default_name(const std::filesystem::path& path) {
  const std::string fallback = "sandbox-image";
  auto file = path.filename();
  if (file.empty() || file == "..") return fallback;
  std::string stem = path.stem().string();
  if (stem.empty() || !support::is_valid_utf8(stem)) return fallback;
  if (support::ascii::iequals(stem, "dockerfile")) {
    auto parent = path.parent_path().filename();
    std::string p = parent.string();
    if (p.empty() || p == ".." || !support::is_valid_utf8(p)) return fallback;
    std::string trimmed(trim_unicode(p));
    return trimmed.empty() ? fallback : trimmed;
  }
  return stem;
}

// A reference is looked up as a template by name, in one path segment, which "." and ".."
// cannot be (URL rules drop or climb them); neither names an image or a stage.
std::optional<SandboxImageError> unusable_reference(std::uint64_t line,
                                                    std::string_view reference) {
  if (support::path_segment(reference)) return std::nullopt;
  return SandboxImageError::other(
      fmt::format("line {}: invalid image reference '{}'", line, reference));
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  return trim_end(trim_start(s));
}

std::string_view reason_phrase(ImageReferenceWarningKind kind) {
  return kind == ImageReferenceWarningKind::BuildArgExpansion
             ? "contains a build-arg expansion that the SDK does not resolve at planning time"
             : "is pinned to a content digest, which cannot be matched by a locally-loaded image";
}

std::vector<DockerfileInstruction> dockerfile_instructions(std::string_view text) {
  std::vector<DockerfileInstruction> out;
  std::vector<std::string_view> pending;
  std::uint64_t start_line = 0;
  bool continuation = false;
  // Joins the collected pieces with single spaces, so "RUN a \" followed by "   b" becomes "RUN a
  // b". The pieces are views into the input, but the joined text is a string of its own, so the
  // result does not depend on the input's lifetime.
  auto emit = [&] {
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i) joined += ' ';
      joined += pending[i];
    }
    out.push_back({start_line, std::move(joined)});
    pending.clear();
  };
  std::uint64_t number = 0;
  std::size_t pos = 0;
  // The bound includes the end of the text so that a last line without a newline is still read;
  // after it the position is set one past the end, which stops the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    std::string_view trimmed = trim_unicode(line);
    if (pending.empty() && (trimmed.empty() || trimmed.starts_with('#'))) continue;
    // White space after a backslash is cut first, so a continuation mark followed by blanks still
    // counts.
    std::string_view t = trim_end(line);
    bool cont = t.ends_with('\\');
    if (cont) t.remove_suffix(1);
    std::string_view piece = trim_unicode(t);
    if (!piece.empty() && !piece.starts_with('#')) pending.push_back(piece);
    if (!continuation) start_line = number;
    continuation = cont;
    if (!cont && !pending.empty()) emit();
  }
  // A file whose last line ends in a backslash leaves pieces behind; they still form an
  // instruction.
  if (!pending.empty()) emit();
  return out;
}

// The order of the tests matters. Warnings are given before the duplicate test, so a reference
// with "$" used on two lines is reported twice, while a plain reference becomes a candidate once.
// Stage names are compared exactly, and the list holds just the stages declared before the current
// instruction.
void check_image_reference(std::uint64_t line, std::string reference,
                           const std::vector<std::string>& stage_names,
                           std::vector<std::string>& local_image_candidates,
                           std::set<std::string>& seen_references,
                           std::vector<ImageReferenceWarning>& reference_warnings) {
  if (reference.size() == 7 && support::ascii::iequals(reference, "scratch")) return;
  if (reference.find('$') != std::string::npos) {
    reference_warnings.push_back(
        {std::move(reference), line, ImageReferenceWarningKind::BuildArgExpansion});
    return;
  }
  if (reference.find('@') != std::string::npos) {
    reference_warnings.push_back(
        {std::move(reference), line, ImageReferenceWarningKind::ContentDigest});
    return;
  }
  if (contains(stage_names, reference)) return;
  // The insertion doubles as the duplicate test; it copies the reference, which can then be moved
  // into the candidates.
  if (!seen_references.insert(reference).second) return;
  local_image_candidates.push_back(std::move(reference));
}

// The path serves for the context directory and the default name; the file is not opened here, as
// its text is passed in. The first malformed FROM or unusable reference ends planning with an
// error.
std::expected<DockerfilePlan, SandboxImageError> plan_dockerfile(
    std::string_view dockerfile_path, std::string dockerfile,
    const std::optional<std::string>& registered_name) {
  std::filesystem::path path;
  if (!dockerfile_path.empty() && dockerfile_path.front() == '/') {
    path = std::filesystem::path(std::string(dockerfile_path));
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(SandboxImageError(support::IoError{ec, {}}));
    path = cwd / std::string(dockerfile_path);
  }
  // "./Dockerfile" must give the directory's own name and parent, not ".": drop "." and empty
  // components (never "..", which a symbolic link may give another meaning).
  std::filesystem::path normal;
  for (const auto& part : path)
    if (part != "." && !part.empty()) normal /= part;
  path = std::move(normal);

  DockerfilePlan plan;
  // "/srv/web/./Dockerfile" gives "/srv/web". A path that reduces to the bare root has no relative
  // part and gets ".".
  plan.context_dir = path.has_relative_path() ? path.parent_path() : std::filesystem::path(".");
  std::vector<std::string> stage_names;
  std::set<std::string> seen;
  // The image of the latest FROM, not yet known to be the base or a mere earlier stage.
  std::optional<std::string> previous_from;

  for (auto& ins : dockerfile_instructions(dockerfile)) {
    auto [at, len] = find_white_space(ins.text);
    std::string keyword = ascii_upper(std::string_view(ins.text).substr(0, at));
    std::string_view arg = at == std::string_view::npos
                               ? std::string_view{}
                               : std::string_view(ins.text).substr(at + len);
    arg = trim_unicode(arg);

    if (keyword == "FROM") {
      const std::string_view a = arg;
      std::string_view s = trim_start(a);
      // Drops flags ahead of the image. "--platform=linux/amd64 alpine" loses one word,
      // "--platform linux/amd64 alpine" loses two, because a flag without "=" takes the next word
      // as its value. Both leave "alpine". A flag or value with nothing after it is an error,
      // since no image could follow.
      while (s.size() >= 2 && s.starts_with("--")) {
        auto sp = s.find(' ');
        if (sp == std::string_view::npos) {
          return std::unexpected(
              SandboxImageError::other(fmt::format("invalid Dockerfile flag syntax: {}", a)));
        }
        std::string_view token = s.substr(0, sp);
        s = trim_start(s.substr(sp + 1));
        if (token.substr(2).find('=') == std::string_view::npos) {
          auto vsp = s.find(' ');
          if (vsp == std::string_view::npos) {
            return std::unexpected(SandboxImageError::other(
                fmt::format("missing value for Dockerfile flag '{}'", token)));
          }
          s = trim_start(s.substr(vsp + 1));
        }
      }
      auto words = support::split_shell_words(s);
      if (!words) {
        return std::unexpected(SandboxImageError::other(
            fmt::format("line {}: invalid FROM syntax '{}'", ins.line, a)));
      }
      if (words->empty()) {
        return std::unexpected(SandboxImageError::other(
            fmt::format("line {}: FROM must include a base image", ins.line)));
      }
      std::string image = (*words)[0];
      std::optional<std::string> stage;
      if (words->size() >= 2) {
        if (!support::ascii::iequals((*words)[1], "as")) {
          return std::unexpected(SandboxImageError::other(
              fmt::format("line {}: unsupported FROM syntax '{}'", ins.line, a)));
        }
        if (words->size() == 2) {
          return std::unexpected(SandboxImageError::other(
              fmt::format("line {}: FROM ... AS must include a stage name", ins.line)));
        }
        stage = (*words)[2];
      }
      // An empty word ("FROM ''") names no image either.
      if (image.empty()) {
        return std::unexpected(SandboxImageError::other(
            fmt::format("line {}: FROM must include a base image", ins.line)));
      }
      if (auto refused = unusable_reference(ins.line, image)) return std::unexpected(*refused);
      // Another FROM has appeared, so the held image belongs to an earlier stage and can become a
      // candidate. The exclusions match those of check_image_reference but add no warning, because
      // that was given at the image's own FROM. An image equal to the new one simply stays held.
      if (previous_from) {
        const std::string& p = *previous_from;
        bool skip = p == image || (p.size() == 7 && support::ascii::iequals(p, "scratch")) ||
                    p.find('$') != std::string::npos || p.find('@') != std::string::npos ||
                    contains(stage_names, p) || seen.contains(p);
        if (!skip) {
          seen.insert(p);
          plan.local_image_candidates.push_back(p);
        }
      }
      if (image.find('$') != std::string::npos) {
        plan.reference_warnings.push_back(
            {image, ins.line, ImageReferenceWarningKind::BuildArgExpansion});
      } else if (image.find('@') != std::string::npos) {
        plan.reference_warnings.push_back(
            {image, ins.line, ImageReferenceWarningKind::ContentDigest});
      }
      // Added after the held image was tested, so the new stage's name counts for later
      // instructions and not for that test.
      if (stage) stage_names.push_back(*stage);
      previous_from = std::move(image);
    } else if (keyword == "COPY") {
      auto words = split_white_space(arg);
      std::vector<std::string> refs;
      // Accepts "--from=build" and "--from build"; the second form also consumes the following
      // word. A bare "--from=" names nothing and is passed over.
      for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (w.starts_with("--from=") && w.size() > 7) {
          refs.emplace_back(w.substr(7));
        } else if (w == "--from" && i + 1 < words.size()) {
          refs.emplace_back(words[++i]);
        }
      }
      for (auto& r : refs) {
        if (auto refused = unusable_reference(ins.line, r)) return std::unexpected(*refused);
        check_image_reference(ins.line, std::move(r), stage_names, plan.local_image_candidates,
                              seen, plan.reference_warnings);
      }
    } else if (keyword == "RUN") {
      std::vector<std::string> refs;
      for (std::string_view w : split_white_space(arg)) {
        if (!w.starts_with("--mount=")) continue;
        std::string_view rest = w.substr(8);
        // Walks the comma-separated options of one mount:
        // "--mount=type=bind,from=build,target=/src" yields the reference "build". Without a
        // further comma, the rest of the word is the last option.
        while (true) {
          auto comma = rest.find(',');
          std::string_view part = rest.substr(0, comma);
          if (part.starts_with("from=") && part.size() > 5) refs.emplace_back(part.substr(5));
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
        }
      }
      for (auto& r : refs) {
        if (auto refused = unusable_reference(ins.line, r)) return std::unexpected(*refused);
        check_image_reference(ins.line, std::move(r), stage_names, plan.local_image_candidates,
                              seen, plan.reference_warnings);
      }
    } else if (keyword == "SHELL" || keyword == "LABEL" || keyword == "EXPOSE" ||
               keyword == "VOLUME" || keyword == "ONBUILD" || keyword == "STOPSIGNAL" ||
               keyword == "HEALTHCHECK") {
      // Added once per occurrence and in upper case, whatever the case in the file.
      plan.no_effect_instructions.push_back(keyword);
    }
  }

  if (!previous_from) {
    return std::unexpected(SandboxImageError::other("Dockerfile must contain a FROM instruction"));
  }
  plan.base_image = *previous_from;
  // The base may have become a candidate earlier. With FROM alpine, FROM golang, FROM alpine, the
  // walk collects alpine and then golang; removing the base leaves golang.
  std::erase(plan.local_image_candidates, plan.base_image);
  // True for "FROM golang AS build" followed by "FROM build": the base is then a stage of this
  // file, and preparation does not look it up as a template.
  plan.base_is_build_stage = contains(stage_names, plan.base_image);
  plan.name = registered_name ? *registered_name : default_name(path);
  plan.dockerfile = std::move(dockerfile);
  return plan;
}

std::expected<DockerfilePlan, SandboxImageError> plan_import(
    std::string_view image_reference, const std::optional<std::string>& registered_name) {
  std::string reference(trim_unicode(image_reference));
  if (reference.empty()) {
    return std::unexpected(SandboxImageError::usage("image reference to import must not be empty"));
  }
  DockerfilePlan plan;
  if (registered_name) {
    plan.name = *registered_name;
  } else {
    // The digest goes first because it contains a colon, then everything up to the last slash
    // because a registry host may carry a port. "localhost:5000/team/app:1.2@sha256:ab" shrinks to
    // "localhost:5000/team/app:1.2", then "app:1.2", then "app".
    std::string_view n = reference;
    n = n.substr(0, n.find('@'));
    if (auto slash = n.rfind('/'); slash != std::string_view::npos) n = n.substr(slash + 1);
    if (auto colon = n.find(':'); colon != std::string_view::npos && colon + 1 < n.size()) {
      n = n.substr(0, colon);
    }
    plan.name = n.empty() ? "imported-image" : std::string(n);
  }
  plan.dockerfile = fmt::format("FROM {}\n", reference);
  plan.base_image = reference;
  // Marks the plan as an import, for which preparation skips the template lookup of the base
  // image.
  plan.import_image_reference = reference;
  return plan;
}

}  // namespace qm::cli::sbx::image
