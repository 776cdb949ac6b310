/*
 * Checks saving and loading of logins in a TOML file whose tables are named by server URL. Each
 * test has its own temporary home, and `env` points HOME there, so the user's real file is not
 * touched. Saved files are read back by load_credentials and also by Python's TOML reader, which
 * catches output that the program's own parser alone would accept. The tests go from URL spelling
 * and lookup order to backups, links, ownership, file modes and error texts; those that need a
 * file of another user run as root and are skipped otherwise.
 */
#include "cli/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "cli/defaults.hpp"
#include "cli/settings.hpp"
#include "unit/core_test_support.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class CredentialsTest : public ::testing::Test {
 protected:
  // Must stay above `env`: members are initialised in declaration order, and `env` asks `home` for
  // its path.
  testing::TempDir home;
  support::EnvLookup env = testing::fixed_env({{"HOME", home.path().string()}});

  // Where the code under test is expected to put the file, given HOME alone.
  fs::path file() { return home / ".config" / "quillmarsh" / "credentials.toml"; }
  // Gives the file as one line of JSON with sorted keys, as the expected strings below show. A
  // file Python cannot read becomes a marker text, so the comparison fails with a readable
  // difference.
  std::string python_view() {
    return testing::python_toml_as_json(file()).value_or("<unreadable>");
  }
};

TEST_F(CredentialsTest, RoundTripReadByPython) {
  // With no file yet there is simply no login; this is not an error.
  EXPECT_EQ(load_credentials("https://api.example.com", env), std::nullopt);
  ASSERT_TRUE(
      save_credentials(" HTTPS://API.Example.com:443/ ", "tok \"1\"", "org-1", "proj-1", env));
  EXPECT_EQ(testing::file_mode(file()), 0600u);
  EXPECT_EQ(python_view(),
            "{\"https://api.example.com\": {\"organization\": \"org-1\", \"project\": "
            "\"proj-1\", \"token\": \"tok \\\"1\\\"\"}}\n");
  // The fields are token, organization and project, in that order.
  CredentialsEntry expected{"tok \"1\"", "org-1", "proj-1"};
  EXPECT_EQ(load_credentials("https://api.example.com", env), expected);
  EXPECT_EQ(load_credentials("https://api.example.com/", env), expected);
  EXPECT_EQ(load_credentials("https://api.other.com", env), std::nullopt);
}

TEST_F(CredentialsTest, ModeTightenedOnExistingFile) {
  write_text(file(), "");
  // This is mode 0744. The save must end at 0600, which takes away the owner's execute bit as well
  // as the read bits of the others.
  fs::permissions(file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(save_credentials("https://a", "t", std::nullopt, std::nullopt, env));
  EXPECT_EQ(testing::file_mode(file()), 0600u);
}

TEST_F(CredentialsTest, LookupOrder) {
  // In byte order 'H' (0x48) comes before 'h' (0x68), so the "upper" entry is met before the one
  // whose token is a number. The key with leading spaces would come before c-normal in such a
  // scan, so getting c-normal shows that the normalised key is tried before the scan.
  write_text(file(),
             "token = \"top-level\"\n"
             "[\"HTTPS://API.Example.com/\"]\ntoken = \"upper\"\n"
             "[\"https://api.example.com//\"]\ntoken = 7\n"
             "[\"https://b.example.com/x/\"]\nproject = \"p\"\n"
             "[\"https://B.example.com/x\"]\ntoken = \"b-second\"\norganization = 3\n"
             "[\"  https://c.example.com  \"]\ntoken = \"c-spaced\"\n"
             "[\"https://c.example.com\"]\ntoken = \"c-normal\"\n");
  // No exact key: the keys that normalise to the URL, in byte order; invalid entries skipped.
  EXPECT_EQ(load_credentials("https://api.example.com", env),
            (CredentialsEntry{"upper", std::nullopt, std::nullopt}));
  // A string-less entry is passed over; a non-string organization counts as absent.
  EXPECT_EQ(load_credentials("https://b.example.com/x", env),
            (CredentialsEntry{"b-second", std::nullopt, std::nullopt}));
  // The exact (trimmed) key first, then the normalised key.
  EXPECT_EQ(load_credentials("https://c.example.com/", env).value().token, "c-normal");
  // Nothing matches: the top-level token, alone.
  EXPECT_EQ(load_credentials("https://nowhere.example.com", env),
            (CredentialsEntry{"top-level", std::nullopt, std::nullopt}));
}

// Neither key is spelled like the URL asked for. The one with a single slash is a prefix of the
// other and so sorts first.
TEST_F(CredentialsTest, TwoSpellingsFirstValidInKeyOrderWins) {
  write_text(file(),
             "[\"https://api.example.com/\"]\ntoken = \"slash\"\n"
             "[\"https://api.example.com//\"]\ntoken = \"two-slashes\"\n");
  EXPECT_EQ(load_credentials("https://api.example.com", env).value().token, "slash");
}

TEST_F(CredentialsTest, SaveMergesSpellingsAndKeepsOthers) {
  // Two spellings of one server, plus an entry with an `extra` array that CredentialsEntry has no
  // field for. The save must fold the first two into one and still carry over what it does not
  // know.
  write_text(file(),
             "token = \"top\"\n"
             "[\"https://api.example.com/\"]\ntoken = \"old1\"\norganization = \"old-org\"\n"
             "[\"HTTPS://api.example.com\"]\ntoken = \"old2\"\n"
             "[\"https://other.example.com\"]\ntoken = \"other\"\nextra = [1, 2]\n");
  ASSERT_TRUE(save_credentials("https://api.example.com", "new", std::nullopt, std::nullopt, env));
  // One entry under the normalised key, without the old organization; the rest unchanged.
  EXPECT_EQ(python_view(),
            "{\"https://api.example.com\": {\"token\": \"new\"}, \"https://other.example.com\": "
            "{\"extra\": [1, 2], \"token\": \"other\"}, \"token\": \"top\"}\n");
  EXPECT_EQ(load_credentials("https://api.example.com", env),
            (CredentialsEntry{"new", std::nullopt, std::nullopt}));
}

TEST_F(CredentialsTest, UnparsableFileIsKeptAsBackup) {
  // The table header lacks its closing bracket, so the whole text is refused although the token
  // line is well formed.
  std::string old = "[broken\ntoken = \"precious\"\n";
  write_text(file(), old);
  // Loading treats an unparsable file as no login; saving is what moves its contents aside.
  EXPECT_EQ(load_credentials("https://api.example.com", env), std::nullopt);

  std::ostringstream warnings;
  ASSERT_TRUE(save_credentials("https://api.example.com", "new", "o", std::nullopt, env, warnings));
  fs::path backup = file().parent_path() / "credentials.toml.bak";
  EXPECT_EQ(testing::read_text(backup), old);
  EXPECT_EQ(testing::file_mode(backup), 0600u);
  EXPECT_EQ(warnings.str(), "Warning: " + file().string() +
                                " could not be parsed; its old contents were saved to " +
                                backup.string() + "\n");
  // The new file starts from nothing: the token in the broken text is kept in the backup alone.
  EXPECT_EQ(python_view(),
            "{\"https://api.example.com\": {\"organization\": \"o\", \"token\": \"new\"}}\n");

  // A valid file makes no backup and no warning.
  std::ostringstream quiet;
  // Removed first, so that a backup found after the next save could only be a new one.
  fs::remove(backup);
  ASSERT_TRUE(save_credentials("https://api.example.com", "newer", "o", std::nullopt, env, quiet));
  EXPECT_EQ(quiet.str(), "");
  EXPECT_FALSE(fs::exists(backup));
}

// Each round breaks the file again and saves, which must take the next free name: .bak, then
// .bak.1, then .bak.2.
TEST_F(CredentialsTest, BackupsAreNeverOverwritten) {
  const fs::path dir = file().parent_path();
  const std::vector<std::string> names = {"credentials.toml.bak", "credentials.toml.bak.1",
                                          "credentials.toml.bak.2"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string old = "[broken " + std::to_string(i) + "\n";
    write_text(file(), old);
    std::ostringstream warnings;
    ASSERT_TRUE(save_credentials("https://api.example.com", "new", std::nullopt, std::nullopt, env,
                                 warnings));
    EXPECT_NE(warnings.str().find((dir / names[i]).string()), std::string::npos) << warnings.str();
  }
  // Read after the last save, so a later backup written over an earlier one would show up here.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(testing::read_text(dir / names[i]), "[broken " + std::to_string(i) + "\n");
    EXPECT_EQ(testing::file_mode(dir / names[i]), 0600u);
  }
}

TEST_F(CredentialsTest, UnwritableDirectoryFailsWithIo) {
  // A plain file in the way makes the save fail for root too, whereas permission bits would not
  // stop root.
  write_text(home / ".config", "a file where the directory should be");
  auto r = save_credentials("https://a", "t", std::nullopt, std::nullopt, env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CliError::Io>());
}

// Keys carried over from the old file are written so that the file still reads, whatever
// they hold; the login's own entry survives them.
TEST_F(CredentialsTest, OddKeysAndValuesSurviveASave) {
  // Covers an apostrophe, a tab, an empty key, a non-ASCII letter, a newline in a table name and
  // both kinds of quote in a value. Each needs quoting or escaping when written back.
  write_text(file(),
             "\"owner's\" = \"laptop\"\n"
             "\"tab\\tkey\" = \"a\\nb\"\n"
             "\"\" = \"empty key\"\n"
             "\"b\\u00fccher\" = \"\\u00e9\"\n"
             "[\"new\\nline\"]\n\"it's\" = { \"x y\" = \"'\\\"\" }\n");
  ASSERT_TRUE(save_credentials("https://api.example.com", "tok'\t\"\n\xC3\xA9", "org's",
                               std::string(), env));
  // The project was given as an empty string and comes back as one, distinct from an absent
  // project.
  EXPECT_EQ(load_credentials("https://api.example.com", env),
            (CredentialsEntry{"tok'\t\"\n\xC3\xA9", "org's", ""}));
  EXPECT_EQ(
      python_view(),
      "{\"\": \"empty key\", \"b\\u00fccher\": \"\\u00e9\", \"https://api.example.com\": "
      "{\"organization\": \"org's\", \"project\": \"\", \"token\": \"tok'\\t\\\"\\n\\u00e9\"}, "
      "\"new\\nline\": {\"it's\": {\"x y\": \"'\\\"\"}}, \"owner's\": \"laptop\", "
      "\"tab\\tkey\": \"a\\nb\"}\n");
  // A second save reads the first one's file.
  ASSERT_TRUE(save_credentials("https://b.example.com", "b", std::nullopt, std::nullopt, env));
  // The first save's output has now been parsed and written once more, and the token is still the
  // same bytes.
  EXPECT_EQ(load_credentials("https://api.example.com", env).value().token, "tok'\t\"\n\xC3\xA9");
}

// A value that no TOML text can hold is an error before anything is written.
TEST_F(CredentialsTest, UnwritableValueLeavesTheOldFile) {
  // The byte 0xFF used below cannot occur in UTF-8, which TOML text has to be. The error must come
  // before the file is replaced, so this text is compared again afterwards.
  const std::string old = "[\"https://api.example.com\"]\ntoken = \"old\"\n";
  write_text(file(), old);
  auto r =
      save_credentials("https://api.example.com", "bad \xFF byte", std::nullopt, std::nullopt, env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CliError::TomlSer>());
  EXPECT_EQ(testing::read_text(file()), old);
  // No temporary file is left beside it; the lock file stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".credentials.toml.lock", "credentials.toml"}));
}

// Settings and credentials files are TOML 1.1: an entry written with its additions is found.
TEST_F(CredentialsTest, ReadsTomlOnePointOne) {
  // Needs four additions: line breaks and a trailing comma inside an inline table, the \x41 and \e
  // escapes, and a time without seconds. `when` has nothing to do with the login, but a parser
  // that refused it would lose the whole file.
  write_text(file(),
             "\"https://api.example.com\" = {\n"
             "  token = \"\\x41\\e\",\n"
             "  organization = \"o\",\n"
             "}\n"
             "when = 07:30\n");
  // \x41 is the letter A and \e is the escape character 0x1B.
  EXPECT_EQ(load_credentials("https://api.example.com", env),
            (CredentialsEntry{"A\x1B", "o", std::nullopt}));
}

// A credentials file that is a link (a dotfiles checkout) stays one; the file it names gets
// the new contents, unless another user owns it.
TEST_F(CredentialsTest, SaveWritesThroughALink) {
  testing::TempDir dotfiles;
  write_text(dotfiles / "creds.toml", "[\"https://other.example.com\"]\ntoken = \"kept\"\n");
  // create_symlink does not make missing parent folders.
  fs::create_directories(file().parent_path());
  fs::create_symlink(dotfiles / "creds.toml", file());
  ASSERT_TRUE(save_credentials("https://api.example.com", "new", std::nullopt, std::nullopt, env));
  // Renaming a new file over the link would have replaced it and left the checkout with the old
  // contents.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(testing::python_toml_as_json(dotfiles / "creds.toml"),
            "{\"https://api.example.com\": {\"token\": \"new\"}, \"https://other.example.com\": "
            "{\"token\": \"kept\"}}\n");
  EXPECT_EQ(testing::file_mode(dotfiles / "creds.toml"), 0600u);
  // One entry is left beside the target, creds.toml itself, so no temporary, lock or backup file
  // stays in the checkout.
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles.path()), fs::directory_iterator()), 1);

  // The checks above have already run for an ordinary user; the rest needs chown.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give files away";
  ASSERT_EQ(::chown((dotfiles / "creds.toml").c_str(), 4242, 4242), 0);
  const std::string before = testing::read_text(dotfiles / "creds.toml");
  auto r = save_credentials("https://api.example.com", "newer", std::nullopt, std::nullopt, env);
  ASSERT_FALSE(r);
  // The error names the file behind the link, since its owner is the one that counts.
  EXPECT_EQ(r.error().text(), "Cannot save configuration: '" + (dotfiles / "creds.toml").string() +
                                  "' is owned by another user (uid 4242)");
  EXPECT_EQ(testing::read_text(dotfiles / "creds.toml"), before);
  // Nor is it read.
  EXPECT_EQ(load_credentials("https://other.example.com", env), std::nullopt);
}

// A credentials file, or its folder, of another user is neither read nor written: whoever could
// write it could hand the user their own token.
TEST_F(CredentialsTest, OtherUsersFileOrFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give files away";
  const fs::path dir = file().parent_path();
  // The first round gives away the file, the second its folder. Either one alone must be enough to
  // refuse, and the error names the one concerned.
  for (const fs::path& owned : {file(), dir}) {
    SCOPED_TRACE(owned.string());
    write_text(file(), "[\"https://api.example.com\"]\ntoken = \"planted\"\n");
    ASSERT_EQ(::chown(owned.c_str(), 4242, 4242), 0);
    EXPECT_EQ(load_credentials("https://api.example.com", env), std::nullopt);
    auto r = save_credentials("https://api.example.com", "mine", std::nullopt, std::nullopt, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cannot save configuration: '" + owned.string() +
                                    "' is owned by another user (uid 4242)");
    EXPECT_EQ(testing::read_text(file()), "[\"https://api.example.com\"]\ntoken = \"planted\"\n");
    // Handing it back to root leaves the folder as the one foreign item in the second round, and
    // lets the load after the loop succeed.
    ASSERT_EQ(::chown(owned.c_str(), 0, 0), 0);
  }
  // Root's are fine.
  EXPECT_EQ(load_credentials("https://api.example.com", env).value().token, "planted");
}

// Every folder made for the file is the owner's alone, whatever the umask.
TEST_F(CredentialsTest, FoldersArePrivateUnderAnyUmask) {
  // The two extremes: umask 0 removes no bits, so a careless mode would stay open, while 0777
  // removes them all and turns a requested 0700 into 0. The expected 0700 therefore cannot come
  // from the mode given to mkdir alone.
  for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // The folders must be made anew under each mask; those of the previous round would prove
    // nothing.
    fs::remove_all(home / ".config");
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    const mode_t old_umask = ::umask(mask);
    auto r = save_credentials("https://a", "t", std::nullopt, std::nullopt, env);
    ::umask(old_umask);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(testing::file_mode(home / ".config"), 0700u);
    EXPECT_EQ(testing::file_mode(home / ".config" / "quillmarsh"), 0700u);
    EXPECT_EQ(testing::file_mode(file()), 0600u);
  }
}

// What a save cannot do it says, naming the path and the step; a check before a login gives
// the same error, and neither leaves a temporary file.
TEST_F(CredentialsTest, SaveErrorsNamePathAndStep) {
  const fs::path dir = file().parent_path();
  struct Case {
    std::string name;
    // Builds the obstacle on disk; it runs after the previous case has been cleared away.
    std::function<void()> make;
    std::string error;
  };
  // A FIFO without a writer would block a plain open for reading, so a file's kind has to be found
  // out without waiting on it. The size case is one byte past the limit, the smallest file that
  // must be refused.
  std::vector<Case> cases = {
      {"folder a file", [&] { write_text(dir, "x"); },
       "Cannot create configuration directory: '" + dir.string() + "' exists as a file"},
      {"parent a file", [&] { write_text(home / ".config", "x"); },
       "IO error: cannot create the folder " + dir.string() + ": Not a directory (os error 20)"},
      {"file a folder", [&] { fs::create_directories(file()); },
       "IO error: cannot read " + file().string() + ": not a regular file: a directory"},
      {"file a FIFO",
       [&] {
         fs::create_directories(dir);
         // ASSERT_EQ returns from the lambda, not from the test, and so needs a lambda that
         // returns void.
         ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
       },
       "IO error: cannot read " + file().string() + ": not a regular file: a named pipe (FIFO)"},
      {"file past the limit",
       [&] {
         // resize_file needs an existing file, so an empty one is written first.
         write_text(file(), "");
         fs::resize_file(file(), kSettingsFileLimit + 1);
       },
       "IO error: cannot read " + file().string() + ": larger than 1 MiB"},
      {"lock a folder", [&] { fs::create_directories(dir / ".credentials.toml.lock"); },
       "IO error: cannot lock " + (dir / ".credentials.toml.lock").string() +
           ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / ".config");
    c.make();
    // Runs before the save, so the check has to find the obstacle by itself and not through
    // something the save left behind.
    auto check = check_credentials_saveable(env);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().text(), c.error);
    auto r = save_credentials("https://a", "t", std::nullopt, std::nullopt, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // In the first two cases `dir` is a file or cannot exist, and iterating over it would throw.
    if (fs::is_directory(dir)) {
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".qm-"), std::string::npos) << e.path();
    }
  }
  fs::remove_all(home / ".config");
  // With nothing there the check passes: folders that are merely missing are no obstacle.
  EXPECT_TRUE(check_credentials_saveable(env));
}

TEST(MatchingCredentialKeys, ByteOrder) {
  auto t = support::parse_toml(
      "\"https://a.example.com\" = 1\n\"HTTPS://A.EXAMPLE.COM/\" = 2\n\"https://b\" = 3\n"
      "\"https://a.example.com:443//\" = 4\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(matching_credential_keys(*t, "https://a.example.com"),
            (std::vector<std::string>{"HTTPS://A.EXAMPLE.COM/", "https://a.example.com",
                                      "https://a.example.com:443//"}));
}

}  // namespace
}  // namespace qm::cli
