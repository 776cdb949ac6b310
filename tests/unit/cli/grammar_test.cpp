/*
 * Checks how a command line plus a set of environment values turns into either a parsed Cli record
 * or a stop that carries a status, a text and an output stream. Most grammar tests are tables:
 * each line goes through words and parse, and the result is compared with a record built by cmd
 * and with, or with the expected stop. The environment is handed in as a map for each case, so no
 * case depends on another. The later tests call value parsers, sandbox conversions and SDK error
 * mappings directly, and the last ones compare the named command entries with the command tree
 * built from them.
 */
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/commands/build_images.hpp"
#include "cli/commands/cron/create.hpp"
#include "cli/commands/cron/ls.hpp"
#include "cli/commands/cron/rm.hpp"
#include "cli/commands/deploy.hpp"
#include "cli/commands/fs/create.hpp"
#include "cli/commands/fs/ls.hpp"
#include "cli/commands/fs/rm.hpp"
#include "cli/commands/git/ls.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/login.hpp"
#include "cli/commands/ls.hpp"
#include "cli/commands/new.hpp"
#include "cli/commands/parse.hpp"
#include "cli/commands/sbx/checkpoint.hpp"
#include "cli/commands/sbx/create.hpp"
#include "cli/commands/sbx/dispatch.hpp"
#include "cli/commands/sbx/logs.hpp"
#include "cli/commands/sbx/ls.hpp"
#include "cli/commands/sbx/ssh.hpp"
#include "cli/commands/secrets/ls.hpp"
#include "cli/commands/secrets/rm.hpp"
#include "cli/commands/secrets/set.hpp"
#include "cli/commands/ssh_keys/add.hpp"
#include "cli/commands/ssh_keys/ls.hpp"
#include "cli/commands/ssh_keys/rm.hpp"
#include "cli/commands/version.hpp"
#include "cli/commands/whoami.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/value_parsers.hpp"

namespace {

using namespace qm::cli;
using qm::support::args::ParseStop;

using Env = std::map<std::string, std::string>;

// Splits on whitespace alone, with no shell quoting, so a value that contains spaces cannot be
// written in a table line. The one special word is '' (two single quotes), which becomes an empty
// argument, because stream extraction could never yield an empty word by itself.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w == "''" ? "" : w);
  return out;
}

// The lookup captures its own copy of env, so it does not depend on the lifetime of the caller's
// map. A name missing from the map gives nullopt, which keeps an unset variable distinct from one
// set to an empty string.
std::expected<Cli, ParseStop> parse(std::string_view line, const Env& env = {}) {
  return parse_cli_words(words(line), [env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// A parsed command with the given record; only the record takes part in comparisons.
template <class Options>
ParsedCommand cmd(Options options) {
  // The unary plus turns the captureless lambda into a plain function pointer before it reaches
  // the constructor. The handler body is a stub that returns an empty Outcome, since these tests
  // compare records and call no handler.
  return ParsedCommand(
      std::move(options), +[](CliContext&, const Options&, const Io&) -> Outcome { return {}; });
}

// Starts from a default Cli, so a test sets just the global fields it expects to change. Any other
// field that the parser fills in by mistake then shows up as a mismatch.
Cli with(ParsedCommand c) {
  Cli cli;
  cli.command = std::move(c);
  return cli;
}

// One line with its environment and the whole Cli it must give; comparing the full record also
// catches globals that should have stayed at their defaults.
struct GlobalOptionCase {
  std::string line;
  Env env;
  Cli expected;
};

// Covers where a global value comes from. With --api-url X on the line and Y in the environment
// the result is X; with the option absent it is Y.
TEST(Grammar, GlobalOptionsAndEnvironment) {
  Cli url_x = with(cmd(WhoamiOptions{}));
  url_x.api_url = "X";
  Cli url_y = url_x;
  url_y.api_url = "Y";
  // No command is set here: a line holding just global options, or nothing at all, still parses,
  // and leaves command empty.
  Cli debug_only;
  debug_only.debug = true;
  Cli both = with(cmd(WhoamiOptions{}));
  both.personal_access_token = "T";
  both.api_key = "K";
  // The option was given with an empty value, and that value must come through without being
  // reported as missing.
  Cli empty_ns = with(cmd(VersionOptions{}));
  empty_ns.namespace_ = "";
  Cli all_env = with(cmd(LoginOptions{}));
  all_env.debug = true;
  all_env.cloud_url = "C";
  all_env.namespace_ = "N";
  all_env.organization = "O";
  all_env.project = "P";
  // The pair of QUILLMARSH_DEBUG=1 with --debug on the line parses, because the option wins and
  // the variable's value is not examined. The same value without the option is refused, as
  // StopsWithStatusAndText shows. QUILLMARSH_DEBUG=false must equal a plain Cli, so the value is
  // read and not merely tested for presence.
  const std::vector<GlobalOptionCase> cases = {
      {"--api-url X whoami", {}, url_x},
      {"whoami", {{"QUILLMARSH_API_URL", "Y"}}, url_y},
      {"--api-url X whoami", {{"QUILLMARSH_API_URL", "Y"}}, url_x},
      {"--debug", {}, debug_only},
      {"", {{"QUILLMARSH_DEBUG", "true"}}, debug_only},
      {"", {{"QUILLMARSH_DEBUG", "false"}}, Cli{}},
      {"--debug", {{"QUILLMARSH_DEBUG", "1"}}, debug_only},
      {"--pat T --api-key K whoami", {}, both},
      {"--namespace '' version", {}, empty_ns},
      {"login",
       {{"QUILLMARSH_DEBUG", "true"},
        {"QUILLMARSH_CLOUD_URL", "C"},
        {"DOVECRAG_NAMESPACE", "N"},
        {"QUILLMARSH_ORGANIZATION_ID", "O"},
        {"QUILLMARSH_PROJECT_ID", "P"}},
       all_env},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.line, c.env);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value. ASSERT is needed because the next line dereferences the result.
    ASSERT_TRUE(cli) << c.line << "\n" << cli.error().text;
    EXPECT_EQ(*cli, c.expected) << c.line;
  }
}

TEST(Grammar, CommandRecords) {
  // Only the script path comes from the line here. The fifth field is the name used when -s is
  // absent, so the short build-images case pins that default.
  BuildImagesOptions images{"app.py", {}, {}, {}, "quillmarsh-image", {}, false, {}};
  BuildImagesOptions images_envs = images;
  // Repeated -e options accumulate in the order written, instead of being refused like a repeated
  // --api-url.
  images_envs.build_envs = {"A=1", "B=2"};
  BuildImagesOptions images_full{"app.py", "r", "t", "i", "s", "tpl", true, {"X=1"}};
  // Words may be aliases or unique prefixes: "info" and "wh" both give whoami, and "inf" reaches
  // it through the alias. The same record is expected by the top-level and the "app" route, as in
  // "cron ls web" and "app cron ls web". Deploy takes all the words after it untouched, so in
  // "deploy app.py --help" the --help is an argument to pass on, while "deploy --help" asks for
  // help.
  const std::vector<std::pair<std::string, ParsedCommand>> cases = {
      {"version", cmd(VersionOptions{})},
      {"whoami", cmd(WhoamiOptions{OutputFormat::Text})},
      {"whoami -o json", cmd(WhoamiOptions{OutputFormat::Json})},
      {"info --output=json", cmd(WhoamiOptions{OutputFormat::Json})},
      {"wh", cmd(WhoamiOptions{})},
      {"inf", cmd(WhoamiOptions{})},
      {"init", cmd(InitOptions{})},
      {"ini -d . -y", cmd(InitOptions{".", true})},
      {"new app", cmd(NewOptions{"app", false})},
      {"app new app -f", cmd(NewOptions{"app", true})},
      {"deploy", cmd(DeployOptions{})},
      {"deploy --build-env A=1 app.py --debug",
       cmd(DeployOptions{{"--build-env", "A=1", "app.py", "--debug"}})},
      {"deploy app.py --help", cmd(DeployOptions{{"app.py", "--help"}})},
      {"app deploy a b", cmd(DeployOptions{{"a", "b"}})},
      {"build-images app.py", cmd(images)},
      {"build-images app.py -e A=1 -e B=2", cmd(images_envs)},
      {"build-images -r r -t t -i i -s s -T tpl -p -e X=1 app.py", cmd(images_full)},
      {"parse doc.pdf -p 1-5 -I", cmd(ParseOptions{"doc.pdf", "1-5", true})},
      {"secrets ls", cmd(SecretsLsOptions{})},
      {"se set A=1 B=2", cmd(SecretsSetOptions{{}, {"A=1", "B=2"}})},
      {"secrets set", cmd(SecretsSetOptions{})},
      {"secrets set --env-file .env", cmd(SecretsSetOptions{".env", {}})},
      {"secrets rm X", cmd(SecretsRmOptions{{"X"}})},
      {"fs create -n data -d about --json", cmd(FsCreateOptions{"data", "about", true})},
      {"fs ls", cmd(FsLsOptions{false})},
      {"fs rm file_system_1", cmd(FsRmOptions{"file_system_1"})},
      {"ssh-keys rm key-a key-b key-c", cmd(SshKeysRmOptions{{"key-a", "key-b", "key-c"}})},
      {"ssh-key add --name laptop ./id.pub", cmd(SshKeysAddOptions{"laptop", "./id.pub"})},
      {"ssh-keys a ./id.pub -n laptop", cmd(SshKeysAddOptions{"laptop", "./id.pub"})},
      {"ssh-keys l", cmd(SshKeysLsOptions{})},
      {"ls", cmd(LsOptions{})},
      {"ls ls", cmd(LsOptions{ApplicationsCommand::Ls})},
      {"apps ls", cmd(LsOptions{})},
      {"veldrun ls", cmd(LsOptions{})},
      {"git list --json", cmd(git::LsOptions{true})},
      {"cron ls web", cmd(CronListOptions{"web"})},
      {"app cron ls web", cmd(CronListOptions{"web"})},
      {"cron create web -s @hourly -j {}",
       cmd(CronCreateOptions{"web", "@hourly", "{}", std::nullopt})},
      {"cron rm web cron_1", cmd(CronDeleteOptions{"web", "cron_1"})},
      {"sbx new box", cmd(sbx::CreateOptions{.name = "box"})},
      {"sbx ls -a", cmd(sbx::LsOptions{.all = true})},
  };
  for (const auto& [line, expected] : cases) {
    auto cli = parse(line);
    ASSERT_TRUE(cli) << line << "\n" << cli.error().text;
    // A successful parse does not imply a command, since a bare --debug also parses, so this is
    // checked before the dereference below.
    ASSERT_TRUE(cli->command) << line;
    EXPECT_EQ(*cli->command, expected) << line;
  }
  // A key body with spaces arrives as one value.
  auto key = parse_cli_words(
      std::vector<std::string>{"ssh-keys", "add", "-n", "k", "ssh-ed25519 AAAA me"});
  // This input skips words() and parse(), which would split the key body into three arguments. The
  // result is checked before its command is read.
  ASSERT_TRUE(key);
  // The record is fetched by its type as a pointer, and the assertion on it must come before the
  // dereference in the comparison.
  const auto* keys = key->command->options<SshKeysAddOptions>();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (SshKeysAddOptions{"k", "ssh-ed25519 AAAA me"}));
}

// The guards that the groups and records choose; only a group's guard checks the API host.
TEST(Grammar, Guards) {
  // Local to this test, so it hides the struct of the same name at namespace scope, which has
  // different fields.
  struct GlobalOptionCase {
    std::string line;
    Guard guard;
    bool checks_api_host;
  };
  // The guard belongs to the command finally reached, not just to the first word: "sbx ssh box"
  // needs a project, but "sbx ssh keys ls" needs only authentication. A project guard does not
  // imply the host check either: "cron ls web" and "secrets ls" share Guard::Project, yet only the
  // second checks the API host.
  const std::vector<GlobalOptionCase> cases = {
      {"whoami", Guard::None, false},
      {"secrets ls", Guard::Project, true},
      {"fs ls", Guard::Project, true},
      {"ssh-keys ls", Guard::Authenticated, true},
      {"git clone repo", Guard::Project, true},
      {"cron ls web", Guard::Project, false},
      {"app cron ls web", Guard::Project, false},
      {"ls", Guard::Project, false},
      {"app ls", Guard::Project, false},
      {"deploy app.py", Guard::Project, false},
      {"app deploy app.py", Guard::Project, false},
      {"sbx ls", Guard::Project, true},
      {"sbx ssh box", Guard::Project, true},
      {"sbx ssh keys ls", Guard::Authenticated, true},
      {"sbx image ls", Guard::Project, true},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.line);
    // The order matters: the result must hold a value before its command can be looked at, and
    // both must hold before the guard is read.
    ASSERT_TRUE(cli && cli->command) << c.line;
    EXPECT_EQ(cli->command->guard(), c.guard) << c.line;
    EXPECT_EQ(cli->command->checks_api_host(), c.checks_api_host) << c.line;
  }
}

// Expected outcome of a line that does not lead to a command to run. That includes requests for
// help and version, which have status 0 and go to standard output.
struct Stop {
  std::string line;
  Env env;
  int status;
  bool to_stderr;
  std::string text;  // exact, or a prefix when `prefix` is set
  bool prefix = false;
};

// Pins the texts users see, including the usage line. An error found in a command's own arguments
// shows that command's usage, as "qm whoami [OPTIONS]", whereas one in a global option shows the
// root's.
TEST(Grammar, StopsWithStatusAndText) {
  // Tail shared by the usage errors that are compared in full. It begins with two line breaks, so
  // the text before it must end without one.
  const std::string try_help = "\n\nFor more information, try '--help'.\n";
  // The usage line names the root even for "sbx" lines, because --debug is a root option and its
  // value is checked there.
  const std::string bad_debug =
      "error: invalid value 'bogus' for '--debug'\n  [possible values: true, false]\n\nUsage: "
      "qm [OPTIONS] [COMMAND]" +
      try_help;
  // Only "true" and "false" are accepted from the environment, in lower case, so "1" is refused as
  // firmly as "bogus".
  const std::string bad_debug_1 =
      "error: invalid value '1' for '--debug'\n  [possible values: true, false]\n\nUsage: qm "
      "[OPTIONS] [COMMAND]" +
      try_help;
  // Prefixes must be unique. "in" fits both init and info, and "s" fits secrets, sbx and ssh-keys,
  // so both are unrecognized, though "ini" and "inf" parse above. A new command or alias can
  // therefore make a prefix that works today ambiguous. Global options count only before the
  // command: "whoami --api-url X" is refused.
  const std::vector<Stop> cases = {
      {"-V", {}, 0, false, "qm 0.5.57\n"},
      {"--version", {}, 0, false, "qm 0.5.57\n"},
      {"whoami --version",
       {},
       2,
       true,
       "error: unexpected argument '--version' found\n\nUsage: qm whoami [OPTIONS]" + try_help},
      {"whoami --api-url X",
       {},
       2,
       true,
       "error: unexpected argument '--api-url' found\n\nUsage: qm whoami [OPTIONS]" + try_help},
      {"--api-url X --api-url Z whoami",
       {},
       2,
       true,
       "error: the argument '--api-url <API_URL>' cannot be used multiple times\n\nUsage: qm "
       "[OPTIONS] [COMMAND]" +
           try_help},
      {"--debug --debug",
       {},
       2,
       true,
       "error: the argument '--debug' cannot be used multiple times\n\nUsage: qm [OPTIONS] "
       "[COMMAND]" +
           try_help},
      {"whoami",
       {{"QUILLMARSH_DEBUG", "1"}},
       2,
       true,
       "error: invalid value '1' for '--debug'\n  [possible values: true, false]"
       "\n\nUsage: qm [OPTIONS] [COMMAND]" +
           try_help},
      {"version",
       {{"QUILLMARSH_DEBUG", "TRUE"}},
       2,
       true,
       "error: invalid value 'TRUE' for '--debug'\n  [possible values: true, false]"
       "\n\nUsage: qm [OPTIONS] [COMMAND]" +
           try_help},
      // A bad environment value is refused whatever the command: also before a bare group's
      // help, a word the group lacks or a missing argument below; help and version still win.
      {"sbx", {{"QUILLMARSH_DEBUG", "bogus"}}, 2, true, bad_debug},
      {"sbx nosuch", {{"QUILLMARSH_DEBUG", "bogus"}}, 2, true, bad_debug},
      {"sbx image", {{"QUILLMARSH_DEBUG", "bogus"}}, 2, true, bad_debug},
      {"sbx exec", {{"QUILLMARSH_DEBUG", "bogus"}}, 2, true, bad_debug},
      {"secrets rm", {{"QUILLMARSH_DEBUG", "1"}}, 2, true, bad_debug_1},
      {"sbx --help", {{"QUILLMARSH_DEBUG", "bogus"}}, 0, false, "Manage sandboxes\n", true},
      {"help sbx", {{"QUILLMARSH_DEBUG", "bogus"}}, 0, false, "Manage sandboxes\n", true},
      {"--version", {{"QUILLMARSH_DEBUG", "bogus"}}, 0, false, "qm 0.5.57\n"},
      {"sbx", {{"QUILLMARSH_DEBUG", "false"}}, 2, true, "Manage sandboxes\n", true},
      {"whoami -o yaml",
       {},
       2,
       true,
       "error: invalid value 'yaml' for '--output <OUTPUT>'\n  [possible values: text, json]"
       "\n\nUsage: qm whoami [OPTIONS]" +
           try_help},
      {"whoami -o JSON",
       {},
       2,
       true,
       "error: invalid value 'JSON' for '--output <OUTPUT>'\n  [possible values: text, json]"
       "\n\nUsage: qm whoami [OPTIONS]" +
           try_help},
      {"--api-url",
       {},
       2,
       true,
       "error: a value is required for '--api-url <API_URL>' but none was supplied\n\nUsage: qm "
       "[OPTIONS] [COMMAND]" +
           try_help},
      {"sbx port expose box 9501",
       {},
       2,
       true,
       "error: invalid value '9501' for '<PORTS>...': port 9501 is reserved for sandbox "
       "management\n\nUsage: qm sbx port expose <SANDBOX_ID> <PORTS>..." +
           try_help},
      {"in", {}, 2, true, "error: unrecognized subcommand 'in'\n", true},
      {"s", {}, 2, true, "error: unrecognized subcommand 's'\n", true},
      {"new",
       {},
       2,
       true,
       "error: the following required arguments were not provided:\n  <NAME>\n\nUsage: qm new "
       "<NAME>" +
           try_help},
      {"secrets rm",
       {},
       2,
       true,
       "error: the following required arguments were not provided:\n  <SECRET_NAMES>...\n\n"
       "Usage: qm secrets rm <SECRET_NAMES>..." +
           try_help},
      {"fs create",
       {},
       2,
       true,
       "error: the following required arguments were not provided:\n  --name <NAME>\n\nUsage: "
       "qm fs create --name <NAME>" +
           try_help},
      {"ssh-keys add --name laptop",
       {},
       2,
       true,
       "error: the following required arguments were not provided:\n  <PUBLIC_KEY>\n\nUsage: qm "
       "ssh-keys add --name <NAME> <PUBLIC_KEY>" +
           try_help},
      {"ssh-keys ls extra",
       {},
       2,
       true,
       "error: unexpected argument 'extra' found\n\nUsage: qm ssh-keys ls" + try_help},
      {"cron create app -s x -j {} -f in",
       {},
       2,
       true,
       "error: the argument '--input-json <INPUT_JSON>' cannot be used with '--input-file "
       "<INPUT_FILE>'\n",
       true},
      // Bare groups print their help on standard error; asked-for help goes to standard output.
      {"secrets",
       {},
       2,
       true,
       "Manage secrets\n\nUsage: qm secrets <COMMAND>\n\nCommands:\n",
       true},
      {"app", {}, 2, true, "Manage Veldrun applications\n\nUsage: qm app <COMMAND>\n", true},
      {"app cron", {}, 2, true, "Manage cron schedules for applications\n", true},
      {"fs", {}, 2, true, "Manage Quillmarsh Filesystems\n", true},
      {"ssh-key", {}, 2, true, "Manage SSH public keys for sandbox SSH access\n", true},
      {"git", {}, 2, true, "Manage Artifact Storage Git repositories\n", true},
      {"sbx", {}, 2, true, "Manage sandboxes\n", true},
      {"secrets --help", {}, 0, false, "Manage secrets\n\nUsage: qm secrets <COMMAND>\n", true},
      {"help secrets", {}, 0, false, "Manage secrets\n\nUsage: qm secrets <COMMAND>\n", true},
      {"secrets help", {}, 0, false, "Manage secrets\n\nUsage: qm secrets <COMMAND>\n", true},
      {"parse --help",
       {},
       0,
       false,
       "Parse a document and print markdown\n\nUsage: qm parse [OPTIONS] <PATH_OR_URL>\n",
       true},
      {"deploy --help",
       {},
       0,
       false,
       "Deploy applications to Quillmarsh Cloud\n\nUsage: qm deploy [ARGS]...\n",
       true},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.line, c.env);
    // Help and version arrive on the error side too, so a result with a value is a failure for
    // each case in this table. Stopping here keeps error() from being called on a value.
    ASSERT_FALSE(cli) << c.line;
    EXPECT_EQ(cli.error().status, c.status) << c.line;
    EXPECT_EQ(cli.error().use_stderr(), c.to_stderr) << c.line;
    if (c.prefix) {
      // Used for long help pages and for errors whose tail is not pinned. The full text is
      // streamed because a failed starts_with reports only false.
      EXPECT_TRUE(cli.error().text.starts_with(c.text)) << c.line << "\n" << cli.error().text;
    } else {
      EXPECT_EQ(cli.error().text, c.text) << c.line;
    }
  }
}

// Also covers what help reveals of the environment: values of credential variables must not be
// printed, while the API address may be.
TEST(Grammar, RootHelpListsVisibleCommandsAndHidesSecrets) {
  auto help = parse("--help", {{"QUILLMARSH_API_KEY", "key-secret"},
                               {"QUILLMARSH_PAT", "pat-secret"},
                               {"QUILLMARSH_API_URL", "http://local"}});
  ASSERT_FALSE(help);
  const std::string& t = help.error().text;
  EXPECT_EQ(help.error().status, 0);
  // The "Options:" heading follows the command list directly, so this also proves that nothing
  // else is listed. Commands such as deploy, parse and cron still parse at the top level but must
  // stay out of this list.
  EXPECT_TRUE(
      t.starts_with("Quillmarsh CLI v0.5.57\n\nUsage: qm [OPTIONS] [COMMAND]\n\nCommands:\n"
                    "  version  Print the CLI version\n"
                    "  login    Login to QuillMarsh\n"
                    "  whoami   Print authentication status\n"
                    "  init     Initialize QuillMarsh configuration for this project\n"
                    "  app      Manage Veldrun applications\n"
                    "  secrets  Manage secrets\n"
                    "  fs       Manage Quillmarsh Filesystems\n"
                    "  git      Manage Artifact Storage Git repositories\n"
                    "  sbx      Manage sandboxes\n"
                    "  help     Print this message or the help of the given subcommand(s)\n"
                    "\nOptions:\n"))
      << t;
  // The values were set in the environment above, so finding either one in the help would mean a
  // credential was printed.
  EXPECT_EQ(t.find("key-secret"), std::string::npos);
  EXPECT_EQ(t.find("pat-secret"), std::string::npos);
  // --debug adds the error's structured rendering to its report, no stack trace.
  EXPECT_NE(t.find("      --debug                        Show detailed error information "
                   "[env: QUILLMARSH_DEBUG=]\n"),
            std::string::npos)
      << t;
  // The closing bracket right after the name matters: an option that shows its value has "="
  // there, as the next check on the API address does.
  EXPECT_NE(t.find("[env: QUILLMARSH_API_KEY]"), std::string::npos);
  EXPECT_NE(t.find("[env: QUILLMARSH_API_URL=http://local]"), std::string::npos);
  const std::string after =
      "\n\nAuthentication:\n  Use --api-key or QUILLMARSH_API_KEY for API key authentication\n"
      "  Use --pat or QUILLMARSH_PAT for Personal Access Token authentication\n"
      "  Use 'qm login' to obtain a PAT interactively\n";
  // Checked at the very end of the text, so nothing may be printed after the authentication notes.
  EXPECT_TRUE(t.ends_with(after)) << t;
}

TEST(Grammar, ReadingFailuresRenderAgainstTheRoot) {
  // The message is supplied without its prefix; usage_error adds "error: ", the usage line of the
  // command given to it and the closing hint.
  auto stop = qm::support::args::usage_error(root_command(),
                                             "the following required argument was not provided: x");
  EXPECT_EQ(stop.text,
            "error: the following required argument was not provided: x\n\nUsage: qm [OPTIONS] "
            "[COMMAND]\n\nFor more information, try '--help'.\n");
}

// A leading plus and leading zeros are accepted, but surrounding spaces are not.
TEST(ValueParsers, Ports) {
  EXPECT_EQ(parse_port("1"), 1);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("+8080"), 8080);
  EXPECT_EQ(parse_port("0008080"), 8080);
  // Zero is a readable number outside the range, so it gets the range message. 65536 in the list
  // below gets "invalid port" instead, although it is also out of range.
  EXPECT_EQ(parse_port("0").error(), "port must be between 1 and 65535");
  for (std::string bad : {"65536", "-1", "", "+", " 80", "80 ", "8o"}) {
    EXPECT_EQ(parse_port(bad).error(), "invalid port '" + bad + "'") << bad;
  }
  // Only the exposing parser refuses 9501; its neighbours 9500 and 9502 pass, and the range error
  // of parse_port comes through with the same text.
  EXPECT_EQ(parse_exposed_port("9501").error(), "port 9501 is reserved for sandbox management");
  EXPECT_EQ(parse_exposed_port("9500"), 9500);
  EXPECT_EQ(parse_exposed_port("9502"), 9502);
  EXPECT_EQ(parse_exposed_port("0").error(), "port must be between 1 and 65535");
}

// Units are powers of 1024 whether written k, kb or KiB, case does not matter, and spaces around
// the number and unit are ignored. So "2g" is 2 * 1024^3 = 2147483648. The largest whole number of
// "t" units that fits is 16777215, which gives 2^64 - 2^40.
TEST(ValueParsers, CacheSizes) {
  const std::vector<std::pair<std::string, std::uint64_t>> ok = {
      {"1024", 1024},
      {"1k", 1024},
      {"1K", 1024},
      {"1kb", 1024},
      {"1KiB", 1024},
      {" 1 kib ", 1024},
      {"2g", 2147483648ULL},
      {"5b", 5},
      {"0", 0},
      {"0t", 0},
      {"10GB", 10ULL << 30},
      {"10Gb", 10ULL << 30},
      {"16777215t", 18446742974197923840ULL},
      {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, bytes] : ok) EXPECT_EQ(parse_cache_size(text), bytes) << text;
  // 16777216 is 2^24 and one "t" is 2^40, so the product is 2^64, one more than the type can hold.
  // The digits themselves were fine, hence "too large" and not "invalid".
  EXPECT_EQ(parse_cache_size("16777216t").error(), "cache size 16777216t is too large");
  // The first entry is 2^64 written out, so the number itself cannot be read and the message is
  // "invalid". Fractions, signs, a unit without a number and unknown units end the same way.
  for (std::string bad : {"18446744073709551616", "1.5g", "-1k", "k", "10x", "ten"}) {
    EXPECT_EQ(parse_cache_size(bad).error(), "invalid cache size " + bad) << bad;
  }
  EXPECT_EQ(parse_cache_size("").error(), "cache size cannot be empty");
  // Blank input counts as empty once its spaces are dropped, and does not become an invalid size.
  EXPECT_EQ(parse_cache_size("   ").error(), "cache size cannot be empty");
}

TEST(Dispatch, SandboxChecksAndConversions) {
  // With neither option the call succeeds and holds nullopt, so "no size asked for" is a value and
  // not an error.
  EXPECT_EQ(sbx::disk_size_mib(std::nullopt, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(sbx::disk_size_mib(4096, std::nullopt).value(), 4096u);
  EXPECT_EQ(sbx::disk_size_mib(4096, 1).value(), 4096u);  // --disk is not looked at then
  // The second argument is multiplied by 1024 to give MiB: 2 becomes 2048.
  EXPECT_EQ(sbx::disk_size_mib(std::nullopt, 2).value(), 2048u);
  // The largest input that converts: 2^54 - 1 times 1024 is 2^64 - 1024, which still fits in 64
  // bits.
  EXPECT_EQ(sbx::disk_size_mib(std::nullopt, 18014398509481983ULL).value(),
            18014398509481983ULL * 1024);
  // One more is 2^54, and times 1024 that is 2^64, which would wrap to 0; it must be reported as a
  // usage error.
  auto too_large = sbx::disk_size_mib(std::nullopt, 18014398509481984ULL);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is<CliError::Usage>());
  EXPECT_EQ(too_large.error().text(), "--disk is too large to convert to MiB");
  // Each level is raised by one and the order is kept, so 0, 5, 3 becomes 1, 6, 4.
  EXPECT_EQ(sbx::log_levels_for_service({0, 5, 3}), (std::vector<std::uint8_t>{1, 6, 4}));
  // The two missing-sandbox errors differ in kind: logs gives Other, while checkpoint gives Usage.
  EXPECT_TRUE(sbx::logs_needs_sandbox().is<CliError::Other>());
  EXPECT_EQ(sbx::logs_needs_sandbox().text(),
            "logs requires a sandbox ID or the 'streams' subcommand");
  EXPECT_TRUE(sbx::checkpoint_needs_sandbox().is<CliError::Usage>());
  EXPECT_EQ(sbx::ssh_needs_sandbox().text(),
            "ssh requires a sandbox ID or name, or the 'keys' subcommand");
}

// Git and cron have separate mappings that agree on authentication failures but differ in the
// authorization text, the JSON field they read and the treatment of server errors.
TEST(SdkErrorMap, GitAndCronMappings) {
  using qm::sdk::SdkError;
  auto text = [](const CliError& e) { return e.text(); };
  EXPECT_EQ(text(map_git_sdk_error(SdkError::authentication("x"))),
            "authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.");
  EXPECT_EQ(text(map_cron_sdk_error(SdkError::authentication("x"))),
            "authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.");
  EXPECT_EQ(
      text(map_git_sdk_error(SdkError::authorization("x"))),
      "permission denied. set QUILLMARSH_API_KEY with required permissions, or run 'qm init'.");
  EXPECT_EQ(text(map_cron_sdk_error(SdkError::authorization("x"))),
            "permission denied. check your API key permissions or run 'qm init'.");

  // For 409 and 404 the git mapping shows the "message" string of a JSON body. If the body is not
  // JSON, or "message" is not a string, the raw body is shown instead.
  auto git409 = map_git_sdk_error(SdkError::server_error(409, R"({"message":"exists"})"));
  EXPECT_TRUE(git409.is<CliError::Usage>());
  EXPECT_EQ(text(git409), "exists");
  EXPECT_EQ(text(map_git_sdk_error(SdkError::server_error(404, "plain body"))), "plain body");
  EXPECT_EQ(text(map_git_sdk_error(SdkError::server_error(404, R"({"message":7})"))),
            R"({"message":7})");
  // Unlike cron, git does not turn a 400 into a usage error; it stays an Sdk error, as a 500 does.
  EXPECT_TRUE(map_git_sdk_error(SdkError::server_error(400, "bad")).is<CliError::Sdk>());
  EXPECT_TRUE(map_git_sdk_error(SdkError::server_error(500, "boom")).is<CliError::Sdk>());

  // Cron reads "error" where git reads "message", so a body with only "message" is shown raw
  // below.
  auto cron400 = map_cron_sdk_error(SdkError::server_error(400, R"({"error":"bad cron"})"));
  EXPECT_TRUE(cron400.is<CliError::Usage>());
  EXPECT_EQ(text(cron400), "bad cron");
  EXPECT_EQ(text(map_cron_sdk_error(SdkError::server_error(404, R"({"message":"m"})"))),
            R"({"message":"m"})");
  // 499 is still treated as a client error. An empty "error" string is used as it is, with no
  // fallback to the raw body.
  EXPECT_EQ(text(map_cron_sdk_error(SdkError::server_error(499, R"({"error":""})"))), "");
  // For a 500 only the status is shown; the body is left out of the text.
  auto cron500 = map_cron_sdk_error(SdkError::server_error(500, "secret body"));
  EXPECT_TRUE(cron500.is<CliError::Other>());
  EXPECT_EQ(text(cron500), "server error (500)");
  // 399 lies just below the range that becomes a usage error, which fixes the lower bound at 400.
  EXPECT_FALSE(map_cron_sdk_error(SdkError::server_error(399, "x")).is<CliError::Usage>());
  EXPECT_TRUE(map_cron_sdk_error(SdkError::client_error("c")).is<CliError::Sdk>());
}

}  // namespace

namespace {

// A named entry stands for its command until the line names it, so the name it gives must be
// the one its grammar declares, and the late build must give the command its whole grammar.
void expect_named_entries_match(const Command& group, std::span<const CommandEntry> entries) {
  // The ASSERT checks inside the loop return from this helper alone, so a failure in one group
  // does not stop the caller from checking the next.
  for (const auto& entry : entries) {
    ASSERT_FALSE(entry.name.empty());
    // Builds the grammar directly from the entry, to compare with what the same name gives when
    // looked up in the group.
    auto grammar = entry.grammar();
    EXPECT_EQ(entry.name, grammar.name());
    const auto* built = group.find_subcommand(entry.name);
    ASSERT_NE(built, nullptr) << entry.name;
    // Compares counts, not contents: a command found by name but left without its arguments or
    // subcommands differs here.
    EXPECT_EQ(built->args().size(), grammar.args().size()) << entry.name;
    EXPECT_EQ(built->subcommands().size(), grammar.subcommands().size()) << entry.name;
  }
}

TEST(NamedEntries, MatchTheirGrammar) {
  // Held in a local because the lookups below return pointers, which are used until the end of the
  // test.
  auto root = root_command();
  expect_named_entries_match(root, top_level_list());
  // This variable shares its name with the namespace, but a name before "::" is looked up without
  // regard to variables, so sbx::sbx_commands() still resolves.
  const auto* sbx = root.find_subcommand("sbx");
  ASSERT_NE(sbx, nullptr);
  expect_named_entries_match(*sbx, sbx::sbx_commands());
  // Each pair joins a group's name with the address of its entry list, so the lists are not
  // copied. Both pairs must have the same type for the braced list to be deduced, and a new group
  // goes here as another pair.
  for (auto [name, entries] :
       {std::pair{"image", &sbx::image_commands()}, std::pair{"fs", &sbx::fs_commands()}}) {
    const auto* group = sbx->find_subcommand(name);
    ASSERT_NE(group, nullptr) << name;
    expect_named_entries_match(*group, *entries);
  }
}

// Every command of a named group is still found and read through its entry, under its name, an
// alias or a prefix.
TEST(NamedEntries, SbxCommandsAreReadThroughTheirEntries) {
  // The lines with "web", "true" or "img" supply the arguments their commands take, so a failure
  // points to the lookup and not to a missing argument.
  for (const auto* line : {"sbx exec web true", "sbx ex web true", "sbx info web", "sbx stop web",
                           "sbx new", "sbx image rm img", "sbx image delete img", "sbx fs ls web",
                           "sbx checkpoint ls", "sbx snapshot ls"}) {
    auto cli = parse(line);
    ASSERT_TRUE(cli) << line;
    // A parse can succeed without choosing a command, so success alone would not show that the
    // entry was reached.
    EXPECT_TRUE(cli->command) << line;
  }
}

}  // namespace
