/*
 * Checks how sandbox list replies become terminal text and how the address of the following page
 * is chosen. A reply reaches ListPrinter by two routes, as a parsed JSON tree or as a ListPage
 * decoded straight from its bytes, and both must give the same rows and the same next URL. A
 * printer carries state from page to page: the header goes out once, before the first visible row,
 * and the counts build up until finish() turns them into the closing line. Printers are therefore
 * not shared between filters or routes.
 */
#include "cli/commands/sbx/shared/listing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/json/json.hpp"

namespace qm::cli::sbx {
namespace {

using nlohmann::json;

// A value that cannot be shown becomes "-" in its own cell and leaves the others alone. CPUs may
// be fractional, but the sizes must be JSON integers, so 1024.0 gives "-". The live and archive
// tables differ only in where the disk figure comes from.
TEST(SbxListing, ResourceCells) {
  struct Case {
    const char* resources;
    const char* cpus;
    const char* memory;
    const char* disk;
    const char* archive_disk;
  };
  // The archive view looks at disk_mb first and turns to ephemeral_disk_mb only when that key is
  // absent: 5120 is used in the third case, while a null disk_mb in the fourth still gives "-"
  // despite the 5 beside it. 18446744073709551615 is above the signed 64-bit maximum, so it is not
  // shown as a size.
  const Case cases[] = {
      {R"({"cpus": 2, "memory_mb": 1024, "disk_mb": 10240})", "2", "1024 MB", "10240 MB",
       "10240 MB"},
      {R"({"cpus": 0.5, "memory_mb": 1024.0})", "0.5", "-", "-", "-"},
      {R"({"cpus": 1e21, "ephemeral_disk_mb": 5120})", "1000000000000000000000", "-", "-",
       "5120 MB"},
      {R"({"cpus": "2", "memory_mb": 18446744073709551615, "disk_mb": null,
           "ephemeral_disk_mb": 5})",
       "-", "-", "-", "-"},
      {R"([1, 2])", "-", "-", "-", "-"},
  };
  for (const auto& c : cases) {
    json r = json::parse(c.resources);
    EXPECT_EQ(cpus_text(&r), c.cpus) << c.resources;
    // A row ends with the CPUs, memory, disk and time cells.
    const json page = {{"sandboxes", {{{"sandbox_id", "x"}, {"resources", r}}}}};
    // Comparing only the end of the output leaves out the header and the cells before the CPUs.
    // The sandbox has no time member, which is why the last cell is "-".
    ListPrinter live({}, Timestamp{});
    EXPECT_TRUE(
        live.page(page).ends_with(fmt::format("\t{}\t{}\t{}\t-\n", c.cpus, c.memory, c.disk)))
        << c.resources;
    ListPrinter archive({.archived = true}, Timestamp{});
    EXPECT_TRUE(archive.page(page).ends_with(
        fmt::format("\t{}\t{}\t{}\t-\n", c.cpus, c.memory, c.archive_disk)))
        << c.resources;
  }
  // A null pointer stands for a sandbox without resources and reads like a bad value.
  EXPECT_EQ(cpus_text(nullptr), "-");
}

// One printer takes two pages, so the header must not come back on the second and the closing line
// must count both.
TEST(SbxListing, LiveRowsAcrossPagesAndCountLine) {
  ListPrinter printer({}, Timestamp{});
  auto first = printer.page(json::parse(R"({"sandboxes": [
      {"sandbox_id": "a", "name": "web", "status": "running", "image": "",
       "resources": {"cpus": 1, "memory_mb": 512}},
      {"sandbox_id": "b", "status": "Terminated"}]})"));
  // An empty image shows the same default name as a missing one. Sandbox b gets no row, because
  // "Terminated" matches the hidden status whatever its case, but it is remembered for the closing
  // line.
  EXPECT_EQ(first,
            "ID\tName\tStatus\tImage\tCPUs\tMemory\tDisk\tCreated At\n"
            "a\tweb\trunning\tquillmarsh/ubuntu-minimal\t1\t512 MB\t-\t-\n");
  // Without "sandboxes" the rows come from "items", and "id" serves when "sandbox_id" is absent.
  // Entries with a null ID, or that are not objects at all, still get a row, so no entry vanishes
  // silently.
  auto second = printer.page(
      json::parse(R"({"items": [{"id": "c", "status": "suspended"}, {"sandbox_id": null}, 7]})"));
  EXPECT_EQ(second,
            "c\t\tsuspended\tquillmarsh/ubuntu-minimal\t-\t-\t-\t-\n"
            "-\t\t-\tquillmarsh/ubuntu-minimal\t-\t-\t-\t-\n"
            "-\t\t-\tquillmarsh/ubuntu-minimal\t-\t-\t-\t-\n");
  // The 4 are a, c and the two rows with "-" for an ID; b is counted apart as hidden.
  EXPECT_EQ(printer.finish(), "4 sandboxes, 1 terminated hidden (use --all to show them all)\n");
}

TEST(SbxListing, FiltersQuietAndEmpty) {
  // Both list members are present on purpose: "sandboxes" wins and the entry under "items" must
  // not show up.
  json page = json::parse(R"({"sandboxes": [{"sandbox_id": "a", "status": "RUNNING"},
      {"sandbox_id": "b", "status": "terminated"}, {"sandbox_id": "c", "status": "suspended"}],
      "items": [{"sandbox_id": "ignored"}]})");
  // The status is compared without regard to case, so "RUNNING" passes. The suspended and
  // terminated entries are neither printed nor mentioned, which leaves a count of one and the
  // singular noun.
  ListPrinter running({.running = true}, Timestamp{});
  EXPECT_NE(running.page(page).find("a\t"), std::string::npos);
  EXPECT_EQ(running.finish(), "1 running sandbox\n");
  // Quiet output is meant for scripts: bare IDs, with no header and an empty closing line.
  ListPrinter quiet({.all = true, .quiet = true}, Timestamp{});
  EXPECT_EQ(quiet.page(page), "a\nb\nc\n");
  EXPECT_EQ(quiet.finish(), "");
  // A page whose entries are all hidden prints nothing, not even the header, and the closing line
  // then reports no sandboxes instead of a hidden count.
  ListPrinter only_terminated({}, Timestamp{});
  EXPECT_EQ(only_terminated.page(json::parse(R"({"sandboxes": [{"status": "terminated"}]})")), "");
  EXPECT_EQ(only_terminated.finish(), "No sandboxes found.\n");
  // A "sandboxes" member of the wrong type counts as an empty list; it does not open the way to
  // "items".
  ListPrinter bad_member({}, Timestamp{});
  EXPECT_EQ(bad_member.page(json::parse(R"({"sandboxes": 3, "items": [{"id": "x"}]})")), "");
}

// The archive table has no Status column and keeps terminated entries, which the live table hides
// by default.
TEST(SbxListing, ArchiveRows) {
  ListPrinter printer({.archived = true}, Timestamp{});
  EXPECT_EQ(printer.page(json::parse(
                R"({"sandboxes": [{"sandbox_id": "a", "status": "terminated",
                    "resources": {"ephemeral_disk_mb": 5120}}]})")),
            "ID\tName\tImage\tCPUs\tMemory\tDisk\tArchived At\n"
            "a\t\tquillmarsh/ubuntu-minimal\t-\t-\t5120 MB\t-\n");
  EXPECT_EQ(printer.finish(), "1 archived sandbox\n");
  // finish() also works when no page was ever given, and its wording follows the filter.
  ListPrinter empty({.archived = true}, Timestamp{});
  EXPECT_EQ(empty.finish(), "No archived sandboxes found.\n");
}

// Of several possible hints the first usable one wins. A "next" link inside pagination or
// paginator beats a cursor, a cursor beats a token, and empty strings are passed over.
TEST(SbxListing, NextPageCandidatesInOrder) {
  const std::string base = "http://h:8/v1/namespaces/ns/sandboxes?status=running";
  struct Case {
    const char* reply;
    std::optional<std::string> next;
  };
  // A "next" that looks like an address is resolved against the base: "/p?page=2" keeps scheme and
  // host but drops the old query, and "//other:9/y" takes over only the scheme. A plain word such
  // as "page2" becomes a query parameter instead. Tokens are form-encoded, so "a b/=" turns into
  // "a+b%2F%3D". A top-level "next" is not read.
  const Case cases[] = {
      {R"({"pagination": {"next_token": "abc"}})", base + "&nextToken=abc"},
      {R"({"nextCursor": "x", "next_token": "t"})", base + "&cursor=x"},
      {R"({"pagination": {"nextCursor": "c"}, "paginator": {"next": "/p?page=2"}})",
       "http://h:8/p?page=2"},
      {R"({"pagination": {"next": "page2"}})", base + "&next=page2"},
      {R"({"pagination": {"next": "https://other/x"}})", "https://other/x"},
      {R"({"paginator": {"next": "//other:9/y"}})", "http://other:9/y"},
      {R"({"next_token": "", "nextToken": "a b/="})", base + "&nextToken=a+b%2F%3D"},
      {R"({"pagination": "next", "next": "ignored", "next_token": ""})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto next = next_page_url(base, json::parse(c.reply));
    // The result has two layers: the outer one says whether a URL could be worked out, the inner
    // optional is empty when there are no more pages.
    ASSERT_TRUE(next) << c.reply;
    EXPECT_EQ(*next, c.next) << c.reply;
  }
}

// A page read straight from its bytes prints and pages as the same page read from a parsed
// reply, and what is not JSON is left to the general parse.
TEST(SbxListing, PagesReadFromBytesMatchParsedReplies) {
  // These replies stress the places where two readers could drift apart: repeated keys at each
  // level, unknown nested members that must be skipped, escapes, numbers at the integer limits,
  // and values of the wrong type. The last three are valid JSON without a sandbox list, and must
  // decode rather than fail.
  const char* const replies[] = {
      R"({"sandboxes": [{"sandbox_id": "a", "name": "web", "status": "running", "image": "",
          "resources": {"cpus": 1, "memory_mb": 512, "disk_mb": null}, "created_at": 5,
          "extra": {"deep": [1, {"x": "\u00e9\n"}]}},
         {"id": "b", "status": "Terminated", "created_at": "2026-01-01T00:00:00Z"},
         {"sandbox_id": 7, "id": "ignored", "resources": [1]}, 7, null],
         "next_token": "t"})",
      R"({"sandboxes": [{"sandbox_id": "first"}], "sandboxes": [{"sandbox_id": "second",
          "resources": {"cpus": 2}, "resources": {"memory_mb": -3, "ephemeral_disk_mb": 9},
          "status": "running", "status": 1}]})",
      R"({"sandboxes": 3, "items": [{"id": "x"}], "pagination": {"next": "/p?page=2"}})",
      R"({"items": [{"id": "c\"d", "name": "caf\u00e9", "archived_at": 1.5e9,
          "resources": {"cpus": 1e21, "memory_mb": 18446744073709551615, "disk_mb": -0}}],
          "paginator": {"nextCursor": "c"}, "paginator": {"next_token": ""},
          "pagination": {"next_cursor": 5}, "nextCursor": "top"})",
      R"({"sandboxes": [{"sandbox_id": "\ud83d\ude00\t", "resources": {"cpus": -2,
          "memory_mb": 1.0, "disk_mb": "7"}}], "next_cursor": null, "nextToken": "n"})",
      R"([{"sandbox_id": "not a page"}])",
      R"("text")",
      R"({})",
  };
  const std::string base = "http://h:8/v1/namespaces/ns/sandboxes";
  for (const char* reply : replies) {
    ListPage from_bytes;
    ASSERT_TRUE(decode_list_page(reply, from_bytes)) << reply;
    // Parsed as a reply is: by the strict reader, duplicate keys allowed.
    auto tree = support::parse_json(reply, {.allow_duplicate_keys = true});
    ASSERT_TRUE(tree) << reply;
    const ListPage parsed = list_page(*tree);
    // Each filter reads the page differently: hidden rows, archive columns and bare IDs would each
    // expose a different field that was decoded wrongly.
    for (ListFilter filter : {ListFilter{.all = true}, ListFilter{}, ListFilter{.archived = true},
                              ListFilter{.all = true, .quiet = true}}) {
      // Each route needs its own printer, since counts and header state would otherwise leak from
      // one to the other. Both get the same Timestamp, so only the page can make the outputs
      // differ.
      ListPrinter a(filter, Timestamp{1767225600, 0});
      ListPrinter b(filter, Timestamp{1767225600, 0});
      EXPECT_EQ(a.page(from_bytes), b.page(parsed)) << reply;
      EXPECT_EQ(a.finish(), b.finish()) << reply;
    }
    EXPECT_EQ(next_page_url(base, from_bytes), next_page_url(base, parsed)) << reply;
  }
  // The same page object is reused: nothing of a longer earlier page is left over.
  ListPage reused;
  ASSERT_TRUE(decode_list_page(replies[0], reused));
  ASSERT_TRUE(decode_list_page(R"({"sandboxes": [{"sandbox_id": "only"}]})", reused));
  ListPrinter quiet({.all = true, .quiet = true}, Timestamp{});
  EXPECT_EQ(quiet.page(reused), "only\n");
  // The first reply carried the token "t". If decoding did not clear it, the pager would go on to
  // a page that the second reply never named.
  EXPECT_EQ(*next_page_url(base, reused), std::optional<std::string>());

  // In turn: a missing closing brace, a trailing comma, a byte that is not UTF-8, text after the
  // value, an unknown escape, and no text at all.
  for (std::string bad : {R"({"sandboxes": [{"sandbox_id": "a"}])", R"({"sandboxes": [1,]})",
                          "{\"sandboxes\": [{\"name\": \"\xff\"}]}", R"({"a": 1} x)",
                          R"({"sandboxes": [{"id": "\x"}]})", ""}) {
    ListPage page;
    EXPECT_FALSE(decode_list_page(bad, page)) << bad;
  }
  // The brackets balance, so only the depth can be refused: 130 arrays inside three enclosing
  // levels make 133.
  ListPage deep;
  EXPECT_FALSE(decode_list_page(
      R"({"sandboxes": [{"x": )" + std::string(130, '[') + std::string(130, ']') + "}]}", deep));
}

// Texts around the edges of the JSON grammar: the page decoder accepts exactly what the
// general reader accepts and reads the same page; every prefix of a reply and every reply
// with one byte changed are checked too.
TEST(SbxListing, PageDecoderAcceptsWhatTheGeneralReaderAccepts) {
  const std::string base = "http://h:8/v1/namespaces/ns/sandboxes";
  // The verdicts are compared first, and the contents only when both readers accepted the text,
  // because there is no tree to read otherwise.
  const auto same_as_general_reader = [&](const std::string& text) {
    ListPage from_bytes;
    const bool decoded = decode_list_page(text, from_bytes).has_value();
    auto tree = support::parse_json(text, {.allow_duplicate_keys = true});
    EXPECT_EQ(decoded, tree.has_value()) << text;
    if (!decoded || !tree) return;
    const ListPage parsed = list_page(*tree);
    for (ListFilter filter : {ListFilter{.all = true}, ListFilter{.archived = true}}) {
      ListPrinter a(filter, Timestamp{1767225600, 0});
      ListPrinter b(filter, Timestamp{1767225600, 0});
      EXPECT_EQ(a.page(from_bytes), b.page(parsed)) << text;
    }
    EXPECT_EQ(next_page_url(base, from_bytes), next_page_url(base, parsed)) << text;
  };
  // Inside a page these sit below three levels and reach depths of 129 and 130; the bare runs
  // further down reach 126, 127 and 128. Only agreement is required, not a particular limit.
  const std::string nested = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::string edges[] = {
      " \t\r\n{ \"sandboxes\" :\n[ { \"sandbox_id\" : \"a\" } ] , \"next_token\" : \"n\" } \n",
      R"({"sand\u0062oxes": [{"sandbox\u005fid": "esc", "n\u0061me": "x\/y\\z"}],
          "next\u005ftoken": "t\u00e9"})",
      "{\"sandboxes\": [{\"name\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\", \"status\": "
      "\"\xe2\x82\xac\"}]}",
      "{\"sandboxes\": [{\"x\xc3\xa9\": \"\xc3\xa9\", \"sandbox_id\": \"v\"}]}",
      "{\"sandboxes\": [{\"extra\": \"\xc3\"}]}",
      "{\"sandboxes\": [{\"extra\": \"\xed\xa0\x80\"}]}",
      "{\"sandboxes\": [{\"e\xc0\xaf\": 1}]}",
      "{\"sandboxes\": [{\"extra\": \"tab\there\"}]}",
      R"({"sandboxes": [{"extra": "\ud800"}]})",
      R"({"sandboxes": [{"extra": 1e400}]})",
      R"({"sandboxes": [{"extra": 1e-400, "cpus": 01}]})",
      R"({"sandboxes": [{"extra": -}]})",
      R"({"sandboxes": [{"extra": 1.}]})",
      R"({"sandboxes": [{"extra": [1, 2.5e3, -0, true, false, null, {}, [], ""]}]})",
      R"({"sandboxes": [{"extra": nul}]})",
      R"({"sandboxes": [{"extra": True}]})",
      R"({"sandboxes": [{"extra": {"a": 1,}}]})",
      R"({"sandboxes": [{"extra": {"a" 1}}]})",
      R"({"sandboxes": [{"extra": {1: 1}}]})",
      R"({"sandboxes": [{"extra": [1 2]}]})",
      R"({"sandboxes": [], "pagination": {"next": "p", "next": 3}, "next_token": "t"})",
      R"({"sandboxes": [{"resources": {"cpus": 123456789012345678901234567890}}]})",
      R"({"sandboxes": [{"sandbox_id": "a"}]}{})",
      R"({"sandboxes": [{"extra": )" + nested + "}]}",
      R"({"sandboxes": [{"extra": )" + too_deep + "}]}",
      nested,
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      "[]",
      "null",
      "-1",
      "\"\\u00e9\"",
      "  ",
  };
  for (const auto& text : edges) same_as_general_reader(text);

  const std::string reply =
      R"({"sandboxes": [{"sandbox_id": "a\"b", "name": "w", "status": "running",
          "resources": {"cpus": 1.5, "memory_mb": 512}, "created_at": "2026-01-01T00:00:00Z",
          "extra": [null, true, {"k": -2e1}]}], "pagination": {"next_token": "\u00e9"}})";
  // At n = 0 the prefix is the empty text. The uncut reply is covered too, whenever the
  // replacement equals the byte already there.
  for (std::size_t n = 0; n < reply.size(); ++n) {
    same_as_general_reader(reply.substr(0, n));
    // These bytes open or close strings and containers, start an escape, extend a number, or are
    // illegal inside a string: a raw control character and a byte that UTF-8 never uses.
    for (char c : {'"', '\\', ',', '}', ']', '0', 'x', ' ', '\x01', '\xff'}) {
      std::string changed = reply;
      changed[n] = c;
      same_as_general_reader(changed);
    }
  }
}

// Setting one paging parameter removes the others, so the stale nextToken=abc goes along with
// cursor=1. Other parameters stay in place, and the new one is put before the fragment.
TEST(SbxListing, SetQueryParamReplacesPagingParameters) {
  EXPECT_EQ(*set_query_param("http://h/s?status=running&nextToken=abc&cursor=1#f", "cursor", "x"),
            "http://h/s?status=running&cursor=x#f");
  EXPECT_EQ(*set_query_param("http://h/s", "nextToken", "t"), "http://h/s?nextToken=t");
  EXPECT_EQ(set_query_param("not a url", "k", "v").error(),
            "sandbox list URL should be absolute and valid");
}

}  // namespace
}  // namespace qm::cli::sbx
