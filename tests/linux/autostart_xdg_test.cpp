// The autostart entry against the real file system, desktop-file-validate
// (desktop-file-utils) and GLib's launcher (gio, libglib2.0-bin).
#include "shell/qt/autostart_xdg.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace k7m::shell::qt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "example.k7m.voice";
constexpr const char* kProduct = "K7M Voice";

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs a command without a shell, so that no path in it is reinterpreted.
Outcome run(const std::vector<std::string>& argv, const fs::path& output_file) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "cannot start " + argv[0]};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {-1, "lost " + argv[0]};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(output_file)};
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "k7m-autostart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    set_env("HOME", (root_ / "home").string());
  }

  void TearDown() override {
    set_env("XDG_CONFIG_HOME", saved_xdg_);
    set_env("HOME", saved_home_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  XdgAutostart item(const std::string& executable = "/usr/bin/k7m-voice") {
    return XdgAutostart(kIdentifier, kProduct, executable, {"--minimized"}, "K7M Голос");
  }

  fs::path autostart_dir() const { return root_ / "config" / "autostart"; }
  fs::path entry() const { return autostart_dir() / "example.k7m.voice.desktop"; }

  const std::optional<std::string> saved_xdg_ = get_env("XDG_CONFIG_HOME");
  const std::optional<std::string> saved_home_ = get_env("HOME");
  fs::path root_;
};

struct ExecCase {
  std::string program;
  std::vector<std::string> args;
  std::string value;  // as written in the file
};

TEST(DesktopExecLine, QuotesAndEscapesEachWord) {
  const ExecCase cases[] = {
      {"/usr/bin/k7m-voice", {"--minimized"}, "/usr/bin/k7m-voice --minimized"},
      {"/usr/bin/k7m-voice", {}, "/usr/bin/k7m-voice"},
      {"/opt/K7M Voice/k7m", {"--minimized"}, R"("/opt/K7M Voice/k7m" --minimized)"},
      {R"(/opt/a"b/k7m)", {"--minimized"}, R"("/opt/a\\"b/k7m" --minimized)"},
      {R"(/opt/a\b/k7m)", {"--minimized"}, R"("/opt/a\\\\b/k7m" --minimized)"},
      {"/opt/$HOME/k7m", {"--minimized"}, R"("/opt/\\$HOME/k7m" --minimized)"},
      {"/opt/`id`/k7m", {"--minimized"}, R"("/opt/\\`id\\`/k7m" --minimized)"},
      {"/opt/it's (1)/k7m", {"--minimized"}, R"("/opt/it's (1)/k7m" --minimized)"},
      {"/opt/Голос/k7m", {"--minimized"}, "/opt/Голос/k7m --minimized"},
      {"/opt/a=b/k7m", {"--minimized"}, "/opt/a=b/k7m --minimized"},
      // GLib cannot find a first word holding "%%"; env starts it instead.
      {"/opt/100%/k7m", {"--minimized"}, "env /opt/100%%/k7m --minimized"},
      {"/opt/100% $x/k7m", {"--minimized"}, R"(env "/opt/100%% \\$x/k7m" --minimized)"},
      {"/usr/bin/k7m", {"", "50%", "a b", R"(x"y)"}, R"(/usr/bin/k7m "" 50%% "a b" "x\\"y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto line = desktop_exec_line(c.program, c.args);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line.value(), c.value);
  }
}

TEST(DesktopExecLine, RefusesWhatCannotBeWrittenSafely) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"k7m-voice", {"--minimized"}},
      {"./k7m-voice", {"--minimized"}},
      {"", {"--minimized"}},
      {"/opt/a\nb/k7m", {"--minimized"}},
      {"/opt/a\tb/k7m", {"--minimized"}},
      {"/opt/a\x7f" "b/k7m", {"--minimized"}},
      {"/opt/\xff/k7m", {"--minimized"}},
      {"/opt/\xc0\xaf/k7m", {"--minimized"}},  // overlong "/"
      {"/opt/50%=x/k7m", {"--minimized"}},
      {"/usr/bin/k7m", {"--minimized\n--other"}},
      {"/usr/bin/k7m", {"\xed\xa0\x80"}},  // a UTF-16 surrogate
  };
  for (const auto& [program, args] : cases) {
    SCOPED_TRACE(program);
    const auto line = desktop_exec_line(program, args);
    ASSERT_FALSE(line) << line.value();
    EXPECT_FALSE(line.error().empty());
  }
}

TEST_F(AutostartTest, EnableCreatesTheDirectoryAndWritesTheEntry) {
  ASSERT_FALSE(fs::exists(root_ / "config"));
  auto autostart = item();
  const auto enabled = autostart.enable();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(read_all(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=K7M Voice\n"
            "Name[ru]=K7M Голос\n"
            "Exec=/usr/bin/k7m-voice --minimized\n"
            "Icon=example.k7m.voice\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Nothing but the entry is left behind, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart_dir()), fs::directory_iterator()), 1);
}

// Each path is written, validated and started through GLib, and the program
// that runs must be that very file with exactly "--minimized".
TEST_F(AutostartTest, TrickyProgramPathsStartTheRightProgram) {
  const fs::path log = root_ / "argv.log";
  const std::string recorder =
      "#!/bin/sh\n"
      "{ printf 'program=%s\\n' \"$0\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > " +
      single_quoted(log.string() + ".part") + " && mv " + single_quoted(log.string() + ".part") +
      " " + single_quoted(log.string()) + "\n";
  const std::string names[] = {
      "K7M Voice", R"(say "hi")", R"(back\slash)", R"(two\\s)", "cost $HOME", "`uname`",
      "100% sure", "%f %u %%", "Голос", "it's (a) #b; ~c & d | e <f> *?",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path program = root_ / "apps" / name / name;
    fs::create_directories(program.parent_path());
    write_all(program, recorder);
    fs::permissions(program, fs::perms::owner_all);
    fs::remove(log);

    auto autostart = item(program.string());
    const auto enabled = autostart.enable();
    ASSERT_TRUE(enabled) << enabled.error();
    ASSERT_EQ(autostart.is_enabled().value_or(false), true);

    const auto validated = run({"desktop-file-validate", entry().string()}, root_ / "out.txt");
    EXPECT_EQ(validated.status, 0) << validated.output;
    EXPECT_EQ(validated.output, "");

    // No session bus is needed to start a plain application; keep gio from
    // looking for one.
    const auto launched = run({"env", "DBUS_SESSION_BUS_ADDRESS=disabled:", "gio", "launch",
                               entry().string()},
                              root_ / "out.txt");
    ASSERT_EQ(launched.status, 0) << launched.output << read_all(entry());
    for (int i = 0; i < 500 && !fs::exists(log); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_all(log), "program=" + program.string() + "\narg=--minimized\n")
        << read_all(entry());
  }
}

TEST_F(AutostartTest, EnabledWhenTheEntryExistsAndIsNotHidden) {
  auto autostart = item();
  ASSERT_EQ(autostart.is_enabled().value_or(true), false);

  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/k7m-voice\n", true},
      {"", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"\xef\xbb\xbf[Desktop Entry]\r\nName=K7M Voice\r\n  Hidden = true \r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n# Hidden=true\nHidden[de]=true\nX-Hidden=true\n", true},
      {"[Other Group]\nHidden=true\n[Desktop Entry]\nName=x\n", true},
      // GNOME's switch, as its session and settings read and write it.
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\r\nX-GNOME-Autostart-enabled = 0\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n",
       true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=no\n", true},  // no boolean: the default
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled[de]=false\n# X-GNOME-Autostart-enabled=false\n",
       true},
      {"[Desktop Action x]\nX-GNOME-Autostart-enabled=false\n[Desktop Entry]\nName=x\n", true},
  };
  fs::create_directories(autostart_dir());
  for (const auto& [text, enabled] : cases) {
    SCOPED_TRACE(text);
    write_all(entry(), text);
    const auto answer = autostart.is_enabled();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.value(), enabled);
  }

  // Registering over an entry the user hid or switched off makes it count
  // again, for the desktop as for the menu.
  for (const char* off : {"[Desktop Entry]\nHidden=true\n",
                          "[Desktop Entry]\nExec=/usr/bin/k7m-voice\nX-GNOME-Autostart-enabled=false\n"}) {
    SCOPED_TRACE(off);
    write_all(entry(), off);
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled().value_or(false), true);
    const std::string written = read_all(entry());
    EXPECT_NE(written.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("X-GNOME-Autostart-enabled=false"), std::string::npos) << written;
    EXPECT_EQ(written.find("Hidden"), std::string::npos) << written;
  }

  // Something that cannot be read is a failed question, not an answer.
  fs::remove(entry());
  fs::create_directory(entry());
  EXPECT_FALSE(autostart.is_enabled());
}

TEST_F(AutostartTest, SpecialFilesAreRefusedAtOnceAndASymlinkedEntryCounts) {
  fs::create_directories(autostart_dir());
  write_all(root_ / "huge", std::string(1 << 20, '#'));
  write_all(root_ / "real.desktop", "[Desktop Entry]\nType=Application\n");
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      // A FIFO without a writer would block a plain open forever.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0); }},
      // A device that never ends would be read until memory runs out.
      {"/dev/zero", [&] { fs::create_symlink("/dev/zero", entry()); }},
      {"/dev/null", [&] { fs::create_symlink("/dev/null", entry()); }},
      {"a directory", [&] { fs::create_directory(entry()); }},
      {"a megabyte", [&] { fs::create_symlink(root_ / "huge", entry()); }},
  };
  auto autostart = item();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(entry(), ignored);
    c.make();
    // Before the fix the FIFO hung here and /dev/zero ate the memory.
    EXPECT_FALSE(autostart.is_enabled());
  }

  fs::remove_all(entry());
  fs::create_symlink(root_ / "real.desktop", entry());
  EXPECT_EQ(autostart.is_enabled().value_or(false), true);
  // Unticking removes the link, never the file it points to.
  ASSERT_TRUE(autostart.disable());
  EXPECT_TRUE(fs::exists(root_ / "real.desktop"));
}

TEST_F(AutostartTest, DisableRemovesOnlyOurEntry) {
  fs::create_directories(autostart_dir());
  const std::pair<std::string, std::string> others[] = {
      {"other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n"},
      {"example.k7m.voice.desktop.bak", "kept\n"},
      {"example.k7m.voice", "kept too\n"},
  };
  for (const auto& [name, text] : others) write_all(autostart_dir() / name, text);
  auto autostart = item();
  ASSERT_TRUE(autostart.enable());

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart.is_enabled().value_or(true), false);
  for (const auto& [name, text] : others) EXPECT_EQ(read_all(autostart_dir() / name), text) << name;
  // Nothing left to remove is still success.
  EXPECT_TRUE(autostart.disable());
}

TEST_F(AutostartTest, UnwritableDirectoryIsAnErrorAndStaysDisabled) {
  // Root may write anywhere, but never below a regular file.
  write_all(root_ / "plain-file", "x");
  set_env("XDG_CONFIG_HOME", (root_ / "plain-file" / "config").string());
  auto autostart = item();
  const auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("plain-file"), std::string::npos) << enabled.error();
  const auto answer = autostart.is_enabled();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer.value());
  EXPECT_TRUE(autostart.disable());
}

TEST_F(AutostartTest, RefusedEntriesWriteNothing) {
  struct Case {
    std::string identifier, product, executable;
  };
  const Case cases[] = {
      {kIdentifier, kProduct, "k7m-voice"},
      {kIdentifier, kProduct, "/opt/k7m\n/k7m-voice"},
      {kIdentifier, "K7M\nExec=/bin/evil", "/usr/bin/k7m-voice"},
      {kIdentifier, "", "/usr/bin/k7m-voice"},
      {"../evil", kProduct, "/usr/bin/k7m-voice"},
      {"", kProduct, "/usr/bin/k7m-voice"},
      {"a/b", kProduct, "/usr/bin/k7m-voice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier + " | " + c.product + " | " + c.executable);
    XdgAutostart autostart(c.identifier, c.product, c.executable, {"--minimized"});
    const auto enabled = autostart.enable();
    ASSERT_FALSE(enabled);
    EXPECT_FALSE(enabled.error().empty());
    EXPECT_FALSE(fs::exists(root_ / "config"));
  }
}

TEST_F(AutostartTest, DirectoryFollowsXdgConfigHomeOnlyWhenAbsolute) {
  const auto suffix = fs::path("autostart") / "example.k7m.voice.desktop";
  passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const fs::path account_home = user->pw_dir;

  struct Case {
    std::optional<std::string> xdg, home;
    fs::path base;
  };
  const Case cases[] = {
      {(root_ / "cfg").string(), (root_ / "home").string(), root_ / "cfg"},
      {"relative/cfg", (root_ / "home").string(), root_ / "home" / ".config"},
      {"", (root_ / "home").string(), root_ / "home" / ".config"},
      {std::nullopt, (root_ / "home").string(), root_ / "home" / ".config"},
      {std::nullopt, std::nullopt, account_home / ".config"},
      {"cfg", "home", account_home / ".config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " | " + c.home.value_or("(unset)"));
    set_env("XDG_CONFIG_HOME", c.xdg);
    set_env("HOME", c.home);
    const auto path = item().entry_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path.value(), c.base / suffix);
  }
}

}  // namespace
}  // namespace k7m::shell::qt
