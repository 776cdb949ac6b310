/*
 * Exercises the fast-clone helpers from manifest checks to cached files, refs, locks and the clone
 * call itself, using temporary directories and, where git has the last word, real git commands.
 * The Fixture builds a small repository and one pack of it, whose hash, pack and index then feed
 * the verify and install tests. Many cases change one thing in an input that was just accepted and
 * compare the exact error text, so the wording and the order of the checks are part of what is
 * pinned down. Tests that alter state of the whole process, such as the umask or git's environment
 * variables, put it back before they end.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "cli/fastclone/cache.hpp"
#include "cli/fastclone/fast_clone.hpp"
#include "cli/fastclone/git_process.hpp"
#include "cli/fastclone/install.hpp"
#include "cli/fastclone/manifest.hpp"
#include "cli/fastclone/prune.hpp"
#include "cli/fastclone/verify.hpp"
#include "git_objects/error.hpp"
#include "support/crypto.hpp"
#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"
#include "support/net/url_resolve.hpp"
#include "unit/core_test_support.hpp"

namespace qm::cli::fastclone {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_capture;
using testing::shell_quote;
using testing::write_text;

// The exported variables hold for the whole command chain, so the machine's git settings cannot
// change the outcome and commits work without a configured identity. The output keeps its final
// newline, which is why callers cut object names to 40 characters. A failed command marks the test
// as failed but still returns, with an empty string, so use this only for commands that must
// succeed.
std::string sh(const fs::path& dir, const std::string& command) {
  auto out = run_capture("cd " + shell_quote(dir.string()) +
                         " && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                         "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t "
                         "GIT_COMMITTER_EMAIL=t@e && " +
                         command);
  EXPECT_TRUE(out) << command;
  return out.value_or("");
}

// Dereferences the parse result unchecked, so it is only for well-formed names. Upper-case digits
// are accepted too, and hex() gives them back in lower case.
ObjectId id(const std::string& hex) {
  return *git_objects::parse_object_id(hex);
}

// A repository with two commits and a pack of all its objects.
struct Fixture {
  // Must be declared before repo, whose initializer reads it: members are initialized in the order
  // of their declaration.
  testing::TempDir dir;
  fs::path repo = dir / "repo";
  std::string pack_hash;
  fs::path pack, idx;

  Fixture() {
    fs::create_directories(repo);
    // Two commits that add one file each give six objects: two commits, two trees and two blobs.
    // The index test counts on that number.
    sh(repo,
       "git init -q -b main && printf 'a\\n' > a && git add a && git commit -qm one && "
       "printf 'b\\n' > b && git add b && git commit -qm two");
    // git pack-objects reads the object list from its input, writes pack-<hash>.pack and
    // pack-<hash>.idx, and prints the hash.
    pack_hash = sh(
        repo, "mkdir -p ../out && git rev-list --objects --all | git pack-objects -q ../out/pack");
    // Drops the newline after the 40 hex digits, which would otherwise end up in both file names
    // and break id().
    pack_hash.resize(40);
    pack = dir / "out" / ("pack-" + pack_hash + ".pack");
    idx = dir / "out" / ("pack-" + pack_hash + ".idx");
  }
  std::uint64_t size(const fs::path& p) const { return fs::file_size(p); }
};

// Sets the cheap check of a cached pack (size, header, trailer) beside the full one, which also
// needs a digest computed over the body.
TEST(FastCloneVerify, PackFile) {
  Fixture f;
  auto hash = id(f.pack_hash);
  auto n = f.size(f.pack);
  EXPECT_TRUE(verify_cached_pack(n, hash, f.pack));
  // The digest is computed apart from the check and handed to verify_pack_file, so a caller that
  // has already hashed the bytes need not read the file twice.
  auto digest = pack_body_digest(f.pack);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, hash);
  EXPECT_TRUE(verify_pack_file(n, hash, f.pack, *digest));

  auto p = f.pack.string();
  EXPECT_EQ(verify_cached_pack(n + 1, hash, f.pack).error().text(),
            fmt::format("pack cache {} has {} bytes, expected {}", p, n, n + 1));
  // A well-formed hash that is not this pack's, so size and header pass and the trailer comparison
  // is what fails.
  auto other = id(std::string(40, 'a'));
  EXPECT_EQ(verify_cached_pack(n, other, f.pack).error().text(),
            fmt::format("pack cache {} trailer is {}, expected {}", p, f.pack_hash, other.hex()));

  // A byte changed in the middle keeps header and trailer: only the full hash sees it.
  auto bytes = read_text(f.pack);
  // XOR with a non-zero value is certain to change the byte and keeps the length, so the size
  // check cannot be what notices it.
  bytes[bytes.size() / 2] ^= 0x55;
  auto bad = f.dir / "bad.pack";
  write_text(bad, bytes);
  // Acceptance is the expected result here: the quick check does not read the body, so a caller
  // who needs the contents proven has to use the digest as well.
  EXPECT_TRUE(verify_cached_pack(n, hash, bad));
  auto bad_digest = pack_body_digest(bad);
  ASSERT_TRUE(bad_digest);
  EXPECT_FALSE(verify_pack_file(n, hash, bad, *bad_digest));

  auto small = f.dir / "small.pack";
  // 4 + 27 = 31 bytes, one less than the smallest possible pack: a 12-byte header and a 20-byte
  // trailer. The expected size is 31 too, so the length rule is what refuses it.
  write_text(small, "PACK" + std::string(27, '\0'));
  EXPECT_EQ(verify_cached_pack(31, hash, small).error().text(),
            fmt::format("pack cache {} is too short", small.string()));
  // The same file with 32 expected reports the size instead, which shows that the size is compared
  // before the minimum length.
  EXPECT_EQ(verify_cached_pack(32, hash, small).error().text(),
            fmt::format("pack cache {} has 31 bytes, expected 32", small.string()));
  // 4 + 40 = 44 bytes pass both size rules. The trailer is wrong as well, but the header is
  // reported first.
  write_text(small, "KCAP" + std::string(40, '\0'));
  EXPECT_EQ(verify_cached_pack(44, hash, small).error().text(),
            fmt::format("pack cache {} has bad PACK header", small.string()));
}

// A pack ends with the SHA-1 of what comes before it, and a reader of a stream cannot know which
// bytes are the last 20 until it ends. The hasher therefore has to keep the newest 20 bytes out of
// the digest, however the input is cut up.
TEST(FastCloneVerify, TrailerHasherHoldsBackTheLastTwentyBytes) {
  std::string data;
  // Since 31 is odd, the bytes repeat only after 256 steps, so a trailer taken from a slightly
  // wrong place would not match by chance.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 31));
  // 19, 20 and 21 lie around the size of the held-back part, 1 and 7 fill it over several calls,
  // and 5000 passes everything at once. Steps that do not divide 5000 end in a short piece: with
  // 7, the last update gets 2 bytes.
  for (std::size_t step : {1u, 7u, 19u, 20u, 21u, 1000u, 5000u}) {
    TrailerHasher h;
    for (std::size_t at = 0; at < data.size(); at += step)
      h.update(std::string_view(data).substr(at, step));
    // The digest covers the first 4980 bytes only. The trailer can still be read after finish().
    EXPECT_EQ(h.finish().bytes, support::sha1(std::string_view(data).substr(0, data.size() - 20)));
    EXPECT_EQ(h.trailer(), data.substr(data.size() - 20));
  }
}

// Follows the checks of a cached index in turn: size, the pack hash it names, its own checksum,
// and the error for a file too short to parse.
TEST(FastCloneVerify, IndexFile) {
  Fixture f;
  auto hash = id(f.pack_hash);
  auto n = f.size(f.idx);
  auto p = f.idx.string();
  EXPECT_TRUE(verify_cached_index(n, hash, f.idx));
  EXPECT_EQ(verify_cached_index(n + 5, hash, f.idx).error().text(),
            fmt::format("idx cache {} has {} bytes, expected {}", p, n, n + 5));
  auto other = id(std::string(40, 'b'));
  EXPECT_EQ(
      verify_cached_index(n, other, f.idx).error().text(),
      fmt::format("idx cache {} points at pack {}, expected {}", p, f.pack_hash, other.hex()));
  auto bytes = read_text(f.idx);
  // In a version 2 index the names start at 8 + 256 * 4 = 1032, so offset 1040 lies inside the
  // first object name. The pack hash near the end is untouched and still matches, which leaves the
  // checksum to find the change.
  bytes[1040] ^= 1;
  write_text(f.idx, bytes);
  EXPECT_EQ(verify_cached_index(n, hash, f.idx).error().text(),
            fmt::format("idx cache {} has bad checksum", p));
  // The expected size passed below is 100 as well, so the file gets past the size check and fails
  // in the parser.
  write_text(f.idx, std::string(100, 'x'));
  auto short_idx = verify_cached_index(100, hash, f.idx);
  EXPECT_EQ(short_idx.error().text(), fmt::format("parse idx {}", p));
  // The parser's own reason is kept beneath the outer message, which names only the file.
  EXPECT_EQ(short_idx.error().source()->source->text, "idx too short / truncated");
}

// Uses an object written by git itself, so the expected format is git's own and not a copy of it
// made by the test.
TEST(FastCloneVerify, LooseBlobWrittenByGit) {
  Fixture f;
  std::string content(70000, 'z');
  write_text(f.repo / "big", content);
  // git prints the object's name and stores it under objects/, with the first two hex digits as
  // the directory and the other 38 as the file name.
  auto oid = sh(f.repo, "git hash-object -w big").substr(0, 40);
  auto object = f.repo / ".git" / "objects" / oid.substr(0, 2) / oid.substr(2);
  EXPECT_TRUE(verify_loose_blob(object, id(oid), content.size()));
  auto p = object.string();
  // The header inside the stream reads "blob 70000", so a wrong expected size is reported from
  // there and the hash does not come into it.
  EXPECT_EQ(verify_loose_blob(object, id(oid), 5).error().text(),
            fmt::format("loose blob {} has header \"blob 70000\", expected \"blob 5\"", p));
  auto other = id(std::string(40, 'c'));
  EXPECT_EQ(verify_loose_blob(object, other, content.size()).error().text(),
            fmt::format("loose blob {} hashes to {}, expected {}", p, oid, other.hex()));
  // The stream must end the file, as git's fsck wants it; a cut stream fails too.
  auto compressed = read_text(object);
  auto copy = f.dir / "copy";
  // A single zero byte is among the extras because it is easily taken for padding, and a long run
  // because it does not end close to the stream.
  for (const std::string& extra :
       {std::string("trailing"), std::string(1, '\0'), std::string(40000, 'x')}) {
    write_text(copy, compressed + extra);
    EXPECT_EQ(verify_loose_blob(copy, id(oid), content.size()).error().text(),
              fmt::format("loose blob {} has bytes after its compressed stream", copy.string()));
  }
  write_text(copy, compressed.substr(0, compressed.size() / 2));
  EXPECT_FALSE(verify_loose_blob(copy, id(oid), content.size()));
  // The first byte is no valid zlib header, so inflating fails at once, unlike the cut stream
  // above, which begins well.
  write_text(copy, "not zlib at all");
  EXPECT_EQ(verify_loose_blob(copy, id(oid), content.size()).error().text(),
            fmt::format("inflate loose blob {}", copy.string()));
}

// A loose object cut anywhere is corrupt to git, even where every byte of the blob still
// inflates and only the end of the stream (its checksum) is gone: git refuses it on checkout,
// so the cache must not reuse it. Every cut is put to git as well.
TEST(FastCloneVerify, LooseBlobCutAnywhereIsRefusedAsGitRefusesIt) {
  Fixture f;
  std::string content;
  // Scattered digits compress badly, so the stored stream is long enough for many different cuts.
  // The largest product, 19999 * 7919, is about 158 million and fits an int.
  for (int i = 0; i < 20000; ++i) content += std::to_string(i * 7919 % 10007);
  write_text(f.repo / "big", content);
  auto oid = sh(f.repo, "git hash-object -w big").substr(0, 40);
  auto object = f.repo / ".git" / "objects" / oid.substr(0, 2) / oid.substr(2);
  // Each cut is made from this copy, not from the file already cut. git stores objects read-only,
  // hence the chmod below: without it an ordinary user could not rewrite the file in place.
  const auto whole = read_text(object);
  ASSERT_TRUE(verify_loose_blob(object, id(oid), content.size()));
  ::chmod(object.c_str(), 0644);
  // Does not go through sh(), which would record a test failure each time git refuses the object,
  // and refusal is what the loop wants to see.
  auto git_reads = [&] {
    return testing::run_capture(
               "cd " + shell_quote(f.repo.string()) +
               " && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git cat-file "
               "blob " +
               oid + " > /dev/null 2>&1")
        .has_value();
  };
  std::vector<std::size_t> cuts;
  // Goes byte by byte through the last 64 bytes, which hold the 4-byte checksum and the end of the
  // compressed data, where a reader is most likely to think it has everything.
  for (std::size_t cut = 1; cut <= 64 && cut < whole.size(); ++cut) cuts.push_back(cut);
  // Further in, about sixteen evenly spaced cuts are enough. Both loops stop short of the whole
  // length, so an empty file is not among the cases.
  for (std::size_t cut = 65; cut < whole.size(); cut += whole.size() / 16) cuts.push_back(cut);
  for (auto cut : cuts) {
    // Written under the object's real name, so that git and verify_loose_blob judge the same
    // bytes.
    write_text(object, whole.substr(0, whole.size() - cut));
    EXPECT_FALSE(git_reads()) << "git read the object without its last " << cut << " bytes";
    EXPECT_FALSE(verify_loose_blob(object, id(oid), content.size()))
        << "reused without its last " << cut << " bytes";
  }
  // With one byte gone, the content still inflates completely and hashes correctly; only the
  // checksum is incomplete. The message must therefore speak of the stream's end, not of a wrong
  // hash.
  write_text(object, whole.substr(0, whole.size() - 1));
  auto cut = verify_loose_blob(object, id(oid), content.size());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(),
            fmt::format("loose blob {} ends before its compressed stream does", object.string()));
  // With the bytes restored both readers accept the object again, so the refusals above came from
  // the cuts and not from the rewriting or the changed mode.
  write_text(object, whole);
  EXPECT_TRUE(git_reads());
  EXPECT_TRUE(verify_loose_blob(object, id(oid), content.size()));
}

TEST(FastCloneInstall, IndexListsExactlyThePackedObjects) {
  Fixture f;
  // git show-index prints an offset, a name and a checksum per line. The second field leaves 41
  // characters a line, 40 digits and a newline, which is the step of the loop below.
  auto listed = sh(f.repo, "git show-index < " + shell_quote(f.idx.string()) + " | cut -d' ' -f2");
  std::set<std::string> names;
  for (std::size_t at = 0; at + 40 <= listed.size(); at += 41) names.insert(listed.substr(at, 40));
  ASSERT_EQ(names.size(), 6u);  // two commits, two trees, two blobs
  for (const auto& name : names) {
    auto got = index_lists(f.idx, id(name));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got) << name;
    // Neighbours of every listed name, in the same fan-out bucket and beside it, are absent.
    for (int delta : {-1, 1}) {
      auto near = id(name);
      // The cast wraps at the ends, so a last byte of ff plus 1 becomes 00. That is still a
      // different name with the same first byte.
      near.bytes[19] = static_cast<std::uint8_t>(near.bytes[19] + delta);
      // A neighbour could itself be one of the packed objects, and then finding it would be right.
      if (names.count(near.hex())) continue;
      // value_or(true) turns an error into a failure of this check, so an unreadable index cannot
      // pass for a missing name.
      EXPECT_FALSE(index_lists(f.idx, near).value_or(true)) << near.hex();
    }
  }
  // First bytes 00 and ff fall into the first and last fan-out buckets. The first has no entry
  // before it to give its lower bound, and the last ends at the total count.
  for (auto edge : {std::string(40, '0'), std::string(40, 'f')})
    EXPECT_FALSE(index_lists(f.idx, id(edge)).value_or(true));
  write_text(f.dir / "short.idx", std::string(100, 'x'));
  // Looks at the result itself and not at the bool inside it: a truncated index has to be an
  // error, because "not listed" would be an answer about the object.
  EXPECT_FALSE(index_lists(f.dir / "short.idx", id(std::string(40, '0'))));
}

TEST(FastCloneCache, NamesKeepTheManifestsSpelling) {
  sdk::FastCloneManifest m;
  m.version = sdk::kFastCloneManifestVersion;
  // The id is in upper case and differs from the hash, so the paths below show that names are
  // built from the id and keep its letters as they came.
  m.packs.push_back({.pack_id = std::string(40, 'A'), .pack_hash = std::string(40, 'c')});
  m.large_blobs.push_back({.oid = std::string(40, 'b')});
  auto valid = validate_manifest(m);
  ASSERT_TRUE(valid) << valid.error().text();
  CacheLayout cache("/c");
  EXPECT_EQ(cache.pack(valid->packs[0]), "/c/pack-" + std::string(40, 'A') + ".pack");
  EXPECT_EQ(cache.index(valid->packs[0]), "/c/pack-" + std::string(40, 'A') + ".idx");
  EXPECT_EQ(cache.blob(valid->large_blobs[0]), "/c/blob-" + std::string(40, 'b') + ".loose");
  // The suffix has the form the pruning tests use, a process id and a number. The name must not
  // count as an artifact, or pruning would treat a file still being written as a finished one.
  auto temp = cache.blob_temp(valid->large_blobs[0], "7-9");
  EXPECT_EQ(temp, "/c/blob-" + std::string(40, 'b') + ".tmp-7-9");
  EXPECT_FALSE(is_artifact_name(temp.filename().native()));
  // These are bare file names without the directory, the same form prune_cache takes for the files
  // it must keep.
  EXPECT_EQ(cache.kept(*valid),
            (std::unordered_set<std::string>{"pack-" + std::string(40, 'A') + ".pack",
                                             "pack-" + std::string(40, 'A') + ".idx",
                                             "blob-" + std::string(40, 'b') + ".loose"}));
}

TEST(FastCloneRefs, RefNamesAgreeWithGitCheckRefFormat) {
  testing::TempDir dir;
  std::vector<std::string> names = {"refs/heads/main",
                                    "refs/tags/v1.0",
                                    "refs/pull/7/head",
                                    "config",
                                    "refs/heads/../x",
                                    "refs/heads/.hidden",
                                    "refs/heads/x.lock",
                                    "refs/heads/a b",
                                    "refs/heads/a~1",
                                    "refs/heads/a^",
                                    "refs/heads/a:b",
                                    "refs/heads/a?",
                                    "refs/heads/a*",
                                    "refs/heads/a[",
                                    "refs/heads/a\\b",
                                    "refs/heads/a@{1}",
                                    "refs/heads//a",
                                    "refs/heads/a/",
                                    "refs/heads/a.",
                                    "/refs/heads/a",
                                    "@",
                                    "refs/heads/a\nb",
                                    "refs/heads/\x7f",
                                    "refs/heads/@",
                                    "refs/heads/a.b",
                                    "refs/heads/ü"};
  for (const auto& name : names) {
    // git is the judge, so the list needs no expected values. With --allow-onelevel a name without
    // a slash, such as "config", is well formed; validate_manifest is stricter and refuses it as a
    // ref.
    bool git_ok =
        run_capture("git check-ref-format --allow-onelevel " + shell_quote(name) + " 2>/dev/null")
            .has_value();
    EXPECT_EQ(is_valid_ref_name(name), git_ok) << name;
  }
}

TEST(FastCloneRefs, ManifestChecks) {
  sdk::FastCloneManifest m;
  m.version = sdk::kFastCloneManifestVersion;
  std::string oid(40, 'A');
  m.refs = {{"refs/heads/main", oid}, {"HEAD", oid}};
  m.packs.push_back({.pack_id = oid, .pack_hash = oid});
  auto valid = validate_manifest(m);
  ASSERT_TRUE(valid);
  ASSERT_EQ(valid->refs.size(), 2u);
  EXPECT_EQ(valid->refs[1].name, "HEAD");
  EXPECT_EQ(valid->refs[1].oid, id(oid));
  EXPECT_EQ(valid->packs[0].pack_id.spelling, oid);
  // The manifest names no head, so main is chosen. The result points into valid->refs, hence the
  // comparison of addresses, and it lives no longer than that vector.
  EXPECT_EQ(valid->head_ref(), &valid->refs[0]);
  // Takes a copy, so a case can go on changing its manifest afterwards. An ASSERT in here leaves
  // only the lambda, and the cases after it still run.
  auto refused = [&](sdk::FastCloneManifest bad, const std::string& text) {
    auto r = validate_manifest(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  };
  // The refused manifests start from the accepted one with one thing altered, so the error can
  // have no other cause.
  auto bad = m;
  bad.version = 2;
  refused(bad, "unsupported fast-clone manifest version 2");
  bad = m;
  bad.head = "config";
  refused(bad, "fast-clone manifest has an invalid head \"config\"");
  bad = m;
  bad.refs.push_back({"config", oid});
  refused(bad, "fast-clone manifest has an invalid ref name \"config\"");
  bad = m;
  // 39 letters and a newline make 40 characters, so a check of the length alone would let it
  // through. The message shows the newline escaped and stays on one line.
  bad.refs[0].oid = std::string(39, 'a') + "\n";
  refused(bad, "fast-clone manifest ref refs/heads/main has a bad oid \"" + std::string(39, 'a') +
                   "\\n\"");
  bad = m;
  // Added behind a good pack, which shows that the check goes on past the first entry.
  bad.packs.push_back({.pack_id = oid, .pack_hash = "x"});
  refused(bad, "bad fast-clone pack hash x");
  bad = m;
  bad.packs.push_back({.pack_id = std::string(39, 'a'), .pack_hash = oid});
  refused(bad, "bad fast-clone pack id " + std::string(39, 'a'));
  bad = m;
  bad.large_blobs.push_back({.oid = "zz"});
  refused(bad, "bad blob oid zz");

  // A named head must be listed, but for the branch of a manifest without refs; without a
  // head, main may be unborn. Whether the objects are there is checked after installation.
  bad = m;
  bad.head = "refs/heads/gone";
  refused(bad, "fast-clone manifest head refs/heads/gone is not one of its refs");
  bad = m;
  bad.refs.clear();
  // Without refs only a branch can be the head, since a branch may exist by name before its first
  // commit. A tag has to point at something.
  bad.head = "refs/tags/v1";
  refused(bad, "fast-clone manifest head refs/tags/v1 is not one of its refs");
  bad.head = "refs/heads/dev";
  EXPECT_TRUE(validate_manifest(bad));
  auto unborn = m;
  unborn.refs = {{"refs/heads/master", oid}};
  EXPECT_TRUE(validate_manifest(unborn));
  // Refs without a single pack still pass, because validation looks at the manifest's own
  // consistency and not at the presence of objects.
  unborn.packs.clear();
  EXPECT_TRUE(validate_manifest(unborn));
}

// Branches move to refs/remotes/origin/, HEAD is left out, and the first of two entries with one
// name wins, so stable keeps the a's. Sorting has to follow the renaming: refs/heads/main would
// come before refs/pull, but refs/remotes/origin/main comes after it. The header promises git
// sorted lines, which lets it search by halving, so a line out of order could be missed.
TEST(FastCloneRefs, PackedRefsAreSortedUniqueAndLowerCase) {
  sdk::FastCloneManifest m;
  m.version = sdk::kFastCloneManifestVersion;
  std::string a(40, 'A'), b(40, 'b'), c(40, 'c');
  m.refs = {{"refs/tags/stable", a},
            {"refs/heads/main", b},
            {"HEAD", b},
            {"refs/pull/7/head", c},
            {"refs/tags/stable", c}};
  auto valid = validate_manifest(m);
  ASSERT_TRUE(valid);
  EXPECT_EQ(packed_refs_text(*valid), "# pack-refs with: sorted\n" + c + " refs/pull/7/head\n" + b +
                                          " refs/remotes/origin/main\n" + std::string(40, 'a') +
                                          " refs/tags/stable\n");
}

TEST(FastCloneRefs, WriteCloneRefs) {
  testing::TempDir dir;
  auto git_dir = dir / ".git";
  fs::create_directories(git_dir);
  // Built directly: the refs writer keeps its own guard against a head outside the git dir.
  CloneManifest m;
  std::string oid(40, 'D');
  m.refs = {{"refs/heads/dev", id(oid)}};
  m.head = "refs/heads/dev";
  ASSERT_TRUE(write_clone_refs(git_dir, m));
  // HEAD is written as a symbolic ref, and the branch it names gets a file of its own, with the
  // object name in lower case.
  EXPECT_EQ(read_text(git_dir / "HEAD"), "ref: refs/heads/dev\n");
  EXPECT_EQ(read_text(git_dir / "refs/heads/dev"), std::string(40, 'd') + "\n");
  // Seen from the git directory, the two ".." steps undo refs/heads, and the path ends at
  // .git/config. The ref gets the same name as the head, so the refusal cannot be about a head
  // that is not listed.
  m.head = "refs/heads/../../config";
  m.refs[0].name = *m.head;
  auto r = write_clone_refs(git_dir, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsafe ref path in manifest: refs/heads/../../config");
  m.refs.clear();
  m.head.reset();
  // With neither refs nor a head the clone is an empty repository: packed-refs holds just its
  // header and HEAD names an unborn main, replacing the dev written above.
  ASSERT_TRUE(write_clone_refs(git_dir, m));
  EXPECT_EQ(read_text(git_dir / "packed-refs"), "# pack-refs with: sorted\n");
  EXPECT_EQ(read_text(git_dir / "HEAD"), "ref: refs/heads/main\n");
}

TEST(FastCloneInstall, ThinPackCompletedByGit) {
  Fixture f;
  // A thin pack of the second commit against the first, installed where only the first is.
  auto thin_hash = sh(f.repo,
                      "printf 'main\\n^main~1\\n' | git pack-objects -q --revs --thin --stdout > "
                      "../thin.pack && echo ok");
  ASSERT_EQ(thin_hash, "ok\n");
  auto dest = f.dir / "dest";
  // Gives dest the first commit's objects only, which are what the thin pack may build on. Listing
  // main instead would make the later look-up of the head commit prove nothing.
  sh(f.dir.path(),
     "git init -q dest && cd repo && git rev-list --objects main~1 | git pack-objects -q "
     "../dest/.git/objects/pack/pack >/dev/null");
  auto bytes = index_thin_pack(dest, dest / ".git", f.dir / "thin.pack");
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_GT(*bytes, 0u);
  auto head = sh(f.repo, "git rev-parse main");
  // The second commit can be read in dest only if the completed pack was put where git looks for
  // objects.
  EXPECT_EQ(sh(dest, "git cat-file -t " + head.substr(0, 40)), "commit\n");
  auto missing = index_thin_pack(dest, dest / ".git", f.dir / "nothing.pack");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            fmt::format("open thin pack cache {}", (f.dir / "nothing.pack").string()));
}

// A cache file with git's mode for objects is linked; one with another mode (an older
// cache's 0600, or one made under another umask) is copied with git's mode, since the links
// of one file share its mode.
TEST(FastCloneInstall, LinksCopiesAndLeavesSameSizedFiles) {
  testing::TempDir dir;
  // The umask can only be read by setting it, so it is set to 0 for a moment and restored on the
  // next line. It belongs to the whole process, and files created in between would get wider
  // modes.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // git's 0444 less the umask: 022 leaves 0444, while 077 leaves 0400.
  EXPECT_EQ(object_file_mode(), 0444 & ~mask);
  write_text(dir / "src", "12345");
  ::chmod((dir / "src").c_str(), 0600);
  ASSERT_TRUE(install_artifact(dir / "src", dir / "copied"));
  // A count of 1 proves a copy. A link would have given the repository's file the cache's mode
  // 0600.
  EXPECT_EQ(fs::hard_link_count(dir / "src"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "copied").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, object_file_mode());
  EXPECT_EQ(read_text(dir / "copied"), "12345");
  ::chmod((dir / "src").c_str(), object_file_mode());
  // Now the mode is right and the file is linked, so the count rises to 2. The missing parent
  // directories a/b are created on the way.
  ASSERT_TRUE(install_artifact(dir / "src", dir / "a/b/dest"));
  EXPECT_EQ(read_text(dir / "a/b/dest"), "12345");
  EXPECT_EQ(fs::hard_link_count(dir / "src"), 2u);
  // Five bytes, as many as src has. An existing file of equal size is taken as already installed
  // and its contents are not compared, so this text stays.
  write_text(dir / "same", "abcde");
  ASSERT_TRUE(install_artifact(dir / "src", dir / "same"));
  EXPECT_EQ(read_text(dir / "same"), "abcde");
  // Three bytes against five: the size differs, and the file is replaced.
  write_text(dir / "other", "abc");
  ASSERT_TRUE(install_artifact(dir / "src", dir / "other"));
  EXPECT_EQ(read_text(dir / "other"), "12345");
  // The suffix is added after .pack and does not replace it, so a partial download does not end
  // like an artifact.
  EXPECT_EQ(partial_path("/c/pack-x.pack"), fs::path("/c/pack-x.pack.partial"));
}

// Only a regular file goes into the repository, and never through a link: a link in the
// cache is refused (a hard link to it would be the link), one in the way is not written
// through.
TEST(FastCloneInstall, LinksAreNeitherInstalledNorWrittenThrough) {
  testing::TempDir dir;
  write_text(dir / "src", "12345");
  write_text(dir / "outside", "the user's own");
  fs::create_symlink(dir / "outside", dir / "linked");
  auto from_link = install_artifact(dir / "linked", dir / "dest");
  ASSERT_FALSE(from_link);
  // symlink_status looks at the entry itself. Plain exists() would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dest")));

  // To a check that follows links nothing stands here, and opening the name to create a file would
  // make "victim" somewhere else.
  fs::create_symlink(dir / "victim", dir / "dangling");
  EXPECT_FALSE(install_artifact(dir / "src", dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "victim"));
  // The target has 14 bytes and src has 5, so the rule that leaves files of equal size alone
  // cannot be what protects it.
  fs::create_symlink(dir / "outside", dir / "to_outside");
  EXPECT_FALSE(install_artifact(dir / "src", dir / "to_outside"));
  EXPECT_EQ(read_text(dir / "outside"), "the user's own");
}

TEST(FastClonePrune, OldestFirstKeepingTheManifest) {
  testing::TempDir dir;
  // The time is set after the write, because writing would move it to the present. Pruning order
  // depends on it.
  auto make = [&](const std::string& name, std::size_t size, long mtime) {
    write_text(dir / name, std::string(size, 'x'));
    struct utimbuf t {
      mtime, mtime
    };
    ::utime((dir / name).c_str(), &t);
  };
  make("pack-a.pack", 10, 100);
  make("pack-a.idx", 10, 200);
  make("blob-b.loose", 10, 300);
  make("pack-k.pack", 10, 50);           // kept: named by the manifest
  make("pack-x.pack.partial", 1000, 1);  // never counted
  make("blob-y.tmp-1-2", 1000, 1);
  fs::create_directories(dir / "pack-dir.pack");
  fs::create_symlink(dir / "pack-a.pack", dir / "pack-z.pack");
  // Four files of 10 bytes count, the kept one included: 40 in all against a limit of 25. Removing
  // the oldest two that are not kept, at times 100 and 200, leaves 20 and ends the pruning. pack-k
  // is older than both but is passed over. The directory and the link do not count, even though
  // they are named like artifacts.
  auto r = prune_cache(dir.path(), 25, {"pack-k.pack"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, 2u);
  EXPECT_EQ(r->bytes, 20u);
  EXPECT_FALSE(fs::exists(dir / "pack-a.pack"));
  EXPECT_FALSE(fs::exists(dir / "pack-a.idx"));
  EXPECT_TRUE(fs::exists(dir / "blob-b.loose"));
  EXPECT_TRUE(fs::exists(dir / "pack-k.pack"));
  EXPECT_TRUE(fs::exists(dir / "pack-x.pack.partial"));
  r = prune_cache(dir.path(), 20, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, 0u);  // exactly at the limit
  // The limit of 0 cannot be reached while pack-k is kept. Pruning removes what it may, here the
  // one blob, and reports no error for the rest.
  r = prune_cache(dir.path(), 0, {"pack-k.pack"});
  EXPECT_EQ(r->files, 1u);
  EXPECT_TRUE(fs::exists(dir / "pack-k.pack"));
  r = prune_cache(dir / "missing", 0, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, 0u);
  // Only the beginning and the ending of a name are looked at, so an empty middle passes.
  EXPECT_TRUE(is_artifact_name("blob-.loose"));
  EXPECT_FALSE(is_artifact_name("pack"));
}

// A temporary file goes once its writer is gone: it holds no lock on it and its process id
// (above any the system gives out, here) runs no process. Anything else stays.
TEST(FastClonePrune, StaleTemporaryFilesGo) {
  testing::TempDir dir;
  const std::string gone = "4194305";  // above the largest pid_max Linux allows
  const std::string stale = "blob-a.tmp-" + gone + "-1";
  const std::string held = "blob-b.tmp-" + gone + "-2";
  const std::string ours = fmt::format("blob-c.tmp-{}-3", ::getpid());
  // Names that miss the form in one way or another: a process id that is no number, an empty last
  // part, a partial file, a finished blob, and no last part at all.
  const std::vector<std::string> others = {"blob-d.tmp-x-1", "blob-e.tmp-" + gone + "-",
                                           "pack-f.pack.partial", "blob-g.loose",
                                           "blob-h.tmp-" + gone};
  for (const auto& name : std::vector{stale, held, ours}) write_text(dir / name, "x");
  for (const auto& name : others) write_text(dir / name, "x");
  // This directory and the link after it have well-formed stale names, so only their file type
  // keeps them from being removed.
  fs::create_directory(dir / ("blob-i.tmp-" + gone + "-4"));
  fs::create_symlink(dir / stale, dir / ("blob-j.tmp-" + gone + "-5"));
  support::UniqueFd lock(::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC));
  // A flock belongs to the open file, not to the process, so this one also stands in the way of
  // remove_stale_temps, which runs in this same process but opens the file anew.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  // Only the stale one goes. The held file stays for its lock although its process is gone, and
  // ours stays for its living process although nothing locks it.
  EXPECT_EQ(remove_stale_temps(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir / stale));
  for (const auto& name : std::vector{held, ours}) EXPECT_TRUE(fs::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("blob-i.tmp-" + gone + "-4")));
  EXPECT_TRUE(fs::is_symlink(dir / ("blob-j.tmp-" + gone + "-5")));

  // Closing the descriptor gives up the lock, and now nothing speaks for the file any more.
  lock.reset();  // the writer has ended
  EXPECT_EQ(remove_stale_temps(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir / held));
  EXPECT_EQ(remove_stale_temps(dir / "missing"), 0u);
}

// While a clone uses the cache, no other takes it for pruning, and a clone waits for one that
// prunes; each run's hold is its own open of the lock, as another process's would be.
TEST(FastCloneCache, UseAndPruningExcludeEachOther) {
  testing::TempDir dir;
  auto first = CacheUse::begin(dir.path());
  auto second = CacheUse::begin(dir.path());
  ASSERT_TRUE(first && second);
  // Pruning needs the lock alone and does not wait for it. A failed change from shared to
  // exclusive gives up the shared lock as well, so after a "no" the caller must not go on relying
  // on the cache.
  auto alone = first->take_for_pruning();
  ASSERT_TRUE(alone);
  EXPECT_FALSE(*alone) << "the second clone uses the cache";
  // The first now holds nothing: it does not keep the second from pruning.
  alone = second->take_for_pruning();
  ASSERT_TRUE(alone);
  EXPECT_TRUE(*alone);
  support::UniqueFd other(::open((dir / ".lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  // LOCK_NB makes the attempt fail at once; a plain shared lock would leave this test waiting on
  // itself.
  EXPECT_NE(::flock(other.get(), LOCK_SH | LOCK_NB), 0) << "a clone would wait while it prunes";
  // Assigning an error destroys the CacheUse held inside, which releases the exclusive lock, so
  // the shared one succeeds next.
  second = std::unexpected(support::Error("gone"));  // its lock goes with it
  EXPECT_EQ(::flock(other.get(), LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(fs::status(dir / ".lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// What stands where a cache file belongs and cannot be one goes, so the file can take its
// place; links in a directory are removed, never followed.
TEST(FastCloneCache, UnusableEntriesMakeWay) {
  testing::TempDir dir;
  write_text(dir / "outside", "the user's own");
  // Each entry builds one kind of obstacle at the given path. The lambdas that capture dir make
  // links to things outside the obstacle, which must survive its removal.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"missing", [](const fs::path&) {}},
      {"empty directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"directory with files and links",
       [&](const fs::path& p) {
         fs::create_directories(p / "sub");
         write_text(p / "sub" / "file", "x");
         fs::create_symlink(dir / "outside", p / "link");
         // Points back at the directory that contains it. A removal that followed it would delete
         // the other files of this test, "outside" among them.
         fs::create_directory_symlink(dir.path(), p / "up");
       }},
      {"link", [&](const fs::path& p) { fs::create_symlink(dir / "outside", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"file", [](const fs::path& p) { write_text(p, "old"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const auto target = dir / "pack-x.pack";
    make(target);
    write_text(dir / "new", "new");
    // A plain rename cannot put a file over a directory, so those cases need the old entry cleared
    // first. A link must be replaced itself, not the file it points to.
    ASSERT_TRUE(rename_into_cache(dir / "new", target));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
    ASSERT_TRUE(remove_cache_entry(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    ASSERT_TRUE(remove_cache_entry(target)) << "nothing there is no failure";
    // Builds the obstacle again, because the rename above had replaced it with a regular file and
    // remove_cache_entry has not met the real thing yet.
    make(target);
    ASSERT_TRUE(remove_cache_entry(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(read_text(dir / "outside"), "the user's own");
  }
}

// Once an interrupt is under way the clone's git runner starts no git, whether or not a
// clean-up has run yet: stopping children is the interrupt's own, and one started meanwhile
// would outlast it. The clean-up here holds the interrupt until the runner was tried.
TEST(FastCloneGit, NoGitStartsOnceAnInterruptIsUnderWay) {
  // This style runs the test binary anew for the child and does not just fork it, so the child
  // does not inherit half the state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sends itself SIGINT, waits until the interrupt is under way, tries to run git, and
  // only then writes to the pipe that lets the clean-up finish. The expected status is 128 + 2 =
  // 130, and the output must begin with the refusal; "git started" there would fail the match.
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_DFL);
        int go[2];
        if (::pipe(go) != 0) ::_exit(1);
        support::InterruptCleanup hold(
            [&] {
              // Blocks until the byte arrives that the main code writes after its attempt.
              // Returning at once could end the process before the runner was tried.
              char c;
              return ::read(go[0], &c, 1) == 1;
            },
            "");
        ::kill(::getpid(), SIGINT);
        while (!support::interrupt_under_way()) {
        }
        auto ran = run_git_process({"--version"}, std::nullopt);
        std::fputs(ran ? "git started\n" : fmt::format("{}\n", ran.error().text()).c_str(), stderr);
        if (::write(go[1], "x", 1) != 1) ::_exit(1);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(128 + SIGINT), "^Interrupted system call");
}

// Progress goes to the caller's standard error, and only when that is a terminal.
TEST(FastCloneProgress, DrawnThroughTheCallersIo) {
  testing::TempDir dir;
  write_text(dir / "file", "x");
  FastCloneOptions options;
  options.repo_url = "http://127.0.0.1:9/r";
  // A file where a directory is needed makes the clone fail early, so the test needs no server,
  // yet the first progress line has already been drawn by then.
  options.dest = dir / "file";
  for (bool terminal : {false, true}) {
    StringWriter out, err;
    Io io{out, err, false, terminal};
    auto cloned = fast_clone(options, io);
    ASSERT_FALSE(cloned);
    EXPECT_EQ(cloned.error().text(),
              "destination exists and is not a directory: " + options.dest.string());
    EXPECT_EQ(out.text(), "");
    if (!terminal) {
      EXPECT_EQ(err.text(), "");
      continue;
    }
    // A carriage return and the sequence that erases the line: progress is redrawn in place and
    // does not scroll.
    EXPECT_TRUE(err.text().starts_with("\r\x1b[2K")) << err.text();
    EXPECT_NE(err.text().find(" fetching clone manifest"), std::string::npos) << err.text();
    EXPECT_TRUE(err.text().ends_with("\r\x1b[2K")) << err.text();  // cleared on the way out
  }
}

// The owner check of an existing destination reads HOME (for a `~` in git's safe.directory)
// and SUDO_UID (whose folders git takes for root's own) from the environment it is handed,
// never from the process's.
TEST(FastCloneDestination, OwnershipIsJudgedWithTheGivenEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user's";
  testing::TempDir dir;
  const uid_t other = 65534;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), other, other), 0);
  // git expands the "~" with HOME, so this entry covers "theirs" only when HOME is the temporary
  // directory.
  write_text(dir / "gitconfig", "[safe]\n\tdirectory = ~/theirs\n");
  // git's own settings: this file only, whatever the machine's.
  struct Saved {
    const char* name;
    // Empty optional means the variable was not set, which is not the same as set to an empty
    // string.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_PARAMETERS"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("GIT_CONFIG_GLOBAL", (dir / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  // Only the beginning of the message is compared, so more text may follow it.
  const std::string refused =
      fmt::format("destination directory {} is owned by another user (uid {})",
                  (dir / "theirs").string(), other);
  struct Case {
    std::map<std::string, std::string> env;
    bool accepted;
  };
  // SUDO_UID has to equal the owner's id, and one less is refused. HOME has to make ~/theirs this
  // very folder, and another directory is refused. With no variable at all neither exception
  // applies.
  for (const auto& c : std::vector<Case>{
           {{}, false},
           {{{"SUDO_UID", std::to_string(other)}}, true},
           {{{"SUDO_UID", std::to_string(other - 1)}}, false},
           {{{"HOME", dir.path().string()}}, true},
           {{{"HOME", (dir / "elsewhere").string()}}, false},
       }) {
    FastCloneOptions options;
    options.repo_url = "http://127.0.0.1:9/r";  // nothing listens: a clone let through fails there
    options.dest = dir / "theirs";
    options.cache_dir = dir / "cache";
    // The lambda owns a copy of the map, so it does not depend on the loop variable. A name the
    // case does not list counts as unset, and the process's own value is not consulted.
    options.env = [env = c.env](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    StringWriter out, err;
    auto cloned = fast_clone(options, Io{out, err, false, false});
    ASSERT_FALSE(cloned);
    const std::string label = c.env.empty() ? "no variable" : c.env.begin()->first;
    // Each case ends in an error, so failure alone says nothing. An accepted owner is recognised
    // by a message that is not the ownership one.
    EXPECT_EQ(cloned.error().text().starts_with(refused), !c.accepted)
        << label << ": " << cloned.error().text();
  }
  for (const auto& [name, value] : saved) {
    // A variable that was unset before is unset again, not left empty, so later tests see the
    // environment as it was.
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
}

TEST(UrlResolve, References) {
  // The final slash matters: relative references replace what follows the last slash, so "r" stays
  // part of the path. Without it, "fast/clone-manifest" would land in /p/.
  auto base = *support::parse_url("http://h:8/p/r/");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"fast/clone-manifest", "http://h:8/p/r/fast/clone-manifest"},
      {"/x/y", "http://h:8/x/y"},
      {"//o:9/z", "http://o:9/z"},
      {"https://a.example/q?x=1", "https://a.example/q?x=1"},
      {"../up", "http://h:8/p/up"},
      {"?q", "http://h:8/p/r/?q"},
      {"a b", "http://h:8/p/r/a%20b"},
      // A reference with a scheme is a URL of its own, never a path below the base; only
      // the base's own special scheme without "//" is relative.
      {"http:[x", "http://h:8/p/r/[x"},
      {"http://[bad/x", "error: invalid IPv6 address"},
      {"HTTPS://[::1/x", "error: invalid IPv6 address"},
      {"http://h:99999/x", "error: invalid port number"},
      {"ftp://[bad]/x", "error: invalid IPv6 address"},
      {"http://@/x", "error: empty host"},
  };
  for (const auto& [ref, want] : cases) {
    auto got = support::resolve_url(base, ref);
    // Results and errors are put into one string, so a reference that should fail but resolves, or
    // the reverse, shows up as a plain text difference.
    EXPECT_EQ(got ? got->serialize() : "error: " + got.error(), want) << ref;
  }
}

}  // namespace
}  // namespace qm::cli::fastclone
