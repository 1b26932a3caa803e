// The log: every line to standard error as it is and to the file with a
// time stamp; the first line of a run; rotation; what a line may show of a
// URL; lines from several threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/log.h"
#include "unit/temp_folder.h"

namespace k7m::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return out;
}

// An entry's text without its time stamp, which must be there.
std::string text_of_entry(const std::string& entry) {
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
  std::smatch match;
  if (!std::regex_match(entry, match, stamped)) return "<no time stamp> " + entry;
  return match[1];
}

class LogFile : public ::testing::Test {
 protected:
  // The logger is the process's: whatever a test opened is closed after it.
  void TearDown() override { close_log_file(); }

  fs::path file() const { return folder.path() / "state" / kLogFileName; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(read_file(file()))) out.push_back(text_of_entry(line));
    return out;
  }

  test::TempFolder folder{"k7m-log"};
};

TEST(LogTimeStamp, IsUtcIso8601WithMilliseconds) {
  using namespace std::chrono;
  const struct {
    sys_time<milliseconds> when;
    const char* text;
  } cases[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2026y / 1 / 31} + 17h + 4min + 5s + 123ms, "2026-01-31T17:04:05.123Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
      // Before the epoch, a time is rounded down, never towards zero.
      {sys_days{1970y / 1 / 1} - 1ms, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_time_stamp(c.when), c.text);
}

TEST(LogFirstLine, NamesTheRunAndOnlyTheFlagsNames) {
  const struct {
    std::vector<std::string> args;
    const char* flags;
  } cases[] = {
      {{}, "none"},
      {{"k7m-voice"}, "none"},
      // The program path is no flag, whatever it looks like.
      {{"-k7m-voice", "--minimized"}, "--minimized"},
      // An invite link as an argument, or as a flag's value, stays out.
      {{"k7m-voice", "https://k7m.example/voice#AbCdEfGhIjKlMnOpQrStUvWxYz012-_9", "--minimized"},
       "--minimized"},
      {{"k7m-voice", "--join=https://k7m.example/voice#AbCdEfGhIjKlMnOpQrStUvWxYz012-_9", "-v"},
       "--join=… -v"},
      {{"k7m-voice", "-https://k7m.example/voice#AbCd", "--a\nb", "--x y"}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_first_line("K7M Voice", "1.2.3", "Linux", "Qt WebEngine 6.4.2", c.args),
              std::string("K7M Voice 1.2.3 on Linux; web engine: Qt WebEngine 6.4.2; flags: ") +
                  c.flags);
  }
}

TEST(LoggableUrl, ShowsSchemeAndHostOnly) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://k7m.example/voice#AbCdEfGhIjKlMnOpQrStUvWxYz012-_9", "https://k7m.example/…"},
      {"https://user:secret@evil.test:8443/a?b#c", "https://evil.test:8443/…"},
      {"https://evil.test?room=AbCd", "https://evil.test/…"},
      {"https://evil.test#AbCd", "https://evil.test/…"},
      {"https://evil.test/", "https://evil.test/"},
      {"http://evil.test", "http://evil.test"},
      {"mailto:someone@evil.test", "mailto:…"},
      {"not a URL at all", "(not a URL)"},
      // A line break would start a forged entry of the log.
      {"https://evil.test\nforged/x", "https://evil.test forged/…"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.url), c.shown) << c.url;
}

TEST_F(LogFile, LinesGoToStandardErrorAsTheyAreAndToTheFileStamped) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open_log_file(folder.path() / "state", "K7M Voice 1.2.3 on a test"));
  log_line("global hotkeys unavailable: Ctrl+Shift+M is taken");
  log_printf("%s again; not reloading it any more this minute", "the page hung");
  log_line("an error text\nwith a second line");
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Standard error gets exactly what it got before there was a file.
  EXPECT_EQ(err,
            "global hotkeys unavailable: Ctrl+Shift+M is taken\n"
            "the page hung again; not reloading it any more this minute\n"
            "an error text\nwith a second line\n");
  // One stamped entry per line, also for a text that holds a line break.
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "K7M Voice 1.2.3 on a test",
                           "global hotkeys unavailable: Ctrl+Shift+M is taken",
                           "the page hung again; not reloading it any more this minute",
                           "an error text with a second line"}));

  // The next run appends.
  close_log_file();
  ASSERT_TRUE(open_log_file(folder.path() / "state", "the next run"));
  EXPECT_EQ(entries().size(), 5u);
  EXPECT_EQ(entries().back(), "the next run");
}

TEST_F(LogFile, AStartRotatesALogOverOneMebibyteKeepingTwoOlderFiles) {
  const fs::path dir = folder.path() / "state";
  fs::create_directories(dir);
  const auto with = [&](const char* suffix) { return fs::path(file().string() + suffix); };
  const std::string full(kLogRotationBytes, 'a');
  std::ofstream(file(), std::ios::binary) << full;
  std::ofstream(with(".1"), std::ios::binary) << "the run before";
  std::ofstream(with(".2"), std::ios::binary) << "the oldest";

  // Exactly 1 MiB stays and grows.
  ASSERT_TRUE(open_log_file(dir, "first"));
  close_log_file();
  const std::string grown = read_file(file());
  EXPECT_EQ(grown.substr(0, full.size()), full);
  EXPECT_EQ(read_file(with(".1")), "the run before");

  // Over it, the log moves down one place and the oldest goes.
  ASSERT_TRUE(open_log_file(dir, "second"));
  close_log_file();
  EXPECT_EQ(entries(), std::vector<std::string>{"second"});
  EXPECT_EQ(read_file(with(".1")), grown);
  EXPECT_EQ(read_file(with(".2")), "the run before");
  EXPECT_FALSE(fs::exists(with(".3")));
}

TEST_F(LogFile, AFolderAtTheLogsPathIsRefusedAndLinesStillReachStandardError) {
  fs::create_directories(file());
  const Status opened = open_log_file(folder.path() / "state", "first");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr(kLogFileName));
  ::testing::internal::CaptureStderr();
  log_line("the program goes on");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the program goes on\n");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(fs::is_empty(file()));
}

TEST_F(LogFile, LinesFromSeveralThreadsArriveWhole) {
  ASSERT_TRUE(open_log_file(folder.path() / "state", "first"));
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  // Long enough that interleaved pieces would show.
  const std::string filler(300, 'x');
  std::set<std::string> expected{"first"};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
    }
  }
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) {
        log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::vector<std::string> written = entries();
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), expected);
  const std::vector<std::string> on_stderr = lines_of(err);
  EXPECT_EQ(on_stderr.size(), expected.size() - 1);
  std::set<std::string> stderr_set(on_stderr.begin(), on_stderr.end());
  stderr_set.insert("first");
  EXPECT_EQ(stderr_set, expected);
}

}  // namespace
}  // namespace k7m::shell
