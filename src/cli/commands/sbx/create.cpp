/*
 * Builds the JSON request for a new sandbox from the command line, posts it, and reports the
 * sandbox that the reply names. `read_create` fills the options under the argument IDs that
 * `create_command` declares, and `run_create` drives the rest. It settles the disk size and the
 * request body before it makes a client, so a bad argument ends the command with nothing sent.
 * After the reply it waits for the running state unless told not to. A script then gets the bare
 * ID, and a person at a terminal gets the guide from `create_ready_text`.
 */
#include "cli/commands/sbx/create.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_spec.hpp"
#include "cli/commands/sbx/shared/values.hpp"
#include "cli/commands/sbx/shared/wait.hpp"
#include "cli/defaults.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/value_parsers.hpp"
#include "support/json/json_decode.hpp"
#include "support/json/json_write.hpp"
#include "support/net/url.hpp"
#include "support/text/shell_words.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

// Maps the reply's JSON names to the struct. The first name of each field is snake case, and the
// aliases accept camel case too, so `sandbox_id`, `sandboxId` and `id` all fill the same member.
// The record is built once, on the first call, and lives until the program ends, so the reference
// returned stays valid.
const support::JsonRecord<CreateSandboxResult>& json_record(
    std::type_identity<CreateSandboxResult>) {
  static const support::JsonRecord<CreateSandboxResult> r{
      "CreateSandboxResult",
      {
          support::json_field("sandbox_id", &CreateSandboxResult::sandbox_id)
              .alias("sandboxId")
              .alias("id"),
          support::json_field("status", &CreateSandboxResult::status),
          support::json_field("ingress_endpoint", &CreateSandboxResult::ingress_endpoint)
              .alias("ingressEndpoint"),
          support::json_field("sandbox_url", &CreateSandboxResult::sandbox_url).alias("sandboxUrl"),
      }};
  return r;
}

namespace {

// `question` ends the sentence "Did you know that you can", so it carries its own question mark.
// `example` is a format string read at run time, so a literal brace in it must be doubled, as in
// the JSON bodies below.
struct Tip {
  std::string_view question;
  std::string_view example;
};

// Example templates. The words that hold the service's values come made: "{0}" the URL of the
// process API, "{1}" the Host line (or nothing), "{2}" the URL that follows a process's output,
// "{3}" the URL of the file API, "{4}" the target of the copy.
constexpr Tip kTips[] = {
    {"copy files into your sandbox?", "  qm sbx cp ./myfile.py {4}"},
    {"run a process via the HTTP API?",
     "  curl -X POST {0}{1} \\\n"
     "     -H \"Content-Type: application/json\" \\\n"
     "     -d '{{\"command\": \"echo\", \"args\": [\"Hello, World!\"]}}'"},
    {"run a bash script via the HTTP API?",
     "  curl -X POST {0}{1} \\\n"
     "     -H \"Content-Type: application/json\" \\\n"
     "     -d '{{\"command\": \"bash\", \"args\": [\"-c\", \"for i in 1 2 3; do echo Line $i; "
     "sleep 1; done\"]}}'"},
    {"follow process output in real-time?",
     "  # Start a process:\n"
     "  curl -X POST {0}{1} \\\n"
     "     -H \"Content-Type: application/json\" \\\n"
     "     -d '{{\"command\": \"bash\", \"args\": [\"-c\", \"for i in 1 2 3; do echo Line $i; "
     "sleep 1; done\"]}}'\n"
     "\n"
     "  # Then stream its output (replace <pid> with the returned pid):\n"
     "  curl {2}{1}"},
    {"write files into your sandbox via the HTTP API?",
     "  curl -X PUT {3}{1} \\\n"
     "     -H \"Content-Type: application/octet-stream\" \\\n"
     "     -d \"Hello from sandbox!\""},
    {"read files from your sandbox via the HTTP API?", "  curl {3}{1}"},
};

// A word of a command line of the guide around a value of the service's: written as ever
// (`double_quoted`: between double quotes) where the value holds nothing that a shell takes
// specially there, else quoted whole for a shell, so that a person who copies the line runs the
// command shown and nothing more.
std::string guide_word(std::string_view before, std::string_view value, std::string_view after,
                       bool double_quoted) {
  // The check below looks at `value` alone, because `before` and `after` are fixed text from the
  // callers. The quoting, however, covers the whole word, so the parts stay one shell argument.
  const std::string word = fmt::format("{}{}{}", before, value, after);
  // Between double quotes a shell still acts on `$`, backquote, `"`, `\` and, in interactive use,
  // `!`, so a value with one of them is not plain. Outside quotes the test is whether
  // `shell_quote` would change the value. An empty value is judged apart: it adds nothing to the
  // word, which is plain as long as the word itself is not empty.
  const bool plain = double_quoted   ? value.find_first_of("$`\"\\!") == std::string_view::npos
                     : value.empty() ? !word.empty()
                                     : support::shell_quote(value) == value;
  // For example, the value `a$b` with `double_quoted` set makes the whole word go through
  // `shell_quote`, while `a b` is merely put between double quotes.
  if (!plain) return support::shell_quote(word);
  return double_quoted ? fmt::format("\"{}\"", word) : word;
}

// Starts from an explicit array, so an empty list gives `[]` and not null.
nlohmann::json string_array(const std::vector<std::string>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

// Splits at the first colon, so the ID cannot hold one but the path can: `fs1:/mnt:a` gives the ID
// `fs1` and the path `/mnt:a`.
std::expected<nlohmann::json, CliError> parse_filesystem_arg(std::string_view value) {
  const auto colon = value.find(':');
  // Refuses a value with no colon, with an empty ID (`:/mnt`) or with an empty path (`fs1:`).
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
    return std::unexpected(
        CliError::usage(fmt::format("--filesystem must be <file_system_id>:<mount_path>, got {}",
                                    support::debug_quote(value))));
  }
  return nlohmann::json{{"file_system_id", value.substr(0, colon)},
                        {"mount_path", value.substr(colon + 1)}};
}

// A missing value passes, since `create_request_body` then sends the default or leaves the field
// out.
std::expected<void, CliError> check_cpus(std::optional<double> cpus) {
  if (cpus && !std::isfinite(*cpus)) {
    return std::unexpected(CliError::usage("--cpus must be a finite number of CPUs"));
  }
  return {};
}

std::expected<nlohmann::json, CliError> create_request_body(const CreateOptions& args,
                                                            std::optional<std::uint64_t> disk_mib) {
  // Infinity and NaN have no form in JSON, so they are refused before a number is put into the
  // body.
  if (auto ok = check_cpus(args.spec.cpus); !ok) return std::unexpected(std::move(ok.error()));
  nlohmann::json mounts = nlohmann::json::array();
  for (const auto& fs : args.file_systems) {
    auto mount = parse_filesystem_arg(fs);
    if (!mount) return std::unexpected(std::move(mount.error()));
    mounts.push_back(std::move(*mount));
  }

  nlohmann::json body = nlohmann::json::object();
  // Without a snapshot `resources` is always sent, with defaults for CPUs and memory. With a
  // snapshot it is sent only when an option asks for something, and then holds just what was
  // asked: a snapshot with memory 2048 gives `{"memory_mb": 2048}` and no `cpus`. A default filled
  // in here would override what the restore inherits.
  const bool any_resource = args.spec.cpus || args.spec.memory || disk_mib || args.gpus;
  if (!args.snapshot || any_resource) {
    nlohmann::json resources = nlohmann::json::object();
    if (args.spec.cpus) {
      resources["cpus"] = *args.spec.cpus;
    } else if (!args.snapshot) {
      resources["cpus"] = 1.0;
    }
    if (args.spec.memory) {
      resources["memory_mb"] = *args.spec.memory;
    } else if (!args.snapshot) {
      resources["memory_mb"] = 1024;
    }
    // The disk size has no default on this side: when neither disk option is given, the field is
    // left out even for a new sandbox.
    if (disk_mib) resources["disk_mb"] = *disk_mib;
    if (args.gpus) {
      resources["gpus"] = nlohmann::json::array({{{"count", *args.gpus}, {"model", "A10"}}});
    }
    body["resources"] = std::move(resources);
  }
  // From here on an option that was not given leaves its key out of the body, rather than sending
  // null or an empty value.
  if (args.snapshot) body["snapshot_id"] = *args.snapshot;
  if (args.timeout) body["timeout_secs"] = *args.timeout;
  if (args.spec.image) body["image"] = *args.spec.image;
  if (!args.entrypoint.empty()) body["entrypoint"] = string_array(args.entrypoint);
  if (args.name) body["name"] = *args.name;
  ports_body_fields(body, args.spec.ports, args.spec.allow_unauthenticated_access);
  // The `network` object appears only when one of the three settings is used.
  // `allow_internet_access` is written only as false, so a request with nothing but an allow list
  // says nothing about internet access in general.
  if (args.spec.no_internet || !args.spec.network_allow.empty() ||
      !args.spec.network_deny.empty()) {
    nlohmann::json network = nlohmann::json::object();
    if (args.spec.no_internet) network["allow_internet_access"] = false;
    if (!args.spec.network_allow.empty())
      network["allow_out"] = string_array(args.spec.network_allow);
    if (!args.spec.network_deny.empty()) network["deny_out"] = string_array(args.spec.network_deny);
    body["network"] = std::move(network);
  }
  if (!mounts.empty()) body["file_systems"] = std::move(mounts);
  return body;
}

std::expected<CreateSandboxResult, support::JsonPathError> decode_create_result(
    std::string_view body) {
  return support::read_json_document<CreateSandboxResult>(body);
}

// Builds the text in three steps: the ready sentence, the base URL that the examples call, and the
// commands with one tip. It sends nothing and prints nothing, so its text depends only on the
// arguments.
std::string create_ready_text(std::string_view api_url, const support::EnvLookup& env,
                              const std::optional<std::string>& name,
                              const CreateSandboxResult& result, unsigned tip) {
  // The ID and the URLs are the service's: each stays one field of its line. The guide is
  // shown only to a person at a terminal.
  const std::string id = support::escape_field(result.sandbox_id);
  std::string out;
  if (name) {
    out += fmt::format("Sandbox {} is ready.\nID: {}\n", *name, id);
  } else {
    out += fmt::format("Sandbox {} is ready.\n", id);
  }
  // Commands refer to the sandbox by its name when it has one, else by its ID. The reference binds
  // to the caller's string or to the local `id`, and both outlive its use here.
  const std::string& label = name ? *name : id;
  const std::string label_word = guide_word("", label, "", false);

  std::string base;
  std::string host_line;
  // Stays empty when the reply has no endpoint or when the endpoint does not parse, and either
  // case leads to the proxy branch below unless the reply gave a sandbox URL.
  const auto ingress =
      result.ingress_endpoint ? support::parse_url(*result.ingress_endpoint) : std::nullopt;
  // Three sources in order of preference. The reply's own sandbox URL is taken as it is. Else the
  // ID becomes the first label of the ingress host, with scheme and port kept: ID `s1`, host `h`
  // and port 8443 give `s1.h:8443` after the scheme. Else the proxy address derived from the API
  // URL and the environment is used.
  if (result.sandbox_url) {
    base = *result.sandbox_url;
  } else if (ingress && ingress->host && !ingress->host->empty()) {
    base = fmt::format("{}://{}.{}{}", ingress->scheme, result.sandbox_id, *ingress->host,
                       ingress->port ? fmt::format(":{}", *ingress->port) : std::string());
  } else {
    // Only this branch can set `host_line`. In the other two it stays empty, and the `{1}` in the
    // templates vanishes.
    auto target = sandbox_target(sandbox_proxy_base_url(api_url, env), label);
    base = std::move(target.proxy_url);
    if (target.host_header) {
      // The text opens with a space, a backslash and a line break because the templates put `{1}`
      // straight after the URL: the header becomes a continued line of the same curl command.
      host_line =
          fmt::format(" \\\n     -H {}", guide_word("Host: ", *target.host_header, "", true));
    }
  }
  // Done once here, after the choice, so that a base from any of the three sources is escaped
  // before it enters a command.
  base = support::escape_field(base);

  out += "\nGet started:\n";
  out += fmt::format("  qm sbx ssh {}\n", label_word);
  out += fmt::format("  qm sbx exec {} -- bash -c \"echo Hello, World!\"\n", label_word);
  // Naming is suggested only for a sandbox without a name, the kind that cannot be suspended and
  // resumed.
  if (!name) {
    out += fmt::format("  qm sbx name {} <name>  # make persistent (enables suspend/resume)\n",
                       label_word);
  }
  // The divisor equals the number of entries in `kTips`, which keeps any `tip` within the table.
  // Adding or removing a tip means changing it here and in `run_create`.
  const Tip& t = kTips[tip % 6];
  // The argument order is what the numbers in the templates refer to, so it must not change alone.
  // A template may use only some of the arguments, as the copy tip does with `{4}`. The file URL
  // is asked for in double quotes because its `?` is a wildcard to a shell.
  const std::string example =
      fmt::format(fmt::runtime(t.example), guide_word("", base, "/api/v1/processes", false),
                  host_line, guide_word("", base, "/api/v1/processes/<pid>/output/follow", false),
                  guide_word("", base, "/api/v1/files?path=/tmp/hello.txt", true),
                  guide_word("", label, ":/tmp/myfile.py", false));
  out += fmt::format("\nDid you know that you can {}\n\n{}\n\nDocs: {}\n", t.question, example,
                     kSandboxDocsUrl);
  return out;
}

// The first string of each option is the ID that `read_create` looks up, and the second is the
// long name typed by the user. They can differ: `--disk` is stored as `disk_gb`, and
// `--filesystem` as `file_systems`. The pairs `disk_mb` with `disk_gb` and `image` with `snapshot`
// exclude each other here, and the later steps rely on that.
Command create_command() {
  using namespace grammar;
  std::vector<Arg> args{
      positional("name",
                 "Optional name for the sandbox. Named sandboxes support suspend/resume. Omit "
                 "to create an ephemeral sandbox (no suspend/resume). When provided, must "
                 "start with a lowercase letter, contain only lowercase letters, digits, and "
                 "hyphens, not end with a hyphen, max 63 chars. Names that are exactly 21 "
                 "lowercase alphanumeric characters are rejected (ambiguous with sandbox IDs)"),
      std::move(option("cpus", "cpus", 'c',
                       "Number of CPUs (default: 1.0 for new sandboxes, inherited for "
                       "snapshot restores)")
                    .value_parser(ValueParser::f64())),
      std::move(option("memory", "memory", 'm',
                       "Memory in MB (default: 1024 for new sandboxes, inherited for snapshot "
                       "restores)")
                    .value_parser(i64_parser())),
      std::move(
          option("disk_mb", "disk_mb", "Root disk size in MB (default: 10240 for new sandboxes)")
              .value_parser(ValueParser::u64())
              .conflicts_with("disk_gb")),
      std::move(
          option("gpus", "gpus", "Number of GPUs to request").value_parser(u32_parser(1)).hide()),
      std::move(option("gpu_model", "gpu-model", "GPU model to request")
                    .value_parser(enum_parser(ValueEnum<GpuModel>::values))
                    .requires_arg("gpus")
                    .hide()),
      std::move(option("disk_gb", "disk", "Deprecated: root disk size in GB")
                    .value_parser(ValueParser::u64())
                    .conflicts_with("disk_mb")
                    .hide()),
      std::move(option("timeout", "timeout", 't', "Timeout in seconds").value_parser(i64_parser())),
      repeated(option("entrypoint", "entrypoint", 'e', "Entrypoint command parts")),
      std::move(
          option("snapshot", "snapshot", 's', "Create from a snapshot ID").conflicts_with("image")),
      std::move(option("image", "image", 'i', "Create from a registered image name")
                    .conflicts_with("snapshot")),
      flag("no_wait", "no-wait", 'n',
           "Return immediately after creation instead of waiting for the sandbox to be "
           "running"),
  };
  // Appends the access options shared through the sandbox spec. `read_sandbox_access` in
  // `read_create` is the reading side of this call, so the two belong together.
  add_sandbox_access_args(args);
  args.push_back(std::move(repeated(option("file_systems", "filesystem", 'f',
                                           "Mount a registered file system at boot as "
                                           "`<file_system_id>:<mount_path>` (can be repeated)"))
                               .value_name("ID:PATH")));
  Command cmd = leaf("create", "Create a new sandbox", "Create", std::move(args));
  cmd.alias("new");
  return cmd;
}

// Takes each value out of the matches under the ID declared in `create_command`. File system
// values stay unsplit here and are checked only when the body is built.
std::expected<CreateOptions, std::string> read_create(Matches& matches) {
  grammar::Reader r(matches);
  CreateOptions v{
      .name = r.optional("name"),
      .spec = {.cpus = r.optional<double>("cpus"),
               .memory = r.optional<std::int64_t>("memory"),
               .disk_mb = r.optional<std::uint64_t>("disk_mb")},
      .gpus = r.optional<std::uint32_t>("gpus"),
      .gpu_model = r.choice<GpuModel>("gpu_model"),
      .disk_gb = r.optional<std::uint64_t>("disk_gb"),
      .timeout = r.optional<std::int64_t>("timeout"),
      .entrypoint = r.list("entrypoint"),
      .snapshot = r.optional("snapshot"),
      .no_wait = r.flag("no_wait"),
  };
  // The image and the access settings also belong to `spec`, and are filled in once the braces
  // above have set its first members.
  v.spec.image = r.optional("image");
  read_sandbox_access(r, v.spec);
  v.file_systems = r.list("file_systems");
  return r.finish(std::move(v));
}

// No size given is a valid result, an empty optional, and differs from the error case. The caller
// therefore unwraps twice: once for the error and once for the value.
std::expected<std::optional<std::uint64_t>, CliError> disk_size_mib(
    std::optional<std::uint64_t> disk_mb, std::optional<std::uint64_t> disk_gb) {
  if (disk_mb) return disk_mb;
  if (!disk_gb) return std::optional<std::uint64_t>{};
  // Multiplying by 1024 adds 10 bits, so 2^54 would reach 2^64 and wrap to 0. The largest size
  // accepted is 2^54 - 1, which gives 2^64 - 1024. An ordinary 10 gives 10240.
  if (*disk_gb >= (std::uint64_t{1} << 54)) {
    return std::unexpected(CliError::usage("--disk is too large to convert to MiB"));
  }
  return std::optional<std::uint64_t>{*disk_gb * 1024};
}

// Each step returns its error at once, so a later step can rely on the values before it.
Outcome run_create(CliContext& context, const CreateOptions& args, const Io& io) {
  auto disk_mib = disk_size_mib(args.spec.disk_mb, args.disk_gb);
  if (!disk_mib) return std::unexpected(std::move(disk_mib.error()));
  auto body = create_request_body(args, *disk_mib);
  if (!body) return std::unexpected(std::move(body.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));

  auto url = sandbox_control_url(context, "sandboxes");
  if (!url) return std::unexpected(std::move(url.error()));
  support::Request request("POST", std::move(*url));
  request.headers.set("Content-Type", "application/json");
  request.body = support::compact_json(*body);
  auto response = send_checked(*client, std::move(request), "failed to create sandbox");
  if (!response) return std::unexpected(std::move(response.error()));
  auto bytes = response->bytes();
  if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
  auto result = decode_create_result(*bytes);
  if (!result) return std::unexpected(decode_error(result.error()));

  // A reply without a status also compares unequal to "running", so it is waited for like one that
  // reports another state.
  if (args.no_wait == false && result->status != "running") {
    // The sandbox already exists at this point. A wait that fails or runs past the 120 seconds
    // given ends the command with its own outcome, and neither the ID nor the guide is printed.
    auto waited =
        wait_for_sandbox_status(context, io, result->sandbox_id, "running",
                                std::chrono::seconds(120), "Waiting for sandbox to start");
    if (!waited) return waited;
  }

  // When stdout is a pipe or a file it receives the ID and a line break, nothing else, so a script
  // can capture it directly.
  if (!io.stdout_terminal) return io.print(fmt::format("{}\n", result->sandbox_id));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Picks a tip from the nanoseconds of the clock, which is varied enough for a hint: 123456789
  // leaves 3, the fourth tip. A clock set before 1970 gives tip 0.
  const auto tip = now.tv_sec >= 0 ? static_cast<unsigned>(now.tv_nsec % 6) : 0u;
  // The sentences quote the service's ID and URLs: escaped on a terminal, as tables are.
  io.note(support::for_terminal(
      create_ready_text(context.api_url, context.env, args.name, *result, tip),
      io.stderr_terminal));
  return {};
}

}  // namespace qm::cli::sbx
