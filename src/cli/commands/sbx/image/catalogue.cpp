/*
 * Lists, describes, deletes and registers sandbox images through the templates endpoint of one
 * organization and project. Listing and lookup share one page walk, which follows the server's
 * next links and hands each page to a visitor that can end it early. Describe and delete try the
 * given text directly and search the pages only after a 404. Registration gathers and checks the
 * Dockerfile and the snapshot record before it sends its create request. Direct HTTP requests and
 * SDK calls use separate clients, both built from the same context.
 */
#include "cli/commands/sbx/image/catalogue.hpp"

#include <fmt/format.h>

#include "cli/auth/context.hpp"
#include "cli/commands/sbx/checkpoint.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/defaults.hpp"
#include "cli/http_client.hpp"
#include "cli/json_output.hpp"
#include "cli/table.hpp"
#include "sdk/client.hpp"
#include "sdk/sandbox_templates.hpp"
#include "support/fs/read_file.hpp"
#include "support/json/json_write.hpp"
#include "support/net/url.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx::image {

namespace {

// "", "." and ".." would address another endpoint once in a URL path.
std::expected<void, CliError> check_segment(std::string_view what, std::string_view id) {
  // A refusal by the SDK becomes a usage error, since the value came from the command line. A
  // ClientError gives just its message; another kind gives its full text.
  auto ok = sdk::check_path_id(what, id);
  if (ok) return {};
  const auto* e = ok.error().get_if<sdk::SdkError::ClientError>();
  return std::unexpected(CliError::usage(e ? e->message : ok.error().text()));
}

// Strips every slash at the end, so "base//" becomes "base" and a path that starts with a slash
// can be appended without doubling it.
std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// For display: a missing key, a null, a number and a record that is no object all give "-". An
// empty string counts as present and stays empty.
std::string string_or_dash(const nlohmann::json& t, const char* key) {
  if (!t.is_object()) return "-";
  auto it = t.find(key);
  return it != t.end() && it->is_string() ? it->get<std::string>() : "-";
}

// For comparisons and tests, where "-" could be mistaken for a real value. Absent, not a string
// and empty all look the same to the caller.
std::string string_or_empty(const nlohmann::json& t, const char* key) {
  if (!t.is_object()) return "";
  auto it = t.find(key);
  return it != t.end() && it->is_string() ? it->get<std::string>() : "";
}

// The key with its first character in its full Unicode upper-case form, which may be several
// characters ("ß" gives "SS").
std::string capitalize(std::string_view key) {
  // decode_utf8 moves `end` past the first character, so the split falls on a character boundary:
  // for "éa" it is 2, and only "é" is upper-cased. An empty key has no character to decode and
  // returns early.
  if (key.empty()) return {};
  std::size_t end = 0;
  support::decode_utf8(key, end);
  return support::to_upper(key.substr(0, end)) + std::string(key.substr(end));
}

}  // namespace

// Gives the collection URL where the page walk starts and to which describe adds one more segment.
// Organization is tested before project, so when both are absent the message names the
// organization.
std::expected<TemplatesUrl, CliError> sandbox_templates_url(const CliContext& context) {
  if (!context.organization)
    return std::unexpected(CliError::auth("Organization ID is required for --image"));
  if (!context.project)
    return std::unexpected(CliError::auth("Project ID is required for --image"));
  auto path = sdk::sandbox_templates_path(*context.organization, *context.project);
  if (!path) return std::unexpected(CliError(std::move(path.error())));
  return TemplatesUrl{trim_trailing_slashes(context.api_url) + *path, *context.organization,
                      *context.project};
}

// Bundles the SDK client with copies of the two IDs, so callers need not test the context's
// optionals again. A failure to make the client is reported ahead of a missing ID.
std::expected<TemplatesSdkClient, CliError> templates_sdk_client(const CliContext& context) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!context.organization)
    return std::unexpected(CliError::auth("Organization ID is required for --image"));
  if (!context.project)
    return std::unexpected(CliError::auth("Project ID is required for --image"));
  // Both go into every templates path; an ID that is no path segment is refused before the
  // command sends anything, not at its last request.
  if (auto path = sdk::project_path(*context.organization, *context.project); !path)
    return std::unexpected(CliError(std::move(path.error())));
  return TemplatesSdkClient{std::move(*client), *context.organization, *context.project};
}

std::expected<std::string, CliError> template_page_url(std::string_view api_url,
                                                       std::string_view next) {
  // An absolute link is accepted only with the scheme, host and port of the API URL, because the
  // request for it is sent with the client made for that API. A URL that does not parse is refused
  // the same way. Ports are compared with defaults filled in, so an https link with port 443
  // written out matches an API URL without a port.
  if (next.starts_with("http://") || next.starts_with("https://")) {
    auto link = support::parse_url(next);
    auto api = support::parse_url(api_url);
    if (!link || !api || link->scheme != api->scheme || link->host != api->host ||
        link->port_or_default() != api->port_or_default()) {
      return std::unexpected(CliError::other(
          fmt::format("refusing to follow image list link {}: it leads away from {}", next,
                      trim_trailing_slashes(api_url))));
    }
    return std::string(next);
  }
  return fmt::format("{}{}", trim_trailing_slashes(api_url), next);
}

// Fetches pages one after another. The visitor returns true to stop, false to go on, or an error
// that ends the walk and is passed back. Success says only that the walk ended, not that anything
// was found, so a searching visitor must record its own result.
std::expected<void, CliError> for_each_template_page(
    const support::HttpClient& client, std::string_view api_url, const std::string& templates_url,
    const TemplatePageVisit& visit,
    const std::function<void(std::uint64_t, const std::string&)>& on_page,
    std::uint64_t max_pages) {
  // The page size is set on the first request only; later requests use the server's next link as
  // it was given.
  std::string url = fmt::format("{}?pageSize=100", templates_url);
  for (std::uint64_t page = 1;; ++page) {
    // Tested before the request: with a limit of 3, three pages are fetched and a link to a fourth
    // is an error, so a cut-off list never passes for a full one. It also ends a walk whose next
    // links form a loop.
    if (page > max_pages) {
      return std::unexpected(CliError::other(fmt::format(
          "failed to list {}: exceeded pagination limit of {} pages", "images", max_pages)));
    }
    // Called before the request is sent, so a debug trace shows the URL even when the request
    // fails.
    if (on_page) on_page(page, url);
    auto response = client.send(support::Request("GET", url));
    if (!response) return std::unexpected(CliError(std::move(response.error())));
    const auto status = response->status();
    if (status < 200 || status > 299) {
      return std::unexpected(
          CliError::other(fmt::format("failed to list images (HTTP {}): {}", status_text(status),
                                      body_text_or_empty(*response))));
    }
    auto body = read_json_body(*response);
    if (!body) return std::unexpected(std::move(body.error()));
    // A reply that is no object, or an empty one, ends the walk as a success without calling the
    // visitor.
    if (!body->is_object() || body->empty()) return {};
    // A page without an items array is visited as an empty list, and its next link is still
    // followed. The visitor takes a mutable reference, so it needs a named array here.
    nlohmann::json::array_t none;
    auto items = body->find("items");
    // The visitor may move elements out of the page: after this call only the pagination member of
    // the body is read.
    auto found =
        visit(items != body->end() && items->is_array() ? items->get_ref<nlohmann::json::array_t&>()
                                                        : none);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return {};
    auto pagination = body->find("pagination");
    if (pagination == body->end() || !pagination->is_object()) return {};
    auto next = pagination->find("next");
    // A missing or null next link marks the last page.
    if (next == pagination->end() || !next->is_string()) return {};
    auto next_url = template_page_url(api_url, next->get_ref<const std::string&>());
    if (!next_url) return std::unexpected(std::move(next_url.error()));
    url = std::move(*next_url);
  }
}

std::expected<void, CliError> for_each_template(
    const support::HttpClient& client, std::string_view api_url, const std::string& templates_url,
    const std::function<bool(const nlohmann::json&)>& visit,
    const std::function<void(std::uint64_t, const std::string&)>& on_page,
    std::uint64_t max_pages) {
  // Adapts a test on single templates to the page walk. The first true skips the rest of the page
  // and stops further requests; false moves on to the next template.
  return for_each_template_page(
      client, api_url, templates_url,
      [&](nlohmann::json::array_t& items) -> std::expected<bool, CliError> {
        for (const auto& item : items) {
          if (visit(item)) return true;
        }
        return false;
      },
      on_page, max_pages);
}

// Compares the text exactly with both ID and name, and the first match in server order wins. An
// empty optional means the walk ended without a match, while an error means the walk itself
// failed.
std::expected<std::optional<nlohmann::json>, CliError> find_image_in_paginated_list(
    const support::HttpClient& client, const CliContext& context, const std::string& templates_url,
    std::string_view name_or_id, const Io& io) {
  std::optional<nlohmann::json> found;
  auto r = for_each_template(
      client, context.api_url, templates_url,
      [&](const nlohmann::json& item) {
        if (string_or_empty(item, "id") == name_or_id ||
            string_or_empty(item, "name") == name_or_id) {
          // Copied, because the item is const here and the page that holds it is gone once the
          // walk moves on or returns.
          found = item;
          return true;
        }
        return false;
      },
      [&](std::uint64_t page, const std::string& url) {
        if (context.debug) {
          io.note(fmt::format("DEBUG find_image_in_paginated_list: page {} GET {}\n", page,
                              support::url_without_userinfo(url)));
        }
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return found;
}

std::expected<std::string, CliError> template_path_segment(std::string_view name_or_id) {
  // Must come before the encoding, which cannot repair these values: an empty name encodes to
  // nothing, and dots are ordinary characters in a path segment.
  if (auto ok = check_segment("image name or ID", name_or_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return support::encode_path_segment(name_or_id);
}

// The row limit given here is a starting value; in text mode each add_page replaces it.
ImageListing::ImageListing(bool as_json)
    : as_json_(as_json),
      rows_({"Name", "ID", "Snapshot ID"}, reply_memory_limit(0), "failed to list images") {}

// JSON mode keeps whole records, while text mode keeps rows of three columns. The limit bears on
// the text rows alone, and so does the failure result.
std::expected<void, CliError> ImageListing::add_page(nlohmann::json::array_t& templates,
                                                     std::size_t limit) {
  if (as_json_) {
    // Moved, not copied: the values are held once.
    auto& all = templates_.get_ref<nlohmann::json::array_t&>();
    // The first page's array is taken over whole and later pages are appended element by element.
    // Either way the caller's array is left moved from and must not be read again.
    if (all.empty()) {
      all = std::move(templates);
    } else {
      for (auto& t : templates) all.push_back(std::move(t));
    }
    return {};
  }
  // The page's templates are given up once its rows are made.
  rows_.release_records();
  // Set before the rows are added, so this page is measured against its own limit and not the
  // previous page's.
  rows_.set_limit(limit);
  return rows_.add_rows(templates, [](const nlohmann::json& t) {
    return std::vector<std::string>{string_or_dash(t, "name"), string_or_dash(t, "id"),
                                    string_or_dash(t, "snapshotId")};
  });
}

// JSON mode prints its array even when there are no images, so scripts get JSON and not the "No
// images found." sentence. The text footer reads "1 image" for one row and "2 images" for two.
std::string ImageListing::text() const {
  if (as_json_) return pretty_json(templates_);
  const std::size_t count = rows_.row_count();
  if (count == 0) return "No images found.\n";
  return rows_.text(fmt::format("{} image{}\n", count, count == 1 ? "" : "s"));
}

// Prints the three known fields first, with "-" for what is absent, then the remaining members
// under labels made from their keys. The fixed labels are 13 characters wide with their padding,
// which is the width used for the others below.
std::string render_image_describe(const nlohmann::json& t) {
  std::string out = fmt::format("Name:        {}\nID:          {}\nSnapshot ID: {}\n",
                                support::escape_field(string_or_dash(t, "name")),
                                support::escape_field(string_or_dash(t, "id")),
                                support::escape_field(string_or_dash(t, "snapshotId")));
  // A value that is no object has shown three dashes above and has no members to go through.
  if (!t.is_object()) return out;
  // nlohmann::json keeps object members sorted by key, so the output order is stable and does not
  // follow the server's order. The Dockerfile block appears at its key's place among the others.
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& key = it.key();
    if (key == "id" || key == "name" || key == "snapshotId") continue;
    if (key == "dockerfile") {
      if (!it->is_string()) continue;
      out += "Dockerfile:\n";
      std::string_view text = it->get_ref<const std::string&>();
      // A final newline adds no extra line: "a\n" gives one line, since nothing is left after it,
      // while "a\n\n" gives "a" and an empty one.
      while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Only a carriage return that belongs to a CRLF ending is dropped. One at the end of a
        // last line without a newline is part of the text and goes to append_field.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Its own lines are the block's; within one, the text is a field.
        out += "  ";
        support::append_field(out, line);
        out += '\n';
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
      continue;
    }
    std::string label = capitalize(key) + ":";
    // Counts characters, not bytes, so accented labels line up too. "Cpu:" has 4 characters and
    // gets 9 spaces; "SnapshotFormatVersion:" has 22 and gets one.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < label.size();) {
      support::decode_utf8(label, i);
      ++chars;
    }
    // Padded to 13 characters, and apart from its value however long it is.
    label.append(chars < 13 ? 13 - chars : 1, ' ');
    support::append_field(out, label);
    // Strings are shown without JSON quotes; numbers, nulls, arrays and objects are shown as
    // compact JSON.
    support::append_field(out,
                          it->is_string() ? it->get<std::string>() : support::compact_json(*it));
    out += '\n';
  }
  return out;
}

// Collects every page before printing, so a failure halfway through prints an error and no partial
// list.
std::expected<void, CliError> image_ls(const CliContext& context, bool as_json, const Io& io) {
  auto url = sandbox_templates_url(context);
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  const ReplyMeter meter(*client);
  ImageListing listing(as_json);
  auto r = for_each_template_page(
      *client, context.api_url, url->url,
      [&](nlohmann::json::array_t& templates) -> std::expected<bool, CliError> {
        // The limit is asked of the meter again for each page, and returning false keeps the walk
        // going to the last one.
        auto added = listing.add_page(templates, meter.limit());
        if (!added) return std::unexpected(std::move(added.error()));
        return false;
      });
  if (!r) return r;
  const std::string text = listing.text();
  return as_json ? print_json_text(io, text) : io.show(text);
}

std::expected<void, CliError> image_describe(const CliContext& context, std::string_view name_or_id,
                                             const Io& io) {
  auto url = sandbox_templates_url(context);
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The encoded form is used in the URL only; the fallback search and the messages keep the text
  // as the user typed it.
  auto segment = template_path_segment(name_or_id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  const std::string direct = fmt::format("{}/{}", url->url, *segment);
  if (context.debug) {
    io.note(fmt::format("DEBUG image describe: trying direct GET {}\n",
                        support::url_without_userinfo(direct)));
  }
  auto response = client->send(support::Request("GET", direct));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  nlohmann::json tmpl;
  const auto status = response->status();
  // A 2xx reply is the template itself. A 404 may just mean that the endpoint does not know the
  // text in this form, so the list is searched by ID and name.
  if (status >= 200 && status <= 299) {
    if (context.debug) io.note("DEBUG image describe: direct lookup succeeded\n");
    auto body = read_json_body(*response);
    if (!body) return std::unexpected(std::move(body.error()));
    tmpl = std::move(*body);
  } else if (status == 404) {
    if (context.debug) {
      io.note("DEBUG image describe: direct lookup returned 404, falling back to paginated list\n");
    }
    auto found = find_image_in_paginated_list(*client, context, url->url, name_or_id, io);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
      return std::unexpected(CliError::other(fmt::format("image '{}' not found", name_or_id)));
    tmpl = std::move(**found);
  } else {
    // Other statuses, such as 401 or 500, do not say whether the image exists, so they are
    // reported and not searched past.
    return std::unexpected(
        CliError::other(fmt::format("failed to fetch image '{}' (HTTP {}): {}", name_or_id,
                                    status_text(status), body_text_or_empty(*response))));
  }
  return io.show(render_image_describe(tmpl));
}

// Deletes by the text as given; after a 404 it looks the image up in the list and deletes once
// more by its registered name. The second attempt is final, and its 404 is returned as an error.
std::expected<void, CliError> image_rm(const CliContext& context, std::string_view name_or_id,
                                       const Io& io) {
  auto lib = templates_sdk_client(context);
  if (!lib) return std::unexpected(std::move(lib.error()));
  auto deleted =
      sdk::delete_sandbox_template(lib->client, lib->organization, lib->project, name_or_id);
  if (deleted) {
    return io.print(fmt::format("Deleted image '{}'.\n", name_or_id));
  }
  const auto* se = deleted.error().get_if<sdk::SdkError::ServerError>();
  // Only a server reply of 404 leads to the search. A transport failure or a refusal by the SDK
  // ends the command here.
  if (!se || se->status != 404) return std::unexpected(CliError(std::move(deleted.error())));
  auto url = sandbox_templates_url(context);
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto found = find_image_in_paginated_list(*client, context, url->url, name_or_id, io);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found)
    return std::unexpected(CliError::other(fmt::format("image '{}' not found", name_or_id)));
  // The match may have been made by ID, so the record can lack a name. Without one there is
  // nothing to address the second delete with.
  std::string name = string_or_empty(**found, "name");
  if (name.empty()) {
    return std::unexpected(CliError::other(
        fmt::format("image '{}' was found but is missing a registered name", name_or_id)));
  }
  auto second = sdk::delete_sandbox_template(lib->client, lib->organization, lib->project, name);
  if (!second) return std::unexpected(CliError(std::move(second.error())));
  // Names the image that was resolved, not the text typed: if "id7" matched a record named "web",
  // the message says 'web'.
  return io.show(fmt::format("Deleted image '{}'.\n", name));
}

// Picks out of a snapshot record what registration needs, accepting snake_case and camelCase keys.
// The first failed check decides the message; only the format version may be absent.
std::expected<SnapshotFacts, CliError> check_snapshot_record(const nlohmann::json& r,
                                                             std::string_view id) {
  // The snake_case key wins as soon as it exists, whatever its value: a null sandbox_id hides a
  // filled sandboxId. The pointer refers into the record and is valid only as long as that is.
  auto member = [&](const char* snake, const char* camel) -> const nlohmann::json* {
    if (!r.is_object()) return nullptr;
    auto it = r.find(snake);
    if (it != r.end()) return &*it;
    it = r.find(camel);
    return it != r.end() ? &*it : nullptr;
  };
  // An empty string counts as missing, so a required text that passes has content.
  auto text = [&](const char* snake, const char* camel) -> std::optional<std::string> {
    const auto* v = member(snake, camel);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
  };
  // The JSON parser stores non-negative integers as unsigned, so 0 passes, while -1, 1.5 and "5"
  // count as missing.
  auto number = [&](const char* snake, const char* camel) -> std::optional<std::uint64_t> {
    const auto* v = member(snake, camel);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
  };
  auto fail = [&](std::string m) { return std::unexpected(CliError::other(std::move(m))); };
  // Status comes first, so a snapshot still in progress is reported as not completed and not as
  // lacking a field.
  const auto* status = member("status", "status");
  if (!status || !status->is_string())
    return fail(fmt::format("snapshot {} is missing status", id));
  if (status->get_ref<const std::string&>() != "completed") {
    return fail(fmt::format("snapshot {} is not completed (status: {})", id,
                            status->get_ref<const std::string&>()));
  }
  SnapshotFacts f;
  auto sandbox = text("sandbox_id", "sandboxId");
  if (!sandbox) return fail(fmt::format("snapshot {} is missing sandbox_id", id));
  auto uri = text("snapshot_uri", "snapshotUri");
  if (!uri) return fail(fmt::format("snapshot {} is missing snapshot_uri", id));
  auto size = number("size_bytes", "sizeBytes");
  if (!size) return fail(fmt::format("snapshot {} is missing size_bytes", id));
  auto disk = number("rootfs_disk_bytes", "rootfsDiskBytes");
  if (!disk) return fail(fmt::format("snapshot {} is missing rootfs_disk_bytes", id));
  // Filled by position. Size and disk are both 64-bit counts, so swapping them would still
  // compile.
  return SnapshotFacts{*sandbox, *uri, *size, *disk,
                       text("snapshot_format_version", "snapshotFormatVersion")};
}

// Everything that can be checked locally or read from the snapshot is settled before the create
// request, so a failure up to that point registers nothing.
std::expected<void, CliError> image_register(const CliContext& context, std::string_view image_name,
                                             std::string_view snapshot_id,
                                             const std::string& dockerfile_path, bool is_public,
                                             const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto lib = templates_sdk_client(context);
  if (!lib) return std::unexpected(std::move(lib.error()));
  // Every failure names the file: a refusal (a device, a file past the limit) as much as a
  // missing file or text that is not UTF-8. The user named it, so a pipe is read too.
  auto read = support::read_text_file(dockerfile_path, kDockerfileLimit, {.pipes = true});
  if (!read) {
    return std::unexpected(CliError::other(
        fmt::format("failed to read Dockerfile {}: {}", dockerfile_path, read.error().text())));
  }
  std::string dockerfile = std::move(*read);
  // The ID is checked before the fetch that looks the snapshot up by it.
  if (auto ok = check_segment("snapshot ID", snapshot_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto record = fetch_snapshot(context, *client, snapshot_id);
  if (!record) {
    // An ExitCode error carries no message of use here, so it is replaced by one that names the
    // snapshot; other errors pass through unchanged.
    if (record.error().is<CliError::ExitCode>()) {
      return std::unexpected(CliError::other(fmt::format("Snapshot not found: {}", snapshot_id)));
    }
    return std::unexpected(std::move(record.error()));
  }
  auto facts = check_snapshot_record(*record, snapshot_id);
  if (!facts) return std::unexpected(std::move(facts.error()));
  sdk::CreateSandboxTemplateRequest request{.name = std::string(image_name),
                                            .dockerfile = std::move(dockerfile),
                                            .snapshotId = std::string(snapshot_id),
                                            .snapshotSandboxId = facts->sandbox_id,
                                            .snapshotUri = facts->snapshot_uri,
                                            .snapshotFormatVersion = facts->format_version,
                                            .snapshotSizeBytes = facts->size_bytes,
                                            .rootfsDiskBytes = facts->rootfs_disk_bytes,
                                            .public_ = is_public};
  auto created =
      sdk::create_sandbox_template(lib->client, lib->organization, lib->project, request);
  if (!created) return std::unexpected(CliError(std::move(created.error())));
  // Bytes to whole GiB, rounded down: 10737418240 gives 10, and one and a half GiB shows as 1. The
  // server's reply is preferred here and for the URI below, with the snapshot record as fallback.
  const std::uint64_t gib =
      created->rootfsDiskBytes.value_or(facts->rootfs_disk_bytes) / 1073741824;
  return io.show(
      fmt::format("Registered image '{}' -> snapshot {} (rootfs {} GiB)\nTemplate: {}\n{}\n",
                  image_name, snapshot_id, gib, created->id.value_or("-"),
                  created->snapshotUri.value_or(facts->snapshot_uri)));
}

}  // namespace qm::cli::sbx::image
