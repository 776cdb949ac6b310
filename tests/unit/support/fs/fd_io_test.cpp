/*
 * Checks descriptor ownership and the read and write helpers against real pipes and temporary
 * files in one thread. Since no second thread drains or fills a pipe, each test orders its writes,
 * closes and reads so that none of them can block. Descriptors sit in `UniqueFd` scopes, and
 * leaving such a scope is what signals the end of a pipe to its reader.
 */
#include "support/fs/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qm::support {
namespace {

// `errno` is read only after `fcntl` has failed. The answer concerns the number, not the original
// file: if something opened a descriptor in between, a reused number would count as open.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, ClosesOnceWhenDroppedResetOrMovedOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    c = std::move(b);  // closes the write end it held
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(is_open(fds[0]));
  }
  EXPECT_FALSE(is_open(fds[0]));

  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd kept(fds[0]);
  // After `release` nothing owns the descriptor, so the test has to close it by hand.
  const int raw = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
  ::close(fds[1]);
}

TEST(FdIo, ReadsAWholePipeAndStopsPositionalReadsAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]);
  const std::string data(100000, 'x');  // more than one read and than the pipe holds
  std::string got;
  {
    UniqueFd out(fds[1]);
    std::size_t sent = 0;
    // Each round reads after writing at most 4096 bytes, so the pipe never fills and blocks the
    // write. 100000 bytes take 24 full pieces and a last one of 1696.
    while (sent < data.size()) {
      const auto piece = std::string_view(data).substr(sent, 4096);
      ASSERT_TRUE(write_all(out.get(), piece).has_value());
      sent += piece.size();
      char buf[8192];
      auto n = read_some(in.get(), buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      got.append(buf, *n);
    }
  }
  // The write end closed with the scope above; were it still open, this read would wait forever
  // instead of finding the end.
  auto rest = read_to_end(in.get());
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(got + *rest, data);

  char name[] = "/tmp/qm-fd-io-XXXXXX";
  UniqueFd file(::mkstemp(name));
  ASSERT_TRUE(file.valid());
  ::unlink(name);
  ASSERT_TRUE(write_all(file.get(), "0123456789").has_value());
  char buf[8] = {};
  // Writing left the file position at 10, so these reads depend on their own offset: 4 bytes from
  // 3, then 8 asked from 6 where only 4 remain.
  EXPECT_EQ(pread_full(file.get(), buf, 4, 3).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(pread_full(file.get(), buf, 8, 6).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(pread_full(-1, buf, 1, 0).has_value());
}

TEST(FdIo, ReadToEndStopsPastItsLimit) {
  // Each size fits in a pipe, written whole before the read.
  for (std::size_t size : {0u, 1000u, 1024u, 1025u, 60000u}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd in(fds[0]);
    {
      UniqueFd out(fds[1]);
      ASSERT_TRUE(write_all(out.get(), std::string(size, 'x')).has_value());
    }
    auto got = read_to_end(in.get(), 1024);
    // The limit itself is allowed: 1024 bytes pass and 1025 is the first size refused.
    if (size <= 1024) {
      ASSERT_TRUE(got.has_value()) << size;
      EXPECT_EQ(got->size(), size);
    } else {
      ASSERT_FALSE(got.has_value()) << size;
      EXPECT_EQ(got.error().text(), "larger than 1 KiB");
    }
  }
  EXPECT_EQ(size_limit_text(1 << 20), "1 MiB");
  EXPECT_EQ(size_limit_text(64 << 10), "64 KiB");
  EXPECT_EQ(size_limit_text(1000), "1000 B");
}

// More pieces than one call takes, one piece cut by the end of the file, and pieces past it.
TEST(FdIo, PositionalReadsIntoPiecesFillThemAllOrStopAtTheEnd) {
  char name[] = "/tmp/qm-fd-io-XXXXXX";
  UniqueFd file(::mkstemp(name));
  ASSERT_TRUE(file.valid());
  ::unlink(name);
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_all(file.get(), data).has_value());

  struct Case {
    const char* name;
    std::size_t offset, piece, pieces;  // `pieces` of `piece` bytes each
    std::size_t expect;
  };
  const Case cases[] = {
      {"whole, more pieces than IOV_MAX", 0, 2, 2500, 5000},
      {"from an offset, the last piece cut by the end", 1003, 7, 600, 3997},
      {"past the end", 5000, 3, 4, 0},
      {"no pieces", 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.piece * c.pieces, '\0');
    std::vector<iovec> pieces;
    for (std::size_t k = 0; k < c.pieces; ++k)
      pieces.push_back({buf.data() + k * c.piece, c.piece});
    // An empty piece with a null base goes in the middle, 1250 pieces in for the first case, and
    // must neither end the read nor count. With no pieces it is the only entry.
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(c.pieces / 2), iovec{nullptr, 0});
    auto n = preadv_full(file.get(), pieces, c.offset);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.expect);
    EXPECT_EQ(buf.substr(0, *n), data.substr(std::min(c.offset, data.size()), c.expect));
  }
  char one;
  std::vector<iovec> bad = {{&one, 1}};
  EXPECT_FALSE(preadv_full(-1, bad, 0).has_value());
}

// A gone reader is an error a caller can pass on as it is, and the one `reader_gone` names.
TEST(FdIo, WriteToAGoneReaderIsTheErrorEpipe) {
  // By default SIGPIPE would kill the test process before `write_all` could return EPIPE.
  auto old_handler = ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  UniqueFd out(fds[1]);
  auto gone = write_all(out.get(), "x");
  auto bad = write_all(-1, "x");
  auto nothing = write_all(out.get(), "");
  ::signal(SIGPIPE, old_handler);
  // The results are checked only now, so a failed assertion here cannot leave SIGPIPE ignored for
  // later tests.
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), IoError::from_errno(EPIPE).text());
  EXPECT_TRUE(reader_gone(gone.error()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(reader_gone(bad.error()));
  EXPECT_TRUE(nothing.has_value());
}

}  // namespace
}  // namespace qm::support
