/*
 * Builds the command tree of `qm sbx` and turns the matches of a parsed line into typed records.
 * The two halves meet through strings: the id given to an Arg is the key a Reader looks up, and a
 * subcommand's name is what the readers compare, so both sides must change together. Building goes
 * from single arguments through leaf() up to sbx_command(). Reading starts in
 * sbx_args_from_matches(), which hands nested levels to their own readers and the rest to
 * read_leaf(). A missing required value is noted while a record is filled and comes out as the
 * error in finish().
 */
#include "cli/commands/sbx/grammar.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/ssh_keys_grammar.hpp"
#include "cli/value_parsers.hpp"

namespace qm::cli::sbx {

namespace {

using support::args::Arg;
using support::args::ArgAction;
using support::args::ArgGroup;
using support::args::ValueParser;

// The upper end of a num_args() range without a practical limit; paired with a lower end of 1 it
// means one or more words.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------------------
// Building

ValueParser i64_parser() {
  // The range is all of int64, so it turns away no number that fits the type. Any rule about sign
  // or size for a memory or timeout value is not applied at this point.
  return ValueParser::ranged<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max());
}
// The lower bound is the caller's, the upper one that of uint32. `gpus` passes 1, so 0 is out of
// range there, while `max_restarts` passes 0 and accepts it.
ValueParser u32_parser(std::int64_t min) {
  return ValueParser::ranged<std::uint32_t>(min, std::numeric_limits<std::uint32_t>::max());
}
// Accepts the words of ValueEnum<E>::values, in that order. Reader::choice() gets the position of
// the matched word and casts it to E, so the words must stand in the order of the enumerators'
// values, counted from 0. Reordering one without the other would select a wrong value and give no
// error.
template <typename E>
ValueParser enum_parser() {
  std::vector<std::string> values;
  for (auto v : ValueEnum<E>::values) values.emplace_back(v);
  return ValueParser::enumeration(std::move(values));
}

// The setters are chained on a temporary and the outcome is moved into the return value, which
// spares a copy of the Arg; the builders below wrap their chains in the same way. The argument is
// optional until required() is set on it.
Arg positional(std::string id, std::string help) {
  return std::move(Arg(std::move(id)).help(std::move(help)));
}
Arg required_positional(std::string id, std::string help) {
  return std::move(positional(std::move(id), std::move(help)).required());
}
// A positional that takes one or more words.
Arg list_positional(std::string id, std::string help) {
  // required() demands the first word and the range admits more, so `terminate a b` puts two
  // values under the one id `sandbox_ids`.
  return std::move(required_positional(std::move(id), std::move(help)).num_args(1, kUnbounded));
}
// The command's words after its fixed positionals, hyphen-led ones included.
Arg trailing_args() {
  // required() is not set, so the command may stand without arguments. In `exec box ls -l` the
  // first two words fill `sandbox_id` and `command`, and `-l` lands here as a plain word instead
  // of being looked up as an option of `exec`.
  return std::move(positional("args", "Command arguments")
                       .num_args(1, kUnbounded)
                       .allow_hyphen_values()
                       .trailing_var_arg());
}
// `id` is the key for reading and for conflicts_with(), requires_arg() and groups, while
// `long_name` is what the user types. The two can differ: the id `disk_gb` belongs to `--disk`.
Arg option(std::string id, std::string long_name, std::string help) {
  return std::move(Arg(std::move(id)).long_name(std::move(long_name)).help(std::move(help)));
}
Arg option(std::string id, std::string long_name, char short_name, std::string help) {
  return std::move(
      option(std::move(id), std::move(long_name), std::move(help)).short_name(short_name));
}
// The action is what makes this a switch: everything else is an ordinary option. It is read back
// as a bool through Reader::flag().
Arg flag(std::string id, std::string long_name, std::string help) {
  return std::move(
      option(std::move(id), std::move(long_name), std::move(help)).action(ArgAction::SetTrue));
}
// A char in third place picks this overload and a help text there picks the one above, so leaving
// the short name out needs no placeholder.
Arg flag(std::string id, std::string long_name, char short_name, std::string help) {
  return std::move(
      flag(std::move(id), std::move(long_name), std::move(help)).short_name(short_name));
}
// Append gathers the value of each occurrence where a plain option holds one, so `-e A=1 -e B=2`
// is read back through Reader::list() as two entries.
Arg repeated(Arg a) {
  return std::move(a.action(ArgAction::Append));
}

// Adds `args` to `cmd` under one group named after the record they fill.
Command& with_args(Command& cmd, std::string group, std::vector<Arg> args) {
  ArgGroup g{std::move(group), {}};
  // The ids are copied into the group first, because the later loop moves each Arg out of the
  // vector, after which its id could no longer be relied on.
  for (const auto& a : args) g.members.push_back(a.id());
  cmd.group(std::move(g));
  for (auto& a : args) cmd.arg(std::move(a));
  return cmd;
}

// Makes a command whose arguments all belong to one group. They are added in the order given, and
// that order tells one positional from the next on the command line, so moving a positional in a
// caller's list changes which word fills it.
Command leaf(std::string name, std::string about, std::string group, std::vector<Arg> args) {
  Command cmd(std::move(name));
  with_args(cmd, std::move(group), std::move(args));
  cmd.about(std::move(about));
  return cmd;
}

// A level whose bare form prints its help as a usage error.
Command group_command(std::string name) {
  Command cmd(std::move(name));
  // The readers of these levels do not lean on this setting: they still return
  // missing_subcommand_text() when the matches hold no subcommand.
  cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

// The id is fixed, since the readers look up `sandbox_id` whatever the help says. Callers pass
// another text where the wording differs, as `copy` does for its source.
Arg sandbox_id(std::string help = "Sandbox ID or name") {
  return required_positional("sandbox_id", std::move(help));
}

// `all`, `running`, `suspended` and `archived` exclude one another, and each lists the other three
// by id. A fifth filter would have to be added to all four lists as well as carry its own. `quiet`
// stands outside the set and combines with any of them.
Command ls_command() {
  return leaf(
      "ls", "List all sandboxes", "Ls",
      {
          std::move(flag("all", "all", 'a', "Include sandboxes with status `terminated`")
                        .conflicts_with("running")
                        .conflicts_with("suspended")
                        .conflicts_with("archived")),
          std::move(flag("running", "running", 'r', "Show only sandboxes with status `running`")
                        .conflicts_with("all")
                        .conflicts_with("suspended")
                        .conflicts_with("archived")),
          std::move(
              flag("suspended", "suspended", 's', "Show only sandboxes with status `suspended`")
                  .conflicts_with("all")
                  .conflicts_with("running")
                  .conflicts_with("archived")),
          flag("quiet", "quiet", 'q', "Only print sandbox IDs, one per line (no table formatting)"),
          std::move(flag("archived", "archived", 't',
                         "List archived (terminated) sandboxes from the server's archive store "
                         "instead of the live sandbox list")
                        .conflicts_with("all")
                        .conflicts_with("running")
                        .conflicts_with("suspended")),
      });
}

// The defaults named in the help texts are not set on the parser: an omitted `cpus`, `memory` or
// `disk_mb` comes out as an empty optional. That keeps an omitted size apart from a typed one,
// which matters because a snapshot restore inherits its sizes. Adding a default_value() here would
// erase the difference.
Command create_command() {
  // Three rules between arguments are settled while parsing: `disk_mb` excludes `disk_gb`,
  // `snapshot` excludes `image`, and `gpu_model` needs `gpus`. The rules for `name` are help text
  // here; no value parser is attached to it, so the word reaches the record as typed.
  Command cmd = leaf(
      "create", "Create a new sandbox", "Create",
      {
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
          std::move(option("disk_mb", "disk_mb",
                           "Root disk size in MB (default: 10240 for new sandboxes)")
                        .value_parser(ValueParser::u64())
                        .conflicts_with("disk_gb")),
          std::move(option("gpus", "gpus", "Number of GPUs to request")
                        .value_parser(u32_parser(1))
                        .hide()),
          std::move(option("gpu_model", "gpu-model", "GPU model to request")
                        .value_parser(enum_parser<GpuModel>())
                        .requires_arg("gpus")
                        .hide()),
          std::move(option("disk_gb", "disk", "Deprecated: root disk size in GB")
                        .value_parser(ValueParser::u64())
                        .conflicts_with("disk_mb")
                        .hide()),
          std::move(
              option("timeout", "timeout", 't', "Timeout in seconds").value_parser(i64_parser())),
          repeated(option("entrypoint", "entrypoint", 'e', "Entrypoint command parts")),
          std::move(option("snapshot", "snapshot", 's', "Create from a snapshot ID")
                        .conflicts_with("image")),
          std::move(option("image", "image", 'i', "Create from a registered image name")
                        .conflicts_with("snapshot")),
          flag("no_wait", "no-wait", 'n',
               "Return immediately after creation instead of waiting for the sandbox to be "
               "running"),
          std::move(repeated(option("ports", "expose", 'x',
                                    "Expose a port via the sandbox proxy (can be repeated)"))
                        .value_parser(exposed_port_value())),
          std::move(flag("allow_unauthenticated_access", "allow-unauthenticated-access",
                         "Allow unauthenticated proxy access to this sandbox")
                        .hide()),
          flag("no_internet", "no-internet", 'N', "Block all outbound internet access"),
          repeated(option("network_allow", "network-allow", 'A',
                          "Allow outbound traffic to this IP or CIDR (can be repeated)")),
          repeated(option("network_deny", "network-deny", 'D',
                          "Deny outbound traffic to this IP or CIDR (can be repeated)")),
          std::move(repeated(option("file_systems", "filesystem", 'f',
                                    "Mount a registered file system at boot as "
                                    "`<file_system_id>:<mount_path>` (can be repeated)"))
                        .value_name("ID:PATH")),
      });
  // A second spelling of the same command. read_leaf() has a branch for `create` and none for
  // `new`, so it depends on the matches carrying the main name.
  cmd.alias("new");
  return cmd;
}

// Serves `suspend` and `resume`, which differ in their texts alone. read_leaf() has a branch for
// each and reads the same two ids in both, so an argument added here must be read twice there.
Command wait_command(std::string name, std::string about, std::string group,
                     std::string no_wait_help) {
  return leaf(std::move(name), std::move(about), std::move(group),
              {sandbox_id(), flag("no_wait", "no-wait", 'n', std::move(no_wait_help))});
}

// The managed-process options say that they require --detach, but no requires_arg() ties them to
// it. A line with --name and without --detach therefore parses, and the combination is left to the
// code that receives the record.
Command exec_command() {
  // Shared by the five millisecond options. They parse as unsigned 64-bit numbers, to match the
  // optional std::uint64_t that read_leaf() asks for under the same ids.
  auto u64_opt = [](std::string id, std::string long_name, std::string help) {
    return std::move(option(std::move(id), std::move(long_name), std::move(help))
                         .value_parser(ValueParser::u64()));
  };
  // `timeout` is parsed as a double here, so `-t 1.5` is accepted, whereas `create` takes whole
  // seconds through i64_parser(). `trailing_args()` comes after the two fixed positionals because
  // it takes in the words that follow them.
  return leaf(
      "exec", "Execute a command in a sandbox", "Exec",
      {
          sandbox_id(),
          required_positional("command", "Command to execute"),
          trailing_args(),
          std::move(option("timeout", "timeout", 't', "Timeout in seconds")
                        .value_parser(ValueParser::f64())),
          option("workdir", "workdir", 'w', "Working directory"),
          repeated(option("env", "env", 'e', "Environment variable (KEY=VALUE)")),
          option("user", "user",
                 "Process user to run as: username, uid, or uid:gid (default: the image's "
                 "configured user)"),
          flag("detach", "detach",
               "Start the process and return immediately instead of streaming output"),
          option("name", "name", "Managed-process name. Requires --detach"),
          std::move(
              option("restart", "restart", "Managed-process restart policy. Requires --detach")
                  .value_parser(enum_parser<RestartPolicyArg>())),
          std::move(option("max_restarts", "max-restarts",
                           "Maximum number of restarts for a managed process. Requires --detach")
                        .value_parser(u32_parser(0))),
          u64_opt("initial_backoff_ms", "initial-backoff-ms",
                  "Initial restart backoff in milliseconds. Requires --detach"),
          u64_opt("max_backoff_ms", "max-backoff-ms",
                  "Maximum restart backoff in milliseconds. Requires --detach"),
          option("health_http", "health-http",
                 "HTTP health check as PORT or PORT:/path. Requires --detach"),
          std::move(option("health_tcp", "health-tcp", "TCP health check port. Requires --detach")
                        .value_parser(port_value())),
          u64_opt("health_initial_delay_ms", "health-initial-delay-ms",
                  "Delay before the first health check in milliseconds. Requires --detach"),
          u64_opt("health_interval_ms", "health-interval-ms",
                  "Health check interval in milliseconds. Requires --detach"),
          u64_opt("health_timeout_ms", "health-timeout-ms",
                  "Per-check health timeout in milliseconds. Requires --detach"),
          std::move(option("health_failure_threshold", "health-failure-threshold",
                           "Consecutive health failures before restart. Requires --detach")
                        .value_parser(u32_parser(0))),
      });
}

// `process` may be left out: its empty optional is what separates listing the processes from
// inspecting one.
Command ps_command() {
  return leaf("ps", "List or inspect sandbox processes", "Ps",
              {
                  sandbox_id(),
                  positional("process",
                             "Optional process to inspect: PID or process name given on creation"),
                  flag("json", "json", "Print JSON"),
              });
}

// Serves `restart` and `kill`, which take the same two required words. `process` is kept as a
// string, since it may be a PID or a name and the grammar does not tell them apart.
Command process_command(std::string name, std::string about, std::string group) {
  return leaf(
      std::move(name), std::move(about), std::move(group),
      {sandbox_id(), required_positional("process", "PID or process name given on creation")});
}

// Both paths are plain strings to the parser. Whether one has the `identifier:/path` form is not
// looked at here, so two local paths also parse.
Command cp_command() {
  return leaf("cp", "Copy files between local and sandbox", "Cp",
              {
                  required_positional("src", "Source path (identifier:/path or local path)"),
                  required_positional("dest", "Destination path (identifier:/path or local path)"),
              });
}

// `times` has a default and a parser that refuses 0, so the record holds a count of at least 1
// even when the option is not typed. `timeout` has no default and stays empty when omitted.
Command copy_command() {
  return leaf(
      "copy", "Copy a running sandbox using the server live-copy API", "Copy",
      {
          sandbox_id("Source sandbox ID or name"),
          std::move(option("times", "times", 'n', "Number of running sandbox copies to create")
                        .value_parser(ValueParser::non_zero_u64())
                        .default_value("1")),
          std::move(option("timeout", "timeout",
                           "Max seconds to wait for copied sandboxes to become ready")
                        .value_parser(ValueParser::f64())),
      });
}

// One command with two forms: `checkpoint box` works on a sandbox, while `checkpoint ls` and
// `checkpoint rm` work on snapshots. That is why it is not made with group_command(), which would
// demand a subcommand, and why `sandbox_id` is an optional positional.
Command checkpoint_command() {
  Command cmd("checkpoint");
  // Written out by hand where leaf() would derive it from the arguments, so an argument added to
  // this level below must be added to this list too.
  cmd.group(ArgGroup{"SnapshotArgs", {"sandbox_id", "timeout", "checkpoint_type"}});
  cmd.subcommand(std::move(Command("ls").about("List all snapshots")));
  cmd.subcommand(leaf("rm", "Delete one or more snapshots", "Rm",
                      {list_positional("snapshot_ids", "Snapshot IDs")}));
  cmd.arg(positional("sandbox_id", "Sandbox ID or name"));
  // The default does not count as a typed option, so `checkpoint ls` stands without a sandbox
  // although 300 is filled in. Typing `-t 60` does count and then needs `sandbox_id`.
  cmd.arg(std::move(option("timeout", "timeout", 't', "Max seconds to wait")
                        .value_parser(ValueParser::f64())
                        .default_value("300")
                        .requires_arg("sandbox_id")));
  // There is deliberately no default_value(): an omitted type stays an empty optional in
  // SnapshotArgs, which is how the client can tell that it has no type to send.
  cmd.arg(std::move(option("checkpoint_type", "checkpoint-type",
                           "Optional checkpoint type. When omitted, the client sends no "
                           "`snapshot_type` and the server applies its default (currently "
                           "`filesystem`). `memory` captures VM memory + filesystem state, "
                           "`filesystem` captures filesystem only")
                        .value_parser(enum_parser<CheckpointType>())
                        .requires_arg("sandbox_id")));
  cmd.about("Create a checkpoint (snapshot) or list checkpoints");
  cmd.alias("snapshot");
  return cmd;
}

Command port_command() {
  // `expose` and `rm` take the same list and differ in its help. Both use the id `ports` and put
  // each word through exposed_port_value(), so what can be exposed can also be removed.
  auto ports = [](std::string help) {
    return std::move(list_positional("ports", std::move(help)).value_parser(exposed_port_value()));
  };
  Command cmd = group_command("port");
  cmd.subcommand(leaf("ls", "List user-exposed ports for a sandbox", "Ls", {sandbox_id()}));
  cmd.subcommand(leaf("expose", "Expose one or more ports and enable unauthenticated access",
                      "Expose", {sandbox_id(), ports("Ports to expose")}));
  cmd.subcommand(leaf("rm", "Remove one or more exposed ports", "Rm",
                      {sandbox_id(), ports("Ports to remove")}));
  cmd.about("Manage user-exposed sandbox ports");
  return cmd;
}

// There is no sandbox id, because the command makes its own sandbox: the first word is the command
// itself. In `run echo hi`, `echo` fills `command` and `hi` goes to `args`. Options shared with
// `create` are declared again here, so a change to one of them has to be made in both builders.
Command run_command() {
  return leaf(
      "run", "Create a sandbox, run a command, and stream output", "Run",
      {
          required_positional("command", "Command to execute"),
          trailing_args(),
          option("image", "image", 'i', "Container image"),
          std::move(option("cpus", "cpus", 'c', "Number of CPUs")
                        .value_parser(ValueParser::f64())
                        .default_value("1.0")),
          std::move(option("memory", "memory", 'm', "Memory in MB")
                        .value_parser(i64_parser())
                        .default_value("1024")),
          std::move(option("disk_mb", "disk_mb",
                           "Root disk size in MB (default: 10240 for new sandboxes)")
                        .value_parser(ValueParser::u64())),
          std::move(option("timeout", "timeout", 't', "Command timeout in seconds")
                        .value_parser(ValueParser::f64())),
          option("workdir", "workdir", 'w', "Working directory"),
          repeated(option("env", "env", 'e', "Environment variable (KEY=VALUE)")),
          option("user", "user",
                 "Process user to run as: username, uid, or uid:gid (default: the image's "
                 "configured user)"),
          flag("keep", "keep", 'k', "Keep sandbox after command exits"),
          std::move(repeated(option("ports", "expose", 'x',
                                    "Expose a port via the sandbox proxy (can be repeated)"))
                        .value_parser(exposed_port_value())),
          std::move(flag("allow_unauthenticated_access", "allow-unauthenticated-access",
                         "Allow unauthenticated proxy access to this sandbox")
                        .hide()),
          flag("no_internet", "no-internet", 'N', "Block all outbound internet access"),
          repeated(option("network_allow", "network-allow", 'A',
                          "Allow outbound traffic to this IP or CIDR (can be repeated)")),
          repeated(option("network_deny", "network-deny", 'D',
                          "Deny outbound traffic to this IP or CIDR (can be repeated)")),
      });
}

// The naming rules are help text; no value parser checks them, so `new_name` reaches the record as
// typed.
Command name_command() {
  return leaf("name", "Set or update the name of a sandbox", "Name",
              {
                  sandbox_id("Sandbox ID or current name"),
                  required_positional(
                      "new_name",
                      "New name to assign. Rules: start with a lowercase letter, contain only "
                      "lowercase letters, digits, and hyphens, not end with a hyphen, max 63 "
                      "chars. Names that are exactly 21 lowercase alphanumeric characters are "
                      "rejected (ambiguous with sandbox IDs)"),
              });
}

// Like `checkpoint`, this level has its own arguments beside a subcommand, so neither is demanded
// and a bare `ssh` parses with both left empty. `shell_args` allows hyphen-led values so that
// `--shell-arg -l` takes `-l` as its value.
Command ssh_command() {
  Command cmd("ssh");
  // Each option needs a sandbox only when written: the default of --shell does not count, so
  // `ssh keys ls` stands without one.
  with_args(
      cmd, "SshArgs",
      {
          positional("sandbox_id", "Sandbox ID or name"),
          std::move(option("shell", "shell", 's', "Shell to use")
                        .default_value("/bin/bash")
                        .requires_arg("sandbox_id")),
          std::move(repeated(option("shell_args", "shell-arg", "Shell argument (repeatable)"))
                        .allow_hyphen_values()
                        .requires_arg("sandbox_id")),
          std::move(
              option("workdir", "workdir", 'w', "Working directory").requires_arg("sandbox_id")),
          std::move(repeated(option("env", "env", 'e', "Environment variable (KEY=VALUE)"))
                        .requires_arg("sandbox_id")),
      });
  // `keys` is a group and so demands a subcommand of its own, unlike the `ssh` level around it.
  Command keys = ssh_keys_command(group_command("keys"));
  keys.about("Manage native SSH public keys");
  cmd.subcommand(std::move(keys));
  cmd.about("Interactive shell in a sandbox, or manage native SSH keys");
  return cmd;
}

Command pty_command() {
  Command cmd = group_command("pty");
  // The id is `output_json` although the switch is `--json`; pty_args_from_matches() looks up the
  // former, so the usual `json` key would not find it.
  cmd.subcommand(leaf(
      "ls", "List PTY sessions for a sandbox", "Ls",
      {sandbox_id(),
       flag("output_json", "json", "Emit JSON suitable for scripting. Includes the full token")}));
  // The token is optional: a secret typed on the command line is visible to other local users
  // and stays in the shell history, so the handler falls back to the cached one.
  cmd.subcommand(
      leaf("attach", "Attach to an existing PTY session", "Attach",
           {sandbox_id(), required_positional("session_id", "PTY session ID"),
            option("token", "token", "PTY token returned when the session was created")}));
  // The ids come as one list of at least one word after the sandbox, so `pty rm box a b` removes
  // two sessions from the same sandbox.
  cmd.subcommand(leaf("rm", "Remove one or more PTY sessions", "Rm",
                      {sandbox_id(), list_positional("session_ids", "PTY session IDs")}));
  cmd.about("Manage PTY sessions for a sandbox");
  return cmd;
}

// An omitted `listen_port` stays empty instead of getting a default_value(): its fallback is the
// value of another argument, which a fixed text cannot express. Both ports go through port_value()
// and are read back as std::uint16_t.
Command tunnel_command() {
  return leaf("tunnel", "Tunnel a local TCP port into a sandbox over WebSocket", "Tunnel",
              {
                  sandbox_id("Sandbox ID"),
                  std::move(required_positional("remote_port", "Remote port inside the sandbox")
                                .value_parser(port_value())),
                  std::move(option("listen_port", "listen-port", 'l',
                                   "Local port to listen on (defaults to the remote port)")
                                .value_parser(port_value())),
              });
}

// ---------------------------------------------------------------------------------------
// Reading

// Reads the fields of one record in order; the first missing required value is the error.
class Reader {
 public:
  explicit Reader(const Matches& m) : m_(m) {}

  template <typename T = std::string>
  T required(std::string_view id) {
    if (auto v = m_.get<T>(id)) return std::move(*v);
    fail(id);
    return T{};
  }
  // A missing value is a normal outcome here: the optional is empty and no error is noted. Use it
  // for an argument that has neither required() nor a default.
  template <typename T = std::string>
  std::optional<T> optional(std::string_view id) {
    return m_.get<T>(id);
  }
  // An empty list is not reported as an error. Where at least one word is needed, as for
  // `snapshot_ids`, it is list_positional() in the grammar that demands it.
  template <typename T = std::string>
  std::vector<T> list(std::string_view id) {
    return m_.get_many<T>(id);
  }
  bool flag(std::string_view id) { return m_.flag(id); }
  // An enumeration is matched as the position of its word, so the second word gives 1 and becomes
  // the enumerator with the value 1. The cast is unchecked and holds because enum_parser<E>() was
  // built from the values of the same E; builder and reader must name the same type.
  template <typename E>
  std::optional<E> choice(std::string_view id) {
    if (auto i = m_.get<std::size_t>(id)) return static_cast<E>(*i);
    return std::nullopt;
  }
  // The repeated form of choice(). Nothing is merged or sorted here, so a value that was matched
  // twice stays in the result twice.
  template <typename E>
  std::vector<E> choices(std::string_view id) {
    std::vector<E> out;
    for (auto i : m_.get_many<std::size_t>(id)) out.push_back(static_cast<E>(i));
    return out;
  }

  // Returns the record unless a required() call failed. Arguments are evaluated before the body
  // runs, so `r.finish(X{r.required("a")})` still sees a failure from that same expression. The
  // error is moved out, so a Reader is meant for one finish().
  template <typename T>
  std::expected<T, std::string> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  // Later failures are dropped. Braced initializers are evaluated from left to right, so the first
  // missing field of the record is the one reported: with both `src` and `dest` absent, the
  // message names `src`.
  void fail(std::string_view id) {
    if (!error_) error_ = support::args::missing_required_text(id);
  }

  // A reference, not a copy: the matches must outlive the Reader. The readers below keep it as a
  // local variable beside the matches they were given.
  const Matches& m_;
  std::optional<std::string> error_;
};

// Turns the result of a nested reader into the outer record, so SbxCommand must be constructible
// in braces from each nested args type. An error text passes through unchanged.
template <typename R, typename T>
std::expected<R, std::string> wrap(std::expected<T, std::string> inner) {
  if (!inner) return std::unexpected(std::move(inner.error()));
  return R{std::move(*inner)};
}

// Reads the subcommands that have no level beneath them. A branch may ask just for ids that the
// builder of the same name declares. The comparison is with main names: the aliases `info`, `stop`
// and `new` have no branch and would end in the error at the bottom if they arrived as typed.
std::expected<SbxCommand, std::string> read_leaf(const std::string& name, const Matches& m) {
  Reader r(m);
  if (name == "ls") {
    SbxCommand::Ls v{.all = r.flag("all"),
                     .running = r.flag("running"),
                     .suspended = r.flag("suspended"),
                     .quiet = r.flag("quiet"),
                     .archived = r.flag("archived")};
    return r.finish(SbxCommand{v});
  }
  if (name == "describe") {
    return r.finish(SbxCommand{SbxCommand::Describe{.sandbox_id = r.required("sandbox_id")}});
  }
  if (name == "terminate") {
    // No required() call is made, so finish() has nothing to report; that there is at least one id
    // is ensured by list_positional() in the grammar.
    return r.finish(SbxCommand{SbxCommand::Terminate{.sandbox_ids = r.list("sandbox_ids")}});
  }
  if (name == "create") {
    // The two disk sizes are carried over as typed, without conversion: `--disk 20` leaves
    // `disk_mb` empty and sets `disk_gb` to 20. What an empty field means is for the code that
    // receives the record.
    SbxCommand::Create v{
        .name = r.optional("name"),
        .cpus = r.optional<double>("cpus"),
        .memory = r.optional<std::int64_t>("memory"),
        .disk_mb = r.optional<std::uint64_t>("disk_mb"),
        .gpus = r.optional<std::uint32_t>("gpus"),
        .gpu_model = r.choice<GpuModel>("gpu_model"),
        .disk_gb = r.optional<std::uint64_t>("disk_gb"),
        .timeout = r.optional<std::int64_t>("timeout"),
        .entrypoint = r.list("entrypoint"),
        .snapshot = r.optional("snapshot"),
        .image = r.optional("image"),
        .no_wait = r.flag("no_wait"),
        .ports = r.list<std::uint16_t>("ports"),
        .allow_unauthenticated_access = r.flag("allow_unauthenticated_access"),
        .no_internet = r.flag("no_internet"),
        .network_allow = r.list("network_allow"),
        .network_deny = r.list("network_deny"),
        .file_systems = r.list("file_systems"),
    };
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "suspend") {
    SbxCommand::Suspend v{.sandbox_id = r.required("sandbox_id"), .no_wait = r.flag("no_wait")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "resume") {
    SbxCommand::Resume v{.sandbox_id = r.required("sandbox_id"), .no_wait = r.flag("no_wait")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "exec") {
    // Designated initializers must follow the order in which the record declares its fields, so a
    // new field goes in the matching place here. The same order decides which missing value is
    // reported: `sandbox_id` before `command`.
    SbxCommand::Exec v{
        .sandbox_id = r.required("sandbox_id"),
        .command = r.required("command"),
        .args = r.list("args"),
        .timeout = r.optional<double>("timeout"),
        .workdir = r.optional("workdir"),
        .env = r.list("env"),
        .user = r.optional("user"),
        .detach = r.flag("detach"),
        .name = r.optional("name"),
        .restart = r.choice<RestartPolicyArg>("restart"),
        .max_restarts = r.optional<std::uint32_t>("max_restarts"),
        .initial_backoff_ms = r.optional<std::uint64_t>("initial_backoff_ms"),
        .max_backoff_ms = r.optional<std::uint64_t>("max_backoff_ms"),
        .health_http = r.optional("health_http"),
        .health_tcp = r.optional<std::uint16_t>("health_tcp"),
        .health_initial_delay_ms = r.optional<std::uint64_t>("health_initial_delay_ms"),
        .health_interval_ms = r.optional<std::uint64_t>("health_interval_ms"),
        .health_timeout_ms = r.optional<std::uint64_t>("health_timeout_ms"),
        .health_failure_threshold = r.optional<std::uint32_t>("health_failure_threshold"),
    };
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "ps") {
    SbxCommand::Ps v{.sandbox_id = r.required("sandbox_id"),
                     .process = r.optional("process"),
                     .json = r.flag("json")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "restart") {
    SbxCommand::Restart v{.sandbox_id = r.required("sandbox_id"), .process = r.required("process")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "kill") {
    SbxCommand::Kill v{.sandbox_id = r.required("sandbox_id"), .process = r.required("process")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "cp") {
    SbxCommand::Cp v{.src = r.required("src"), .dest = r.required("dest")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "copy") {
    // `times` can be read as required although the user need not type it, because the grammar
    // supplies "1". Without that default, a plain `copy box` would end here with a missing-value
    // error.
    SbxCommand::Copy v{.sandbox_id = r.required("sandbox_id"),
                       .times = r.required<std::uint64_t>("times"),
                       .timeout = r.optional<double>("timeout")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "run") {
    // `cpus` and `memory` are required here on the strength of their parser defaults: `run ls`
    // gives 1.0 and 1024. `create` has no such defaults and reads both as optional, so its branch
    // cannot simply be copied.
    SbxCommand::Run v{
        .command = r.required("command"),
        .args = r.list("args"),
        .image = r.optional("image"),
        .cpus = r.required<double>("cpus"),
        .memory = r.required<std::int64_t>("memory"),
        .disk_mb = r.optional<std::uint64_t>("disk_mb"),
        .timeout = r.optional<double>("timeout"),
        .workdir = r.optional("workdir"),
        .env = r.list("env"),
        .user = r.optional("user"),
        .keep = r.flag("keep"),
        .ports = r.list<std::uint16_t>("ports"),
        .allow_unauthenticated_access = r.flag("allow_unauthenticated_access"),
        .no_internet = r.flag("no_internet"),
        .network_allow = r.list("network_allow"),
        .network_deny = r.list("network_deny"),
    };
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "name") {
    SbxCommand::Name v{.sandbox_id = r.required("sandbox_id"), .new_name = r.required("new_name")};
    return r.finish(SbxCommand{std::move(v)});
  }
  if (name == "tunnel") {
    SbxCommand::Tunnel v{.sandbox_id = r.required("sandbox_id"),
                         .remote_port = r.required<std::uint16_t>("remote_port"),
                         .listen_port = r.optional<std::uint16_t>("listen_port")};
    return r.finish(SbxCommand{std::move(v)});
  }
  // Reached by a name without a branch above. A subcommand that is added to the tree but not to
  // this function parses well and then fails here.
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

// Reads both forms, `logs streams box` and `logs box --tail 50`. The fields of the outer level are
// read in either case, and `subcommand` tells which form was typed.
std::expected<LogsCliArgs, std::string> logs_args_from_matches(Matches& m) {
  std::optional<LogsCommand> subcommand;
  // The pointer is tested before it is compared, since there may be no subcommand. It is not used
  // after remove_subcommand(), which takes the subcommand out of the matches it came from.
  if (const std::string* name = m.subcommand_name(); name && *name == "streams") {
    auto sub = m.remove_subcommand();
    if (!sub) return std::unexpected(support::args::missing_subcommand_text());
    Reader s(sub->second);
    LogsCommand::Streams streams{.sandbox_id = s.required("sandbox_id"), .json = s.flag("json")};
    auto read = s.finish(std::move(streams));
    // A failure in the nested record ends the read at once, before the outer fields are looked at.
    if (!read) return std::unexpected(std::move(read.error()));
    subcommand = LogsCommand{std::move(*read)};
  }
  Reader r(m);
  LogsCliArgs v{
      .subcommand = std::move(subcommand),
      .sandbox_id = r.optional("sandbox_id"),
      .level = r.choices<LogLevel>("level"),
      .process_id = r.list("process_id"),
      .next_token = r.optional("next_token"),
      .head = r.optional<std::uint64_t>("head"),
      .tail = r.optional<std::uint64_t>("tail"),
      .body = r.optional("body"),
      .json = r.flag("json"),
  };
  // The outer fields are all optional, lists or flags, so this finish() has no failure to report;
  // a missing sandbox is left for the caller to notice.
  return r.finish(std::move(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Builders

Command logs_cli_args_command(Command logs) {
  // The list repeats by hand the ids of the eight arguments added below, and an argument added
  // there belongs in it too. The ids of `streams` are left out, as leaf() puts them in a group of
  // their own.
  logs.group(ArgGroup{
      "LogsCliArgs",
      {"sandbox_id", "level", "process_id", "next_token", "head", "tail", "body", "json"}});
  logs.subcommand(leaf("streams", "List streams available for persisted sandbox log filtering",
                       "Streams", {sandbox_id(), flag("json", "json", "Print JSON")}));
  logs.arg(positional("sandbox_id", "Sandbox ID or name"));
  logs.arg(std::move(repeated(option("level", "level", "Filter by log level"))
                         .value_parser(enum_parser<LogLevel>())));
  logs.arg(repeated(
      option("process_id", "process-id", "Filter by stable process ID from `sbx logs streams`")));
  logs.arg(option("next_token", "next-token", "Pagination token returned by a previous response"));
  logs.arg(std::move(option("head", "head", "Read the oldest N logs")
                         .value_parser(ValueParser::u64())
                         .conflicts_with("tail")));
  logs.arg(
      std::move(option("tail", "tail", "Read the newest N logs").value_parser(ValueParser::u64())));
  logs.arg(option("body", "body", "Case-insensitive body text search"));
  logs.arg(flag("json", "json", "Print JSON"));
  return logs;
}

// The helpers at the top give `create` and `import` the same ids, long names and parsers for what
// they share, so a change there reaches both. They are functions rather than variables because
// leaf() takes over each Arg, and a new one is needed for each use.
Command sbx_image_command(Command image) {
  auto registered_name = [](std::string help) {
    return option("registered_name", "registered-name", 'n', std::move(help));
  };
  // The id doubles as the long name, so `builder_disk_mb` is typed as `--builder_disk_mb`. The
  // copy has to be made before the call, where `id` is moved from.
  auto mb = [](std::string id, std::string help) {
    std::string long_name = id;
    return std::move(option(std::move(id), std::move(long_name), std::move(help))
                         .value_parser(ValueParser::u64()));
  };
  auto cpus = [] {
    return std::move(option("cpus", "cpus", "CPUs for the temporary build sandbox")
                         .value_parser(ValueParser::f64()));
  };
  auto memory = [] {
    return std::move(option("memory", "memory", "Memory in MB for the temporary build sandbox")
                         .value_parser(i64_parser()));
  };
  auto public_flag = [] {
    return flag("public", "public", 'p', "Make this sandbox image publicly accessible");
  };
  // `what` becomes the subject inside the parentheses: "build" gives "(build is slower and uses
  // more memory ...". Pass a word that reads well there.
  auto docker_compat = [](std::string what) {
    return flag("docker_compat", "docker_compat",
                "Use Docker/BuildKit max compatibility mode (" + what +
                    " is slower and uses more memory and disk space on builder sandbox)");
  };
  auto name_or_id = [] { return required_positional("name_or_id", "Image name or ID"); };

  // `public` is written out here instead of coming from public_flag(), so this command has no
  // `-p`. The Dockerfile is a required option, `--dockerfile`, while `create` takes it as a
  // positional; both use the id `dockerfile_path`.
  image.subcommand(
      leaf("register", "Register a custom snapshot-backed sandbox image name", "Register",
           {
               required_positional("image_name", "Image name to register"),
               required_positional("snapshot_id", "Completed snapshot ID backing this image"),
               std::move(option("dockerfile_path", "dockerfile",
                                "Dockerfile to store in the platform sandbox template registry")
                             .value_name("PATH")
                             .required()),
               flag("public", "public", "Whether the registered image should be public"),
           }));
  // `--disk_mb` and the hidden `--disk` name each other as conflicts, so at most one size is
  // typed. The conflict is added here and not in mb(), because `import` also uses that helper and
  // declares no `disk_gb` to conflict with.
  image.subcommand(leaf(
      "create", "Register a sandbox image from a Dockerfile", "Create",
      {
          required_positional("dockerfile_path", "Path to the Dockerfile"),
          registered_name("Registered image name (defaults to the Dockerfile stem, or the parent "
                          "directory name when the file is named Dockerfile)"),
          std::move(mb("disk_mb",
                       "Root disk size in MB for the generated sandbox image (default: "
                       "10240)")
                        .conflicts_with("disk_gb")),
          mb("builder_disk_mb", "Root disk size in MB for the temporary builder sandbox"),
          std::move(option("disk_gb", "disk",
                           "Deprecated: root disk size in GB for the generated sandbox image")
                        .value_parser(ValueParser::u64())
                        .conflicts_with("disk_mb")
                        .hide()),
          cpus(),
          memory(),
          public_flag(),
          docker_compat("build"),
          std::move(
              flag("json", "json", "Print the registered sandbox image JSON response to stdout")
                  .hide()),
      }));
  image.subcommand(leaf(
      "import",
      "Import a registry image directly into a sandbox image (no Dockerfile, no Docker daemon "
      "\u2014 the image's layers are written straight into the rootfs)",
      "Import",
      {
          required_positional("image_reference",
                              "Registry image reference to import (e.g. ubuntu:24.04, "
                              "pytorch/pytorch:2.4.1-cuda12.1-cudnn9-runtime, "
                              "ghcr.io/org/app:1.2.3)"),
          registered_name("Registered image name (defaults to the image's last path segment)"),
          mb("disk_mb", "Root disk size in MB for the generated sandbox image (default: 10240)"),
          mb("builder_disk_mb", "Root disk size in MB for the temporary builder sandbox"),
          cpus(),
          memory(),
          public_flag(),
          docker_compat("import"),
          flag("json", "json", "Print the registered sandbox image JSON response to stdout"),
      }));
  image.subcommand(leaf("ls", "List all sandbox images", "Ls",
                        {flag("json", "json", "Print the sandbox image list as JSON to stdout")}));
  image.subcommand(
      leaf("describe", "Show details for a sandbox image", "Describe", {name_or_id()}));
  // Held in a variable so that the alias can be set before the command is moved into the tree. The
  // reader compares with `rm` alone.
  Command rm = leaf("rm", "Delete a sandbox image", "Rm", {name_or_id()});
  rm.alias("delete");
  image.subcommand(std::move(rm));
  return image;
}

Command sbx_fs_command(Command fs) {
  auto json = [](std::string help) { return flag("json", "json", std::move(help)); };
  // An option in form but required in fact: `fs attach box` without `--path` does not parse.
  // `attach` and `detach` share it, so the mount point is spelled the same way in both.
  auto path = [](std::string help) {
    return std::move(option("path", "path", 'p', std::move(help)).required());
  };
  fs.subcommand(leaf("attach", "Attach a registered file system to a running sandbox", "Attach",
                     {
                         sandbox_id(),
                         std::move(option("file_system_id", "id", 'f',
                                          "File system id to attach (e.g. `file_system_...`)")
                                       .required()),
                         path("Absolute guest mount path (e.g. `/mnt/skills`)"),
                         json("Print the updated sandbox as JSON"),
                     }));
  fs.subcommand(leaf("detach", "Detach the file system mounted at a path from a running sandbox",
                     "Detach",
                     {
                         sandbox_id(),
                         path("Absolute guest mount path to detach"),
                         json("Print the updated sandbox as JSON"),
                     }));
  fs.subcommand(leaf("ls", "List file systems currently mounted on a sandbox", "Ls",
                     {sandbox_id(), json("Print mounts as JSON")}));
  return fs;
}

// The names added here are the ones sbx_args_from_matches() dispatches on. Seven of them, `logs`,
// `checkpoint`, `port`, `ssh`, `pty`, `image` and `fs`, have readers of their own, and the other
// fifteen are read by read_leaf(). A new entry needs a place on one of these two paths.
Command sbx_command(Command sbx) {
  sbx.subcommand(ls_command());
  sbx.subcommand(std::move(
      leaf("describe", "Show detailed information for a sandbox", "Describe", {sandbox_id()})
          .alias("info")));
  sbx.subcommand(std::move(leaf("terminate", "Terminate one or more sandboxes", "Terminate",
                                {list_positional("sandbox_ids", "Sandbox IDs or names")})
                               .alias("stop")));
  sbx.subcommand(create_command());
  sbx.subcommand(wait_command("suspend", "Suspend a running sandbox", "Suspend",
                              "Return immediately after sending the suspend request instead of "
                              "waiting for the sandbox to be suspended"));
  sbx.subcommand(wait_command("resume", "Resume a suspended sandbox", "Resume",
                              "Return immediately after sending the resume request instead of "
                              "waiting for the sandbox to be running"));
  sbx.subcommand(exec_command());
  sbx.subcommand(ps_command());
  // Starts from a bare Command, not from group_command(), because `logs box` must be accepted
  // without a subcommand. `image` and `fs` below do start from a group and demand one.
  sbx.subcommand(
      std::move(logs_cli_args_command(Command("logs")).about("Read persisted sandbox logs")));
  sbx.subcommand(process_command("restart", "Restart a managed sandbox process", "Restart"));
  sbx.subcommand(
      process_command("kill", "Kill a sandbox process (or stop a managed process)", "Kill"));
  sbx.subcommand(cp_command());
  sbx.subcommand(copy_command());
  sbx.subcommand(checkpoint_command());
  sbx.subcommand(port_command());
  sbx.subcommand(run_command());
  sbx.subcommand(name_command());
  sbx.subcommand(ssh_command());
  sbx.subcommand(pty_command());
  sbx.subcommand(tunnel_command());
  sbx.subcommand(
      std::move(sbx_image_command(group_command("image")).about("Manage sandbox images")));
  sbx.subcommand(std::move(sbx_fs_command(group_command("fs"))
                               .about("Attach, detach, or list file systems on a sandbox")));
  return sbx;
}

// Supplies the name, the group settings and the about text from outside, since sbx_command() adds
// its subcommands to whatever Command it is given.
Command build_sbx_command() {
  Command sbx = sbx_command(group_command("sbx"));
  sbx.about("Manage sandboxes");
  return sbx;
}

// ---------------------------------------------------------------------------------------
// Readers

std::expected<SbxCommand, std::string> sbx_args_from_matches(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  // `name` and `m` are names for the two parts of `sub`, not copies, so they are valid as long as
  // `sub` lives; the readers below do their work within that time.
  auto& [name, m] = *sub;
  // Names with a level of their own are picked out first. Everything else goes to read_leaf(),
  // unknown names included, which is where the error for them is made.
  if (name == "logs") return wrap<SbxCommand>(logs_args_from_matches(m));
  if (name == "checkpoint") return wrap<SbxCommand>(snapshot_args_from_matches(m));
  if (name == "port") return wrap<SbxCommand>(port_args_from_matches(m));
  if (name == "ssh") return wrap<SbxCommand>(ssh_args_from_matches(m));
  if (name == "pty") return wrap<SbxCommand>(pty_args_from_matches(m));
  if (name == "image") return wrap<SbxCommand>(sbx_image_args_from_matches(m));
  if (name == "fs") return wrap<SbxCommand>(sbx_fs_args_from_matches(m));
  return read_leaf(name, m);
}

std::expected<SnapshotArgs, std::string> snapshot_args_from_matches(Matches& matches) {
  std::optional<SnapshotCommand> subcommand;
  // No subcommand is a normal case here: it is the `checkpoint box` form, and `subcommand` stays
  // empty.
  if (matches.subcommand_name()) {
    auto sub = matches.remove_subcommand();
    if (!sub) return std::unexpected(support::args::missing_subcommand_text());
    if (sub->first == "ls") {
      subcommand = SnapshotCommand{SnapshotCommand::Ls{}};
    } else if (sub->first == "rm") {
      Reader s(sub->second);
      // finish() is not called on this Reader because list() notes no errors; reading a required
      // value here would make that call necessary.
      subcommand = SnapshotCommand{SnapshotCommand::Rm{.snapshot_ids = s.list("snapshot_ids")}};
    } else {
      return std::unexpected(support::args::unrecognized_subcommand_text(sub->first));
    }
  }
  Reader r(matches);
  // This level is read after a subcommand too. `timeout` can still be required then, because its
  // default of 300 is present in `checkpoint ls` as well; dropping the default would break `ls`
  // and `rm` here.
  SnapshotArgs v{.subcommand = std::move(subcommand),
                 .sandbox_id = r.optional("sandbox_id"),
                 .timeout = r.required<double>("timeout"),
                 .checkpoint_type = r.choice<CheckpointType>("checkpoint_type")};
  return r.finish(std::move(v));
}

std::expected<PortCommand, std::string> port_args_from_matches(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  // Made before the name is checked, which does no harm: an error is noted by reading a required
  // value, not by creating the Reader, so an unknown name still gets its own message at the end.
  Reader r(m);
  if (name == "ls")
    return r.finish(PortCommand{PortCommand::Ls{.sandbox_id = r.required("sandbox_id")}});
  if (name == "expose") {
    // Each port was checked by exposed_port_value() during parsing and is read as std::uint16_t;
    // the list is passed on in full, without looking for duplicates.
    PortCommand::Expose v{.sandbox_id = r.required("sandbox_id"),
                          .ports = r.list<std::uint16_t>("ports")};
    return r.finish(PortCommand{std::move(v)});
  }
  if (name == "rm") {
    PortCommand::Rm v{.sandbox_id = r.required("sandbox_id"),
                      .ports = r.list<std::uint16_t>("ports")};
    return r.finish(PortCommand{std::move(v)});
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

std::expected<SshArgs, std::string> ssh_args_from_matches(Matches& matches) {
  std::optional<SshCommand> subcommand;
  if (matches.subcommand_name()) {
    auto sub = matches.remove_subcommand();
    if (!sub) return std::unexpected(support::args::missing_subcommand_text());
    // `keys` is the one subcommand of this level. Its matches go to the separate reader for SSH
    // keys, and an error from there is returned before the fields of SshArgs are read.
    if (sub->first != "keys") {
      return std::unexpected(support::args::unrecognized_subcommand_text(sub->first));
    }
    auto keys = ssh_keys_args_from_matches(sub->second);
    if (!keys) return std::unexpected(std::move(keys.error()));
    subcommand = SshCommand{SshCommand::Keys{std::move(*keys)}};
  }
  Reader r(matches);
  // `shell` is required on the strength of its default, so it is filled even for `ssh keys ls`.
  // `sandbox_id` may be empty, and with an empty `subcommand` as well the record stands for a bare
  // `ssh`.
  SshArgs v{.subcommand = std::move(subcommand),
            .sandbox_id = r.optional("sandbox_id"),
            .shell = r.required("shell"),
            .shell_args = r.list("shell_args"),
            .workdir = r.optional("workdir"),
            .env = r.list("env")};
  return r.finish(std::move(v));
}

std::expected<PtyCommand, std::string> pty_args_from_matches(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  Reader r(m);
  if (name == "ls") {
    PtyCommand::Ls v{.sandbox_id = r.required("sandbox_id"), .output_json = r.flag("output_json")};
    return r.finish(PtyCommand{std::move(v)});
  }
  if (name == "attach") {
    // `token` is read as optional, so its absence passes through as an empty field instead of an
    // error, while a missing `session_id` does end the read.
    PtyCommand::Attach v{.sandbox_id = r.required("sandbox_id"),
                         .session_id = r.required("session_id"),
                         .token = r.optional("token")};
    return r.finish(PtyCommand{std::move(v)});
  }
  if (name == "rm") {
    PtyCommand::Rm v{.sandbox_id = r.required("sandbox_id"), .session_ids = r.list("session_ids")};
    return r.finish(PtyCommand{std::move(v)});
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

std::expected<SbxImageCommand, std::string> sbx_image_args_from_matches(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  Reader r(m);
  if (name == "register") {
    // The field is `public_` because `public` is a C++ keyword; the id in the grammar has no
    // underscore.
    SbxImageCommand::Register v{.image_name = r.required("image_name"),
                                .snapshot_id = r.required("snapshot_id"),
                                .dockerfile_path = r.required("dockerfile_path"),
                                .public_ = r.flag("public")};
    return r.finish(SbxImageCommand{std::move(v)});
  }
  if (name == "create") {
    // `disk_mb` and `disk_gb` are both carried over unconverted, and the conflict in the grammar
    // keeps them from being typed together. An omitted `registered_name` stays empty, as its
    // fallback is derived from the Dockerfile path and not by the parser.
    SbxImageCommand::Create v{.dockerfile_path = r.required("dockerfile_path"),
                              .registered_name = r.optional("registered_name"),
                              .disk_mb = r.optional<std::uint64_t>("disk_mb"),
                              .builder_disk_mb = r.optional<std::uint64_t>("builder_disk_mb"),
                              .disk_gb = r.optional<std::uint64_t>("disk_gb"),
                              .cpus = r.optional<double>("cpus"),
                              .memory = r.optional<std::int64_t>("memory"),
                              .public_ = r.flag("public"),
                              .docker_compat = r.flag("docker_compat"),
                              .json = r.flag("json")};
    return r.finish(SbxImageCommand{std::move(v)});
  }
  if (name == "import") {
    // There is no `disk_gb` to read, in step with the grammar, where `import` declares `disk_mb`
    // alone. Otherwise the shared options are read under the same ids as for `create`.
    SbxImageCommand::Import v{.image_reference = r.required("image_reference"),
                              .registered_name = r.optional("registered_name"),
                              .disk_mb = r.optional<std::uint64_t>("disk_mb"),
                              .builder_disk_mb = r.optional<std::uint64_t>("builder_disk_mb"),
                              .cpus = r.optional<double>("cpus"),
                              .memory = r.optional<std::int64_t>("memory"),
                              .public_ = r.flag("public"),
                              .docker_compat = r.flag("docker_compat"),
                              .json = r.flag("json")};
    return r.finish(SbxImageCommand{std::move(v)});
  }
  // Returned without finish(), since reading a flag notes no failure. If a required value were
  // ever read here, the result would have to go through finish() like the others.
  if (name == "ls") return SbxImageCommand{SbxImageCommand::Ls{.json = r.flag("json")}};
  if (name == "describe") {
    SbxImageCommand::Describe v{.name_or_id = r.required("name_or_id")};
    return r.finish(SbxImageCommand{std::move(v)});
  }
  if (name == "rm") {
    SbxImageCommand::Rm v{.name_or_id = r.required("name_or_id")};
    return r.finish(SbxImageCommand{std::move(v)});
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

std::expected<SbxFsCommand, std::string> sbx_fs_args_from_matches(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  Reader r(m);
  if (name == "attach") {
    // The file system is read under its id, `file_system_id`, not under the typed name `--id`. If
    // several values were missing, the error would name the first in this order: `sandbox_id`,
    // `file_system_id`, `path`.
    SbxFsCommand::Attach v{.sandbox_id = r.required("sandbox_id"),
                           .file_system_id = r.required("file_system_id"),
                           .path = r.required("path"),
                           .json = r.flag("json")};
    return r.finish(SbxFsCommand{std::move(v)});
  }
  if (name == "detach") {
    SbxFsCommand::Detach v{
        .sandbox_id = r.required("sandbox_id"), .path = r.required("path"), .json = r.flag("json")};
    return r.finish(SbxFsCommand{std::move(v)});
  }
  if (name == "ls") {
    // Unlike the `ls` of images, this one reads a required sandbox, so its record has to pass
    // through finish().
    SbxFsCommand::Ls v{.sandbox_id = r.required("sandbox_id"), .json = r.flag("json")};
    return r.finish(SbxFsCommand{std::move(v)});
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

}  // namespace qm::cli::sbx
