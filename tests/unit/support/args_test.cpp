/*
 * Pins down the behaviour and the exact texts of the argument parser, using a small made-up
 * program as the grammar. tool() builds that grammar, words() turns a test line into arguments,
 * and run() parses them with variables taken from a map. Accepted lines are compared through
 * describe(), which flattens the matched tree to one string, while refused ones are compared by
 * the whole message, kind and exit status. Later tests call value parsers, help rendering and
 * error building directly, some on tiny commands of their own. The expected texts depend on the
 * names, order and help strings in tool(), so a change there means changing the tables too.
 */
#include "support/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>

namespace {

using namespace qm::support::args;

// Upper bound for num_args where a list may grow without a practical limit.
constexpr std::size_t kMany = SIZE_MAX;

// Custom parser behind `--expose`. The error string it returns ends up after the general part of
// the message: "invalid value '0' for '--expose <PORTS>': port must be between 1 and 65535".
std::expected<std::uint16_t, std::string> port(std::string_view t) {
  // Zero gets its own check because it consists of digits and would pass the next test.
  if (t == "0") return std::unexpected("port must be between 1 and 65535");
  // The empty text is tested apart: find_first_not_of finds nothing in it and returns npos, just
  // as for "80", and std::stoi would then throw. Signs and spaces are refused here as well, so
  // "+80" is invalid.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected("invalid port '" + std::string(t) + "'");
  }
  return static_cast<std::uint16_t>(std::stoi(std::string(t)));
}

// Adds the same three subcommands to whatever command it is given. tool() uses it twice, for the
// hidden top-level `keys` and for `box ssh keys`, so one change here alters both. The caller sets
// the name, aliases and group settings beforehand.
Command keys(Command c) {
  return c.subcommand(Command("ls").about("List keys"))
      .subcommand(Command("add")
                      .about("Add a key")
                      .arg(Arg("name").long_name("name").short_name('n').required().help("Label"))
                      .arg(Arg("public_key").required().help("Key body")))
      .subcommand(Command("rm")
                      .about("Remove keys")
                      .arg(Arg("keys").num_args(1, kMany).required().help("Key ids")));
}

// A small grammar with the shapes real programs need.
Command tool() {
  Command r("tool");
  // A switch that a variable can also set. The variable must then hold exactly "true" or "false"
  // ("TRUE" is refused), but it is not judged at all when `--debug` is on the command line.
  r.arg(Arg("debug")
            .long_name("debug")
            .action(ArgAction::SetTrue)
            .env("TOOL_DEBUG")
            .help("Show details"));
  // The id and the long name differ on purpose: matches are looked up by `api_url`, users type
  // `--api-url`, and the placeholder <API_URL> comes from the id. `--disk <DISK_GB>` below shows
  // the same split.
  r.arg(Arg("api_url").long_name("api-url").env("TOOL_URL").help("Server URL"));
  // Help names the variable of this option but leaves out its value, unlike that of `--api-url`.
  r.arg(Arg("token").long_name("token").env("TOOL_TOKEN").hide_env_values().help("Secret token"));
  // The only global argument here. It is accepted after a subcommand and listed in the help of
  // subcommands, whereas `whoami --api-url X` is an error because that option belongs to the root
  // alone.
  r.arg(Arg("verbose")
            .long_name("verbose")
            .short_name('v')
            .action(ArgAction::SetTrue)
            .global()
            .help("Talk more"));
  r.subcommand(Command("version").about("Print the version"));
  // The order of the enumeration matters: a typed read gives the index of the value, so "json"
  // reads as 1. The alias is accepted but not shown, and matches report the name `whoami`
  // whichever one was typed.
  r.subcommand(Command("whoami")
                   .alias("info")
                   .about("Print status")
                   .arg(Arg("output")
                            .long_name("output")
                            .short_name('o')
                            .value_parser(ValueParser::enumeration({"text", "json"}))
                            .default_value("text")
                            .help("Output format")));
  // Two short options, one a switch and one with a value, so that clusters can be tested: `-yd .`
  // sets `yes` and gives "." to `directory`.
  r.subcommand(Command("init")
                   .about("Initialize")
                   .arg(Arg("directory").long_name("directory").short_name('d').help("Directory"))
                   .arg(Arg("yes")
                            .long_name("yes")
                            .short_name('y')
                            .action(ArgAction::SetTrue)
                            .help("No questions")));
  // Both settings are needed for the list to hold words such as `--build-env`: one makes it take
  // the rest of the line, the other lets its first word begin with a hyphen.
  r.subcommand(Command("deploy").hide().about("Deploy").arg(
      Arg("args").num_args(1, kMany).trailing_var_arg().allow_hyphen_values().help("Arguments")));
  // Hidden from the command list of the root, yet still usable and with help of its own. A bare
  // `keys` stops with that help instead of a plain usage error.
  r.subcommand(
      keys(Command("keys").alias("key").hide().subcommand_required().arg_required_else_help().about(
          "Manage keys")));
  Command box("box");
  box.subcommand_required().arg_required_else_help().about("Manage boxes");
  // Each option here shows one rule. `memory` and `offset` share a parser, but only `offset` takes
  // a separate negative word: `--offset -3` works, while `--memory -5` needs the form
  // `--memory=-5`. The conflict of the disk sizes is declared on one side only and must still be
  // found in either order. `gpu_model` needs `gpus`, whose lower bound of 1 makes 0 an error.
  // Defaults are written as text and go through the parser of their option.
  box.subcommand(Command("create")
                     .alias("new")
                     .about("Create a box")
                     .arg(Arg("name").help("Name"))
                     .arg(Arg("memory")
                              .long_name("memory")
                              .short_name('m')
                              .value_parser(ValueParser::ranged<std::int64_t>(INT64_MIN, INT64_MAX))
                              .help("Memory"))
                     .arg(Arg("offset")
                              .long_name("offset")
                              .allow_negative_numbers()
                              .value_parser(ValueParser::ranged<std::int64_t>(INT64_MIN, INT64_MAX))
                              .help("Offset"))
                     .arg(Arg("disk_mb")
                              .long_name("disk_mb")
                              .value_parser(ValueParser::u64())
                              .conflicts_with("disk_gb")
                              .help("Disk in MB"))
                     .arg(Arg("gpus")
                              .long_name("gpus")
                              .hide()
                              .value_parser(ValueParser::ranged<std::uint32_t>(1, 4294967295))
                              .help("GPUs"))
                     .arg(Arg("gpu_model")
                              .long_name("gpu-model")
                              .hide()
                              .value_parser(ValueParser::enumeration({"A10"}))
                              .requires_arg("gpus")
                              .help("GPU model"))
                     .arg(Arg("disk_gb")
                              .long_name("disk")
                              .hide()
                              .value_parser(ValueParser::u64())
                              .help("Disk in GB"))
                     .arg(Arg("cpus")
                              .long_name("cpus")
                              .value_parser(ValueParser::f64())
                              .default_value("1.0")
                              .help("CPUs"))
                     .arg(Arg("times")
                              .long_name("times")
                              .value_parser(ValueParser::non_zero_u64())
                              .default_value("1")
                              .help("Copies"))
                     .arg(Arg("ports")
                              .long_name("expose")
                              .short_name('x')
                              .action(ArgAction::Append)
                              .value_parser(ValueParser::custom<std::uint16_t>(port))
                              .help("Port"))
                     .arg(Arg("env_file")
                              .long_name("env-file")
                              .value_name("PATH")
                              .value_parser(ValueParser::os_string())
                              .help("Env file")));
  // This command has both a positional and a subcommand, so its first word can be either. A
  // subcommand name or its unique prefix wins: `box ssh k l` means `keys ls`. `box ssh -- keys`
  // makes the word a box id instead. Both options require `box_id`, but the default of `shell`
  // does not, or `box ssh keys ls` would fail.
  box.subcommand(
      Command("ssh")
          .about("Shell or keys")
          .arg(Arg("box_id").help("Box"))
          .arg(Arg("shell")
                   .long_name("shell")
                   .short_name('s')
                   .default_value("/bin/sh")
                   .requires_arg("box_id")
                   .help("Shell"))
          .arg(Arg("shell_args")
                   .long_name("shell-arg")
                   .action(ArgAction::Append)
                   .allow_hyphen_values()
                   .requires_arg("box_id")
                   .help("Shell argument"))
          .subcommand(keys(Command("keys").subcommand_required().arg_required_else_help().about(
              "Manage keys"))));
  // The trailing list starts only at a word that is not a known option. After `b sh`, `-e X` is
  // therefore still the option `env`, while `-la` after `b ls` opens the list and everything later
  // belongs to it.
  box.subcommand(
      Command("exec")
          .about("Run a command")
          .arg(Arg("box_id").required().help("Box"))
          .arg(Arg("command").required().help("Command"))
          .arg(Arg("args").num_args(1, kMany).trailing_var_arg().allow_hyphen_values().help(
              "Arguments"))
          .arg(Arg("env").long_name("env").short_name('e').action(ArgAction::Append).help("Env")));
  // The box group goes in last, which is why help lists it after `init`.
  r.subcommand(box);
  // Prefix matching is switched on at the root only and holds for nested commands too, as `b new`
  // and `box ssh k l` show. The version, by contrast, gives `-V` to the root alone: `whoami -V` is
  // refused.
  r.version("1.2.3").about("Tool 1.2.3").infer_subcommands().after_help("Notes:\n  Be kind");
  return r;
}

// Splits at whitespace and knows no shell quoting, so a word with a space in it cannot be written
// in a line. The program name is not part of the line, and an empty line gives no words at all.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  // Extraction from a stream never yields an empty word, so a pair of single quotes stands for
  // one: `--api-url '' version` becomes three words, the second empty.
  for (std::string w; in >> w;) out.push_back(w == "''" ? "" : w);
  return out;
}

using Env = std::map<std::string, std::string>;

// Parses against a freshly built grammar, so no test sees the state of another. Variables come
// from the map instead of the process, which keeps results independent of where the tests run.
std::expected<Matches, ParseStop> run(const std::vector<std::string>& w, const Env& env = {}) {
  return parse(tool(), w, [env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    // A name that is not in the map counts as an unset variable. That differs from a variable set
    // to the empty string, which would come back as a value.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Renders the matched tree as "sub/sub id=[a,b]@source ..." so a table can state it.
std::string describe(const Matches& m) {
  std::string out;
  // Follows the chain of subcommands from the root down; each level adds its arguments and then
  // the name of the next level.
  const Matches* cur = &m;
  std::string path;
  while (cur) {
    // Ids come out in alphabetical order, not as typed: for `box exec b ls -la /tmp` the entry
    // `args` stands before `box_id`. Expected strings have to follow this order.
    for (const auto& [id, e] : cur->all()) {
      // A switch that was not given still has an entry, with the default "false". Leaving those
      // out keeps the expected strings short; a "false" set by a variable would still be shown,
      // since its source differs.
      if (e.source == ValueSource::DefaultValue && e.raw == std::vector<std::string>{"false"}) {
        continue;  // unset switches
      }
      // The separator is written only when something precedes it, so the result has no leading
      // space and nothing matched gives the empty string.
      if (!out.empty()) out += " ";
      out += path + id + "=[";
      for (std::size_t i = 0; i < e.raw.size(); ++i) out += (i ? "," : "") + e.raw[i];
      out += "]";
      // Values without a suffix come from the command line, so a test notices when a value is
      // right but its source is not.
      if (e.source == ValueSource::DefaultValue) out += "@default";
      if (e.source == ValueSource::EnvVariable) out += "@env";
    }
    if (cur->subcommand_name()) {
      if (!out.empty()) out += " ";
      // The name is printed with the path of its parent before the path grows. For `box ssh b`
      // this gives "<box>", then "box/<ssh>", and only then entries such as "box/ssh/box_id=[b]".
      out += path + "<" + *cur->subcommand_name() + ">";
      path += *cur->subcommand_name() + "/";
    }
    // Null at the last level, which ends the loop.
    cur = cur->subcommand_matches();
  }
  return out;
}

// One line that must parse: its words, the variables it sees, and the exact output of describe()
// for the result.
struct Accepted {
  std::string line;
  Env env;
  std::string matched;
};

TEST(Args, AcceptedLines) {
  // The first rows fix the order of sources: command line, then variable, then default.
  // `--api-url=a=b` is cut at its first equals sign only, leaving "a=b". In the last row a `-v`
  // typed after `box` appears at the root and at `box`, but not at `create`, which lies below the
  // place where it was typed.
  const std::vector<Accepted> cases = {
      {"", {}, ""},
      {"--api-url X whoami", {}, "api_url=[X] <whoami> whoami/output=[text]@default"},
      {"whoami", {{"TOOL_URL", "Y"}}, "api_url=[Y]@env <whoami> whoami/output=[text]@default"},
      {"--api-url X whoami",
       {{"TOOL_URL", "Y"}},
       "api_url=[X] <whoami> whoami/output=[text]@default"},
      {"--debug", {{"TOOL_DEBUG", "nonsense"}}, "debug=[true]"},
      {"", {{"TOOL_DEBUG", "true"}}, "debug=[true]@env"},
      {"--api-url '' version", {}, "api_url=[] <version>"},
      {"--api-url=a=b version", {}, "api_url=[a=b] <version>"},
      // Inference by unique prefix, exact names and hidden aliases.
      {"wh -o json", {}, "<whoami> whoami/output=[json]"},
      {"inf", {}, "<whoami> whoami/output=[text]@default"},
      {"ini -yd .", {}, "<init> init/directory=[.] init/yes=[true]"},
      {"init -d=x", {}, "<init> init/directory=[x]"},
      {"init -dx", {}, "<init> init/directory=[x]"},
      {"key a ./id.pub --name laptop",
       {},
       "<keys> keys/<add> keys/add/name=[laptop] keys/add/public_key=[./id.pub]"},
      {"keys rm a b c", {}, "<keys> keys/<rm> keys/rm/keys=[a,b,c]"},
      {"b new",
       {},
       "<box> box/<create> box/create/cpus=[1.0]@default box/create/times=[1]@default"},
      // Trailing lists take every later word, hyphens and `--` included.
      {"deploy", {}, "<deploy>"},
      {"deploy --build-env A=1 app.py --debug -- --help",
       {},
       "<deploy> deploy/args=[--build-env,A=1,app.py,--debug,--,--help]"},
      {"box exec b ls -la /tmp",
       {},
       "<box> box/<exec> box/exec/args=[-la,/tmp] box/exec/box_id=[b] box/exec/command=[ls]"},
      {"box exec b sh -e X",
       {},
       "<box> box/<exec> box/exec/box_id=[b] box/exec/command=[sh] box/exec/env=[X]"},
      // `--` makes later words values; repeated options keep their order.
      {"box create -- -x",
       {},
       "<box> box/<create> box/create/cpus=[1.0]@default box/create/name=[-x] "
       "box/create/times=[1]@default"},
      {"box create -x 80 -x 81 --memory=-5 --offset -3",
       {},
       "<box> box/<create> box/create/cpus=[1.0]@default box/create/memory=[-5] "
       "box/create/offset=[-3] box/create/ports=[80,81] box/create/times=[1]@default"},
      {"box create --gpus 2 --gpu-model A10",
       {},
       "<box> box/<create> box/create/cpus=[1.0]@default box/create/gpu_model=[A10] "
       "box/create/gpus=[2] box/create/times=[1]@default"},
      // A default does not trigger its requirement; hyphen values for one option only.
      {"box ssh keys ls",
       {},
       "<box> box/<ssh> box/ssh/shell=[/bin/sh]@default box/ssh/<keys> box/ssh/keys/<ls>"},
      {"box ssh k l",
       {},
       "<box> box/<ssh> box/ssh/shell=[/bin/sh]@default box/ssh/<keys> box/ssh/keys/<ls>"},
      {"box ssh b --shell-arg -l --shell-arg -c",
       {},
       "<box> box/<ssh> box/ssh/box_id=[b] box/ssh/shell=[/bin/sh]@default "
       "box/ssh/shell_args=[-l,-c]"},
      {"box ssh -- keys",
       {},
       "<box> box/<ssh> box/ssh/box_id=[keys] box/ssh/shell=[/bin/sh]@default"},
      // Global switches are taken before and after subcommands and land at the root.
      {"box -v create",
       {},
       "verbose=[true] <box> box/verbose=[true] box/<create> box/create/cpus=[1.0]@default "
       "box/create/times=[1]@default"},
  };
  for (const auto& c : cases) {
    auto m = run(words(c.line), c.env);
    // Stops before the result is dereferenced. A line that is wrongly refused thus ends the whole
    // table, while a wrong match below is reported and the loop goes on.
    ASSERT_TRUE(m.has_value()) << c.line << "\n" << m.error().text;
    EXPECT_EQ(describe(*m), c.matched) << c.line;
  }
}

// One line that must be refused, with the complete message down to its final newline.
struct Refused {
  std::string line;
  Env env;
  std::string text;
};

TEST(Args, UsageErrorsAreExact) {
  // The common end of the usage errors, kept in one place so that the rows show only what differs.
  const std::string try_help = "\n\nFor more information, try '--help'.\n";
  // Usage lines change with the error. Missing arguments list what was given and what is needed,
  // as in `tool keys add --name <NAME> <PUBLIC_KEY>`; most others show the general form. "in"
  // fails because it begins both `init` and the alias `info`. For `-15` the error names `-1`, the
  // first short option it could be, while the tip repeats the whole word. The literal with \xff is
  // split before "bug" because b is a hex digit and would be read into the escape.
  const std::vector<Refused> cases = {
      {"whoami --api-url X",
       {},
       "error: unexpected argument '--api-url' found\n\nUsage: tool whoami [OPTIONS]" + try_help},
      {"--api-url X --api-url Z whoami",
       {},
       "error: the argument '--api-url <API_URL>' cannot be used multiple times\n\nUsage: tool "
       "[OPTIONS] [COMMAND]" +
           try_help},
      {"--debug --debug",
       {},
       "error: the argument '--debug' cannot be used multiple times\n\nUsage: tool [OPTIONS] "
       "[COMMAND]" +
           try_help},
      {"whoami -o JSON",
       {},
       "error: invalid value 'JSON' for '--output <OUTPUT>'\n  [possible values: text, json]"
       "\n\nUsage: tool whoami [OPTIONS]" +
           try_help},
      {"whoami -o jsn",
       {},
       "error: invalid value 'jsn' for '--output <OUTPUT>'\n  [possible values: text, json]\n\n"
       "  tip: a similar value exists: 'json'\n\nUsage: tool whoami [OPTIONS]" +
           try_help},
      {"whoami -o",
       {},
       "error: a value is required for '--output <OUTPUT>' but none was supplied\n  [possible "
       "values: text, json]\n\nUsage: tool whoami [OPTIONS]" +
           try_help},
      {"",
       {{"TOOL_DEBUG", "TRUE"}},
       "error: invalid value 'TRUE' for '--debug'\n  [possible values: true, false]\n\nUsage: tool "
       "[OPTIONS] [COMMAND]" +
           try_help},
      {"whoami -V",
       {},
       "error: unexpected argument '-V' found\n\nUsage: tool whoami [OPTIONS]" + try_help},
      {"in",
       {},
       // "info" is a hidden alias of whoami: never suggested.
       "error: unrecognized subcommand 'in'\n\n  tip: a similar subcommand exists: 'init'\n\n"
       "Usage: tool [OPTIONS] [COMMAND]" +
           try_help},
      {"zzz",
       {},
       "error: unrecognized subcommand 'zzz'\n\nUsage: tool [OPTIONS] [COMMAND]" + try_help},
      {"--debgu",
       {},
       "error: unexpected argument '--debgu' found\n\n  tip: a similar argument exists: "
       "'--debug'\n\nUsage: tool [OPTIONS] [COMMAND]" +
           try_help},
      // A broken UTF-8 sequence inside counts as one character, the byte after it included.
      {"init --ye\xe2\x82s",
       {},
       "error: unexpected argument '--ye\xEF\xBF\xBD\xEF\xBF\xBDs' found\n\n  tip: a similar "
       "argument exists: '--yes'\n\nUsage: tool init [OPTIONS]" +
           try_help},
      // A byte that begins no sequence (0xF8..0xFF) is one character alone.
      {"--de\xff"
       "bug",
       {},
       "error: unexpected argument '--de\xEF\xBF\xBD"
       "bug' found\n\n  tip: a similar argument "
       "exists: '--debug'\n\nUsage: tool [OPTIONS] [COMMAND]" +
           try_help},
      {"keys add --name laptop",
       {},
       "error: the following required arguments were not provided:\n  <PUBLIC_KEY>\n\nUsage: "
       "tool keys add --name <NAME> <PUBLIC_KEY>" +
           try_help},
      {"keys rm",
       {},
       "error: the following required arguments were not provided:\n  <KEYS>...\n\nUsage: tool "
       "keys rm <KEYS>..." +
           try_help},
      {"keys ls extra",
       {},
       "error: unexpected argument 'extra' found\n\nUsage: tool keys ls [OPTIONS]" + try_help},
      {"box create --disk 2 --disk_mb 4",
       {},
       "error: the argument '--disk <DISK_GB>' cannot be used with '--disk_mb <DISK_MB>'\n\n"
       "Usage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box create --disk_mb 4 --disk 2",
       {},
       "error: the argument '--disk_mb <DISK_MB>' cannot be used with '--disk <DISK_GB>'\n\n"
       "Usage: tool box create --disk_mb <DISK_MB> [NAME]" +
           try_help},
      {"box create --gpu-model A10",
       {},
       "error: the following required arguments were not provided:\n  --gpus <GPUS>\n\nUsage: "
       "tool box create --gpus <GPUS> [NAME]" +
           try_help},
      {"box create --gpus 0",
       {},
       "error: invalid value '0' for '--gpus <GPUS>': 0 is not in 1..=4294967295"
       "\n\nUsage: tool box create [OPTIONS] [NAME]" +
           try_help},
      // A negative value of an option goes joined to it: after "--" it would be the NAME.
      {"box create --memory -5",
       {},
       "error: unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use "
       "'--memory=-5'\n\n"
       "Usage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box create --memory -15",
       {},
       "error: unexpected argument '-1' found\n\n  tip: to pass '-15' as a value, use "
       "'--memory=-15'\n\n"
       "Usage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box create -5",
       {},
       "error: unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use '-- -5'\n\n"
       "Usage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box create --disk_mb=-1",
       {},
       "error: invalid value '-1' for '--disk_mb <DISK_MB>': invalid digit found in "
       "string\n\nUsage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box create -x 0",
       {},
       "error: invalid value '0' for '--expose <PORTS>': port must be between 1 and "
       "65535\n\nUsage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box create --cpus 1,5",
       {},
       "error: invalid value '1,5' for '--cpus <CPUS>': invalid float literal\n\nUsage: tool box "
       "create [OPTIONS] [NAME]" +
           try_help},
      {"box create --times 0",
       {},
       "error: invalid value '0' for '--times <TIMES>': number would be zero for non-zero "
       "type\n\nUsage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box create a b",
       {},
       "error: unexpected argument 'b' found\n\nUsage: tool box create [OPTIONS] [NAME]" +
           try_help},
      {"box ssh --shell zsh",
       {},
       "error: the following required arguments were not provided:\n  <BOX_ID>\n\nUsage: tool "
       "box ssh --shell <SHELL> <BOX_ID>" +
           try_help},
      {"init --yes=3",
       {},
       "error: unexpected value '3' for '--yes' found; no more were expected\n\nUsage: tool init "
       "[OPTIONS]" +
           try_help},
      {"help zzz",
       {},
       "error: unrecognized subcommand 'zzz'\n\nUsage: tool [OPTIONS] [COMMAND]" + try_help},
  };
  for (const auto& c : cases) {
    auto m = run(words(c.line), c.env);
    // The message dereferences the result, which is fine because it is built only when the check
    // fails, that is, when there is a match to show.
    ASSERT_FALSE(m.has_value()) << c.line << " -> " << describe(*m);
    // The status alone would not do: help shown for a bare group also has status 2 but is of
    // another kind.
    EXPECT_EQ(m.error().kind, ParseStop::Kind::UsageError) << c.line;
    EXPECT_EQ(m.error().status, 2) << c.line;
    EXPECT_EQ(m.error().text, c.text) << c.line;
  }
}

TEST(Args, NonUtf8TextIsRefusedButPathsTakeAnyBytes) {
  // `--api-url` has no parser set, so its value must be UTF-8. The message names neither the
  // option nor the value.
  auto bad = run({"--api-url", "\xff", "version"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: tool [OPTIONS] "
            "[COMMAND]\n\nFor more information, try '--help'.\n");
  // An enumeration treats the bad byte as one more unknown value and gives its usual message, with
  // the byte shown as U+FFFD (EF BF BD).
  auto bad_enum = run({"whoami", "-o", "\xff"});
  ASSERT_FALSE(bad_enum);
  EXPECT_EQ(bad_enum.error().text,
            "error: invalid value '\xEF\xBF\xBD' for '--output <OUTPUT>'\n  [possible values: "
            "text, json]\n\nUsage: tool whoami [OPTIONS]\n\nFor more information, try '--help'.\n");
  // The os_string parser keeps the bytes as they are, so a file name that is not UTF-8 can still
  // be passed on.
  auto path = run({"box", "create", "--env-file", "a\xff"});
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(path->subcommand_matches()->subcommand_matches()->get<std::string>("env_file"),
            std::string("a\xff"));
}

TEST(Args, TypedValuesAndSources) {
  auto m = run(words("box create -x 8080 -x 3000 --memory=-5 --cpus .5"));
  ASSERT_TRUE(m) << m.error().text;
  // Two steps down, through `box` to `create`. The reference points into the matches held by `m`,
  // so `m` has to outlive it.
  const Matches& c = *m->subcommand_matches()->subcommand_matches();
  // The type asked for is the one the parser of the option produces, here that of port(). The
  // order is that of the command line, not sorted.
  EXPECT_EQ(c.get_many<std::uint16_t>("ports"), (std::vector<std::uint16_t>{8080, 3000}));
  EXPECT_EQ(c.get<std::int64_t>("memory"), -5);
  EXPECT_EQ(c.get<double>("cpus"), 0.5);
  // Nothing was typed for this option: the default text "1" went through the same parser and reads
  // as a number.
  EXPECT_EQ(c.get<std::uint64_t>("times"), 1u);
  EXPECT_EQ(c.source("times"), ValueSource::DefaultValue);
  EXPECT_EQ(c.source("memory"), ValueSource::CommandLine);
  // Neither given nor defaulted, so it does not count as present.
  EXPECT_FALSE(c.contains("gpus"));
  auto w = run(words("whoami -o json"));
  ASSERT_TRUE(w);
  // An enumeration is read as an index into its list: {"text", "json"} makes "json" 1.
  EXPECT_EQ(w->subcommand_matches()->get<std::size_t>("output"), 1u);
  EXPECT_FALSE(w->flag("debug"));
  // Readers take the subcommand out and report missing values with the fixed texts.
  Matches root = *w;
  // Gives the name together with the matches below it and removes both from `root`, whose
  // subcommand name is null afterwards.
  auto sub = root.remove_subcommand();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->first, "whoami");
  EXPECT_EQ(root.subcommand_name(), nullptr);
  // An id that no argument has is reported as an error value, not by an exception.
  EXPECT_EQ(sub->second.required<std::string>("missing").error(),
            "the following required argument was not provided: missing");
}

TEST(Args, NumberKindsFollowTheStandardTextForms) {
  auto f = ValueParser::f64();
  // Digits may be missing on one side of the point, and signs, exponents, infinity and NaN are
  // allowed, with "Infinity" accepted in mixed case.
  for (std::string ok : {"2", "0.5", ".5", "5.", "1e3", "-1", "nan", "+inf", "Infinity"}) {
    EXPECT_TRUE(f.parse(ok)) << ok;
  }
  EXPECT_EQ(f.parse("").error().message, "cannot parse float from empty string");
  // A lone point, an exponent without digits on either side, hexadecimal and a leading space all
  // fail. Nothing is trimmed, and the comma is not a decimal sign.
  for (std::string bad : {"1,5", "0x10", "1.2.3", ".", "e5", "1e", " 1"}) {
    auto r = f.parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid float literal") << bad;
  }
  auto u = ValueParser::u64();
  // The largest 64-bit value must still pass, and the text one higher is refused below. The casts
  // name the exact type, as std::any_cast throws for any other.
  EXPECT_EQ(std::any_cast<std::uint64_t>(*u.parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(std::any_cast<std::uint64_t>(*u.parse("+7")), 7u);
  EXPECT_EQ(u.parse("18446744073709551616").error().message,
            "number too large to fit in target type");
  EXPECT_EQ(u.parse("").error().message, "cannot parse integer from empty string");
  // A plus sign may lead a number, as "+7" shows, but cannot stand alone.
  EXPECT_EQ(u.parse("+").error().message, "invalid digit found in string");
  // For an unsigned parser the minus is simply a wrong character. The ranged parser below reads -1
  // as a number first and then finds it out of range, hence its other message.
  EXPECT_EQ(u.parse("-1").error().message, "invalid digit found in string");
  auto u32 = ValueParser::ranged<std::uint32_t>(0, 4294967295);
  EXPECT_EQ(std::any_cast<std::uint32_t>(*u32.parse("4294967295")), 4294967295u);
  // One above the 32-bit maximum is still read as a number, so the message can quote it along with
  // the bounds.
  EXPECT_EQ(u32.parse("4294967296").error().message, "4294967296 is not in 0..=4294967295");
  EXPECT_EQ(u32.parse("-1").error().message, "-1 is not in 0..=4294967295");
  auto i64 = ValueParser::ranged<std::int64_t>(INT64_MIN, INT64_MAX);
  // One below the smallest 64-bit value cannot be held at all, so the parser fails before it gets
  // to the range check and gives no bounds.
  EXPECT_EQ(i64.parse("-9223372036854775809").error().message,
            "number too small to fit in target type");
}

TEST(Args, HelpVersionAndBareGroups) {
  // A request for the version comes back as a stop, like an error, but with status 0 and meant for
  // standard output. The caller has to look at the stop before treating it as a failure.
  auto v = run(words("-V"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ParseStop::Kind::Version);
  EXPECT_EQ(v.error().text, "tool 1.2.3\n");
  EXPECT_EQ(v.error().status, 0);
  EXPECT_FALSE(v.error().use_stderr());

  // All three spellings must give the same text, byte for byte.
  for (const char* flag : {"-h", "--help", "help"}) {
    auto h = run({flag}, {{"TOOL_URL", "http://x"}, {"TOOL_TOKEN", "s3cret"}});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, ParseStop::Kind::Help);
    EXPECT_EQ(h.error().status, 0);
    // `deploy` and `keys` are missing because they are hidden, and `help` is added without being
    // declared. An unset variable is shown with nothing after the equals sign, while the value
    // given for TOOL_TOKEN must not appear anywhere.
    EXPECT_EQ(h.error().text,
              "Tool 1.2.3\n\nUsage: tool [OPTIONS] [COMMAND]\n\nCommands:\n"
              "  version  Print the version\n"
              "  whoami   Print status\n"
              "  init     Initialize\n"
              "  box      Manage boxes\n"
              "  help     Print this message or the help of the given subcommand(s)\n\n"
              "Options:\n"
              "      --debug              Show details [env: TOOL_DEBUG=]\n"
              "      --api-url <API_URL>  Server URL [env: TOOL_URL=http://x]\n"
              "      --token <TOKEN>      Secret token [env: TOOL_TOKEN]\n"
              "  -v, --verbose            Talk more\n"
              "  -h, --help               Print help\n"
              "  -V, --version            Print version\n\nNotes:\n  Be kind\n");
  }

  auto whoami = run(words("help info"));
  ASSERT_FALSE(whoami);
  // Help for an alias shows the real command name. Of the root options only the global `-v` is
  // listed, and there is no `-V`.
  EXPECT_EQ(whoami.error().text,
            "Print status\n\nUsage: tool whoami [OPTIONS]\n\nOptions:\n"
            "  -o, --output <OUTPUT>  Output format [default: text] [possible values: text, json]\n"
            "  -v, --verbose          Talk more\n"
            "  -h, --help             Print help\n");

  // Hidden commands keep their own help; bare groups print help as an error.
  auto bare = run(words("key"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, ParseStop::Kind::HelpOnMissing);
  EXPECT_EQ(bare.error().status, 2);
  EXPECT_TRUE(bare.error().use_stderr());
  // The command stands in angle brackets because this group requires one; the root, which does
  // not, shows [COMMAND].
  EXPECT_EQ(bare.error().text,
            "Manage keys\n\nUsage: tool keys [OPTIONS] <COMMAND>\n\nCommands:\n"
            "  ls    List keys\n  add   Add a key\n  rm    Remove keys\n"
            "  help  Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n  -v, --verbose  Talk more\n  -h, --help     Print help\n");
  auto explicit_help = run(words("keys --help"));
  ASSERT_FALSE(explicit_help);
  EXPECT_EQ(explicit_help.error().status, 0);
  // Asked for or not, the text is the same; what tells the two apart is the kind, the status and
  // the output stream.
  EXPECT_EQ(explicit_help.error().text, bare.error().text);

  // A help flag after the first trailing value is a value, before it is help.
  auto deploy_help = run(words("deploy --help"));
  ASSERT_FALSE(deploy_help);
  EXPECT_EQ(deploy_help.error().text,
            "Deploy\n\nUsage: tool deploy [OPTIONS] [ARGS]...\n\nArguments:\n  [ARGS]...  "
            "Arguments\n\nOptions:\n  -v, --verbose  Talk more\n  -h, --help     Print help\n");
}

// One option that is too long moves the help of all options to the next line. `--env` would fit
// beside its text but moves too, so that the list keeps one layout.
TEST(Args, LongHelpTextsMoveToTheirOwnLine) {
  Command c("x");
  c.arg(Arg("health_failure_threshold")
            .long_name("health-failure-threshold")
            .help("Consecutive health failures before restart. Requires --detach"));
  c.arg(Arg("env").long_name("env").short_name('e').help("Environment variable"));
  // The second argument holds the names of the parent commands, which are put before the command's
  // own name: "qm sbx x". With no description set, the text begins at the usage line.
  EXPECT_EQ(render_help(c, {"qm", "sbx"}),
            "Usage: qm sbx x [OPTIONS]\n\nOptions:\n"
            "      --health-failure-threshold <HEALTH_FAILURE_THRESHOLD>\n"
            "          Consecutive health failures before restart. Requires --detach\n"
            "  -e, --env <ENV>\n          Environment variable\n"
            "  -h, --help\n          Print help\n");
}

// An option whose value may be left out has three states: absent, given bare, and given with a
// value. Reading the value alone cannot tell the first two apart, so callers need contains() as
// well.
TEST(Args, OptionWithOptionalValue) {
  Command c("x");
  c.arg(Arg("color").long_name("color").num_args(0, 1).help("When to colour"));
  auto bare = parse(c, std::vector<std::string>{"--color"});
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_TRUE(bare->contains("color"));
  EXPECT_EQ(bare->get<std::string>("color"), std::nullopt);
  auto given = parse(c, std::vector<std::string>{"--color", "always"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->get<std::string>("color"), "always");
  // The square brackets around <COLOR> mark the value as optional.
  EXPECT_EQ(render_help(c),
            "Usage: x [OPTIONS]\n\nOptions:\n      --color [<COLOR>]  When to colour\n"
            "  -h, --help             Print help\n");
}

TEST(Args, ProgramMessagesRenderAgainstACommand) {
  Command root("tool");
  root.arg(Arg("debug").long_name("debug").action(ArgAction::SetTrue).help("d"));
  // The requirement applies to `root`, not to the subcommand just added, which is why the usage
  // line below ends in <COMMAND>.
  root.subcommand(Command("a").about("A")).subcommand_required();
  // Lets a program report a problem of its own in the form the parser uses: same status, with the
  // usage line taken from the command passed in. No parse takes place here.
  auto stop = usage_error(root, missing_subcommand_text());
  EXPECT_EQ(stop.status, 2);
  EXPECT_EQ(stop.text,
            "error: a subcommand is required but one was not provided\n\nUsage: tool [OPTIONS] "
            "<COMMAND>\n\nFor more information, try '--help'.\n");
}

}  // namespace
