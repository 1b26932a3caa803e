// The page bridge script in the real web engine, against the stand-in of the
// meeting service over TLS. Pages are driven with the exact page command
// texts the native side sends; page state is read back from the stand-in
// page (window.standin) and from the title the native side sees.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include "bridge_page.h"
#include "build_config.h"
#include "tray/call_status.h"

namespace k7m::test {
namespace {

QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QString kIdleTitle = QString::fromUtf8("K7M Голос");
const QString kSeparator = QString::fromUtf8(" \u00B7 ");
const QString kPhraseMuted = QString::fromUtf8("микрофон выключен");
// Spelled with U+0451 CYRILLIC SMALL LETTER IO, not a plain "е".
const QString kPhraseUnmuted = QString::fromUtf8("микрофон включ\u0451н");

QString callTitle(bool muted, const QString& count = {}) {
  QString title = kIdleTitle + kSeparator + (muted ? kPhraseMuted : kPhraseUnmuted);
  if (!count.isEmpty()) title += kSeparator + count;
  return title;
}

// Page commands, as the native side sends them.
const QString kToggle = QStringLiteral("window.__k7m && __k7m.toggleMute()");
const QString kPttDown = QStringLiteral("window.__k7m && __k7m.pttDown()");
const QString kPttUp = QStringLiteral("window.__k7m && __k7m.pttUp()");
QString joinCommand(const QString& room) { return "window.__k7m && __k7m.join('" + room + "')"; }
QString statusCommand(const QString& text) { return "window.__k7m && __k7m.status('" + text + "')"; }

const QString kRoom = QStringLiteral("Room_code-0123456789abcdefghijKL");
const QString kOtherRoom = QStringLiteral("ZZZZZZZZZZzzzzzzzzzz0000000000__");

// The stand-in meeting page's initial status text.
const QString kStandinStatus = QString::fromUtf8("Выберите комнату");

// Runs `call` (an expression on the bridge) and reports whether it returned
// normally: the bridge must turn bad input into a no-op, not an exception.
QString guarded(const QString& call) {
  return "(function () { try { " + call + "; return 'returned'; } catch (e) { return 'threw ' + e; } })()";
}

class BridgeTest : public ::testing::Test {
 protected:
  static QString meeting(const QString& query = {}) { return serviceUrl({}, QStringLiteral("/voice/")) + query; }

  bool muted() {
    return page_.evalBool(QStringLiteral("document.getElementById('mute').getAttribute('aria-pressed') === 'true'"));
  }
  bool inCall() { return page_.evalBool(QStringLiteral("document.body.classList.contains('in-call')")); }
  int muteClicks() { return page_.evalInt(QStringLiteral("standin.muteClicks")); }

  BridgePage page_;
};

TEST_F(BridgeTest, InstallsOnTheAllowedHostsOnly) {
  struct Row {
    QString host;
    QString path;
    bool installed;
    QString own_title;
  };
  const QString host = serviceHost();
  const Row rows[] = {
      {host, "/voice/", true, {}},
      {"www." + host, "/voice/", true, {}},
      // The same two hosts as the navigation rule: no other subdomain.
      {"app." + host, "/other/", false, "Stand-in other page"},
      {"evil" + host, "/voice/", false, "Stand-in meeting"},
      {"foreign.test", "/", false, "Stand-in foreign page"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host.toStdString());
    ASSERT_TRUE(page_.load("https://" + row.host + row.path));
    const QString kinds = page_.evalString(QStringLiteral("typeof window.__k7m + ' ' + typeof window.__K7M_DESKTOP"));
    if (row.installed) {
      EXPECT_EQ(kinds, "object object");
      EXPECT_EQ(page_.evalString(QStringLiteral("__k7m.version + ' ' + __K7M_DESKTOP.version")),
                fromView(build::kVersion) + " " + fromView(build::kVersion));
      EXPECT_TRUE(page_.waitForTitle(kIdleTitle)) << page_.title().toStdString();
    } else {
      EXPECT_EQ(kinds, "undefined undefined");
      EXPECT_EQ(page_.evalString(QStringLiteral("document.title")), row.own_title);
    }
  }
}

// WebView2 runs a document-creation script in every frame; the bridge keeps
// to the top document itself, also in a frame of the service's own host.
TEST(BridgeFrames, AnEngineThatRunsTheBridgeInEveryFrameGetsItInTheTopDocumentOnly) {
  BridgePage page(PageOptions{.count_title_writes = false, .every_frame = true});
  ASSERT_TRUE(page.load(serviceUrl({}, QStringLiteral("/iframe/"))));
  EXPECT_EQ(page.evalString(QStringLiteral("typeof window.__k7m")), "object");
  const QString sameFrame = QStringLiteral("document.getElementById('same').contentWindow");
  ASSERT_TRUE(page.waitUntil([&] {
    return page.evalString(sameFrame + QStringLiteral(".document.readyState")) == "complete";
  }));
  EXPECT_EQ(page.evalString(sameFrame + QStringLiteral(".location.pathname")), "/other/");
  EXPECT_EQ(page.evalString("typeof " + sameFrame + ".__k7m + ' ' + typeof " + sameFrame +
                            ".__K7M_DESKTOP"),
            "undefined undefined");
  // The frame's title is its own: no bridge reports in it.
  EXPECT_EQ(page.evalString(sameFrame + QStringLiteral(".document.title")), "Stand-in other page");
}

TEST_F(BridgeTest, HostilePageCanNeitherReplaceTheGlobalsNorBlindTheBridge) {
  ASSERT_TRUE(page_.load(serviceUrl({}, "/voice/hostile/")));
  const QJsonObject report =
      QJsonDocument::fromJson(page_.evalString(QStringLiteral("JSON.stringify(hostileReport)")).toUtf8()).object();
  ASSERT_TRUE(report.value("sabotaged").toBool()) << "the hostile page did not run to its end";

  // What the page's first inline script saw, before the content was parsed.
  const QJsonObject first = report.value("first").toObject();
  EXPECT_EQ(first.value("bridge").toString(), "object");
  EXPECT_EQ(first.value("marker").toString(), "object");
  EXPECT_EQ(first.value("toggleMute").toString(), "function");
  EXPECT_EQ(first.value("readyState").toString(), "loading");
  EXPECT_EQ(first.value("title").toString(), "Stand-in hostile page") << "no title is written before parsing ends";
  EXPECT_EQ(first.value("titleAfterForgedEvent").toString(), "Stand-in hostile page");

  const QJsonObject after = report.value("after").toObject();
  EXPECT_TRUE(after.value("sameBridge").toBool());
  EXPECT_TRUE(after.value("sameMarker").toBool());
  EXPECT_TRUE(after.value("frozen").toBool());
  EXPECT_EQ(after.value("members").toString(), "version,toggleMute,setMuted,pttDown,pttUp,join,leave,status");
  EXPECT_EQ(after.value("markerMembers").toString(), "version");
  EXPECT_EQ(after.value("markerVersion").toString(), fromView(build::kVersion));
  // writable, configurable, enumerable, accessor
  EXPECT_EQ(after.value("descriptor").toString(), "false,false,false,false");
  EXPECT_EQ(after.value("markerDescriptor").toString(), "false,false,false");
  EXPECT_FALSE(after.value("inKeys").toBool());
  // `let __k7m` and `function __K7M_DESKTOP` cannot shadow the globals: both
  // scripts fail as a whole.
  EXPECT_EQ(report.value("scriptErrors").toArray().size(), 2);

  // The page replaced the DOM and language built-ins before its content was
  // parsed; the bridge still reads the real page and writes the real title.
  EXPECT_TRUE(page_.waitForTitle(callTitle(false, "2"))) << page_.title().toStdString();
  page_.eval(kToggle);
  EXPECT_TRUE(page_.waitForTitle(callTitle(true, "2"))) << page_.title().toStdString();
  EXPECT_EQ(page_.evalInt(QStringLiteral("hostileReport.muteClicks")), 1);
  EXPECT_EQ(page_.evalInt(QStringLiteral("hostileReport.titleSetterCalls")), 0);

  // Neither the page's String nor its RegExp decides what a room code is.
  EXPECT_EQ(page_.evalString(guarded(QStringLiteral("__k7m.join('not a room code')"))), "returned");
  EXPECT_EQ(page_.evalString(QStringLiteral("location.hash")), "");
  page_.eval(joinCommand(kRoom));
  EXPECT_EQ(page_.evalString(QStringLiteral("location.hash")), "#" + kRoom);
}

TEST_F(BridgeTest, ToggleSetMutedAndLeaveActOnlyInACall) {
  struct Row {
    const char* name;
    const char* query;
    QString command;
    bool muted_after;
    bool in_call_after;
    int mute_clicks;
    int leave_clicks;
  };
  const Row rows[] = {
      {"toggle outside a call", "", kToggle, false, false, 0, 0},
      {"toggle outside a call, muted", "?muted=1", kToggle, true, false, 0, 0},
      {"toggle in a call mutes", "?autojoin=1", kToggle, true, true, 1, 0},
      {"toggle in a call unmutes", "?autojoin=1&muted=1", kToggle, false, true, 1, 0},
      {"setMuted(true) when muted", "?autojoin=1&muted=1", "__k7m.setMuted(true)", true, true, 0, 0},
      {"setMuted(true) when unmuted", "?autojoin=1", "__k7m.setMuted(true)", true, true, 1, 0},
      {"setMuted(0) when muted", "?autojoin=1&muted=1", "__k7m.setMuted(0)", false, true, 1, 0},
      {"setMuted('') when unmuted", "?autojoin=1", "__k7m.setMuted('')", false, true, 0, 0},
      {"setMuted('false') is a true value", "?autojoin=1", "__k7m.setMuted('false')", true, true, 1, 0},
      {"setMuted() when muted", "?autojoin=1&muted=1", "__k7m.setMuted()", false, true, 1, 0},
      {"setMuted outside a call", "?muted=1", "__k7m.setMuted(false)", true, false, 0, 0},
      {"leave in a call", "?autojoin=1", "__k7m.leave()", false, false, 0, 1},
      {"leave outside a call", "", "__k7m.leave()", false, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(page_.load(meeting(row.query)));
    EXPECT_EQ(page_.evalString(guarded(row.command)), "returned");
    EXPECT_EQ(muted(), row.muted_after);
    EXPECT_EQ(inCall(), row.in_call_after);
    EXPECT_EQ(muteClicks(), row.mute_clicks);
    EXPECT_EQ(page_.evalInt(QStringLiteral("standin.leaveClicks")), row.leave_clicks);
  }
}

TEST_F(BridgeTest, PushToTalkRemembersTheStateAtPressOnly) {
  // Steps: D push-to-talk pressed, U released, M the user clicks the
  // microphone button, L the user leaves the call, J the user joins.
  // `states` holds the microphone after each step: m muted, u unmuted.
  struct Row {
    const char* name;
    const char* query;
    const char* steps;
    const char* states;
    int mute_clicks;
  };
  const Row rows[] = {
      {"hold while muted", "?autojoin=1&muted=1", "DU", "um", 2},
      {"hold while unmuted", "?autojoin=1", "DU", "uu", 0},
      {"hold twice", "?autojoin=1&muted=1", "DUDU", "umum", 4},
      {"second press ignored", "?autojoin=1&muted=1", "DDU", "uum", 2},
      {"stray release while muted", "?autojoin=1&muted=1", "U", "m", 0},
      {"stray release while unmuted", "?autojoin=1", "U", "u", 0},
      {"user mutes during a hold from muted", "?autojoin=1&muted=1", "DMU", "umm", 2},
      {"user mutes during a hold from unmuted", "?autojoin=1", "DMU", "umm", 1},
      {"call ends during the hold", "?autojoin=1&muted=1", "DLU", "uuu", 1},
      {"press outside a call is not remembered", "?muted=1", "DJDU", "mmum", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(page_.load(meeting(row.query)));
    QString states;
    for (const char* step = row.steps; *step != '\0'; ++step) {
      switch (*step) {
        case 'D': page_.eval(kPttDown); break;
        case 'U': page_.eval(kPttUp); break;
        case 'M': page_.eval(QStringLiteral("document.getElementById('mute').click()")); break;
        case 'L': page_.eval(QStringLiteral("document.getElementById('leave').click()")); break;
        case 'J': page_.eval(QStringLiteral("document.getElementById('join-test').click()")); break;
      }
      states += muted() ? 'm' : 'u';
    }
    EXPECT_EQ(states, row.states);
    EXPECT_EQ(muteClicks(), row.mute_clicks);
  }
}

TEST_F(BridgeTest, JoinAcceptsExactlyARoomCodeTakenAsText) {
  struct Row {
    const char* name;
    QString argument;  // a JavaScript expression
    QString fragment;  // empty: nothing may happen
  };
  const QString quoted = "'" + kRoom + "'";
  const Row rows[] = {
      {"room code", quoted, kRoom},
      {"31 characters", "'" + kRoom.left(31) + "'", {}},
      {"33 characters", "'" + kRoom + "x'", {}},
      {"plus sign", "'" + kRoom.left(31) + "+'", {}},
      {"dot", "'" + kRoom.left(31) + ".'", {}},
      {"space", "' " + kRoom.left(31) + "'", {}},
      {"percent escape", "'%41" + kRoom.left(29) + "'", {}},
      {"letter outside ASCII", "'\\u00e9" + kRoom.left(31) + "'", {}},
      {"empty text", "''", {}},
      {"no argument", "", {}},
      {"null", "null", {}},
      {"number", "12345678901234567890123456789012", {}},
      {"object with a length of 32", "{length: 32}", {}},
      {"array of 32 letters", "new Array(33).join('a').split('')", {}},
      {"array holding a room code", "[" + quoted + "]", kRoom},
      {"object whose text is a room code", "{toString: function () { return " + quoted + "; }}", kRoom},
      {"object whose text throws", "{toString: function () { throw new Error('no'); }}", {}},
      {"object whose text changes after the first reading",
       "(function () { var n = 0; return {toString: function () { return n++ ? '" + kOtherRoom + "x' : " + quoted +
           "; }}; })()",
       kRoom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(page_.load(meeting()));
    EXPECT_EQ(page_.evalString(guarded("__k7m.join(" + row.argument + ")")), "returned");
    EXPECT_EQ(page_.evalString(QStringLiteral("location.hash")), row.fragment.isEmpty() ? QString() : "#" + row.fragment);
    if (!row.fragment.isEmpty()) {
      EXPECT_TRUE(page_.waitUntil([&] { return page_.evalString(QStringLiteral("standin.room")) == row.fragment; }));
    }
  }
}

TEST_F(BridgeTest, JoinWithTheRoomAlreadyInTheFragmentDoesNothing) {
  ASSERT_TRUE(page_.load(meeting("#" + kRoom)));
  ASSERT_EQ(page_.evalString(QStringLiteral("standin.room")), kRoom);
  const int history = page_.evalInt(QStringLiteral("history.length"));
  page_.eval(joinCommand(kRoom));
  page_.eval(joinCommand(kRoom));
  EXPECT_EQ(page_.evalInt(QStringLiteral("history.length")), history);
  EXPECT_EQ(page_.evalInt(QStringLiteral("standin.hashchanges")), 0);
  EXPECT_EQ(page_.evalInt(QStringLiteral("standin.joins.length")), 1);
}

TEST_F(BridgeTest, JoinChangesTheFragmentOnTheVoicePageAndNavigatesElsewhere) {
  struct Row {
    const char* host_prefix;
    const char* path;
    bool same_document;
    QString argument;
  };
  const QString quoted = "'" + kRoom + "'";
  // Read once by the bridge: the navigation must use that reading.
  const QString shifty =
      "(function () { var n = 0; return {toString: function () { return n++ ? '" + kOtherRoom + "' : " + quoted +
      "; }}; })()";
  const Row rows[] = {
      {"", "/voice", true, quoted},
      {"", "/voice/", true, quoted},
      {"", "/voice/room/", true, quoted},
      {"", "/voicemail/", true, quoted},
      {"www.", "/voice/", true, quoted},
      {"", "/other/", false, quoted},
      {"", "/nested/voice/", false, quoted},
      {"", "/", false, quoted},
      {"www.", "/other/", false, quoted},
      {"", "/other/", false, shifty},
  };
  for (const Row& row : rows) {
    const QString start = serviceUrl(row.host_prefix, row.path);
    SCOPED_TRACE(start.toStdString());
    ASSERT_TRUE(page_.load(start));
    page_.eval(QStringLiteral("window.sameDocument = true"));
    page_.eval("window.__k7m && __k7m.join(" + row.argument + ")");
    if (row.same_document) {
      EXPECT_EQ(page_.evalString(QStringLiteral("location.href")), start + "#" + kRoom);
      EXPECT_TRUE(page_.evalBool(QStringLiteral("window.sameDocument === true")));
      EXPECT_TRUE(page_.waitUntil([&] { return page_.evalString(QStringLiteral("standin.room")) == kRoom; }));
    } else {
      ASSERT_TRUE(page_.waitForLoadOf(meeting("#" + kRoom))) << page_.url().toStdString();
      EXPECT_FALSE(page_.evalBool(QStringLiteral("window.sameDocument === true")));
      EXPECT_EQ(page_.evalString(QStringLiteral("standin.room")), kRoom);
      // The new document has a bridge of its own, which reports the call.
      EXPECT_TRUE(page_.waitForTitle(callTitle(false, "1"))) << page_.title().toStdString();
    }
  }
}

TEST_F(BridgeTest, StatusIsPlainTextAndOnlyOutsideACall) {
  struct Row {
    const char* name;
    QString url;
    QString command;
    QString expected;  // text of #status afterwards; empty: the page has none
  };
  const QString markup = QStringLiteral("<b>bold</b> &amp; <img src=x onerror=alert(1)>");
  const QString no_link = fromView(build::kNoLinkMessage);
  const Row rows[] = {
      {"markup stays text", meeting(), "__k7m.status(" + jsString(markup) + ")", markup},
      {"the no-link message", meeting(), statusCommand(no_link), no_link},
      {"ignored in a call", meeting("?autojoin=1"), statusCommand(QStringLiteral("x")), kStandinStatus},
      {"no status element", serviceUrl({}, "/other/"), statusCommand(QStringLiteral("x")), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(page_.load(row.url));
    EXPECT_EQ(page_.evalString(guarded(row.command)), "returned");
    if (row.expected.isEmpty()) continue;
    EXPECT_EQ(page_.evalString(QStringLiteral("document.getElementById('status').textContent")), row.expected);
    EXPECT_EQ(page_.evalInt(QStringLiteral("document.getElementById('status').children.length")), 0);
  }
}

TEST_F(BridgeTest, TitleFollowsTheCallState) {
  struct Row {
    const char* name;
    QString url;
    const char* change;  // run once the page has loaded
    QString title;
  };
  const QString call = meeting("?autojoin=1&count=3");
  const Row rows[] = {
      {"not in a call", meeting(), "", kIdleTitle},
      {"in a call", call, "", callTitle(false, "3")},
      {"muted", call, "document.getElementById('mute').setAttribute('aria-pressed', 'true')", callTitle(true, "3")},
      {"aria-pressed in capitals", call, "document.getElementById('mute').setAttribute('aria-pressed', 'TRUE')",
       callTitle(false, "3")},
      {"aria-pressed 1", call, "document.getElementById('mute').setAttribute('aria-pressed', '1')",
       callTitle(false, "3")},
      {"aria-pressed removed", call, "document.getElementById('mute').removeAttribute('aria-pressed')",
       callTitle(false, "3")},
      {"no microphone button", call, "document.getElementById('mute').remove()", callTitle(false, "3")},
      {"count with blanks", call, "document.getElementById('count').textContent = ' \\n\\t12 \\u00a0'",
       callTitle(false, "12")},
      {"count of blanks only", call, "document.getElementById('count').textContent = '   '", callTitle(false)},
      {"no count element", call, "document.getElementById('count').remove()", callTitle(false)},
      {"count shown as written", call, "document.getElementById('count').textContent = 'a few'",
       callTitle(false, "a few")},
      {"count text edited in place", call, "document.getElementById('count').firstChild.data = '7'",
       callTitle(false, "7")},
      {"class token, not a substring", call, "document.body.className = 'in-call-soon'", kIdleTitle},
      {"class among others", meeting(), "document.body.className = 'dark in-call wide'", callTitle(false, "")},
      {"call left", call, "document.getElementById('leave').click()", kIdleTitle},
      {"in a call on a page under /voice", serviceUrl({}, "/voicemail/?autojoin=1&muted=1"), "",
       callTitle(true, "1")},
      {"in a call off the voice page", serviceUrl({}, "/other/"), "document.body.className = 'in-call'", kIdleTitle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(page_.load(row.url));
    if (*row.change != '\0') page_.eval(QString::fromUtf8(row.change));
    EXPECT_TRUE(page_.waitForTitle(row.title)) << "title: " << page_.title().toStdString();
    EXPECT_EQ(page_.evalString(QStringLiteral("document.title")), row.title);
    // The tray reads back the state the bridge wrote.
    const CallState expected = row.title == kIdleTitle            ? CallState::None
                               : row.title.contains(kPhraseMuted) ? CallState::MicOff
                                                                  : CallState::MicOn;
    EXPECT_EQ(call_state(page_.title().toStdString()), expected) << page_.title().toStdString();
  }
}

TEST(BridgeTitleWrites, TitleIsWrittenOnlyWhenItsTextChanges) {
  BridgePage page({.count_title_writes = true});
  ASSERT_TRUE(page.load(serviceUrl({}, "/voice/?autojoin=1&count=3")));
  ASSERT_TRUE(page.waitForTitle(callTitle(false, "3")));
  const auto writes = [&] { return page.evalInt(QStringLiteral("__testTitleWrites")); };
  EXPECT_EQ(writes(), 1) << "one write once the content is parsed, none for the changes after it";

  // Changes that leave the computed title as it is.
  page.eval(QStringLiteral("document.body.appendChild(document.createElement('div')).textContent = 'noise'"));
  page.eval(QStringLiteral("document.getElementById('count').textContent = '3'"));
  page.eval(QStringLiteral("document.getElementById('join-test').className = 'pressed'"));
  page.eval(QStringLiteral("document.getElementById('mute').setAttribute('aria-pressed', 'false')"));
  page.eval(QStringLiteral("document.getElementById('status').textContent = 'status'"));
  EXPECT_EQ(writes(), 1);

  // A title the page sets itself stays until the computed title changes.
  page.eval(QStringLiteral("document.title = 'Page title'"));
  page.eval(QStringLiteral("document.body.appendChild(document.createElement('div'))"));
  EXPECT_EQ(page.evalString(QStringLiteral("document.title")), "Page title");
  EXPECT_EQ(writes(), 2);

  page.eval(kToggle);
  EXPECT_TRUE(page.waitForTitle(callTitle(true, "3")));
  EXPECT_EQ(writes(), 3);
  // One report per change: the native side heard of each title once.
  EXPECT_EQ(page.titleChanges().count(callTitle(false, "3")), 1);
  EXPECT_EQ(page.titleChanges().count(callTitle(true, "3")), 1);
}

}  // namespace
}  // namespace k7m::test
