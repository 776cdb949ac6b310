// Every list command's table is charged against what its reply may make qm hold: a reply of
// many records with one wide cell, which widens every row of its column, is refused by the
// command's own name, and the same records with an ordinary cell are shown.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/app/applications.hpp"
#include "cli/commands/cron/ls.hpp"
#include "cli/commands/fs/ls.hpp"
#include "cli/commands/git/branch/ls.hpp"
#include "cli/commands/sbx/image/catalogue.hpp"
#include "cli/commands/sbx/session/session_commands.hpp"
#include "cli/commands/sbx/shared/mount_table.hpp"
#include "cli/commands/sbx/shared/snapshot_table.hpp"
#include "cli/commands/secrets/ls.hpp"
#include "cli/commands/ssh_keys.hpp"
#include "cli/table.hpp"

namespace qm::cli {
namespace {

using nlohmann::json;
using Render = std::function<std::expected<std::string, CliError>(
    std::size_t count, const std::string& first, std::size_t limit)>;

// `count` records, the first of which has `first` as its first cell's text.
template <typename T>
std::vector<T> records(std::size_t count, const std::string& first, T (*make)(std::string)) {
  // `make` runs once for the filler record, which is copied `count` times, and once more for the
  // first record. With a count of zero, `front()` would be undefined, hence the check.
  std::vector<T> out(count, make("a"));
  if (count > 0) out.front() = make(first);
  return out;
}

// The counterpart of `records` for listings that read raw JSON. `key` is the field shown in the
// first column, and each filler item is an object such as {"id": "a"}.
std::vector<json> json_items(std::size_t count, const std::string& first, const char* key) {
  std::vector<json> out(count, json{{key, "a"}});
  if (count > 0) out.front() = json{{key, first}};
  return out;
}

TEST(ListingRows, EachListingChargesItsRowsAgainstTheReplysBound) {
  struct Case {
    // The text the command's refusal must begin with; the loop appends the shared remainder.
    const char* failure;
    // Hides each renderer's own parameters behind one signature, so that the loop can drive them
    // all alike.
    Render render;
  };
  const Case cases[] = {
      {"failed to list secrets",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         return render_secrets(records<sdk::secrets::Secret>(
                                   n, first,
                                   +[](std::string s) {
                                     // The varying text goes into the second field, because the
                                     // final check needs it in the first column of the table. The
                                     // unary plus turns the lambda into the plain function pointer
                                     // that `records` takes.
                                     return sdk::secrets::Secret{"id", s, "t"};
                                   }),
                               limit);
       }},
      {"failed to list cron schedules",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         return render_cron_schedules("app",
                                      records<sdk::CronSchedule>(
                                          n, first,
                                          +[](std::string s) {
                                            return sdk::CronSchedule{s, "app", "* * * * *",
                                                                     0, {},    true};
                                          }),
                                      limit);
       }},
      {"failed to list file systems",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         return render_file_systems(records<sdk::file_systems::FileSystem>(
                                        n, first,
                                        +[](std::string s) {
                                          // Only the name is set; the other fields keep their
                                          // defaults.
                                          sdk::file_systems::FileSystem f;
                                          f.name = s;
                                          return f;
                                        }),
                                    false, limit);
       }},
      {"failed to list ssh keys",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         return render_ssh_keys(records<sdk::ApiSshKey>(
                                    n, first,
                                    +[](std::string s) {
                                      return sdk::ApiSshKey{s, "k", "ed25519", "SHA256:x", "t", {}};
                                    }),
                                limit);
       }},
      {"failed to list branches",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         return git::render_branch_table(records<sdk::Branch>(
                                             n, first,
                                             +[](std::string s) {
                                               return sdk::Branch{s, "refs/heads/x", "0"};
                                             }),
                                         limit);
       }},
      {"failed to show mounts",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         return sbx::mount_table_text(records<sdk::FileSystemMount>(
                                          n, first,
                                          +[](std::string s) {
                                            return sdk::FileSystemMount{s, "/mnt"};
                                          }),
                                      limit);
       }},
      {"failed to list PTY sessions",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         return render_pty_table(
             records<PtySessionEntry>(
                 n, first, +[](std::string s) { return PtySessionEntry{s, {}, {}, {}, {}, {}}; }),
             limit);
       }},
      {"failed to list snapshots",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         // A fixed timestamp is passed in place of the current time, so the output does not depend
         // on when the test runs.
         return sbx::snapshot_list_text(json_items(n, first, "id"), Timestamp{}, limit);
       }},
      {"failed to list applications",
       [](std::size_t n, const std::string& first, std::size_t limit) {
         // The items are wrapped under "applications" because this renderer takes the whole reply
         // object rather than a list.
         return app::render_applications(json{{"applications", json_items(n, first, "name")}},
                                         "https://c", "o", "p", limit);
       }},
      {"failed to list images",
       [](std::size_t n, const std::string& first,
          std::size_t limit) -> std::expected<std::string, CliError> {
         // Images are gathered page by page, so the limit is applied while a page is added and not
         // when the text is made. The lambda spells out its return type because its two return
         // statements have different types.
         auto items = json_items(n, first, "name");
         sbx::image::ImageListing listing(false);
         if (auto added = listing.add_page(items, limit); !added)
           return std::unexpected(added.error());
         return listing.text();
       }},
  };
  // The argument stands for the size of the reply: 10,000 records such as {"id":"a"}, at 10 bytes
  // each, make about 100,000 bytes.
  const std::size_t limit = reply_memory_limit(100000);
  // Built from the computed limit, so the expected message follows it if the formula changes.
  const std::string refused =
      ": the rows would take more than " + std::to_string(limit) + " bytes of memory to show";
  for (const auto& c : cases) {
    // About 100 KB of records, each row wider than 2 KiB.
    auto wide = c.render(10000, std::string(2048, 'w'), limit);
    // Stops here on success, since reading `error()` from a result that holds a value is
    // undefined.
    ASSERT_FALSE(wide) << c.failure;
    EXPECT_EQ(wide.error().text(), c.failure + refused);
    // The same number of records under the same limit, so the width of one cell is all that
    // separates this accepted case from the refused one.
    auto shown = c.render(10000, "w", limit);
    ASSERT_TRUE(shown) << c.failure << ": " << shown.error().text();
    // Looks for a line that starts with the table's border followed by the cell `w`, which shows
    // that the record became a row with this text in its first column.
    EXPECT_NE(shown->find("\n│ w "), std::string::npos) << c.failure;
  }
}

}  // namespace
}  // namespace qm::cli
