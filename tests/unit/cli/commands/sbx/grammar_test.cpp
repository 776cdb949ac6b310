// The `qm sbx` grammar, driven through the real parser: command line -> record, or usage
// error (status 2) with the parser's message; and the help pages.

#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/sbx/checkpoint.hpp"
#include "cli/commands/sbx/checkpoint/ls.hpp"
#include "cli/commands/sbx/checkpoint/rm.hpp"
#include "cli/commands/sbx/copy.hpp"
#include "cli/commands/sbx/cp.hpp"
#include "cli/commands/sbx/create.hpp"
#include "cli/commands/sbx/describe.hpp"
#include "cli/commands/sbx/dispatch.hpp"
#include "cli/commands/sbx/exec.hpp"
#include "cli/commands/sbx/fs/attach.hpp"
#include "cli/commands/sbx/fs/detach.hpp"
#include "cli/commands/sbx/fs/ls.hpp"
#include "cli/commands/sbx/image/create.hpp"
#include "cli/commands/sbx/image/describe.hpp"
#include "cli/commands/sbx/image/import.hpp"
#include "cli/commands/sbx/image/ls.hpp"
#include "cli/commands/sbx/image/register.hpp"
#include "cli/commands/sbx/image/rm.hpp"
#include "cli/commands/sbx/kill.hpp"
#include "cli/commands/sbx/logs.hpp"
#include "cli/commands/sbx/logs/streams.hpp"
#include "cli/commands/sbx/ls.hpp"
#include "cli/commands/sbx/name.hpp"
#include "cli/commands/sbx/port/expose.hpp"
#include "cli/commands/sbx/port/ls.hpp"
#include "cli/commands/sbx/port/rm.hpp"
#include "cli/commands/sbx/ps.hpp"
#include "cli/commands/sbx/pty/attach.hpp"
#include "cli/commands/sbx/pty/ls.hpp"
#include "cli/commands/sbx/pty/rm.hpp"
#include "cli/commands/sbx/restart.hpp"
#include "cli/commands/sbx/resume.hpp"
#include "cli/commands/sbx/run.hpp"
#include "cli/commands/sbx/ssh.hpp"
#include "cli/commands/sbx/suspend.hpp"
#include "cli/commands/sbx/terminate.hpp"
#include "cli/commands/sbx/tunnel.hpp"
#include "cli/commands/ssh_keys/add.hpp"
#include "cli/commands/ssh_keys/ls.hpp"
#include "cli/commands/ssh_keys/rm.hpp"
#include "unit/cli/commands/sbx/create_options.hpp"

namespace {

namespace args = qm::support::args;
using namespace qm::cli::sbx;
using namespace qm::cli;
using qm::cli::sbx::LsOptions;

// A parsed command with the given record; only the record takes part in comparisons.
template <class Options>
ParsedCommand cmd(Options options) {
  // The handler is a stub that exists because ParsedCommand is built from a record and a function.
  // The unary plus turns the captureless lambda into a plain function pointer.
  return ParsedCommand(
      std::move(options),
      +[](CliContext&, const Options&, const Io&) -> qm::cli::Outcome { return {}; });
}

// What a command line led to. A record is present just when parsing and reading both succeeded; a
// help page leaves status 0 as well, but with no command and the page in out.
struct Parsed {
  int status = 0;
  std::optional<ParsedCommand> command;
  std::string out;
  std::string err;
};

// Parses `qm {words}` with the program's own root command, which infers subcommands from
// prefixes throughout the tree; no environment variable takes part.
Parsed parse_words(const std::vector<std::string>& words) {
  // The grammar is built once and shared by all calls, which works because parsing takes it as a
  // constant.
  static const args::Command root = qm::cli::root_command();
  // With each lookup answered by "not set", the results do not depend on the environment of the
  // machine that runs the tests.
  auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  Parsed o;
  auto parsed = args::parse(root, words, no_env);
  if (!parsed) {
    // This branch also handles help pages: the parser returns them as an error with status 0 whose
    // text belongs on standard output. Without the use_stderr test below, a page would land in err
    // and help_of would return nothing.
    o.status = parsed.error().status;
    (parsed.error().use_stderr() ? o.err : o.out) = parsed.error().text;
    return o;
  }
  auto sub = parsed->remove_subcommand();
  if (!sub || sub->first != "sbx") {
    // The value -1 is neither success nor a usage error, so a line that is not an sbx command
    // fails both kinds of case in check.
    o.status = -1;
    o.err = "no sbx command";
    return o;
  }
  auto read = read_sbx(sub->second);
  if (!read) {
    // A failure of the reader counts as a usage error, just like one from the parser, so the
    // tables need not tell the two apart.
    o.status = 2;
    o.err = read.error();
    return o;
  }
  o.command = std::move(*read);
  return o;
}

// Splits at white space and knows nothing of quotes: in "--body 'x'" the quotes stay part of the
// value. Words that are empty or contain blanks must be passed through the overloads that take a
// vector.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One row of a table: the words after "qm", and either the record they must give or, when there is
// none, a usage error.
struct Case {
  std::vector<std::string> words;
  std::optional<ParsedCommand> expected;  // none: a usage error
  std::string fragment = {};              // part of the usage error's message
};

// The type of the expected value selects the options type, so a line that parses to another
// command's record does not match.
template <typename T>
Case ok(std::string line, T expected) {
  return Case{split(line), cmd(std::move(expected))};
}
template <typename T>
Case ok(std::vector<std::string> words, T expected) {
  return Case{std::move(words), cmd(std::move(expected))};
}
// The fragment may be left out. An empty string is found in any message, so such a row checks the
// status and the missing record but not the wording.
Case usage(std::string line, std::string fragment = {}) {
  return Case{split(line), std::nullopt, std::move(fragment)};
}
Case usage(std::vector<std::string> words, std::string fragment = {}) {
  return Case{std::move(words), std::nullopt, std::move(fragment)};
}

// Brackets around each word make empty words and embedded blanks visible in a failure trace.
std::string joined(const std::vector<std::string>& words) {
  std::string s = "qm";
  for (const auto& w : words) s += " [" + w + "]";
  return s;
}

// Runs a table through the real grammar. The trace names the words of the failing row, since the
// line number reported is the same for all rows.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    Parsed o = parse_words(c.words);
    if (c.expected) {
      // An ASSERT returns from check, so the rows after an unexpected parse failure are not run.
      // That is needed here because the command is dereferenced next.
      ASSERT_EQ(o.status, 0) << o.err;
      ASSERT_TRUE(o.command.has_value());
      EXPECT_TRUE(*o.command == *c.expected);
    } else {
      // Status 2 marks a usage error. A help page has status 0, so it cannot pass for a refusal.
      EXPECT_EQ(o.status, 2) << "parsed although it should not";
      EXPECT_FALSE(o.command.has_value());
      // The message must go to standard error alone, which leaves standard output clean for
      // scripts.
      EXPECT_TRUE(o.out.empty());
      EXPECT_NE(o.err.find(c.fragment), std::string::npos) << o.err;
    }
  }
}

using Ls = LsOptions;
using Describe = DescribeOptions;
using Terminate = TerminateOptions;
using Create = CreateOptions;
using Exec = ExecOptions;
using RunV = RunOptions;

TEST(SbxGrammar, ListDescribeTerminate) {
  // Short flags may be combined, so -rq equals -r -q, and a repeated flag or a flag with a value
  // is refused. A sandbox name that starts with a hyphen needs "--" before it: "describe -- -odd"
  // parses, "describe -odd" does not. Terminate takes one or more ids, describe exactly one. An
  // argument that is not UTF-8 is refused as a usage error.
  check({
      ok("sbx ls", Ls{}),
      ok("sbx ls -rq", Ls{.running = true, .quiet = true}),
      ok("sbx ls -t -q", Ls{.quiet = true, .archived = true}),
      ok("sbx ls --all --quiet", Ls{.all = true, .quiet = true}),
      ok("sbx ls --suspended", Ls{.suspended = true}),
      // At most one status filter, whichever comes first and in either form.
      usage("sbx ls -a -t", "--archived"),
      usage("sbx ls -t -a", "--all"),
      usage("sbx ls --archived --running", "--running"),
      usage("sbx ls -r -s"),
      usage("sbx ls -sa"),
      usage("sbx ls -q -q"),
      usage("sbx ls --all=true"),
      usage("sbx ls box"),
      ok("sbx describe box", Describe{"box"}),
      ok("sbx info Box-1", Describe{"Box-1"}),
      ok("sbx describe -- -odd", Describe{"-odd"}),
      usage("sbx describe", "SANDBOX_ID"),
      usage("sbx describe a b"),
      usage("sbx describe -odd"),
      usage({"sbx", "describe", "bad\xff"}, "UTF-8"),
      ok("sbx stop a b c", Terminate{{"a", "b", "c"}}),
      ok("sbx terminate x", Terminate{{"x"}}),
      usage("sbx terminate", "SANDBOX_IDS"),
  });
}

TEST(SbxGrammar, Create) {
  // An empty record means nothing was given; the defaults for CPUs and memory are filled in later,
  // by the request builder. Letter case matters: -n is --no-wait and -N is --no-internet. The
  // megabyte option is spelled with an underscore, and --disk-mb is refused, not corrected. The
  // GPU count must be at least 1 and fit 32 bits, so 4294967295 passes and 4294967296 fails. The
  // timeout takes whole numbers here, unlike those of run, exec and copy. Negative memory parses,
  // as the grammar checks the form and not the range.
  check({
      ok("sbx create", Create{}),
      ok("sbx new box", Create{.name = "box"}),
      ok("sbx create web -c 2 -m 2048 --disk_mb 4096 -t 600 -s snap -n -N -A 10.0.0.0/8 -D "
         "1.2.3.4 -f fs_1:/mnt/a:b -e /init --entrypoint=--flag",
         Create{.name = "web",
                .spec = {.cpus = 2.0,
                         .memory = 2048,
                         .disk_mb = 4096,
                         .no_internet = true,
                         .network_allow = {"10.0.0.0/8"},
                         .network_deny = {"1.2.3.4"}},
                .timeout = 600,
                .entrypoint = {"/init", "--flag"},
                .snapshot = "snap",
                .no_wait = true,
                .file_systems = {"fs_1:/mnt/a:b"}}),
      ok("sbx create -e a -e b -i img", Create{.spec = {.image = "img"}, .entrypoint = {"a", "b"}}),
      ok(qm::test::kEveryCreateOptionLine, qm::test::every_create_option()),
      usage("sbx create -e --flag"),
      // Hidden options are still accepted.
      ok("sbx create --gpus 2", Create{.gpus = 2}),
      ok("sbx create --gpus 1 --gpu-model A10", Create{.gpus = 1, .gpu_model = GpuModel::A10}),
      ok("sbx create --gpu-model A10 --gpus 4294967295",
         Create{.gpus = 4294967295u, .gpu_model = GpuModel::A10}),
      ok("sbx create --disk 20", Create{.disk_gb = 20}),
      ok("sbx create --allow-unauthenticated-access",
         Create{.spec = {.allow_unauthenticated_access = true}}),
      // --gpu-model needs --gpus written on the command line.
      usage("sbx create --gpu-model A10", "--gpus"),
      usage("sbx create --gpus 0", "--gpus"),
      usage("sbx create --gpus 4294967296", "--gpus"),
      usage("sbx create --gpus 1 --gpu-model a10", "A10"),
      // Conflicts hold in both directions.
      usage("sbx create --disk 20 --disk_mb 4096", "--disk"),
      usage("sbx create --disk_mb 4096 --disk 20", "--disk"),
      usage("sbx create --snapshot s --image i", "--snapshot"),
      usage("sbx create -i i -s s", "--image"),
      usage("sbx create --disk-mb 10", "--disk-mb"),
      ok("sbx create -x 8080 -x 3000", Create{.spec = {.ports = {8080, 3000}}}),
      usage("sbx create -x 9501", "port 9501 is reserved for sandbox management"),
      usage("sbx create -x 0", "port must be between 1 and 65535"),
      usage("sbx create --expose 8080,3000", "invalid port '8080,3000'"),
      // A hyphen-led value only when attached to its option.
      ok("sbx create --memory=-5", Create{.spec = {.memory = -5}}),
      ok("sbx create -m-5", Create{.spec = {.memory = -5}}),
      usage("sbx create --memory -5"),
      usage("sbx create --disk_mb=-1", "--disk_mb"),
      usage("sbx create --memory 1.5", "--memory"),
      usage("sbx create --timeout 1.5", "--timeout"),
      ok("sbx create --cpus 0.5", Create{.spec = {.cpus = 0.5}}),
      usage("sbx create --cpus abc", "invalid float literal"),
      usage("sbx create a b"),
      usage("sbx create -n -n"),
      usage("sbx create --no-wait=1"),
      usage("sbx create --image"),
      usage("sbx create --image a --image b"),
  });
}

TEST(SbxGrammar, SuspendResumeNamePsRestartKillCpCopy) {
  using Suspend = SuspendOptions;
  using Resume = ResumeOptions;
  using Ps = PsOptions;
  using Copy = CopyOptions;
  // The grammar does not judge new names: an empty one, one with capitals and one of 64 characters
  // all reach the record. Process arguments stay strings, so "42" and "web" are handled alike. For
  // copy, -n is a count that must be at least 1 and may go up to 18446744073709551615, the largest
  // 64-bit value, while for suspend -n is the flag --no-wait. The timeout is a floating number, so
  // 1e2 reads as 100. "co" selects copy, but "c" fits several commands and is refused.
  check({
      ok("sbx suspend box", Suspend{"box", false}),
      ok("sbx suspend -n box", Suspend{"box", true}),
      ok("sbx suspend box --no-wait", Suspend{"box", true}),
      ok("sbx resume box", Resume{"box", false}),
      usage("sbx resume", "SANDBOX_ID"),
      usage("sbx resume box other"),
      usage("sbx suspend box --no-wait=yes"),
      ok("sbx name box web-1", NameOptions{"box", "web-1"}),
      ok("sbx name box Web_1", NameOptions{"box", "Web_1"}),
      ok({"sbx", "name", "box", ""}, NameOptions{"box", ""}),
      ok({"sbx", "name", "box", std::string(64, 'a')}, NameOptions{"box", std::string(64, 'a')}),
      usage("sbx name box", "NEW_NAME"),
      usage("sbx name box a b"),
      usage("sbx name box -x"),
      ok("sbx ps box", Ps{"box", std::nullopt, false}),
      ok("sbx ps box 42 --json", Ps{"box", "42", true}),
      ok("sbx ps --json box", Ps{"box", std::nullopt, true}),
      ok("sbx ps box web", Ps{"box", "web", false}),
      usage("sbx ps box 42 43"),
      usage("sbx ps", "SANDBOX_ID"),
      ok("sbx restart box worker", RestartOptions{"box", "worker"}),
      usage("sbx restart box", "PROCESS"),
      ok("sbx kill box 1234", KillOptions{"box", "1234"}),
      ok("sbx k box 1234", KillOptions{"box", "1234"}),
      usage("sbx kill box 1 2"),
      ok("sbx cp box:/etc/hosts ./hosts", CpOptions{"box:/etc/hosts", "./hosts"}),
      usage("sbx cp box:/etc/hosts", "DEST"),
      ok("sbx copy box", Copy{"box", 1, std::nullopt}),
      ok("sbx co box", Copy{"box", 1, std::nullopt}),
      ok("sbx copy box -n 3 --timeout 90", Copy{"box", 3, 90.0}),
      ok("sbx copy box -n3 --timeout=90.5", Copy{"box", 3, 90.5}),
      ok("sbx copy box --times 18446744073709551615 --timeout 1e2",
         Copy{"box", std::numeric_limits<std::uint64_t>::max(), 100.0}),
      usage("sbx copy box -n 0", "number would be zero for non-zero type"),
      usage("sbx copy box --times 1.5", "--times"),
      usage("sbx copy box --times=-1", "--times"),
      usage("sbx copy box -t 30", "-t"),
      usage("sbx copy box --timeout soon", "--timeout"),
      usage("sbx copy", "SANDBOX_ID"),
      usage("sbx copy a b"),
      usage("sbx c box"),
  });
}

TEST(SbxGrammar, Exec) {
  // Options of exec must come before the command's first argument; from there on words are passed
  // through untouched, "--" included. Variables are kept as written: "A=1,B=2" is one entry, and
  // "C" without an equals sign parses here and is refused when the request body is built. The
  // limits follow the field widths: 4294967295 is the last value for --max-restarts and
  // 18446744073709551615 for --initial-backoff-ms, and one more is an error. A leading plus sign
  // is accepted, so +7 reads as 7.
  check({
      ok("sbx exec box ls -la /tmp",
         Exec{.sandbox_id = "box", .command = "ls", .args = {"-la", "/tmp"}}),
      ok("sbx exec box ls", Exec{.sandbox_id = "box", .command = "ls"}),
      ok({"sbx", "exec", "box", "sh", "-c", "echo hi"},
         Exec{.sandbox_id = "box", .command = "sh", .args = {"-c", "echo hi"}}),
      // Once ARGS has a value, every later word is one more, options of exec included.
      ok("sbx exec box cmd a -t 5 --detach -- x",
         Exec{.sandbox_id = "box",
              .command = "cmd",
              .args = {"a", "-t", "5", "--detach", "--", "x"}}),
      ok("sbx exec -t 2.5 -w /srv --user 1000:1000 box cmd", Exec{.sandbox_id = "box",
                                                                  .command = "cmd",
                                                                  .timeout = 2.5,
                                                                  .workdir = "/srv",
                                                                  .user = "1000:1000"}),
      ok({"sbx", "exec", "--user", "", "box", "cmd"},
         Exec{.sandbox_id = "box", .command = "cmd", .user = ""}),
      ok("sbx exec -e A=1,B=2 -e C --env D=4 box cmd",
         Exec{.sandbox_id = "box", .command = "cmd", .env = {"A=1,B=2", "C", "D=4"}}),
      // Managed-process options parse without --detach; the exec command refuses them.
      ok("sbx exec --name web box cmd", Exec{.sandbox_id = "box", .command = "cmd", .name = "web"}),
      ok("sbx exec --detach --name web --restart on-failure --max-restarts 4294967295 "
         "--initial-backoff-ms 18446744073709551615 --max-backoff-ms 0 --health-http 8080:/up "
         "--health-tcp 8080 --health-initial-delay-ms 1 --health-interval-ms 2 "
         "--health-timeout-ms 3 --health-failure-threshold 4 box srv --port 8080",
         Exec{.sandbox_id = "box",
              .command = "srv",
              .args = {"--port", "8080"},
              .detach = true,
              .name = "web",
              .restart = RestartPolicyArg::OnFailure,
              .max_restarts = 4294967295u,
              .initial_backoff_ms = std::numeric_limits<std::uint64_t>::max(),
              .max_backoff_ms = 0,
              .health_http = "8080:/up",
              .health_tcp = 8080,
              .health_initial_delay_ms = 1,
              .health_interval_ms = 2,
              .health_timeout_ms = 3,
              .health_failure_threshold = 4}),
      ok("sbx exec --restart never --max-restarts=+7 box c",
         Exec{.sandbox_id = "box",
              .command = "c",
              .restart = RestartPolicyArg::Never,
              .max_restarts = 7}),
      usage("sbx exec -t abc box cmd", "invalid float literal"),
      usage("sbx exec --max-restarts 4294967296 box cmd", "--max-restarts"),
      usage("sbx exec --max-restarts=-1 box cmd", "--max-restarts"),
      usage("sbx exec --initial-backoff-ms 18446744073709551616 box cmd", "--initial-backoff-ms"),
      usage("sbx exec --initial-backoff-ms=-1 box cmd", "--initial-backoff-ms"),
      usage("sbx exec --health-tcp 0 box cmd", "port must be between 1 and 65535"),
      usage("sbx exec --health-tcp 70000 box cmd", "invalid port '70000'"),
      usage("sbx exec --health-tcp web box cmd", "invalid port 'web'"),
      usage("sbx exec --restart on_failure box cmd", "on_failure"),
      usage("sbx exec --restart Always box cmd", "on-failure"),
      usage("sbx exec --timeout", "--timeout"),
      usage("sbx exec box", "COMMAND"),
      usage("sbx exec"),
      usage("sbx exec --nope box cmd", "--nope"),
  });
}

TEST(SbxGrammar, Run) {
  // Unlike create, run has its defaults of 1.0 CPU and 1024 MB in the record itself. A row that
  // names .spec replaces that member as a whole, so it has to repeat both values even when the
  // line sets neither. The first word that is no option is the command, and all after it belongs
  // to the command, as --verbose does here. A "--" before the command is consumed, so "-- sh -c
  // true" gives the command sh.
  check({
      ok("sbx run echo hello", RunV{.command = "echo", .args = {"hello"}}),
      ok("sbx run -k --image img -c 2 -m 4096 sh build.sh --verbose",
         RunV{.command = "sh",
              .args = {"build.sh", "--verbose"},
              .spec = {.cpus = 2.0, .memory = 4096, .image = "img"},
              .keep = true}),
      ok("sbx run ls -la /tmp", RunV{.command = "ls", .args = {"-la", "/tmp"}}),
      ok("sbx run -- sh -c true", RunV{.command = "sh", .args = {"-c", "true"}}),
      ok("sbx run -x 8080 -x 3000 app",
         RunV{.command = "app", .spec = {.cpus = 1.0, .memory = 1024, .ports = {8080, 3000}}}),
      usage("sbx run -x 8080,3000 app", "invalid port '8080,3000'"),
      usage("sbx run -x 9501 app", "port 9501 is reserved for sandbox management"),
      usage("sbx run -x 0 app", "port must be between 1 and 65535"),
      ok("sbx run --cpus 0.5 app", RunV{.command = "app", .spec = {.cpus = 0.5, .memory = 1024}}),
      usage("sbx run --cpus abc app", "--cpus"),
      ok("sbx run --memory=-1 app", RunV{.command = "app", .spec = {.cpus = 1.0, .memory = -1}}),
      usage("sbx run --disk_mb=-1 app", "--disk_mb"),
      ok("sbx run --disk_mb 20480 --timeout 2.5 app",
         RunV{.command = "app",
              .spec = {.cpus = 1.0, .memory = 1024, .disk_mb = 20480},
              .timeout = 2.5}),
      usage("sbx run --disk-mb 10 app", "--disk-mb"),
      ok("sbx run --allow-unauthenticated-access app",
         RunV{.command = "app",
              .spec = {.cpus = 1.0, .memory = 1024, .allow_unauthenticated_access = true}}),
      ok("sbx run -N -A 1.1.1.1 -A 10.0.0.0/8 -D 2.2.2.2 -e K=V -w /w --user u app",
         RunV{.command = "app",
              .spec = {.cpus = 1.0,
                       .memory = 1024,
                       .no_internet = true,
                       .network_allow = {"1.1.1.1", "10.0.0.0/8"},
                       .network_deny = {"2.2.2.2"}},
              .workdir = "/w",
              .env = {"K=V"},
              .user = "u"}),
      usage("sbx run --keep --keep echo"),
      usage("sbx run -i a -i b echo"),
      usage("sbx run", "COMMAND"),
      usage("sbx run --keep", "COMMAND"),
  });
}

TEST(SbxGrammar, Logs) {
  using Streams = LogsStreamsOptions;
  // Repeated levels are kept with their duplicates and in order, and "a,b" is a single process id,
  // since commas do not separate values. An explicit --head 0 is stored as 0, which is not the
  // same as leaving it out. Level names are lower case. A prefix counts as the subcommand word
  // too: "logs s" is read as streams without its sandbox, not as the logs of a sandbox named s.
  check({
      ok("sbx logs box --level error --level warn --process-id p1 --tail 50 --json",
         LogsOptions{.sandbox_id = "box",
                     .level = {LogLevel::Error, LogLevel::Warn},
                     .process_id = {"p1"},
                     .tail = 50,
                     .json = true}),
      ok("sbx logs box", LogsOptions{.sandbox_id = "box"}),
      ok("sbx logs box --level trace --level trace --next-token t --body 'x' --process-id a,b",
         LogsOptions{.sandbox_id = "box",
                     .level = {LogLevel::Trace, LogLevel::Trace},
                     .process_id = {"a,b"},
                     .next_token = "t",
                     .body = "'x'"}),
      // The conflict is declared on --head and holds both ways.
      usage("sbx logs box --head 10 --tail 10", "--tail"),
      usage("sbx logs box --tail 1 --head 1", "--head"),
      ok("sbx logs box --head 0", LogsOptions{.sandbox_id = "box", .head = 0}),
      ok("sbx logs box --head +7", LogsOptions{.sandbox_id = "box", .head = 7}),
      usage("sbx logs box --head 1.5", "--head"),
      usage("sbx logs box --head=-1", "--head"),
      usage("sbx logs box --level ERROR", "trace"),
      usage("sbx logs box --level error,warn", "error,warn"),
      usage("sbx logs box --json --json"),
      usage("sbx logs box --body a --body b"),
      usage("sbx logs box other"),
      // Neither a sandbox nor streams: accepted here, refused by the dispatcher.
      ok("sbx logs", LogsOptions{}),
      ok("sbx logs streams box --json", Streams{"box", true}),
      // The group's own arguments before the subcommand are accepted and left unused.
      ok("sbx logs box streams other", Streams{"other", false}),
      ok("sbx logs --json streams box", Streams{"box", false}),
      usage("sbx logs streams box --level info", "--level"),
      usage("sbx logs streams box --json --json"),
      usage("sbx logs streams", "SANDBOX_ID"),
      // A subcommand word wins over the optional SANDBOX_ID, except as an option's value.
      ok("sbx logs box --body streams", LogsOptions{.sandbox_id = "box", .body = "streams"}),
      ok("sbx logs st box", Streams{"box", false}),
      usage("sbx logs s", "SANDBOX_ID"),
  });
}

TEST(SbxGrammar, Checkpoint) {
  using SLs = CheckpointLsOptions;
  using SRm = CheckpointRmOptions;
  // The group serves both as a command with an optional sandbox and as the parent of ls and rm.
  // Its options belong before the subcommand: "checkpoint box -t 5 ls" parses and drops the 5,
  // while "checkpoint ls -t 5" is refused because ls has no such option. The expected ls record is
  // empty, which confirms that nothing of the group's arguments is carried over. The type names
  // are lower case, and -t may be given once.
  check({
      ok("sbx checkpoint box", CheckpointOptions{.sandbox_id = "box"}),
      ok("sbx checkpoint box -t 60 --checkpoint-type memory",
         CheckpointOptions{
             .sandbox_id = "box", .timeout = 60.0, .checkpoint_type = CheckpointType::Memory}),
      ok("sbx snapshot box --checkpoint-type filesystem",
         CheckpointOptions{.sandbox_id = "box", .checkpoint_type = CheckpointType::Filesystem}),
      // Only an explicit --timeout or --checkpoint-type needs SANDBOX_ID, also before a
      // nested subcommand; the default 300 does not.
      ok("sbx checkpoint", CheckpointOptions{}),
      usage("sbx checkpoint -t 60", "SANDBOX_ID"),
      usage("sbx checkpoint --checkpoint-type memory", "SANDBOX_ID"),
      usage("sbx checkpoint -t 60 ls", "SANDBOX_ID"),
      usage("sbx checkpoint box --checkpoint-type Memory", "memory"),
      usage("sbx checkpoint box --checkpoint-type disk", "filesystem"),
      usage("sbx checkpoint box -t soon", "--timeout"),
      usage("sbx checkpoint box -t 1 -t 2"),
      ok("sbx checkpoint ls", SLs{}),
      ok("sbx checkpoint rm a b", SRm{{"a", "b"}}),
      usage("sbx checkpoint rm", "SNAPSHOT_IDS"),
      // The group's own arguments before the subcommand are accepted and left unused.
      ok("sbx checkpoint box ls", SLs{}),
      ok("sbx checkpoint box -t 5 ls", SLs{}),
      usage("sbx checkpoint ls -t 5", "-t"),
      usage("sbx checkpoint ls x"),
      ok("sbx checkpoint l", SLs{}),
      ok("sbx checkpoint r x", SRm{{"x"}}),
      usage("sbx checkpoint r", "SNAPSHOT_IDS"),
      ok("sbx ch box", CheckpointOptions{.sandbox_id = "box"}),
  });
}

TEST(SbxGrammar, Port) {
  using PLs = PortLsOptions;
  using Expose = PortExposeOptions;
  using PRm = PortRmOptions;
  // Ports keep their order and their duplicates, so 8080 3000 8080 stays a list of three. Numbers
  // are read as decimal with an optional plus sign and leading zeros, so +80 and 0080 are both 80.
  // Zero has a message of its own, whereas 65536 does not fit a port and is reported as invalid
  // text. Port 9501 is refused by rm as well as by expose, wherever it stands in the list. "list"
  // is no prefix of "ls", so it selects nothing.
  check({
      ok("sbx port ls box", PLs{"box"}),
      ok("sbx port expose box 8080 3000 8080", Expose{"box", {8080, 3000, 8080}}),
      ok("sbx port rm box 8080", PRm{"box", {8080}}),
      ok("sbx port ex box +80 0080", Expose{"box", {80, 80}}),
      usage("sbx port expose box", "PORTS"),
      usage("sbx port rm box", "PORTS"),
      usage("sbx port expose box 9501", "port 9501 is reserved for sandbox management"),
      usage("sbx port rm box 80 9501", "port 9501 is reserved for sandbox management"),
      usage("sbx port expose box 0", "port must be between 1 and 65535"),
      usage("sbx port expose box 65536", "invalid port '65536'"),
      usage("sbx port expose box web", "invalid port 'web'"),
      usage("sbx port expose box 80,443", "invalid port '80,443'"),
      usage({"sbx", "port", "expose", "box", ""}, "invalid port ''"),
      usage("sbx port expose box -1", "-1"),
      usage("sbx port ls box 8080"),
      usage("sbx port list box"),
  });
}

TEST(SbxGrammar, Ssh) {
  // A bare "ssh" parses to a record without a sandbox, but writing --shell, --workdir, --env or
  // --shell-arg makes the sandbox required. For keys add, the option may stand on either side of
  // the key. The key itself is taken as one word, be it a path or the key text with its blanks,
  // which is why that row passes a vector. Prefixes work at each level, so "ssh k l" is "ssh keys
  // ls".
  check({
      ok("sbx ssh box", SshOptions{.sandbox_id = "box"}),
      // Hyphen-led values of --shell-arg are values, not options.
      ok("sbx ssh box --shell-arg -l --shell-arg -c",
         SshOptions{.sandbox_id = "box", .shell_args = {"-l", "-c"}}),
      ok("sbx ssh -s /bin/zsh -w /srv --env A=1 --env B -e C=3 box",
         SshOptions{.sandbox_id = "box",
                    .shell = "/bin/zsh",
                    .workdir = "/srv",
                    .env = {"A=1", "B", "C=3"}}),
      usage("sbx ssh --shell /bin/zsh", "SANDBOX_ID"),
      usage("sbx ssh --workdir /x", "SANDBOX_ID"),
      usage("sbx ssh --env A=1", "SANDBOX_ID"),
      usage("sbx ssh --shell-arg -l", "SANDBOX_ID"),
      usage("sbx ssh box -s a -s b"),
      usage("sbx ssh box -w a -w b"),
      usage("sbx ssh box other"),
      // The default /bin/bash does not count as writing --shell.
      ok("sbx ssh keys ls", SshKeysLsOptions{}),
      ok("sbx ssh k l", SshKeysLsOptions{}),
      // The group's own arguments before the subcommand are accepted and left unused.
      ok("sbx ssh box keys ls", SshKeysLsOptions{}),
      ok("sbx ssh keys add --name laptop ./id.pub", SshKeysAddOptions{"laptop", "./id.pub"}),
      ok("sbx ssh keys add ./id.pub -n laptop", SshKeysAddOptions{"laptop", "./id.pub"}),
      ok({"sbx", "ssh", "keys", "add", "-n", "k", "ssh-ed25519 AAAA me@host"},
         SshKeysAddOptions{"k", "ssh-ed25519 AAAA me@host"}),
      ok("sbx ssh keys rm key-a key-b key-c", SshKeysRmOptions{{"key-a", "key-b", "key-c"}}),
      usage("sbx ssh keys add ./id.pub", "--name"),
      usage("sbx ssh keys add --name laptop", "PUBLIC_KEY"),
      usage("sbx ssh keys rm", "KEYS"),
      usage("sbx ssh keys ls extra"),
      ok("sbx ssh", SshOptions{}),
  });
}

TEST(SbxGrammar, PtyTunnel) {
  using PLs = PtyLsOptions;
  using Attach = PtyAttachOptions;
  using PRm = PtyRmOptions;
  using Tunnel = TunnelOptions;
  // The tunnel record holds the sandbox, the remote port and the local port, the last being empty
  // when -l is not given. Port 9501 is accepted here on both sides, although port expose and
  // create refuse it, so the two kinds of port check must stay apart. Zero is refused for the
  // local port as well. The token may come before or after the two ids, but at most once.
  check({
      ok("sbx pty ls box", PLs{"box", false}),
      ok("sbx pty ls box --json", PLs{"box", true}),
      ok("sbx pty attach box s1 --token t0k", Attach{"box", "s1", "t0k"}),
      ok("sbx pty attach --token t0k box s1", Attach{"box", "s1", "t0k"}),
      // The token may be left out: the handler then uses the cached one.
      ok("sbx pty attach box s1", Attach{"box", "s1", std::nullopt}),
      ok("sbx pty at box s1", Attach{"box", "s1", std::nullopt}),
      ok("sbx pty rm box a b c", PRm{"box", {"a", "b", "c"}}),
      usage("sbx pty rm box", "SESSION_IDS"),
      usage("sbx pty attach box", "SESSION_ID"),
      usage("sbx pty attach box s1 extra"),
      usage("sbx pty attach box s1 --token a --token b"),
      usage("sbx pty ls box x"),
      usage("sbx pty ls box --json --json"),
      usage("sbx pty ls", "SANDBOX_ID"),
      ok("sbx tunnel box 8080", Tunnel{"box", 8080, std::nullopt}),
      ok("sbx tunnel box 8080 -l 18080", Tunnel{"box", 8080, 18080}),
      ok("sbx tunnel --listen-port 18080 box 8080", Tunnel{"box", 8080, 18080}),
      ok("sbx tu box +80", Tunnel{"box", 80, std::nullopt}),
      ok("sbx tunnel box 9501 -l 9501", Tunnel{"box", 9501, 9501}),
      usage("sbx tunnel box 0", "port must be between 1 and 65535"),
      usage("sbx tunnel box 65536", "invalid port '65536'"),
      usage("sbx tunnel box http", "invalid port 'http'"),
      usage("sbx tunnel box 80 -l 0", "port must be between 1 and 65535"),
      usage("sbx tunnel box -5"),
      usage("sbx tunnel box", "REMOTE_PORT"),
      usage("sbx tunnel box 80 81"),
      usage("sbx tunnel box 80 -l 1 -l 2"),
  });
}

TEST(SbxGrammar, ImageAndFs) {
  // The short -p means --public for image create and import, --path for the fs commands, and
  // nothing for image register, where it is refused. Image create takes a disk in either unit but
  // not in both; import has the megabyte form alone. The underscore spellings are the accepted
  // ones, so --disk-mb and --docker-compat fail. The three final values of the import record are
  // its flags, all set by that line.
  check({
      ok("sbx image delete img", ImageRmOptions{"img"}),
      ok("sbx image rm img", ImageRmOptions{"img"}),
      ok("sbx image describe img", ImageDescribeOptions{"img"}),
      ok("sbx image ls --json", ImageLsOptions{true}),
      ok("sbx image register img snap --dockerfile D --public",
         ImageRegisterOptions{"img", "snap", "D", true}),
      usage("sbx image register img snap", "--dockerfile"),
      usage("sbx image register img snap --dockerfile D -p", "-p"),
      ok("sbx image create ./Dockerfile --disk 20",
         ImageCreateOptions{.dockerfile_path = "./Dockerfile", .disk_gb = 20}),
      ok("sbx image create D -n name --disk_mb 1 --builder_disk_mb 2 --cpus 2 --memory=-1 -p "
         "--docker_compat --json",
         ImageCreateOptions{.dockerfile_path = "D",
                            .registered_name = "name",
                            .disk_mb = 1,
                            .builder_disk_mb = 2,
                            .cpus = 2.0,
                            .memory = -1,
                            .public_ = true,
                            .docker_compat = true,
                            .json = true}),
      usage("sbx image create D --disk 20 --disk_mb 20480", "--disk"),
      usage("sbx image create D --disk-mb 5", "--disk-mb"),
      usage("sbx image create D --docker-compat", "--docker-compat"),
      ok("sbx image import ubuntu:24.04 -n u --disk_mb 1 --builder_disk_mb 2 --cpus 0.5 "
         "--memory 3 -p --docker_compat --json",
         ImageImportOptions{"ubuntu:24.04", "u", 1, 2, 0.5, 3, true, true, true}),
      usage("sbx image import ubuntu --disk 5", "--disk"),
      usage("sbx image create", "DOCKERFILE_PATH"),
      usage("sbx image describe", "NAME_OR_ID"),
      ok("sbx fs attach box --id fs_1 --path /mnt/x --json",
         FsAttachOptions{"box", "fs_1", "/mnt/x", true}),
      ok("sbx fs attach -f fs_1 -p /mnt box", FsAttachOptions{"box", "fs_1", "/mnt", false}),
      ok("sbx fs detach box -p /mnt", FsDetachOptions{"box", "/mnt", false}),
      ok("sbx fs ls box --json", FsLsOptions{"box", true}),
      usage("sbx fs attach box --id x", "--path"),
      usage("sbx fs detach box", "--path"),
      usage("sbx fs ls"),
  });
}

// nan is accepted by --cpus; records with nan never compare equal, so check it apart.
TEST(SbxGrammar, ImageCpusNan) {
  Parsed o = parse_words(split("sbx image create D --cpus nan"));
  ASSERT_EQ(o.status, 0) << o.err;
  // The typed accessor gives a null pointer when the command holds another record, so this must
  // stop the test before the dereference below.
  ASSERT_TRUE(o.command->options<qm::cli::sbx::ImageCreateOptions>());
  const auto& create = *o.command->options<qm::cli::sbx::ImageCreateOptions>();
  ASSERT_TRUE(create.cpus.has_value());
  // NaN is the one floating value that differs from itself, so this comparison holds just when nan
  // was stored.
  EXPECT_NE(*create.cpus, *create.cpus);
}

TEST(SbxGrammar, SelectionByAliasAndPrefix) {
  // A prefix works if it fits one command, and aliases count as well: "in" finds info and so
  // describe. "te" is enough for terminate and "resu" for resume, but "re" fits both restart and
  // resume, and "n" fits name and new. An ambiguous word is refused like an unknown one, so a new
  // command or alias can break a prefix that used to work.
  check({
      ok("sbx info box", Describe{"box"}),
      ok("sbx in box", Describe{"box"}),
      ok("sbx d box", Describe{"box"}),
      ok("sbx stop box", Terminate{{"box"}}),
      ok("sbx te box", Terminate{{"box"}}),
      ok("sbx new", Create{}),
      ok("sbx cr", Create{}),
      ok("sbx snapshot box", CheckpointOptions{.sandbox_id = "box"}),
      ok("sbx e box cmd", Exec{.sandbox_id = "box", .command = "cmd"}),
      ok("sbx resu box", ResumeOptions{"box", false}),
      ok("sbx su box", SuspendOptions{"box", false}),
      ok("sbx f ls box", FsLsOptions{"box", false}),
      ok("sbx im ls", ImageLsOptions{false}),
      usage("sbx c"),
      usage("sbx s"),
      usage("sbx re box"),
      usage("sbx n"),
      usage("sbx frobnicate"),
  });
}

TEST(SbxGrammar, BareGroupsPrintTheirHelpAsUsageError) {
  // Each group is paired with a word from its help page. Logs, checkpoint and ssh are absent from
  // the list because, without arguments, they parse to a record of their own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sbx", "Manage sandboxes"}, {"sbx port", "expose"}, {"sbx pty", "attach"},
      {"sbx image", "register"},   {"sbx fs", "detach"},   {"sbx ssh keys", "add"},
  };
  for (const auto& [line, listed] : cases) {
    SCOPED_TRACE(line);
    Parsed o = parse_words(split(line));
    // The page is the same kind of text that --help prints, but here it reports a mistake: status
    // 2 and standard error in place of status 0 and standard output.
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("Usage:"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(listed), std::string::npos) << o.err;
  }
}

// The help page of `qm {line} --help`.
std::string help_of(const std::string& line) {
  auto words = split(line);
  // The flag goes last, after the subcommand words, so the page is that of the innermost command
  // named.
  words.push_back("--help");
  Parsed o = parse_words(words);
  // A failed request for help is recorded with its line, and the function then returns an empty
  // string, on which the caller's ordered search fails too.
  EXPECT_EQ(o.status, 0) << line << ": " << o.err;
  return o.out;
}

// Each needle occurs in `text`, in the given order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  // The search resumes behind the previous match, so a needle listed twice has to occur twice, and
  // one that stands too early in the text counts as missing.
  std::size_t at = 0;
  for (const auto& n : needles) {
    std::size_t found = text.find(n, at);
    // Stops at the first miss, because npos plus the needle's length would be a meaningless place
    // to search on from.
    ASSERT_NE(found, std::string::npos) << "'" << n << "' missing or out of order in:\n" << text;
    at = found + n.size();
  }
}

// Looks for plain substrings, so a needle must be specific enough not to occur inside a longer
// word that may be shown.
void expect_absent(const std::string& text, const std::vector<std::string>& needles) {
  for (const auto& n : needles) {
    EXPECT_EQ(text.find(n), std::string::npos) << "'" << n << "' shown in:\n" << text;
  }
}

TEST(SbxGrammarHelp, SubcommandsListedInOrderWithoutAliases) {
  std::string help = help_of("sbx");
  std::vector<std::string> rows;
  for (const char* name :
       {"ls",   "describe", "terminate", "create", "suspend", "resume",     "exec", "ps",
        "logs", "restart",  "kill",      "cp",     "copy",    "checkpoint", "port", "run",
        "name", "ssh",      "pty",       "tunnel", "image",   "fs",         "help"}) {
    // The newline, the indent and the trailing blank tie the name to the start of a row. A short
    // name such as "ls" or "cp" could otherwise be found inside a description or a longer name,
    // and the order would prove nothing.
    rows.push_back(std::string("\n  ") + name + " ");
  }
  expect_in_order(help, rows);
  expect_in_order(help, {"Manage sandboxes", "Show detailed information for a sandbox"});
  // These aliases are still accepted on the command line, as the grammar tables show; just the
  // listing leaves them out.
  expect_absent(help, {"\n  info ", "\n  stop ", "\n  new ", "\n  snapshot ", "aliases"});

  std::string image = help_of("sbx image");
  expect_in_order(image, {"\n  register ", "\n  create ", "\n  import ", "\n  ls ", "\n  describe ",
                          "\n  rm ", "\n  help "});
  // "delete" is the alias of image rm, so it must not appear on the page, not even in a
  // description.
  expect_absent(image, {"delete", "aliases"});
}

TEST(SbxGrammarHelp, HiddenOptionsAreNotShown) {
  std::string create = help_of("sbx create");
  // The option is searched for as "--disk " and "--disk <" because the bare text "--disk" also
  // begins the visible --disk_mb. The same options parse in the create table, so hiding one must
  // not remove it.
  expect_absent(create, {"--gpus", "--gpu-model", "--disk ", "--disk <", "DISK_GB",
                         "--allow-unauthenticated-access"});
  // Positionals first, then the options in declaration order.
  expect_in_order(create, {"[NAME]", "--cpus", "--memory", "--disk_mb", "--timeout", "--entrypoint",
                           "--snapshot", "--image", "--no-wait", "--expose", "--no-internet",
                           "--network-allow", "--network-deny", "--filesystem", "ID:PATH"});

  std::string run = help_of("sbx run");
  expect_absent(run, {"--allow-unauthenticated-access"});
  std::string image_create = help_of("sbx image create");
  // Image create accepts --json without showing it, whereas image import lists it, as the line
  // after this one checks. The two commands therefore cannot share one declaration of the option
  // unchanged.
  expect_absent(image_create, {"--json", "--disk <", "DISK_GB"});
  expect_in_order(help_of("sbx image import"), {"--json"});
}

TEST(SbxGrammarHelp, DefaultsAndPossibleValuesShown) {
  // Positionals come first and options follow in declaration order, so moving a declaration
  // changes the page and fails here. The defaults shown, 1.0 and 1024, are the ones the run
  // records carry.
  expect_in_order(help_of("sbx run"),
                  {"<COMMAND>", "[ARGS]...", "--image", "--cpus", "[default: 1.0]", "--memory",
                   "[default: 1024]", "--disk_mb", "--timeout", "--workdir", "--env", "--user",
                   "--keep", "--expose", "--no-internet", "--network-allow", "--network-deny"});
  expect_in_order(help_of("sbx copy"), {"<SANDBOX_ID>", "--times", "[default: 1]", "--timeout"});
  // The page shows the default of 300 although an unwritten timeout does not count as given, which
  // is why a bare "checkpoint" still parses without a sandbox.
  expect_in_order(help_of("sbx checkpoint"),
                  {"ls", "rm", "[SANDBOX_ID]", "--timeout", "[default: 300]", "--checkpoint-type",
                   "memory", "filesystem"});
  expect_in_order(help_of("sbx ssh"), {"keys", "[SANDBOX_ID]", "--shell", "[default: /bin/bash]",
                                       "--shell-arg", "--workdir", "--env"});
  // The three restart policies are expected between --restart and --max-restarts, which checks
  // that the possible values are printed with their own option.
  expect_in_order(help_of("sbx exec"),
                  {"<SANDBOX_ID>", "<COMMAND>", "[ARGS]...", "--timeout", "--workdir", "--env",
                   "--user", "--detach", "--name", "--restart", "never", "on-failure", "always",
                   "--max-restarts", "--health-failure-threshold"});
  // The levels are listed by rising severity, from trace to fatal, in the lower-case spelling that
  // the parser accepts.
  expect_in_order(help_of("sbx logs"), {"streams", "[SANDBOX_ID]", "--level", "trace", "debug",
                                        "info", "warn", "error", "fatal", "--process-id",
                                        "--next-token", "--head", "--tail", "--body", "--json"});
  expect_in_order(help_of("sbx pty attach"), {"<SANDBOX_ID>", "<SESSION_ID>", "--token"});
}

TEST(SbxGrammarHelp, HelpSubcommand) {
  // `help` (or a prefix of it) where an optional SANDBOX_ID could also stand is the help
  // subcommand, never a sandbox name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sbx help create", "Create a new sandbox"},
      {"sbx logs he", "Read persisted sandbox logs"},
      {"sbx logs box help", "Read persisted sandbox logs"},
      {"sbx checkpoint h", "Create a checkpoint (snapshot) or list checkpoints"},
      {"sbx ssh help", "Interactive shell in a sandbox, or manage native SSH keys"},
      {"sbx port help expose", "Expose one or more ports and enable unauthenticated access"},
  };
  // Each line pairs a way of asking for help with the description that must open the page.
  for (const auto& [line, about] : cases) {
    SCOPED_TRACE(line);
    Parsed o = parse_words(split(line));
    EXPECT_EQ(o.status, 0);
    // Status 0 alone would also fit a successful parse, so this makes sure that "help" or "he" was
    // not taken as a sandbox id.
    EXPECT_FALSE(o.command.has_value());
    // Searching backwards from position 0 can match just at the start, so this is a test for a
    // prefix. The added newline requires the description to be the whole first line.
    EXPECT_EQ(o.out.rfind(about + "\n", 0), 0u) << o.out;
  }
}

// The reader's own failures guard the agreement between grammar and records; they are
// reached only with matches of another shape.
TEST(SbxGrammarReader, FailuresOnForeignMatches) {
  // Matches built by hand bypass the parser, which would have refused such input itself. With no
  // subcommand at all, the reader must return an error instead of a record.
  args::Matches empty;
  EXPECT_EQ(read_sbx(empty).error(), args::missing_subcommand_text());

  // A subcommand the reader has no case for. This is the error to expect when a command is added
  // to the grammar but not to the reader.
  args::Matches odd;
  odd.set_subcommand("frobnicate", args::Matches{});
  EXPECT_EQ(read_sbx(odd).error(), args::unrecognized_subcommand_text("frobnicate"));

  // The subcommand is known, but its required argument is missing. The message names the argument
  // by its id, sandbox_id, and not by the SANDBOX_ID that the parser's own messages show.
  args::Matches describe;
  describe.set_subcommand("describe", args::Matches{});
  EXPECT_EQ(read_sbx(describe).error(), args::missing_required_text("sandbox_id"));

  // A nested group has the same guard one level down: port without a subcommand gives the same
  // text as sbx without one.
  args::Matches port;
  port.set_subcommand("port", args::Matches{});
  EXPECT_EQ(read_sbx(port).error(), args::missing_subcommand_text());
}

}  // namespace
