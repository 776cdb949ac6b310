#pragma once

// Argument records of `qm sbx`: what the parsed command line hands to the dispatcher. Field
// names are the argument ids and keep the order of the grammar; a field with a grammar default
// carries it here too, so a default-constructed record is the bare command line.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/sbx/args_fs.hpp"
#include "cli/commands/sbx/args_image.hpp"
#include "cli/commands/sbx/enums.hpp"
#include "cli/commands/ssh_keys_grammar.hpp"

namespace qm::cli::sbx {

// `qm sbx logs streams`.
namespace logs_cmd {
struct Streams {
  std::string sandbox_id;
  bool json = false;
  bool operator==(const Streams&) const = default;
};
}  // namespace logs_cmd

struct LogsCommand {
  using Streams = logs_cmd::Streams;

  std::variant<Streams> value;
  bool operator==(const LogsCommand&) const = default;
};

// `qm sbx logs`. Both `subcommand` and `sandbox_id` may be absent; the dispatcher refuses that.
struct LogsCliArgs {
  std::optional<LogsCommand> subcommand;
  std::optional<std::string> sandbox_id;
  std::vector<LogLevel> level;
  std::vector<std::string> process_id;
  std::optional<std::string> next_token;
  std::optional<std::uint64_t> head;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> body;
  bool json = false;
  bool operator==(const LogsCliArgs&) const = default;
};

// `qm sbx checkpoint ls|rm`.
namespace snapshot_cmd {
struct Ls {
  bool operator==(const Ls&) const = default;
};
struct Rm {
  std::vector<std::string> snapshot_ids;
  bool operator==(const Rm&) const = default;
};
}  // namespace snapshot_cmd

struct SnapshotCommand {
  using Ls = snapshot_cmd::Ls;
  using Rm = snapshot_cmd::Rm;

  std::variant<Ls, Rm> value;
  bool operator==(const SnapshotCommand&) const = default;
};

// `qm sbx checkpoint`. Without a subcommand the dispatcher needs `sandbox_id`.
struct SnapshotArgs {
  std::optional<SnapshotCommand> subcommand;
  std::optional<std::string> sandbox_id;
  double timeout = 300.0;  // seconds
  std::optional<CheckpointType> checkpoint_type;
  bool operator==(const SnapshotArgs&) const = default;
};

// `qm sbx port ls|expose|rm`.
namespace port_cmd {
struct Ls {
  std::string sandbox_id;
  bool operator==(const Ls&) const = default;
};
struct Expose {
  std::string sandbox_id;
  std::vector<std::uint16_t> ports;  // never 9501
  bool operator==(const Expose&) const = default;
};
struct Rm {
  std::string sandbox_id;
  std::vector<std::uint16_t> ports;
  bool operator==(const Rm&) const = default;
};
}  // namespace port_cmd

struct PortCommand {
  using Ls = port_cmd::Ls;
  using Expose = port_cmd::Expose;
  using Rm = port_cmd::Rm;

  std::variant<Ls, Expose, Rm> value;
  bool operator==(const PortCommand&) const = default;
};

// `qm sbx ssh keys ...`.
namespace ssh_cmd {
struct Keys {
  SshKeysCommand command;
  bool operator==(const Keys&) const = default;
};
}  // namespace ssh_cmd

struct SshCommand {
  using Keys = ssh_cmd::Keys;

  std::variant<Keys> value;
  bool operator==(const SshCommand&) const = default;
};

// `qm sbx ssh`. With neither `subcommand` nor `sandbox_id` the dispatcher refuses it.
struct SshArgs {
  std::optional<SshCommand> subcommand;
  std::optional<std::string> sandbox_id;
  std::string shell = "/bin/bash";
  std::vector<std::string> shell_args;
  std::optional<std::string> workdir;
  std::vector<std::string> env;
  bool operator==(const SshArgs&) const = default;
};

// `qm sbx pty ls|attach|rm`.
namespace pty_cmd {
struct Ls {
  std::string sandbox_id;
  bool output_json = false;
  bool operator==(const Ls&) const = default;
};
struct Attach {
  std::string sandbox_id;
  std::string session_id;
  // Optional so that the secret need not be typed where other users and the shell history
  // see it; when absent the handler takes the token cached for the session.
  std::optional<std::string> token;
  bool operator==(const Attach&) const = default;
};
struct Rm {
  std::string sandbox_id;
  std::vector<std::string> session_ids;
  bool operator==(const Rm&) const = default;
};
}  // namespace pty_cmd

struct PtyCommand {
  using Ls = pty_cmd::Ls;
  using Attach = pty_cmd::Attach;
  using Rm = pty_cmd::Rm;

  std::variant<Ls, Attach, Rm> value;
  bool operator==(const PtyCommand&) const = default;
};

// One variant per subcommand of `qm sbx`, in the order of the help listing.
namespace sbx_cmd {
struct Ls {
  bool all = false;
  bool running = false;
  bool suspended = false;
  bool quiet = false;
  bool archived = false;
  bool operator==(const Ls&) const = default;
};
struct Describe {
  std::string sandbox_id;
  bool operator==(const Describe&) const = default;
};
struct Terminate {
  std::vector<std::string> sandbox_ids;
  bool operator==(const Terminate&) const = default;
};
struct Create {
  std::optional<std::string> name;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory;  // MB
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint32_t> gpus;     // never 0
  std::optional<GpuModel> gpu_model;     // only with gpus
  std::optional<std::uint64_t> disk_gb;  // never together with disk_mb
  std::optional<std::int64_t> timeout;   // seconds
  std::vector<std::string> entrypoint;
  std::optional<std::string> snapshot;  // never together with image
  std::optional<std::string> image;
  bool no_wait = false;
  std::vector<std::uint16_t> ports;  // never 9501
  bool allow_unauthenticated_access = false;
  bool no_internet = false;
  std::vector<std::string> network_allow;
  std::vector<std::string> network_deny;
  std::vector<std::string> file_systems;  // ID:PATH, unsplit
  bool operator==(const Create&) const = default;
};
struct Suspend {
  std::string sandbox_id;
  bool no_wait = false;
  bool operator==(const Suspend&) const = default;
};
struct Resume {
  std::string sandbox_id;
  bool no_wait = false;
  bool operator==(const Resume&) const = default;
};
struct Exec {
  std::string sandbox_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<double> timeout;  // seconds
  std::optional<std::string> workdir;
  std::vector<std::string> env;  // KEY=VALUE as typed
  std::optional<std::string> user;
  bool detach = false;
  // Managed-process options; the exec command refuses them without `detach`.
  std::optional<std::string> name;
  std::optional<RestartPolicyArg> restart;
  std::optional<std::uint32_t> max_restarts;
  std::optional<std::uint64_t> initial_backoff_ms;
  std::optional<std::uint64_t> max_backoff_ms;
  std::optional<std::string> health_http;
  std::optional<std::uint16_t> health_tcp;
  std::optional<std::uint64_t> health_initial_delay_ms;
  std::optional<std::uint64_t> health_interval_ms;
  std::optional<std::uint64_t> health_timeout_ms;
  std::optional<std::uint32_t> health_failure_threshold;
  bool operator==(const Exec&) const = default;
};
struct Ps {
  std::string sandbox_id;
  std::optional<std::string> process;  // PID or managed-process name
  bool json = false;
  bool operator==(const Ps&) const = default;
};
struct Restart {
  std::string sandbox_id;
  std::string process;
  bool operator==(const Restart&) const = default;
};
struct Kill {
  std::string sandbox_id;
  std::string process;
  bool operator==(const Kill&) const = default;
};
struct Cp {
  std::string src;
  std::string dest;
  bool operator==(const Cp&) const = default;
};
struct Copy {
  std::string sandbox_id;
  std::uint64_t times = 1;  // never 0
  std::optional<double> timeout;
  bool operator==(const Copy&) const = default;
};
struct Run {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> image;
  double cpus = 1.0;
  std::int64_t memory = 1024;  // MB
  std::optional<std::uint64_t> disk_mb;
  std::optional<double> timeout;
  std::optional<std::string> workdir;
  std::vector<std::string> env;
  std::optional<std::string> user;
  bool keep = false;
  std::vector<std::uint16_t> ports;
  bool allow_unauthenticated_access = false;
  bool no_internet = false;
  std::vector<std::string> network_allow;
  std::vector<std::string> network_deny;
  bool operator==(const Run&) const = default;
};
struct Name {
  std::string sandbox_id;
  std::string new_name;
  bool operator==(const Name&) const = default;
};
struct Tunnel {
  std::string sandbox_id;
  std::uint16_t remote_port = 0;
  std::optional<std::uint16_t> listen_port;  // the remote port when absent
  bool operator==(const Tunnel&) const = default;
};
}  // namespace sbx_cmd

struct SbxCommand {
  using Ls = sbx_cmd::Ls;
  using Describe = sbx_cmd::Describe;
  using Terminate = sbx_cmd::Terminate;
  using Create = sbx_cmd::Create;
  using Suspend = sbx_cmd::Suspend;
  using Resume = sbx_cmd::Resume;
  using Exec = sbx_cmd::Exec;
  using Ps = sbx_cmd::Ps;
  using Restart = sbx_cmd::Restart;
  using Kill = sbx_cmd::Kill;
  using Cp = sbx_cmd::Cp;
  using Copy = sbx_cmd::Copy;
  using Run = sbx_cmd::Run;
  using Name = sbx_cmd::Name;
  using Tunnel = sbx_cmd::Tunnel;

  // Logs, Checkpoint, Port, Ssh, Pty, Image and Fs carry the record of their nested reader.
  std::variant<Ls, Describe, Terminate, Create, Suspend, Resume, Exec, Ps, LogsCliArgs, Restart,
               Kill, Cp, Copy, SnapshotArgs, PortCommand, Run, Name, SshArgs, PtyCommand, Tunnel,
               SbxImageCommand, SbxFsCommand>
      value;
  bool operator==(const SbxCommand&) const = default;
};

}  // namespace qm::cli::sbx
