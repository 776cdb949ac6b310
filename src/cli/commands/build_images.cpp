/*
 * Declares the grammar of the image build command, reads its matches into an options record, and
 * hands that record to the builder together with the Docker settings found in the context's
 * environment. The three steps are tied by the argument ids: each string given to the grammar is
 * the one the reader asks for. The build itself happens in app::build_images, whose outcome is
 * returned unchanged.
 */
#include "cli/commands/build_images.hpp"

#include <fmt/format.h>

#include "cli/app/image_build.hpp"
#include "cli/error.hpp"
#include "cli/grammar_builders.hpp"
#include "support/env.hpp"
#include "support/net/docker_engine.hpp"

namespace qm::cli {

using namespace grammar;

Command build_images_command() {
  Command c("build-images");
  c.group(ArgGroup{"BuildImages",
                   {"application_file_path", "repository", "tag", "image_name", "stage", "template",
                    "push", "build_envs"}})
      .arg(Arg("application_file_path")
               .value_name("APPLICATION_FILE_PATH")
               .required()
               .help("Path to the application .py file"))
      .arg(option("repository", "repository", 'r',
                  "Remote registry to push images to (e.g. ghcr.io/my-org or "
                  "123456789012.dkr.ecr.us-east-1.amazonaws.com/my-repo)"))
      .arg(option("tag", "tag", 't',
                  "Tag to use for built images (overrides the tag defined in the image)"))
      .arg(option("image_name", "image-name", 'i', "Build only the image with this name"))
      .arg(option("stage", "stage", 's',
                  "Name for the build stage added to the FROM directive as AS <stage> "
                  "(default: quillmarsh-image)")
               .default_value("quillmarsh-image"))
      .arg(option("template", "template", 'T',
                  "Path to a Jinja2 template file for the Dockerfile; the variable "
                  "`quillmarsh_image` is set to the generated Dockerfile"))
      .arg(flag("push", "push", 'p', "Push built images to the registry after building"))
      .arg(option("build_envs", "build-env", 'e',
                  "Environment variable to inject into the generated Dockerfile as an ENV "
                  "directive (KEY=VALUE, repeatable)")
               .value_name("KEY=VALUE")
               .action(ArgAction::Append));
  return c.about("Build Docker images for applications defined in an application file");
}

std::expected<BuildImagesOptions, std::string> read_build_images(Matches& matches) {
  Reader r(matches);
  // The stage is read as required although the user may leave it out: the grammar's default fills
  // it in, so without the option it is "quillmarsh-image". Dropping that default would break this
  // read.
  BuildImagesOptions v{
      .application_file_path = r.required("application_file_path"),
      .repository = r.optional("repository"),
      .tag = r.optional("tag"),
      .image_name = r.optional("image_name"),
      .stage = r.required("stage"),
      .template_ = r.optional("template"),
      .push = r.flag("push"),
      .build_envs = r.list("build_envs"),
  };
  return r.finish(std::move(v));
}

Outcome run_build_images(CliContext& context, const BuildImagesOptions& o, const Io& io) {
  // Filled by position, so the order must follow the fields of ImageBuildOptions. Repository, tag
  // and image name have the same type here, and swapping them could compile and still mix up the
  // values.
  app::ImageBuildOptions options{o.application_file_path,
                                 o.repository,
                                 o.tag,
                                 o.image_name,
                                 o.stage,
                                 o.template_,
                                 o.push,
                                 o.build_envs};
  app::ImageBuildEnv env;
  env.docker_host = context.env("DOCKER_HOST");
  // The TLS settings are read before the build starts, so a failure here ends the command with
  // nothing built or pushed.
  auto tls = support::docker_tls_from_env(context.env);
  if (!tls)
    return std::unexpected(
        CliError::other(fmt::format("Failed to connect to Docker daemon: {}", tls.error().text())));
  env.docker_options.tls = std::move(*tls);
  env.docker_config.env = context.env;
  // The callback keeps a reference to io, so env must not outlive this call.
  env.err = [&](std::string_view text) { io.note(text); };
  return app::build_images(options, env);
}

}  // namespace qm::cli
