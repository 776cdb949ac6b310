/*
 * Builds the images an application file declares and, if asked, pushes them. select_images turns
 * the definitions into jobs; build_images connects to the engine, loads the Docker configuration
 * and the template once, then takes one job at a time through rendering, context, build, tag and
 * push. While the engine works, its messages reach a callback that prints progress and notes a
 * failure in a variable of the job, which is looked at once the call returns. The first failure
 * ends the run, and images finished before it stay built or pushed.
 */
#include "cli/app/image_build.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "cli/app/build_context.hpp"
#include "support/fs/start_fds.hpp"

namespace qm::cli::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

CliError other(std::string text) {
  return CliError(support::Error(std::move(text)));
}

// The Engine API's authentication object, or none when the registry has no credentials.
std::optional<json> auth_object(const std::string& registry,
                                const support::DockerCredential& cred) {
  // An identity token alone is enough to count as a login.
  if (!cred.username && !cred.password && !cred.identity_token) return std::nullopt;
  json auth = {{"serveraddress", registry}};
  if (cred.username) auth["username"] = *cred.username;
  if (cred.password) auth["password"] = *cred.password;
  if (cred.identity_token) auth["identitytoken"] = *cred.identity_token;
  return auth;
}

// Shared by the loading of the file and both credential lookups, so that these failures read
// alike.
CliError config_error(const std::string& text) {
  return other(fmt::format("Failed to load Docker config: {}", text));
}

}  // namespace

std::expected<std::vector<ImageBuildJob>, CliError> select_images(
    const std::string& file, const std::optional<std::string>& tag,
    const std::optional<std::string>& image_name, ModuleParser& parser,
    const std::function<void(std::string_view)>& warn) {
  // Only nothing there is "not found": what else is there (a folder, a device, a kernel
  // file) is named when the analysis reads it.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::unexpected(CliError::usage(fmt::format("Application file not found: {}", file)));
  }
  // One handed over on a descriptor (`/dev/stdin`, `<(...)`) has no folder of the user's
  // beside it: its imports are looked for in the current folder, as python3 looks for those of
  // a program it reads from standard input.
  const fs::path root = support::descriptor_named(file)
                            ? fs::path(".")
                            : lexical_parent(file).value_or(fs::path("."));
  std::set<std::string> visited;
  std::vector<ImageDefinition> found;
  if (auto r = collect_image_definitions(file, root, visited, found, parser, warn); !r) {
    return std::unexpected(CliError(r.error()));
  }
  std::vector<ImageDefinition> unique;
  std::set<std::string> names;
  // The first definition of a name wins and the order of finding is kept. The set takes its own
  // copy of the name before `d` is moved away.
  for (auto& d : found)
    if (names.insert(d.name).second) unique.push_back(std::move(d));
  // Tested before the name filter, so that a file without images is told apart from a name that
  // matches none.
  if (unique.empty())
    return std::unexpected(
        CliError::usage(fmt::format("No Image definitions found in '{}'", file)));
  std::vector<ImageBuildJob> jobs;
  for (const auto& d : unique) {
    if (image_name && *image_name != d.name) continue;
    // A tag given by the user replaces the declared one for every selected image.
    jobs.push_back(ImageBuildJob{d.name, tag.value_or(d.tag), image_spec_from_definition(d),
                                 std::string(kSdkVersion)});
  }
  // Only the name filter can leave this empty, since `unique` is not; that is why `*image_name`
  // may be read here.
  if (jobs.empty()) {
    return std::unexpected(
        CliError::usage(fmt::format("No image named '{}' found in '{}'", *image_name, file)));
  }
  return jobs;
}

// Follows Docker's naming rule: what stands before the first slash is a host only if it has a dot
// or a colon or is "localhost". So "localhost:5000/app" gives "localhost:5000", while "team/app"
// and plain "app" give the default host.
std::string registry_host(std::string_view target) {
  if (auto at = target.find('@'); at != std::string_view::npos) target = target.substr(0, at);
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return std::string(kDefaultRegistryHost);
  const std::string_view first = target.substr(0, slash);
  if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
      first == "localhost") {
    return std::string(first);
  }
  return std::string(kDefaultRegistryHost);
}

std::expected<void, CliError> build_images(const ImageBuildOptions& options,
                                           const ImageBuildEnv& env) {
  std::vector<ImageBuildJob> jobs;
  {
    // The parser serves the selection alone; the block ends its scope before the engine is
    // contacted.
    auto parser = env.parser();
    auto selected = select_images(options.application_file_path, options.tag, options.image_name,
                                  *parser, env.err);
    if (!selected) return std::unexpected(selected.error());
    jobs = std::move(*selected);
  }

  auto engine = support::DockerEngine::connect(env.docker_host, env.docker_options);
  if (!engine)
    return std::unexpected(
        other(fmt::format("Failed to connect to Docker daemon: {}", engine.error().text())));
  // Asked before any image is rendered, so that a daemon that does not answer is reported at once
  // and with a hint.
  if (auto ping = engine->ping(); !ping) {
    return std::unexpected(other(
        fmt::format("Docker daemon not reachable: {}. Is Docker running?", ping.error().text())));
  }
  // The file is read once; credentials are collected again for each build and looked up for
  // each push, since a helper may hand out short-lived ones.
  auto docker_config = support::DockerConfig::load(env.docker_config);
  if (!docker_config) return std::unexpected(config_error(docker_config.error()));

  // Read once for every image: a template given through a pipe can be read only once.
  std::optional<std::string> template_source;
  if (options.template_path) {
    auto read = read_template(*options.template_path);
    if (!read) return std::unexpected(std::move(read.error()));
    template_source = std::move(*read);
  }

  for (const auto& job : jobs) {
    std::string dockerfile = render_dockerfile(job.image, options.stage, job.sdk_version);
    // Done before the template is applied: the anchor line is then looked for in our own text, not
    // in whatever the template makes of it.
    if (!options.build_envs.empty()) dockerfile = insert_build_envs(dockerfile, options.build_envs);
    if (options.template_path) {
      auto rendered = render_template(dockerfile, *template_source, *options.template_path);
      if (!rendered) return std::unexpected(rendered.error());
      dockerfile = std::move(*rendered);
    }
    // Packed from the final text, after the ENV lines and the template, since the archive carries
    // the Dockerfile.
    auto context = build_context_archive(job.image.steps, dockerfile, env.err);
    if (!context) return std::unexpected(CliError(context.error()));

    const std::string local = fmt::format("{}:{}", job.name, job.tag);
    env.err(fmt::format("\n📦 Building `{}`...\n", local));
    // The engine can report a failed step inside a stream that itself ends normally, so the
    // callbacks note it here. Each job starts with none.
    std::optional<CliError> failure;
    // Returns false once it has noted a failure, otherwise true.
    auto sink = [&](const json& m) {
      const auto detail = m.find("errorDetail");
      if (detail != m.end() && detail->is_object() && detail->contains("message")) {
        const auto& msg = (*detail)["message"];
        // A message that is no string is shown as its JSON text instead of raising a type error.
        failure = other(fmt::format(
            "Build error: {}",
            support::docker_stream_error(msg.is_string() ? msg.get<std::string>() : msg.dump())
                .text()));
        return false;
      }
      if (auto s = m.find("stream"); s != m.end() && s->is_string()) {
        // Trailing line breaks are cut and a single one is put back: "Step 1\n\n" prints one line,
        // and a lone "\n" prints nothing.
        std::string text = s->get<std::string>();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) env.err(text + "\n");
      }
      // Here the error came without a message to quote. It is handled after the stream text, so
      // that output in the same message is still shown.
      if (detail != m.end()) {
        failure = other("Build failed: unknown build error");
        return false;
      }
      return true;
    };
    auto credentials = docker_config->all_credentials();
    if (!credentials) return std::unexpected(config_error(credentials.error()));
    // A build may pull base images from several registries, so it gets every login, keyed by
    // registry. The object is created at the first usable one; with none, the engine is passed no
    // configuration at all.
    std::optional<json> config;
    for (const auto& [registry, cred] : *credentials) {
      auto auth = auth_object(registry, cred);
      if (!auth) continue;
      if (!config) config = json::object();
      (*config)[registry] = std::move(*auth);
    }
    // An error of the call itself is returned first; `failure` counts only when the call
    // succeeded. The context is moved out, as each job makes its own.
    if (auto built = engine->build(local, std::move(*context), config, sink); !built) {
      return std::unexpected(other(fmt::format("Build error: {}", built.error().text())));
    }
    if (failure) return std::unexpected(*failure);
    env.err(fmt::format("✅ Built `{}`\n", local));
    if (!options.push) continue;

    // Without a repository option the image is pushed under its own name, which may itself begin
    // with a host.
    std::string target_repo = job.name;
    if (options.repository) {
      // Trailing slashes go, so that "team/" and "team" both give "team/app" for the image "app".
      std::string repo = *options.repository;
      while (!repo.empty() && repo.back() == '/') repo.pop_back();
      target_repo = fmt::format("{}/{}", repo, job.name);
    }
    const std::string target = fmt::format("{}:{}", target_repo, job.tag);
    // The names are equal when no repository was given; the build has then already set the tag.
    if (target != local) {
      env.err(fmt::format("🏷️  Tagging `{}` → `{}`\n", local, target));
      if (auto tagged = engine->tag(local, target_repo, job.tag); !tagged) {
        return std::unexpected(
            other(fmt::format("Failed to tag `{}`: {}", local, tagged.error().text())));
      }
    }
    env.err(fmt::format("⬆️  Pushing `{}`...\n", target));
    // Given the repository without its tag. An error means the lookup failed; an empty result
    // means only that there is no login for this host.
    auto found = docker_config->credentials_for_host(registry_host(target_repo));
    if (!found) return std::unexpected(config_error(found.error()));
    std::optional<json> auth;
    if (*found) auth = auth_object((*found)->first, (*found)->second);
    // Unlike the build's callback, this ends on any errorDetail straight away, with its message if
    // it has one.
    auto push_sink = [&](const json& m) {
      const auto detail = m.find("errorDetail");
      if (detail != m.end()) {
        if (detail->is_object() && detail->contains("message")) {
          const auto& msg = (*detail)["message"];
          failure = other(fmt::format(
              "Push error: {}",
              support::docker_stream_error(msg.is_string() ? msg.get<std::string>() : msg.dump())
                  .text()));
        } else {
          failure = other("Push failed: unknown push error");
        }
        return false;
      }
      // Only the status word or sentence is printed; other members of the message are passed over.
      if (auto s = m.find("status"); s != m.end() && s->is_string())
        env.err(s->get<std::string>() + "\n");
      return true;
    };
    // Without a login an empty object is sent, so the push is still tried and the registry
    // decides.
    if (auto pushed = engine->push(target_repo, job.tag, auth.value_or(json::object()), push_sink);
        !pushed) {
      return std::unexpected(other(fmt::format("Push error: {}", pushed.error().text())));
    }
    // Can only come from the push: a failure noted during the build has already returned above.
    if (failure) return std::unexpected(*failure);
    env.err(fmt::format("✅ Pushed `{}`\n", target));
  }
  return {};
}

}  // namespace qm::cli::app
