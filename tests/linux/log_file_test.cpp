// The log file on POSIX: what may stand at its path, who may read it, and a
// file system that stops taking lines. None of it may stop or hold up the
// program.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/log.h"
#include "unit/temp_folder.h"

namespace k7m::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class LogFilePosix : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir()); }
  void TearDown() override { close_log_file(); }

  fs::path dir() const { return folder.path() / "state"; }
  fs::path file() const { return dir() / kLogFileName; }

  // The run goes on: its lines still reach standard error, unchanged.
  static void expect_lines_still_on_standard_error() {
    ::testing::internal::CaptureStderr();
    log_line("the program goes on");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the program goes on\n");
  }

  test::TempFolder folder{"k7m-log-posix"};
};

TEST_F(LogFilePosix, AFifoAtThePathIsRefusedWithOrWithoutAReader) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // No reader: a plain open would wait for one for ever.
  const Status alone = open_log_file(dir(), "first");
  ASSERT_FALSE(alone);
  EXPECT_THAT(alone.error(), HasSubstr("FIFO"));
  expect_lines_still_on_standard_error();

  // With a reader the open succeeds, and the file's type turns it away:
  // the reader gets nothing.
  const int reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const Status with_reader = open_log_file(dir(), "first");
  ASSERT_FALSE(with_reader);
  EXPECT_THAT(with_reader.error(), HasSubstr("not a plain file"));
  expect_lines_still_on_standard_error();
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
}

TEST_F(LogFilePosix, ALinkAtThePathIsNeverFollowed) {
  const struct {
    const char* target;
  } cases[] = {{"/dev/null"}, {"/dev/zero"}, {"elsewhere.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(file());
    const fs::path target = c.target[0] == '/' ? fs::path(c.target) : folder.path() / c.target;
    if (c.target[0] != '/') std::ofstream(target) << "someone else's";
    fs::create_symlink(target, file());
    const Status opened = open_log_file(dir(), "first");
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error(), HasSubstr("symbolic link"));
    expect_lines_still_on_standard_error();
    if (c.target[0] != '/') {
      EXPECT_EQ(read_file(target), "someone else's");
    }
  }
}

TEST_F(LogFilePosix, AFolderThatCannotBeMadeLeavesStandardErrorOnly) {
  // Not writable even for root.
  const Status opened = open_log_file("/proc/k7m-log-test/state", "first");
  ASSERT_FALSE(opened);
  expect_lines_still_on_standard_error();
}

TEST_F(LogFilePosix, TheFileIsTheUsersAlone) {
  ASSERT_TRUE(open_log_file(dir(), "first"));
  close_log_file();
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A log left readable by others (an older copy, the user) is closed up.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(open_log_file(dir(), "second"));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFilePosix, AFileThatStopsTakingLinesIsSaidOnceAndDropped) {
  ASSERT_TRUE(open_log_file(dir(), "first"));
  const auto size = fs::file_size(file());
  // A file size limit plays the full disk: the next write fails (EFBIG).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = static_cast<rlim_t>(size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  // Standard error into a pipe, which no file size limit applies to.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::fflush(stderr);
  const int saved_stderr = ::dup(2);
  ::dup2(pipe_ends[1], 2);
  log_line("one");
  log_line("two");
  std::fflush(stderr);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(pipe_ends[1]);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);
  std::string err;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);

  EXPECT_THAT(err, StartsWith("one\nlog file unavailable: " + file().string() + ": "));
  EXPECT_THAT(err, ::testing::EndsWith("\ntwo\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
  EXPECT_EQ(fs::file_size(file()), size);
}

}  // namespace
}  // namespace k7m::shell
