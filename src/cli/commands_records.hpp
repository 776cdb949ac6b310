/*
 * Describes a command line as nested value types. A Cli holds the global options beside at most
 * one CliCommand, whose variant selects the command; several commands wrap a further record with a
 * variant of its own, so a reader descends one level at a time. New, Deploy, CronCommand and
 * ApplicationsArgs can be reached both from the top level and through AppCommand, and share one
 * type on both paths. Equality is memberwise, so a whole command line can be compared in one step.
 */
#pragma once

// The typed records that the parsed command line is read into: the global options and the
// one command of the run.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/sbx/args.hpp"
#include "cli/commands/ssh_keys_grammar.hpp"
#include "cli/value_parsers.hpp"

namespace qm::cli {

struct Whoami {
  OutputFormat output = OutputFormat::Text;
  bool operator==(const Whoami&) const = default;
};

struct Init {
  // Absent when no directory was given, which stays distinct from an empty name.
  std::optional<std::string> directory;
  bool no_confirm = false;
  bool operator==(const Init&) const = default;
};

struct New {
  std::string name;
  bool force = false;
  bool operator==(const New&) const = default;
};

struct Deploy {
  std::vector<std::string> args;
  bool operator==(const Deploy&) const = default;
};

// A plain string cannot say that nothing was given, so the application path and the stage must be
// filled when the record is made; the optional fields keep an omitted value apart from an empty
// one.
struct BuildImages {
  std::string application_file_path;
  std::optional<std::string> repository;
  std::optional<std::string> tag;
  std::optional<std::string> image_name;
  std::string stage;
  std::optional<std::string> template_;  // "template" is a keyword
  bool push = false;
  std::vector<std::string> build_envs;
  bool operator==(const BuildImages&) const = default;
};

struct Parse {
  std::string path_or_url;
  std::optional<std::string> pages;
  bool ignore_cache = false;
  bool operator==(const Parse&) const = default;
};

// Subtrees whose grammar is still to come accept any words after their command and keep them
// here; each is replaced by its real record when its grammar lands.
struct CronCommand {
  std::vector<std::string> words;
  bool operator==(const CronCommand&) const = default;
};
struct GitCommand {
  std::vector<std::string> words;
  bool operator==(const GitCommand&) const = default;
};
struct ApplicationsArgs {
  std::vector<std::string> words;
  bool operator==(const ApplicationsArgs&) const = default;
};

struct AppCommand {
  // A default-made variant holds its first alternative, here a New with an empty name, so a fresh
  // AppCommand must not be taken for a choice already made.
  std::variant<New, Deploy, CronCommand, ApplicationsArgs> value;
  bool operator==(const AppCommand&) const = default;
};

// Ls has no fields, so two of them are equal; the variant still tells it from Set and Rm by the
// index of the alternative, which its equality compares first.
struct SecretsCommand {
  struct Ls {
    bool operator==(const Ls&) const = default;
  };
  struct Set {
    std::optional<std::filesystem::path> env_file;
    std::vector<std::string> secrets;
    bool operator==(const Set&) const = default;
  };
  struct Rm {
    std::vector<std::string> secret_names;
    bool operator==(const Rm&) const = default;
  };
  std::variant<Ls, Set, Rm> value;
  bool operator==(const SecretsCommand&) const = default;
};

struct FsCommand {
  struct Create {
    std::string name;
    std::optional<std::string> description;
    bool json = false;
    bool operator==(const Create&) const = default;
  };
  struct Ls {
    bool json = false;
    bool operator==(const Ls&) const = default;
  };
  struct Rm {
    std::string file_system_id;
    bool operator==(const Rm&) const = default;
  };
  std::variant<Create, Ls, Rm> value;
  bool operator==(const FsCommand&) const = default;
};

struct CliCommand {
  struct Version {
    bool operator==(const Version&) const = default;
  };
  struct Login {
    bool operator==(const Login&) const = default;
  };
  struct App {
    AppCommand command;
    bool operator==(const App&) const = default;
  };
  struct Cron {
    CronCommand command;
    bool operator==(const Cron&) const = default;
  };
  struct Secrets {
    SecretsCommand command;
    bool operator==(const Secrets&) const = default;
  };
  struct Fs {
    FsCommand command;
    bool operator==(const Fs&) const = default;
  };
  struct SshKeys {
    SshKeysCommand command;
    bool operator==(const SshKeys&) const = default;
  };
  struct Git {
    GitCommand command;
    bool operator==(const Git&) const = default;
  };
  struct Ls {
    ApplicationsArgs args;
    bool operator==(const Ls&) const = default;
  };
  struct Sbx {
    sbx::SbxCommand command;
    bool operator==(const Sbx&) const = default;
  };
  // In the order of the top-level command list.
  std::variant<Version, Login, Whoami, Init, New, Deploy, BuildImages, Parse, App, Cron, Secrets,
               Fs, SshKeys, Git, Ls, Sbx>
      value;
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  bool debug = false;
  // ResolvedConfig holds api_url, cloud_url and namespace_ as plain strings, so a value left
  // absent here has to be settled before a context is made.
  std::optional<std::string> api_url;
  std::optional<std::string> cloud_url;
  std::optional<std::string> api_key;
  std::optional<std::string> personal_access_token;
  std::optional<std::string> namespace_;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  // Empty when no command was read; check it before visiting the variant inside.
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};

}  // namespace qm::cli
