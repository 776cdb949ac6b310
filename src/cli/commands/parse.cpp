#include "cli/commands/parse.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command parse_command() {
  Command c("parse");
  c.group(ArgGroup{"Parse", {"path_or_url", "pages", "ignore_cache"}})
      .arg(Arg("path_or_url")
               .value_name("PATH_OR_URL")
               .required()
               .help("Local file path or HTTP/HTTPS URL"))
      .arg(option("pages", "pages", 'p',
                  "Pages to parse, e.g. '1', '1-5', or '1,2,10'. Default: all pages"))
      .arg(flag("ignore_cache", "ignore-cache", 'I', "Ignore local cache and re-parse the document"));
  return c.about("Parse a document and print markdown");
}

std::expected<ParseOptions, std::string> read_parse(Matches& matches) {
  Reader r(matches);
  ParseOptions v{.path_or_url = r.required("path_or_url"),
                 .pages = r.optional("pages"),
                 .ignore_cache = r.flag("ignore_cache")};
  return r.finish(std::move(v));
}

Outcome run_parse(CliContext& , const ParseOptions& , const Io& ) {
  return std::unexpected(not_built("parse"));
}

}  // namespace qm::cli
