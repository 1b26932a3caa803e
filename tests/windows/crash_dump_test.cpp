// Crash dumps under Wine: the writer makes a real minidump, a start keeps
// only the newest few, and a program that installed the writer and then
// crashes leaves one dump beside its log.
#include "shell/win32/win32_crash_dump.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "shell/win32/win32_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using k7m::shell::win32::kCrashDumpsKept;

class Folder {
 public:
  explicit Folder(const char* what) {
    path_ = fs::temp_directory_path() /
            (std::string("k7m-") + what + "-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string head_of(const fs::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::string out(bytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(bytes));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out.push_back(k7m::shell::win32::narrow(entry.path().filename().native()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashDump, TheWriterMakesAMinidumpOfThisProcess) {
  Folder folder("dump");
  const fs::path file = folder.path() / L"now.dmp";
  ASSERT_TRUE(k7m::shell::win32::write_minidump(file, nullptr));
  // MINIDUMP_HEADER starts with the signature "MDMP".
  // https://learn.microsoft.com/windows/win32/api/minidumpapiset/ns-minidumpapiset-minidump_header
  EXPECT_EQ(head_of(file, 4), "MDMP");
  // An existing file is never overwritten.
  EXPECT_FALSE(k7m::shell::win32::write_minidump(file, nullptr));
}

TEST(CrashDump, AStartKeepsOnlyTheNewestDumps) {
  Folder folder("prune");
  std::vector<std::string> dumps;
  for (int day = 10; day < 18; ++day) {
    dumps.push_back("crash-202612" + std::to_string(day) + "-120000-000-42.dmp");
    std::ofstream(folder.path() / dumps.back()) << "MDMP";
  }
  std::ofstream(folder.path() / "k7m-voice.log") << "kept";
  std::ofstream(folder.path() / "crash-notes.txt") << "kept";
  k7m::shell::win32::remove_old_crash_dumps(folder.path(), kCrashDumpsKept);

  std::vector<std::string> expected(dumps.end() - static_cast<long>(kCrashDumpsKept - 1), dumps.end());
  expected.push_back("crash-notes.txt");
  expected.push_back("k7m-voice.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder.path()), expected);
}

TEST(CrashDump, AProgramThatCrashesLeavesOneDump) {
  for (const wchar_t* how : {L"", L"terminate"}) {
    SCOPED_TRACE(k7m::shell::win32::narrow(how));
    Folder folder("crash");
    std::vector<std::wstring> args{folder.path().native()};
    if (*how != L'\0') args.push_back(how);
    k7m::test::Child probe(k7m::test::test_directory() + L"crash_probe.exe", args);
    ASSERT_TRUE(probe.started());
    const long status = probe.wait(60s);
    EXPECT_NE(status, -1) << "the probe did not end";
    EXPECT_NE(status, 0);
    const std::vector<std::string> names = names_in(folder.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("crash-", 0), 0u) << names[0];
    EXPECT_EQ(head_of(folder.path() / names[0], 4), "MDMP");
  }
}

}  // namespace
