// The program's small files read back on a POSIX system, where anything can
// stand under their names: a pipe, a device, a huge file, another user's
// file. Each is refused at once, with its reason, and nothing blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "shell/atomic_file.h"
#include "unit/temp_folder.h"

namespace k7m::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCap = 64 * 1024;

class SmallFile : public ::testing::Test {
 protected:
  fs::path file() const { return folder_.path() / "settings.json"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

  test::TempFolder folder_{"k7m-small-file"};
};

TEST_F(SmallFile, OnlyAPlainFileWithinTheCapIsRead) {
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    std::string error;  // empty: read
  } cases[] = {
      // Opening a FIFO for reading waits for a writer: this case hung.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "it is not a plain file"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", file()); },
       "it is not a plain file"},
      {"folder", [&] { fs::create_directory(file()); }, "it is a folder"},
      // Sparse: 2 GiB on the books, nothing on the disk, and never read.
      {"huge", [&] { write("{}"); fs::resize_file(file(), std::uintmax_t{2} << 30); },
       "it is larger than 64 KiB"},
      {"one byte over", [&] { write(std::string(kCap + 1, ' ')); }, "it is larger than 64 KiB"},
      {"at the cap", [&] { write(std::string(kCap, ' ')); }, ""},
      {"link to a plain file",
       [&] {
         std::ofstream(folder_.path() / "real.json") << "{}";
         fs::create_symlink(folder_.path() / "real.json", file());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file());
    c.lay_out();
    const auto read = read_small_file(file(), kCap);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(read.value().has_value());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  fs::remove_all(file());
  const auto missing = read_small_file(file(), kCap);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().has_value());
}

TEST_F(SmallFile, AnswersCountOnlyInAFileAndFolderNobodyElseCanWrite) {
  write("allow notifications https://k7m.example\n");
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_TRUE(check_private_file(file()));
  EXPECT_TRUE(check_private_file(folder_.path() / "missing"));

  ASSERT_EQ(::chmod(file().c_str(), 0622), 0);
  EXPECT_FALSE(check_private_file(file()));
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);

  // A world-writable state folder lets anyone swap the file.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0777), 0);
  const Status open_folder = check_private_file(file());
  ASSERT_FALSE(open_folder);
  EXPECT_NE(open_folder.error().find("may be written by other users"), std::string::npos);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0700), 0);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  const Status foreign = check_private_file(file());
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("belongs to another user"), std::string::npos);
}

}  // namespace
}  // namespace k7m::shell
