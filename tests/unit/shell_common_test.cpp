// The layer both window shells stand on, against a fake platform: what the
// builder does in which order, what a window decides about its page, the
// placement store over a real file, the hand-over codec and the hold latch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/common/app_base.h"
#include "shell/common/handover.h"
#include "shell/common/handover_peers.h"
#include "shell/common/hold_latch.h"
#include "shell/common/placement_store.h"
#include "shell/common/state_file.h"
#include "shell/common/window_base.h"
#include "unit/temp_folder.h"

namespace k7m::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- the fake platform --------------------------------------------------

class FakeApp;

class FakeWindow final : public WindowBase {
 public:
  FakeWindow(FakeApp& app, WindowSpec spec);
  ~FakeWindow() override;

  Status show() override { return note("show"); }
  Status unminimize() override { return note("unminimize"); }
  Status set_focus() override { return note("focus"); }
  Status set_always_on_top(bool) override { return note("top"); }
  Status set_title(const std::string& t) override { return note("title " + t); }
  Status eval_script(std::string s) override { return note("eval " + s); }

  window_state::LiveWindow live_placement() const override { return live; }
  void apply_placement(const window_state::Placement& p) override {
    if (p.position) live.outer = *p.position;
    if (p.size) live.inner = *p.size;
    (void)note("apply");
  }
  Status open_impl() override { return note(spec().visible ? "open shown" : "open hidden"); }
  Status forget_permission_answers_impl() override { return note("engine forgets answers"); }

  // What the page is given, through the shell's own eval path.
  void deliver_script(const std::string& s) { run_page_script(s); }
  // The engine built its view of the page anew (WebView2's controller).
  void rebuild_page_view() { page_view_created(); }
  // Runs the tasks due by now on the fake clock.
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    auto due = std::move(later_);
    later_.clear();
    for (auto& [when, task] : due) {
      if (when <= now_) {
        task();
      } else {
        later_.emplace_back(when, std::move(task));
      }
    }
  }
  std::vector<std::chrono::milliseconds> pending_delays() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& entry : later_) out.push_back(entry.first - now_);
    return out;
  }

  window_state::LiveWindow live{{460, 780}, {10, 20}};
  // The proxy login prompt: the messages shown, the answers the user gives
  // in turn (none left: a cancel), and what happens while one is open.
  std::vector<std::string> login_prompts;
  std::deque<std::optional<ProxyLogin>> login_answers;
  std::function<void()> while_login_prompt_open;
  // Where in its range each retry's wait falls, instead of chance.
  double fraction = 0.0;
  // What the next rebuild of the engine lets happen before it returns (then
  // noted as "rebuilt"), as WebView2's nested message loop does while the
  // new engine starts, and how that rebuild ends; later rebuilds run nothing
  // and succeed.
  std::function<void()> during_rebuild;
  Status rebuild_outcome;

 protected:
  std::optional<ProxyLogin> ask_proxy_login_impl(const ProxyLoginPrompt& prompt) override {
    login_prompts.push_back(prompt.message);
    if (while_login_prompt_open) std::exchange(while_login_prompt_open, nullptr)();
    if (login_answers.empty()) return std::nullopt;
    auto answer = login_answers.front();
    login_answers.pop_front();
    return answer;
  }
  Status load_impl(const std::string& url) override { return note("load " + url); }
  double random_fraction_impl() override { return fraction; }
  std::chrono::steady_clock::time_point now_impl() override {
    return std::chrono::steady_clock::time_point{} + now_;
  }
  Status load_offline_page_impl() override { return note("load offline"); }
  Status recreate_engine_impl() override {
    (void)note("recreate");
    if (auto during = std::exchange(during_rebuild, nullptr)) {
      during();
      (void)note("rebuilt");
    }
    return std::exchange(rebuild_outcome, Status{});
  }
  void set_page_visible_impl(bool visible) override {
    (void)note(visible ? "page visible" : "page hidden");
  }
  void run_later_impl(std::chrono::milliseconds delay, std::function<void()> task) override {
    later_.emplace_back(now_ + delay, std::move(task));
  }
  Status run_script_impl(const std::string& s) override { return note("run " + s); }
  Status hide_impl() override {
    live.visible = false;
    return note("hide");
  }
  Status show_minimized_impl() override {
    live.visible = true;
    live.minimized = true;
    return note("minimize");
  }

 private:
  Status note(const std::string& what);
  FakeApp& fake_;
  std::chrono::milliseconds now_{0};
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later_;
};

// What the platform saw, in order, shared with the builder and the tests.
struct Journal {
  std::vector<std::string> log;
  std::vector<std::string> opened_urls;
};

class FakeGuard final : public SingleInstance {
 public:
  FakeGuard(Role role, Journal& journal) : role_(role), journal_(journal) {}
  ~FakeGuard() override { journal_.log.push_back("guard released"); }
  Role role() const override { return role_; }
  bool hand_over_this_launch() override {
    journal_.log.push_back("hand over");
    return true;
  }
  Status serve(std::function<void(HandoverMessage)> on_launch) override {
    journal_.log.push_back("serve");
    on_launch_ = std::move(on_launch);
    return {};
  }
  std::function<void(HandoverMessage)> on_launch_;

 private:
  Role role_;
  Journal& journal_;
};

class FakeApp final : public AppBase {
 public:
  FakeApp(AppContext context, SetupStep setup, Journal& log, fs::path state_dir)
      : AppBase(std::move(context), std::move(setup)),
        journal(log),
        state_dir_(std::move(state_dir)) {}
  ~FakeApp() override { tear_down(); }

  Journal& journal;
  int loop_status = 0;

 protected:
  Result<std::unique_ptr<WindowBase>> create_window_impl(WindowSpec spec) override {
    journal.log.push_back("create " + spec.label);
    return std::unique_ptr<WindowBase>(std::make_unique<FakeWindow>(*this, std::move(spec)));
  }
  int run_loop_impl(std::function<void()> when_ready) override {
    journal.log.push_back("loop");
    when_ready();
    return loop_status;
  }
  void quit_loop_impl(int status) override {
    journal.log.push_back("quit " + std::to_string(status));
  }
  std::vector<MonitorRect> monitors_impl() override { return {{0, 0, 1920, 1080}}; }
  std::unique_ptr<UrlOpener> make_url_opener_impl() override {
    journal.log.push_back("make opener");
    struct Opener : UrlOpener {
      Journal& j;
      explicit Opener(Journal& journal_) : j(journal_) {}
      Status open_url(const std::string& url) override {
        j.opened_urls.push_back(url);
        return {};
      }
    };
    return std::make_unique<Opener>(journal);
  }
  std::unique_ptr<Clipboard> make_clipboard_impl() override {
    journal.log.push_back("make clipboard");
    return nullptr;
  }
  std::unique_ptr<Hotkeys> make_hotkeys_impl() override {
    journal.log.push_back("make hotkeys");
    return nullptr;
  }
  Result<fs::path> state_directory_impl() override {
    journal.log.push_back("state directory");
    if (state_dir_.empty()) return Error{"no folder for it"};
    return state_dir_;
  }
  std::unique_ptr<LoginItem> make_login_item_impl(const std::vector<std::string>&) override {
    journal.log.push_back("make login item");
    return nullptr;
  }
  std::unique_ptr<Tray> make_tray_impl() override {
    journal.log.push_back("make tray");
    return nullptr;
  }

 private:
  fs::path state_dir_;
};

FakeWindow::FakeWindow(FakeApp& app, WindowSpec spec)
    : WindowBase(app, std::move(spec), "local://offline"), fake_(app) {}
FakeWindow::~FakeWindow() { fake_.journal.log.push_back("window closed"); }
Status FakeWindow::note(const std::string& what) {
  fake_.journal.log.push_back(what);
  return {};
}

class FakeBuilder final : public AppBuilderBase {
 public:
  FakeBuilder(Journal& journal, SingleInstance::Role role, fs::path state_dir)
      : journal_(journal), role_(role), state_dir_(std::move(state_dir)) {}
  FakeGuard* guard = nullptr;

 protected:
  std::unique_ptr<SingleInstance> acquire_single_instance_impl(const AppContext&) override {
    journal_.log.push_back("acquire");
    auto g = std::make_unique<FakeGuard>(role_, journal_);
    guard = g.get();
    return g;
  }
  Result<std::unique_ptr<AppBase>> make_app_impl(AppContext context, SetupStep setup) override {
    journal_.log.push_back("make app");
    return std::unique_ptr<AppBase>(
        std::make_unique<FakeApp>(std::move(context), std::move(setup), journal_, state_dir_));
  }

 private:
  Journal& journal_;
  SingleInstance::Role role_;
  fs::path state_dir_;
};

std::vector<Component> all_components(std::function<void(App&, std::vector<std::string>, std::string)>
                                          on_reactivate = nullptr) {
  return {SingleInstanceSettings{std::move(on_reactivate)}, UrlOpenerSettings{},
          ClipboardSettings{}, HotkeySettings{},
          WindowStateSettings{".window-state.json", kStateSize | kStatePosition},
          LoginItemSettings{{"--minimized"}}};
}

using TempDir = test::TempFolder;

struct Built {
  Journal journal;
  TempDir dir;
  std::unique_ptr<FakeBuilder> builder;
  std::unique_ptr<App> app;

  explicit Built(std::vector<Component> components = all_components(), SetupStep setup = nullptr,
                 std::function<void(const fs::path&)> prepare = nullptr) {
    if (prepare) prepare(dir.path());
    const bool with_state_dir = true;
    builder = std::make_unique<FakeBuilder>(journal, SingleInstance::Role::Primary,
                                            with_state_dir ? dir.path() : fs::path());
    for (auto& c : components) builder->component(std::move(c));
    if (setup) builder->setup(std::move(setup));
    auto made = builder->build(AppContext{"K7M Voice", "K7M Голос", "example.k7m.voice", std::nullopt, "", {}});
    EXPECT_TRUE(made.is_ok());
    if (made) app = std::move(made.value());
  }
  FakeApp& fake() { return static_cast<FakeApp&>(*app); }
  FakeWindow& window(WindowSpec spec) {
    auto built = app->build_window(std::move(spec));
    EXPECT_TRUE(built.is_ok());
    return static_cast<FakeWindow&>(*built.value());
  }
};

WindowSpec meeting_spec(std::vector<std::string>* asked = nullptr) {
  WindowSpec spec;
  spec.label = "main";
  spec.start_url = "https://k7m.example/voice/";
  spec.visible = false;
  spec.on_navigation = [asked](App&, const std::string& url) {
    if (asked != nullptr) asked->push_back(url);
    return url.rfind("https://k7m.example/", 0) == 0;
  };
  return spec;
}

// ---- builder, components, setup and exit --------------------------------

TEST(AppBase, BuildsInRegistrationOrderAfterTheGuardAndEndsWithTheGuard) {
  Built b;
  EXPECT_THAT(b.journal.log,
              ElementsAre("acquire", "make app", "serve", "make opener", "make clipboard",
                          "make hotkeys", "state directory", "make login item", "make tray"));
  b.window(meeting_spec());
  b.journal.log.clear();
  b.app.reset();
  // The web view goes before the guard: a relaunch in between would find no
  // guard and start a second copy that cannot take the hotkeys.
  EXPECT_THAT(b.journal.log, ElementsAre("window closed", "guard released"));
}

TEST(AppBase, AMissingComponentAnswersWithAnErrorNotACrash) {
  // The fake's platform gives no clipboard, hotkeys or login item at all, and
  // this program registers no URL opener.
  Built b({SingleInstanceSettings{}, ClipboardSettings{}, HotkeySettings{}, LoginItemSettings{}});
  App& app = *b.app;
  std::optional<Result<std::string>> text;
  app.clipboard().read_text([&](Result<std::string> r) { text = std::move(r); });
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->is_ok());
  const Status opened = app.url_opener().open_url("https://k7m.example/");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("URL opener"));
  EXPECT_FALSE(app.hotkeys().register_hotkey("CmdOrCtrl+Shift+M", nullptr));
  EXPECT_FALSE(app.login_item().is_enabled());
  // No window-state component: windows open as the platform places them and
  // nothing is written.
  b.window(meeting_spec());
  EXPECT_FALSE(app.window_state().save_now(kStateSize | kStatePosition));
}

TEST(AppBase, TheDesktopIsHandedWebAddressesOnly) {
  Built b;
  App& app = *b.app;
  // xdg-open and ShellExecute would take each of these for a file or a
  // program to start.
  for (const char* url : {"file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                          "/usr/bin/xterm", "mailto:a@k7m.example", "javascript:alert(1)",
                          "ms-settings:", ""}) {
    EXPECT_FALSE(app.url_opener().open_url(url)) << url;
  }
  EXPECT_TRUE(app.url_opener().open_url("https://k7m.example/help"));
  EXPECT_TRUE(app.url_opener().open_url("HTTP://example.org/"));
  EXPECT_THAT(b.journal.opened_urls, ElementsAre("https://k7m.example/help", "HTTP://example.org/"));
}

TEST(AppBase, AnswersAreKeptInTheStateFolderAndForgottenThereAndInEveryEngine) {
  Built b;
  b.window(meeting_spec());
  auto& answers = static_cast<AppBase&>(*b.app).permission_answers();
  EXPECT_EQ(answers.file(), b.dir.path() / "permissions");
  answers.remember("https://k7m.example", PermissionKind::Notifications, true);
  ASSERT_TRUE(fs::exists(b.dir.path() / "permissions"));
  b.journal.log.clear();
  EXPECT_TRUE(b.app->forget_permission_answers());
  EXPECT_THAT(b.journal.log, ElementsAre("engine forgets answers"));
  EXPECT_FALSE(fs::exists(b.dir.path() / "permissions"));
  EXPECT_FALSE(answers.answer("https://k7m.example", PermissionKind::Notifications));
}

TEST(AppBase, ALaterCopyHandsOverAndEndsWithStatusZeroBeforeAnythingExists) {
  EXPECT_EXIT(
      {
        Journal journal;
        FakeBuilder builder(journal, SingleInstance::Role::Secondary, fs::path());
        for (auto& c : all_components()) builder.component(std::move(c));
        (void)builder.build(AppContext{});
        std::fprintf(stderr, "still running\n");
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(AppBase, ALaterLaunchReachesTheReactivationHandlerWithItsTokenForOneActivation) {
  std::vector<std::string> seen;
  Built b(all_components([&seen](App& app, std::vector<std::string> args, std::string cwd) {
    seen = args;
    seen.push_back(cwd);
    // The window that takes the focus takes the token; a second one gets none.
    seen.push_back(static_cast<AppBase&>(app).take_activation_token());
    seen.push_back(static_cast<AppBase&>(app).take_activation_token());
  }));
  ASSERT_NE(b.builder->guard, nullptr);
  b.builder->guard->on_launch_(HandoverMessage{{"k7m-voice", "--minimized"}, "/tmp", "tok"});
  EXPECT_THAT(seen, ElementsAre("k7m-voice", "--minimized", "/tmp", "tok", ""));
  // Nor does an activation after the launch was handled (a click on a notification).
  b.builder->guard->on_launch_(HandoverMessage{{"k7m-voice"}, "/", "second"});
  EXPECT_EQ(static_cast<AppBase&>(*b.app).take_activation_token(), "");
}

TEST(AppBase, AFailedSetupEndsTheProgramWithOneLine) {
  EXPECT_DEATH(
      {
        Built b(all_components(), [](App&) -> Status { return Error{"no tray host"}; });
        b.app->run();
      },
      "Failed to setup app: no tray host");
}

TEST(AppBase, AnExitDuringTheSetupIsNoFailureAndTheLoopEndSavesThePlacement) {
  Built b(all_components(), [](App& app) -> Status {
    app.exit(7);
    app.exit(8);  // a second request changes nothing
    return Error{"interrupted"};
  });
  b.window(meeting_spec());
  b.fake().loop_status = 7;
  EXPECT_EQ(b.app->run(), 7);
  EXPECT_THAT(b.journal.log, ::testing::Contains("quit 7"));
  EXPECT_THAT(b.journal.log, ::testing::Not(::testing::Contains("quit 8")));
  EXPECT_TRUE(fs::exists(b.dir.path() / ".window-state.json"));
}

TEST(AppBase, ThePlaceIsWrittenOnceAMoveOrResizeEndsAndAgainAtTheLoopsEnd) {
  Built b;
  const fs::path file = b.dir.path() / ".window-state.json";
  FakeWindow& w = b.window(meeting_spec());
  const auto saved = [&file] { return window_state::read_state_file(file)["main"]; };
  using std::chrono::milliseconds;
  // A drag and a resize, each step less than a second after the one before.
  w.live.outer = {100, 50};
  w.moved();
  w.advance(milliseconds(600));
  w.live.inner = {620, 720};
  w.resized();
  w.advance(milliseconds(600));
  w.live.outer = {333, 222};
  w.moved();
  w.advance(milliseconds(999));
  EXPECT_FALSE(fs::exists(file)) << "written while the window still moved";
  w.advance(milliseconds(1));
  EXPECT_EQ(saved().x, 333);
  EXPECT_EQ(saved().y, 222);
  EXPECT_EQ(saved().width, 620u);
  EXPECT_EQ(saved().height, 720u);
  EXPECT_TRUE(w.pending_delays().empty());

  // A move the loop's end overtakes is written all the same.
  w.live.outer = {40, 30};
  w.moved();
  (void)b.app->run();
  EXPECT_EQ(saved().x, 40);
  EXPECT_EQ(saved().prev_x, 333);
}

TEST(AppBase, WindowsAreRestoredBeforeTheyOpenAndLabelsAreUnique) {
  Built b(all_components(), nullptr, [](const fs::path& dir) {
    window_state::Records records;
    records["main"] = window_state::WindowRecord{500, 800, 100, 50, 100, 50};
    ASSERT_TRUE(window_state::write_state_file(dir / ".window-state.json", records));
  });
  b.journal.log.clear();
  WindowSpec spec = meeting_spec();
  spec.visible = true;
  FakeWindow& w = b.window(spec);
  EXPECT_THAT(b.journal.log, ElementsAre("create main", "apply", "open shown"));
  EXPECT_EQ(w.live.outer, (Position{100, 50}));
  EXPECT_EQ(w.live.inner, (Size{500, 800}));
  auto second = b.app->build_window(meeting_spec());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), HasSubstr("exists"));
  WindowSpec unlabelled = meeting_spec();
  unlabelled.label.clear();
  EXPECT_FALSE(b.app->build_window(unlabelled));
}

// ---- the window's decisions ----------------------------------------------

TEST(WindowBase, TheListenersDecideWhetherACloseIsKept) {
  Built b;
  FakeWindow& w = b.window(meeting_spec());
  EXPECT_FALSE(w.close_requested());  // nobody listens: the backend hides
  int asked = 0;
  w.on_window_event([&asked](App&, WindowEvent& e) {
    ++asked;
    if (e.kind == WindowEvent::Kind::CloseRequested) e.prevent_close();
  });
  w.on_window_event([&asked](App&, WindowEvent&) { ++asked; });
  EXPECT_TRUE(w.close_requested());
  EXPECT_EQ(asked, 2);
}

TEST(WindowBase, TheOfflinePageComesOnlyForAnUnreachablePageTheRuleLetIn) {
  struct Case {
    const char* name;
    std::string url;
    LoadFailure failure;
    bool offline;
  } cases[] = {
      {"service unreachable", "https://k7m.example/voice/", LoadFailure::Network, true},
      {"with a fragment", "https://k7m.example/voice/#room", LoadFailure::Network, true},
      {"the certificate is not the service's", "https://k7m.example/voice/",
       LoadFailure::Certificate, true},
      {"the service answered 5xx", "https://k7m.example/voice/", LoadFailure::ServerError, true},
      {"cancelled, or the service's own 4xx", "https://k7m.example/voice/", LoadFailure::Other,
       false},
      {"a page the rule did not let in", "https://foreign.test/", LoadFailure::Network, false},
      {"not a web page", "local://offline", LoadFailure::Network, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    FakeWindow& w = b.window(meeting_spec());
    ASSERT_TRUE(w.navigation_starting("https://k7m.example/voice/"));
    b.journal.log.clear();
    ::testing::internal::CaptureStderr();
    w.load_failed(c.url, c.failure);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.journal.log == std::vector<std::string>{"load offline"}, c.offline);
  }
}

// A window whose meeting page has failed to load for want of the service.
struct OutOfReach {
  Built b;
  std::vector<std::string> titles;
  FakeWindow* w = nullptr;

  explicit OutOfReach(double fraction = 0.0) {
    WindowSpec spec = meeting_spec();
    spec.title = "K7M Голос";
    spec.on_title_changed = [this](Window&, const std::string& t) { titles.push_back(t); };
    w = &b.window(spec);
    w->fraction = fraction;
    EXPECT_TRUE(w->navigation_starting("https://k7m.example/voice/"));
    b.journal.log.clear();
  }
  // One try that the engine starts, and that fails as the first did.
  void try_fails(const std::string& url = "https://k7m.example/voice/") {
    ASSERT_TRUE(w->navigation_starting(url));
    w->load_failed(url, LoadFailure::Network, "net::ERR_CONNECTION_REFUSED");
  }
  std::vector<std::string> loads() const {
    std::vector<std::string> out;
    for (const auto& entry : b.journal.log) {
      if (entry.rfind("load https://", 0) == 0) out.push_back(entry.substr(5));
    }
    return out;
  }
};

TEST(WindowBase, AServiceOutOfReachIsTriedAgainEverLessOftenWithJitter) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    double fraction;
    // The waits before the first seven tries.
    std::vector<long> waits_ms;
  } cases[] = {
      {"the shortest draws", 0.0, {2000, 4000, 8000, 16000, 30000, 30000, 30000}},
      {"draws halfway", 0.5, {3000, 6000, 12000, 24000, 45000, 45000, 45000}},
      {"the longest draws", 0.999, {3998, 7996, 15992, 31984, 59970, 59970, 59970}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutOfReach o(c.fraction);
    ::testing::internal::CaptureStderr();
    o.try_fails();
    for (long wait : c.waits_ms) {
      ASSERT_EQ(o.w->pending_delays(), std::vector<milliseconds>{milliseconds(wait)});
      o.b.journal.log.clear();
      o.w->advance(milliseconds(wait - 1));
      EXPECT_TRUE(o.loads().empty());
      o.w->advance(milliseconds(1));
      EXPECT_THAT(o.loads(), ElementsAre("https://k7m.example/voice/"));
      EXPECT_TRUE(o.w->pending_delays().empty());  // one try at a time
      o.try_fails();
    }
    (void)::testing::internal::GetCapturedStderr();
  }
}

TEST(WindowBase, ATryGoesToThePageThatFailedAndShowsTheOfflinePageEachTimeItFails) {
  OutOfReach o;
  ::testing::internal::CaptureStderr();
  // A join while the service was away: the room comes with the try.
  o.try_fails("https://k7m.example/voice/#room");
  o.w->advance(std::chrono::seconds(2));
  o.try_fails("https://k7m.example/voice/#room");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(o.b.journal.log, ElementsAre("load offline", "load https://k7m.example/voice/#room",
                                           "load offline"));
}

TEST(WindowBase, WakingOrANetworkChangeTriesAtOnceAndStartsTheBackoffAfresh) {
  using std::chrono::milliseconds;
  OutOfReach o;
  ::testing::internal::CaptureStderr();
  o.try_fails();
  o.w->advance(milliseconds(2000));
  o.try_fails();
  o.w->advance(milliseconds(4000));
  o.try_fails();  // the next wait would be 8 s
  o.b.journal.log.clear();
  static_cast<AppBase&>(*o.b.app).network_may_be_back();
  EXPECT_THAT(o.loads(), ElementsAre("https://k7m.example/voice/"));
  // The try the backoff had set is dropped, and the next failure waits as
  // the first did.
  o.w->advance(milliseconds(8000));
  EXPECT_EQ(o.loads().size(), 1u);
  o.try_fails();
  EXPECT_EQ(o.w->pending_delays(), std::vector<milliseconds>{milliseconds(2000)});
  (void)::testing::internal::GetCapturedStderr();
}

TEST(WindowBase, ALoadedPageIsNeverReloadedBySignalsFailuresOfItsOwnOrOldTries) {
  OutOfReach o;
  ::testing::internal::CaptureStderr();
  o.try_fails();
  // The user's "Повторить" wins the race with the try the backoff set.
  ASSERT_TRUE(o.w->navigation_starting("https://k7m.example/voice/"));
  o.w->load_succeeded("https://k7m.example/voice/");
  o.b.journal.log.clear();
  o.w->advance(std::chrono::minutes(5));
  static_cast<AppBase&>(*o.b.app).network_may_be_back();
  // Failures that are not the service's absence, and loads of other pages.
  o.w->load_failed("https://k7m.example/voice/", LoadFailure::Other, "net::ERR_ABORTED");
  o.w->load_failed("https://foreign.test/", LoadFailure::Network);
  o.w->advance(std::chrono::minutes(5));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(o.b.journal.log.empty());
  EXPECT_TRUE(o.w->pending_delays().empty());
  // A window whose page never failed is no different.
  Built fresh;
  FakeWindow& w = fresh.window(meeting_spec());
  ASSERT_TRUE(w.navigation_starting("https://k7m.example/voice/"));
  fresh.journal.log.clear();
  static_cast<AppBase&>(*fresh.app).network_may_be_back();
  EXPECT_TRUE(fresh.journal.log.empty());
}

TEST(WindowBase, OneLineWhenTheServiceGoesAndOneWhenItIsBackWithTheIdleTitleBetween) {
  OutOfReach o;
  // The engine names its error page after the host before it reports the failure.
  o.w->title_changed("k7m.example");
  ::testing::internal::CaptureStderr();
  o.w->load_failed("https://k7m.example/voice/", LoadFailure::Network,
                   "net::ERR_CONNECTION_REFUSED");
  o.w->title_changed("K7M Голос");  // the offline page
  for (int i = 0; i < 3; ++i) {
    o.w->advance(std::chrono::minutes(1));
    ASSERT_TRUE(o.w->navigation_starting("https://k7m.example/voice/"));
    o.w->title_changed("k7m.example");
    o.w->load_failed("https://k7m.example/voice/", LoadFailure::Certificate,
                     "net::ERR_CERT_AUTHORITY_INVALID");
  }
  o.w->advance(std::chrono::minutes(1));
  ASSERT_TRUE(o.w->navigation_starting("https://k7m.example/voice/#room"));
  // The page writes its title while it loads; it shows once it is in place.
  o.w->title_changed("K7M Голос · микрофон включён · 2");
  EXPECT_EQ(o.titles.back(), "K7M Голос");
  o.w->load_succeeded("https://k7m.example/voice/#room");
  o.w->title_changed("K7M Голос · микрофон выключен · 2");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "meeting service out of reach: no connection (net::ERR_CONNECTION_REFUSED); "
            "trying again by itself\n"
            "meeting service reachable again\n");
  EXPECT_THAT(o.titles, ElementsAre("k7m.example", "K7M Голос", "K7M Голос", "K7M Голос",
                                    "K7M Голос", "K7M Голос", "K7M Голос",
                                    "K7M Голос · микрофон включён · 2",
                                    "K7M Голос · микрофон выключен · 2"));
}

TEST(WindowBase, OnlyTheShellsOwnLoadOfTheOfflinePagePassesTheRule) {
  std::vector<std::string> asked;
  Built b;
  FakeWindow& w = b.window(meeting_spec(&asked));
  // The page itself cannot go there, nor stay on a page the engine let in
  // without asking.
  EXPECT_FALSE(w.navigation_starting("local://offline"));
  EXPECT_TRUE(w.committed_without_asking("about:blank"));
  EXPECT_FALSE(w.committed_without_asking("local://offline"));
  ASSERT_TRUE(w.navigation_starting("https://k7m.example/voice/"));
  asked.clear();
  w.load_failed("https://k7m.example/voice/", LoadFailure::Network);
  // A page navigation that slips in first is still checked; the shell's own
  // load passes after it, once.
  EXPECT_FALSE(w.navigation_starting("https://foreign.test/"));
  EXPECT_TRUE(w.navigation_starting("local://offline"));
  EXPECT_FALSE(w.navigation_starting("local://offline"));
  EXPECT_THAT(asked, ElementsAre("https://foreign.test/", "local://offline"));
}

TEST(WindowBase, NewWindowsGoToTheBrowserOnlyForAUsersClickOnAWebLink) {
  Built b;
  FakeWindow& w = b.window(meeting_spec());
  w.new_window_requested("https://foreign.test/a", true);
  w.new_window_requested("https://foreign.test/popup", false);
  w.new_window_requested("mailto:someone@example.org", true);
  w.new_window_requested("javascript:alert(1)", true);
  w.new_window_requested("HTTP://foreign.test/caps", true);
  EXPECT_THAT(b.journal.opened_urls, ElementsAre("https://foreign.test/a", "HTTP://foreign.test/caps"));
}

TEST(WindowBase, ALostEngineBringsTheStartPageBackButNotWithoutEnd) {
  Built b;
  std::vector<std::string> titles;
  WindowSpec spec = meeting_spec();
  spec.title = "K7M Голос";
  spec.on_title_changed = [&titles](Window&, const std::string& t) { titles.push_back(t); };
  FakeWindow& w = b.window(spec);
  w.title_changed("K7M Голос · микрофон включён · 3");
  b.journal.log.clear();
  ::testing::internal::CaptureStderr();
  w.engine_failed(EngineFailure::PageProcessGone);
  w.engine_failed(EngineFailure::EngineGone);
  for (int i = 0; i < 6; ++i) w.engine_failed(EngineFailure::PageProcessGone);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(b.journal.log, ElementsAre("load https://k7m.example/voice/", "recreate",
                                         "load https://k7m.example/voice/",
                                         "load https://k7m.example/voice/",
                                         "load https://k7m.example/voice/"));
  EXPECT_THAT(err, HasSubstr("when the minute is over"));
  // The call shown went with the page, at the first loss already.
  ASSERT_GE(titles.size(), 2u);
  EXPECT_EQ(titles[1], "K7M Голос");
  EXPECT_EQ(titles.back(), "K7M Голос");

  // Past the cap the window is not left blank: one load when the minute
  // is over, however many losses came meanwhile.
  ASSERT_EQ(w.pending_delays().size(), 1u);
  EXPECT_LE(w.pending_delays()[0], std::chrono::minutes(1));
  b.journal.log.clear();
  w.advance(std::chrono::seconds(59));
  EXPECT_TRUE(b.journal.log.empty());
  w.advance(std::chrono::seconds(2));
  EXPECT_THAT(b.journal.log, ElementsAre("load https://k7m.example/voice/"));
  EXPECT_TRUE(w.pending_delays().empty());
}

TEST(WindowBase, TheRecoveryCapCountsTheLossesOfTheLastMinuteOnly) {
  struct Loss {
    int at;  // seconds
    EngineFailure kind;
  };
  constexpr EngineFailure gone = EngineFailure::PageProcessGone;
  constexpr EngineFailure engine = EngineFailure::EngineGone;
  constexpr EngineFailure hung = EngineFailure::PageUnresponsive;
  struct Case {
    const char* name;
    std::vector<Loss> losses;
    // "<second> <what the platform was asked>", for the whole three minutes.
    std::vector<std::string> recoveries;
  };
  const Case cases[] = {
      {"one loss every 15 s is a crash now and then, however long it goes on",
       {{0, gone}, {15, gone}, {30, engine}, {45, gone}, {60, gone}, {75, gone}, {90, gone}},
       {"0 load", "15 load", "30 recreate", "45 load", "60 load", "75 load", "90 load"}},
      {"the sixth in a minute waits for the first to be a minute old, not a minute more",
       {{0, gone}, {10, engine}, {20, gone}, {30, gone}, {40, gone}, {50, gone}},
       {"0 load", "10 recreate", "20 load", "30 load", "40 load", "60 load"}},
      {"losses piling up past the cap bring one load",
       {{0, gone}, {1, gone}, {2, gone}, {3, gone}, {4, gone}, {5, gone}, {6, engine}, {7, gone}},
       {"0 load", "1 load", "2 load", "3 load", "4 load", "60 load"}},
      {"the load put off counts too: an engine dying on every load stays capped",
       {{0, gone}, {10, gone}, {20, gone}, {30, gone}, {40, gone}, {50, gone}, {65, gone}},
       {"0 load", "10 load", "20 load", "30 load", "40 load", "60 load", "70 load"}},
      {"a hung page past the cap is left to the user, never reloaded later",
       {{0, gone}, {1, gone}, {2, gone}, {3, gone}, {4, gone},
        {5, hung}, {8, hung}, {11, hung}, {14, hung}},
       {"0 load", "1 load", "2 load", "3 load", "4 load"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    FakeWindow& w = b.window(meeting_spec());
    b.journal.log.clear();
    std::vector<std::string> recoveries;
    ::testing::internal::CaptureStderr();
    for (int second = 0; second <= 180; ++second) {
      if (second > 0) w.advance(std::chrono::seconds(1));
      for (const Loss& loss : c.losses) {
        if (loss.at == second) w.engine_failed(loss.kind);
      }
      for (const std::string& call : b.journal.log) {
        if (call.rfind("load ", 0) == 0) recoveries.push_back(std::to_string(second) + " load");
        if (call == "recreate") recoveries.push_back(std::to_string(second) + " recreate");
      }
      b.journal.log.clear();
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(recoveries, c.recoveries);
  }
}

TEST(WindowBase, AHungPageIsReloadedOnlyWhenTheHangOutlastsTenSeconds) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    // Seconds after the first report at which the engine reports it again.
    std::vector<int> reports;
    // The page shows life (a title change) at this second, if ever.
    int alive_at;
    bool reloaded;
  };
  const Case cases[] = {
      {"reported every few seconds for 10 s", {3, 6, 9}, -1, true},
      {"a short hang: no report after the first", {}, -1, false},
      {"came back after 6 s", {3}, -1, false},
      {"a title change while reports still came", {3, 6, 9}, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    FakeWindow& w = b.window(meeting_spec());
    b.journal.log.clear();
    ::testing::internal::CaptureStderr();
    w.engine_failed(EngineFailure::PageUnresponsive);
    for (int second = 1; second <= 12; ++second) {
      w.advance(seconds(1));
      for (int at : c.reports) {
        if (at == second) w.engine_failed(EngineFailure::PageUnresponsive);
      }
      if (second == c.alive_at) w.title_changed("K7M Голос · микрофон включён · 2");
      // Never before the ten seconds are up.
      if (second < 10) {
        EXPECT_TRUE(b.journal.log.empty()) << second;
      }
    }
    (void)::testing::internal::GetCapturedStderr();
    if (c.reloaded) {
      EXPECT_THAT(b.journal.log, ElementsAre("load https://k7m.example/voice/"));
    } else {
      EXPECT_TRUE(b.journal.log.empty());
    }
    w.advance(seconds(60));
  }
}

TEST(WindowBase, AHangThatEndsAndComesBackIsTimedFromItsReturn) {
  using std::chrono::seconds;
  Built b;
  FakeWindow& w = b.window(meeting_spec());
  b.journal.log.clear();
  ::testing::internal::CaptureStderr();
  // Hung at 0 and 3, then quiet for a whole period: it came back.
  w.engine_failed(EngineFailure::PageUnresponsive);
  for (int second = 1; second <= 10; ++second) {
    w.advance(seconds(1));
    if (second == 3) w.engine_failed(EngineFailure::PageUnresponsive);
  }
  // Hung again at 10: the ten seconds count from here.
  w.engine_failed(EngineFailure::PageUnresponsive);
  for (int second = 11; second <= 19; ++second) {
    w.advance(seconds(1));
    if (second % 3 == 0) w.engine_failed(EngineFailure::PageUnresponsive);
  }
  EXPECT_TRUE(b.journal.log.empty());
  w.advance(seconds(1));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(b.journal.log, ElementsAre("load https://k7m.example/voice/"));
}

TEST(WindowBase, APageCommandOnAGonePageBringsThePageBackWhateverTheCap) {
  Built b;
  FakeWindow& w = b.window(meeting_spec());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) w.engine_failed(EngineFailure::PageProcessGone);
  b.journal.log.clear();
  // The menu's reload (or any command) cannot run in a page that is gone.
  w.deliver_script("location.reload()");
  EXPECT_THAT(b.journal.log, ElementsAre("load https://k7m.example/voice/"));
  // Once the page is loading again, scripts reach it, and the load waiting
  // for the minute finds nothing to do.
  ASSERT_TRUE(w.navigation_starting("https://k7m.example/voice/"));
  w.deliver_script("window.__k7m.toggleMute()");
  w.advance(std::chrono::minutes(2));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(b.journal.log, ElementsAre("load https://k7m.example/voice/",
                                         "run window.__k7m.toggleMute()"));
}

TEST(WindowBase, OneRebuildOfTheEngineAtATimeWhateverArrivesMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(FakeWindow&)> meanwhile;
    bool rebuild_fails;
    std::vector<std::string> journal;  // after a command once the rebuild is over
  };
  const std::string toggle = "window.__k7m.toggleMute()";
  const Case cases[] = {
      {"a hotkey's command goes with the old page",
       [](FakeWindow& w) { w.deliver_script("window.__k7m.pttDown()"); },
       false,
       {"recreate", "rebuilt", "run " + toggle}},
      {"the menu's reload twice",
       [](FakeWindow& w) {
         w.deliver_script("location.reload()");
         w.deliver_script("location.reload()");
       },
       false,
       {"recreate", "rebuilt", "run " + toggle}},
      {"the new engine fails at once: rebuilt again afterwards",
       [](FakeWindow& w) { w.engine_failed(EngineFailure::EngineGone); },
       false,
       {"recreate", "rebuilt", "recreate", "run " + toggle}},
      {"a failed rebuild leaves the page gone for the next command",
       [](FakeWindow& w) { w.deliver_script("location.reload()"); },
       true,
       {"recreate", "rebuilt", "recreate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    FakeWindow& w = b.window(meeting_spec());
    w.during_rebuild = [&w, &c] { c.meanwhile(w); };
    if (c.rebuild_fails) w.rebuild_outcome = Error{"the engine did not start"};
    b.journal.log.clear();
    ::testing::internal::CaptureStderr();
    w.engine_failed(EngineFailure::EngineGone);
    w.deliver_script(toggle);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.journal.log, c.journal);
  }
}

// ---- the tray's coming and going ------------------------------------------

TEST(WindowBase, WithoutATrayAWindowIsNeverHiddenOutOfReach) {
  Built b;
  FakeWindow& w = b.window(meeting_spec());  // starts hidden, as with --minimized
  b.journal.log.clear();
  w.live.visible = true;
  ASSERT_TRUE(w.hide());
  ::testing::internal::CaptureStderr();
  // The tray went while the window was in it: it comes to the task bar at
  // once, and a close now minimises instead of hiding.
  b.fake().tray_host_changed(false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w.hide());
  // The tray is back: the window goes into it again by itself.
  b.fake().tray_host_changed(true);
  ASSERT_TRUE(w.hide());
  EXPECT_THAT(b.journal.log, ElementsAre("hide", "minimize", "minimize", "hide", "hide"));
  EXPECT_THAT(err, HasSubstr("no system tray"));
}

// A hidden start (at login) with no tray yet: the grace for a late panel,
// then the task bar, then back into the tray that comes at last.
TEST(WindowBase, AHiddenStartWaitsTheGraceForATrayThenTheTaskBar) {
  using std::chrono::seconds;
  Built b;
  b.fake().tray_host_changed(false);
  FakeWindow& w = b.window(meeting_spec());
  w.live.visible = false;
  b.journal.log.clear();
  ::testing::internal::CaptureStderr();
  // A report of no tray within the grace changes nothing yet.
  b.fake().tray_host_changed(true);
  b.fake().tray_host_changed(false);
  w.advance(seconds(9));
  EXPECT_TRUE(b.journal.log.empty());
  w.advance(seconds(1));
  EXPECT_THAT(b.journal.log, ElementsAre("minimize"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("no system tray"));
  b.journal.log.clear();
  b.fake().tray_host_changed(true);
  EXPECT_THAT(b.journal.log, ElementsAre("hide"));
  EXPECT_TRUE(w.pending_delays().empty());
}

TEST(WindowBase, WithinTheGraceATrayOrTheUserDecidesAndTheGraceEndsQuietly) {
  for (const bool tray_comes : {true, false}) {
    SCOPED_TRACE(tray_comes ? "the tray came" : "a second launch showed the window");
    Built b;
    b.fake().tray_host_changed(false);
    FakeWindow& w = b.window(meeting_spec());
    w.live.visible = false;
    if (tray_comes) {
      b.fake().tray_host_changed(true);
    } else {
      w.live.visible = true;
      w.window_shown();
    }
    b.journal.log.clear();
    w.advance(std::chrono::seconds(10));
    EXPECT_TRUE(b.journal.log.empty());
  }
}

// Only what the shell moved for want of a tray goes back into the tray: a
// window the user brought back or minimised stays as it is.
TEST(WindowBase, ATrayThatComesLeavesTheUsersOwnChoiceAlone) {
  struct Case {
    const char* name;
    std::function<void(Built&, FakeWindow&)> meanwhile;
    std::vector<std::string> when_the_tray_comes;
  };
  const std::vector<Case> cases = {
      {"left in the task bar", [](Built&, FakeWindow&) {}, {"hide"}},
      {"restored by the user",
       [](Built&, FakeWindow& w) {
         w.live.minimized = false;
         w.window_shown();
       },
       {}},
      {"restored, then minimised by the user",
       [](Built&, FakeWindow& w) {
         w.live.minimized = false;
         w.window_shown();
         w.live.minimized = true;
         w.window_hidden();
       },
       {}},
      {"restored, then closed again",
       [](Built&, FakeWindow& w) {
         w.live.minimized = false;
         w.window_shown();
         ASSERT_TRUE(w.hide());
       },
       {"hide"}},
      // The showing is reported while the window is still minimised (Qt
      // reports it queued, after the minimise): not the user's doing.
      {"shown minimised", [](Built&, FakeWindow& w) { w.window_shown(); }, {"hide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    FakeWindow& w = b.window(meeting_spec());
    w.live.visible = true;
    b.fake().tray_host_changed(false);
    ASSERT_TRUE(w.hide());  // the close button, with no tray
    c.meanwhile(b, w);
    b.journal.log.clear();
    b.fake().tray_host_changed(true);
    std::vector<std::string> moves;
    for (const auto& entry : b.journal.log) {
      if (entry == "hide" || entry == "minimize") moves.push_back(entry);
    }
    EXPECT_EQ(moves, c.when_the_tray_comes);
  }
}

TEST(WindowBase, ATrayThatGoesLeavesAWindowInViewAlone) {
  Built b;
  FakeWindow& w = b.window(meeting_spec());
  w.live.visible = true;
  b.journal.log.clear();
  b.fake().tray_host_changed(false);
  b.fake().tray_host_changed(true);
  EXPECT_TRUE(b.journal.log.empty());
}

TEST(WindowBase, ThePageIsVisibleExactlyWhileTheWindowIsInView) {
  Built b;
  FakeWindow& w = b.window(meeting_spec());
  b.journal.log.clear();
  w.live.visible = true;
  w.window_shown();
  w.window_shown();  // a resize reports the same again: nothing more to say
  w.window_hidden();
  // A showing reported late, the window gone to the tray meanwhile, or
  // minimised: the page stays hidden.
  w.live.visible = false;
  w.window_shown();
  w.live.visible = true;
  w.live.minimized = true;
  w.window_shown();
  w.live.minimized = false;
  w.window_shown();
  // A view built anew takes itself for visible: it is told again, hidden
  // or not.
  w.rebuild_page_view();
  w.live.visible = false;
  w.window_hidden();
  w.rebuild_page_view();
  EXPECT_THAT(b.journal.log, ElementsAre("page visible", "page hidden", "page visible",
                                         "page visible", "page hidden", "page hidden"));
}

TEST(WindowBase, AnUntitledPagesUrlReadsAsAnEmptyTitleOnEveryEngine) {
  Built b;
  std::vector<std::string> titles;
  WindowSpec spec = meeting_spec();
  spec.on_title_changed = [&titles](Window&, const std::string& t) { titles.push_back(t); };
  FakeWindow& w = b.window(spec);
  const std::string url = "https://k7m.example/voice/%D0%B0";
  const std::string shown = "https://k7m.example/voice/а";
  w.title_changed(url, {url, shown});                       // as Qt and WebView2 report it
  w.title_changed(shown, {url, shown});                     // decoded
  w.title_changed("k7m.example/voice/%D0%B0", {url});       // without the scheme
  w.title_changed("K7M Голос · микрофон включён", {url});  // the page's own
  w.title_changed("https://k7m.example/other/", {url});     // a title that is some other URL
  w.title_changed("", {});
  EXPECT_THAT(titles, ElementsAre("", "", "", "K7M Голос · микрофон включён",
                                  "https://k7m.example/other/", ""));
}

TEST(WindowBase, AProxyLoginIsAskedOnceForTheRunAndAskedAgainWhenTheProxyRefusesIt) {
  Built b;
  FakeWindow& w = b.window(meeting_spec());
  const auto given = [&w](const char* proxy) {
    const auto login = w.proxy_login_requested(proxy);
    return login ? login->user + ":" + login->password : std::string("(none)");
  };
  const auto load = [&w] { ASSERT_TRUE(w.navigation_starting("https://k7m.example/voice/")); };
  load();
  w.login_answers = {ProxyLogin{"anna", "wrong"}};
  EXPECT_EQ(given("proxy.lan"), "anna:wrong");
  ASSERT_EQ(w.login_prompts.size(), 1u);
  EXPECT_THAT(w.login_prompts[0], HasSubstr("proxy.lan"));
  // The same load asks again: the proxy refused the login, so the user is
  // asked, told so, instead of the login going out again.
  w.login_answers = {ProxyLogin{"anna", "right"}};
  EXPECT_EQ(given("proxy.lan"), "anna:right");
  ASSERT_EQ(w.login_prompts.size(), 2u);
  EXPECT_THAT(w.login_prompts[1], HasSubstr("не принял"));
  // Later loads use it without a prompt.
  load();
  EXPECT_EQ(given("proxy.lan"), "anna:right");
  load();
  EXPECT_EQ(given("proxy.lan"), "anna:right");
  EXPECT_EQ(w.login_prompts.size(), 2u);
  // Refused now (the password changed meanwhile) and the prompt cancelled:
  // the request goes without, and nothing is kept for the next load.
  EXPECT_EQ(given("proxy.lan"), "(none)");
  EXPECT_EQ(w.login_prompts.size(), 3u);
  load();
  w.login_answers = {ProxyLogin{"anna", "new"}};
  EXPECT_EQ(given("proxy.lan"), "anna:new");
  ASSERT_EQ(w.login_prompts.size(), 4u);
  EXPECT_THAT(w.login_prompts[3], ::testing::Not(HasSubstr("не принял")));
  // Each proxy has its own; a request while a prompt is open goes without
  // and opens no second one.
  std::string during;
  w.while_login_prompt_open = [&] { during = given("other.lan"); };
  w.login_answers = {ProxyLogin{"boris", "x"}};
  EXPECT_EQ(given("other.lan"), "boris:x");
  EXPECT_EQ(during, "(none)");
  EXPECT_EQ(w.login_prompts.size(), 5u);
  load();
  EXPECT_EQ(given("proxy.lan"), "anna:new");
  EXPECT_EQ(given("other.lan"), "boris:x");
  EXPECT_EQ(w.login_prompts.size(), 5u);
}

TEST(WindowBase, TitlesAndPermissionRequestsReachTheSpecsHandlers) {
  Built b;
  WindowSpec spec = meeting_spec();
  std::string title;
  spec.on_title_changed = [&title](Window&, const std::string& t) { title = t; };
  spec.on_permission_request = [](App&, PermissionKind kind, const std::string&) {
    return kind == PermissionKind::Microphone ? PermissionAnswer::Allow : PermissionAnswer::Default;
  };
  FakeWindow& w = b.window(spec);
  w.title_changed("K7M Голос · микрофон включён");
  EXPECT_EQ(title, "K7M Голос · микрофон включён");
  EXPECT_EQ(w.permission_requested(PermissionKind::Microphone, "https://k7m.example/"),
            PermissionAnswer::Allow);
  EXPECT_EQ(w.permission_requested(PermissionKind::Camera, "https://k7m.example/"),
            PermissionAnswer::Default);
}

// ---- placement store -----------------------------------------------------

struct Placed final : PlacedWindow {
  window_state::LiveWindow live{{460, 780}, {10, 20}};
  std::vector<window_state::Placement> applied;
  window_state::LiveWindow live_placement() const override { return live; }
  void apply_placement(const window_state::Placement& p) override { applied.push_back(p); }
};

PlacementStore store_for(const fs::path& file, Placed& window, unsigned parts = kStateSize | kStatePosition) {
  return PlacementStore(
      file, parts, [&window] { return std::vector<std::pair<std::string, PlacedWindow*>>{{"main", &window}}; },
      [] { return std::vector<MonitorRect>{{0, 0, 1920, 1080}}; });
}

TEST(PlacementStore, SaveRefreshesOnlyThePartsAskedFor) {
  TempDir dir;
  const fs::path file = dir.path() / ".window-state.json";
  Placed window;
  auto store = store_for(file, window);
  ASSERT_TRUE(store.save_now(kStateSize | kStatePosition));
  window.live.inner = {600, 900};
  window.live.outer = {300, 200};
  ASSERT_TRUE(store.save_now(kStateSize));
  auto record = window_state::read_state_file(file).at("main");
  EXPECT_EQ(record.width, 600u);
  EXPECT_EQ(record.x, 10);
  ASSERT_TRUE(store.save_now(kStatePosition));
  record = window_state::read_state_file(file).at("main");
  EXPECT_EQ(record.x, 300);
  EXPECT_EQ(record.y, 200);
}

TEST(PlacementStore, APositionThePlatformDoesNotTellStaysAsRemembered) {
  TempDir dir;
  const fs::path file = dir.path() / ".window-state.json";
  Placed window;
  window.live.outer = {300, 200};
  ASSERT_TRUE(store_for(file, window).save_now(kStateSize | kStatePosition));
  // A Wayland session: the window reports 0,0 wherever it is.
  Placed wayland;
  wayland.live = {{640, 900}, {0, 0}};
  wayland.live.position_known = false;
  auto store = store_for(file, wayland);
  store.moved("main", wayland);
  ASSERT_TRUE(store.save_now(kStateSize | kStatePosition));
  const auto record = window_state::read_state_file(file).at("main");
  EXPECT_EQ(record.x, 300);
  EXPECT_EQ(record.y, 200);
  EXPECT_EQ(record.width, 640u);
}

TEST(PlacementStore, RestoresWhatWasSavedAndOnlyTheFollowedParts) {
  TempDir dir;
  const fs::path file = dir.path() / ".window-state.json";
  Placed first;
  first.live = {{500, 700}, {40, 30}};
  ASSERT_TRUE(store_for(file, first).save_now(kStateSize | kStatePosition));

  Placed second;
  auto store = store_for(file, second);
  store.restore("main", second, kStateSize | kStatePosition);
  ASSERT_EQ(second.applied.size(), 1u);
  EXPECT_EQ(second.applied[0].position, (Position{40, 30}));
  EXPECT_EQ(second.applied[0].size, (Size{500, 700}));

  Placed sized_only;
  auto size_store = store_for(file, sized_only, kStateSize);
  size_store.restore("main", sized_only, kStateSize | kStatePosition);
  ASSERT_EQ(sized_only.applied.size(), 1u);
  EXPECT_FALSE(sized_only.applied[0].position);
  EXPECT_TRUE(sized_only.applied[0].size);
}

TEST(PlacementStore, AFailingWriteSaysSoOnceUntilAWriteSucceedsAgain) {
  TempDir dir;
  // A file where the state folder should be: no write gets through.
  const fs::path folder = dir.path() / "state";
  const auto block = [&folder] {
    fs::remove_all(folder);
    std::ofstream(folder) << "x";
  };
  block();
  Placed window;
  auto store = store_for(folder / ".window-state.json", window);
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      out.push_back(text.substr(at, end - at));
    }
    return out;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store.save_now(kStateSize | kStatePosition));
  EXPECT_FALSE(store.save_now(kStateSize | kStatePosition));
  auto said = lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], ::testing::StartsWith("cannot save the window's place: "));
  EXPECT_GT(said[0].size(), std::string("cannot save the window's place: ").size());

  fs::remove(folder);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store.save_now(kStateSize | kStatePosition));
  block();
  EXPECT_FALSE(store.save_now(kStateSize | kStatePosition));
  EXPECT_FALSE(store.save_now(kStateSize | kStatePosition));
  said = lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(said.size(), 1u) << "a new run of failures is told once more";
  EXPECT_THAT(said[0], ::testing::StartsWith("cannot save the window's place: "));
}

TEST(PlacementStore, TemporaryFilesOfAKilledSaveGoAtTheNextStartAndNothingElse) {
  TempDir dir;
  const fs::path file = dir.path() / ".window-state.json";
  const std::vector<std::string> stale = {"..window-state.json.0123456789abcdef.tmp",
                                          "..window-state.json.fedcba9876543210.tmp"};
  const std::vector<std::string> kept = {
      "..window-state.json.0123456789abcdeg.tmp",  // not hex
      "..window-state.json.0123.tmp",
      ".other.json.0123456789abcdef.tmp",
      "..window-state.json.0123456789abcdef.tmp.bak",
      "notes.txt",
  };
  for (const auto& name : stale) std::ofstream(dir.path() / name) << "{";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "x";
  fs::create_directory(dir.path() / "..window-state.json.aaaaaaaaaaaaaaaa.tmp");
  Placed window;
  auto store = store_for(file, window);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "..window-state.json.aaaaaaaaaaaaaaaa.tmp"));
}

// ---- hand-over codec -----------------------------------------------------

TEST(Handover, RoundTripsALaunch) {
  const HandoverMessage launch{{"/usr/bin/k7m-voice", "--minimized", "", "Голос"}, "/home/я", "token"};
  const auto wire = encode_handover(launch);
  ASSERT_TRUE(wire);
  // One byte order everywhere: big-endian.
  EXPECT_EQ(wire->substr(0, 8), std::string("K7MH\0\0\0\1", 8));
  EXPECT_EQ(check_handover_framing(*wire), HandoverFraming::Complete);
  EXPECT_EQ(decode_handover(*wire), launch);
}

TEST(Handover, RefusesWhatIsNotAWholeValidMessage) {
  const std::string good = *encode_handover(HandoverMessage{{"a", "b"}, "/", ""});
  auto with = [&good](std::size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  std::string huge_header = good.substr(0, 8) + std::string("\x00\x40\x00\x01", 4);
  std::string one_string = good.substr(0, 12) + std::string("\0\0\0\1", 4);
  const struct {
    const char* name;
    std::string bytes;
    HandoverFraming framing;
  } cases[] = {
      {"wrong magic", with(0, 'X'), HandoverFraming::Invalid},
      {"wrong version", with(7, '\2'), HandoverFraming::Invalid},
      {"body over the cap", huge_header, HandoverFraming::Invalid},
      {"trailing byte", good + "x", HandoverFraming::Invalid},
      {"header cut", good.substr(0, 6), HandoverFraming::NeedMore},
      {"body cut", good.substr(0, good.size() - 1), HandoverFraming::NeedMore},
      {"empty", std::string(), HandoverFraming::NeedMore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_handover_framing(c.bytes), c.framing);
    EXPECT_FALSE(decode_handover(c.bytes));
  }
  // Well framed, but with fewer than the two fixed strings.
  one_string.replace(8, 4, std::string("\0\0\0\4", 4));
  EXPECT_EQ(check_handover_framing(one_string), HandoverFraming::Complete);
  EXPECT_FALSE(decode_handover(one_string));
  for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(decode_handover(good.substr(0, cut)));
  EXPECT_FALSE(encode_handover(HandoverMessage{{std::string(kMaxHandoverBody, 'a')}, "", ""}));
}

// ---- hand-over peers -----------------------------------------------------

class HandoverPeersTest : public ::testing::Test {
 protected:
  using Clock = HandoverPeers::Clock;
  using Step = HandoverPeers::Step;
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  const std::string wire = *encode_handover(HandoverMessage{{"/usr/bin/k7m-voice", "--x"}, "/home", "tok"});

  HandoverPeers::Id admit(HandoverPeers& peers, Clock::time_point at) {
    const auto a = peers.admit(at);
    EXPECT_TRUE(a);
    EXPECT_FALSE(a && a->pushed_out);
    return a ? a->id : ~0ull;
  }
};

TEST_F(HandoverPeersTest, TheAnswerComesOnlyOnceTheLaunchWasHandled) {
  HandoverPeers peers(4, std::chrono::seconds(5));
  const auto id = admit(peers, t0);
  EXPECT_EQ(peers.missing(id), kHandoverHeaderSize);
  EXPECT_EQ(peers.received(id, wire.substr(0, 5)).step, Step::Read);
  EXPECT_EQ(peers.missing(id), kHandoverHeaderSize - 5);
  EXPECT_EQ(peers.received(id, wire.substr(5, 10)).step, Step::Read);
  EXPECT_EQ(peers.missing(id), wire.size() - 15);
  auto reading = peers.received(id, wire.substr(15));
  ASSERT_EQ(reading.step, Step::Dispatch);
  EXPECT_EQ(reading.launch, (HandoverMessage{{"/usr/bin/k7m-voice", "--x"}, "/home", "tok"}));

  // While the main thread is busy the peer waits, past its read deadline
  // and past its own hang-up, and nothing more is taken from it.
  EXPECT_TRUE(peers.expire(t0 + std::chrono::minutes(1)).empty());
  EXPECT_FALSE(peers.next_deadline());
  EXPECT_EQ(peers.received(id, "x").step, Step::Drop);
  EXPECT_EQ(peers.held(), 1u);
  EXPECT_TRUE(peers.dispatched(id));
  EXPECT_EQ(peers.held(), 0u);
  EXPECT_FALSE(peers.dispatched(id));  // once only

  // A peer dropped meanwhile gets no answer.
  const auto other = admit(peers, t0);
  ASSERT_EQ(peers.received(other, wire).step, Step::Dispatch);
  peers.closed(other);
  EXPECT_FALSE(peers.dispatched(other));
}

TEST_F(HandoverPeersTest, AnythingButOneWholeValidMessageIsDroppedWithoutAnAnswer) {
  const struct {
    const char* name;
    std::string bytes;
    bool end_of_stream;
  } cases[] = {
      {"wrong magic", "XXXX" + wire.substr(4), false},
      {"bytes after the message", wire + "x", false},
      {"hang-up mid message", wire.substr(0, wire.size() - 1), true},
      {"hang-up before a byte", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverPeers peers(4, std::chrono::seconds(5));
    const auto id = admit(peers, t0);
    EXPECT_EQ(peers.received(id, c.bytes, c.end_of_stream).step, Step::Drop);
    EXPECT_EQ(peers.held(), 0u);
    EXPECT_FALSE(peers.dispatched(id));
  }
  // A whole message followed by the hang-up still counts.
  HandoverPeers peers(4, std::chrono::seconds(5));
  const auto id = admit(peers, t0);
  EXPECT_EQ(peers.received(id, wire, true).step, Step::Dispatch);
}

TEST_F(HandoverPeersTest, ASilentPeerIsDroppedAtItsReadDeadlineOnTheGivenClock) {
  HandoverPeers peers(4, std::chrono::seconds(5));
  const auto silent = admit(peers, t0);
  const auto speaking = admit(peers, t0 + std::chrono::seconds(1));
  (void)peers.received(speaking, wire.substr(0, 3));
  EXPECT_EQ(peers.next_deadline(), t0 + std::chrono::seconds(5));
  EXPECT_TRUE(peers.expire(t0 + std::chrono::seconds(5) - std::chrono::milliseconds(1)).empty());
  EXPECT_THAT(peers.expire(t0 + std::chrono::seconds(5)), ElementsAre(silent));
  EXPECT_EQ(peers.next_deadline(), t0 + std::chrono::seconds(6));
  // Having started to speak does not buy more time.
  EXPECT_THAT(peers.expire(t0 + std::chrono::seconds(6)), ElementsAre(speaking));
  EXPECT_EQ(peers.held(), 0u);
  EXPECT_FALSE(peers.next_deadline());
}

TEST_F(HandoverPeersTest, AFullHouseMakesRoomByPushingOutTheOldestSilentPeer) {
  HandoverPeers peers(3, std::chrono::seconds(5));
  const auto a = admit(peers, t0);
  const auto b = admit(peers, t0);
  const auto c = admit(peers, t0);
  EXPECT_TRUE(peers.full());

  // The oldest has started to speak: it keeps its place, the next goes.
  (void)peers.received(a, wire.substr(0, 1));
  auto d = peers.admit(t0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pushed_out, b);
  EXPECT_EQ(peers.held(), 3u);
  EXPECT_FALSE(peers.dispatched(b));  // forgotten

  // A launch being handled frees its place on its own: newcomers wait for
  // it rather than push a silent peer out.
  ASSERT_EQ(peers.received(c, wire).step, Step::Dispatch);
  EXPECT_FALSE(peers.admit(t0));
  EXPECT_TRUE(peers.dispatched(c));
  auto e = peers.admit(t0);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->pushed_out);

  // Everyone holding a place speaks: the newcomer waits.
  (void)peers.received(d->id, wire.substr(0, 1));
  (void)peers.received(e->id, wire.substr(0, 1));
  EXPECT_FALSE(peers.admit(t0));
  EXPECT_EQ(peers.held(), 3u);
}

// ---- hold latch ----------------------------------------------------------

TEST(HoldLatch, OnePressPerHoldAndAReleaseOnlyAfterItsPress) {
  HoldLatch latch;
  EXPECT_FALSE(latch.release(1));  // a key already down when the grab began
  EXPECT_TRUE(latch.press(1));
  EXPECT_FALSE(latch.press(1));  // auto-repeat
  EXPECT_TRUE(latch.press(2));
  EXPECT_TRUE(latch.any_held());
  EXPECT_TRUE(latch.release(1));
  EXPECT_FALSE(latch.release(1));  // a second source reporting the same release
  EXPECT_TRUE(latch.release(2));
  EXPECT_FALSE(latch.any_held());
  EXPECT_TRUE(latch.press(1));  // the next hold
}

}  // namespace
}  // namespace k7m::shell
