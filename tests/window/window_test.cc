// The desktop window on a virtual display (with_display.sh runs this under xvfb-run): the
// real WebKitGTK view loads the page from the real local server started in this process,
// reports ready, shows a captured record, answers the page's bridge messages, keeps links that
// leave the origin outside, records a meeting through the process's recording host with the
// headless microphone and the speech-to-text stand-in, shows the status pill on a capture, and
// leaves a screenshot under the build folder.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "doubles/fake_stt_server.h"
#include "platform/desktop_app.h"
#include "platform/external_opener.h"
#include "platform/main_thread.h"
#include "platform/notification_center.h"
#include "platform/overlay_pill.h"
#include "platform/web_view_host.h"
#include "reminders/reminder_notifications.h"
#include "settings/app.h"
#include "shell/app_delegate.h"
#include "shell/boot.h"
#include "shell/recording_wiring.h"
#include "shell/seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The state that the whole suite shares: SetUpTestSuite fills it once and the tests reach it
// through g_window. Records, log lines and exported files pile up from test to test, so a test
// looks for its own text.
struct Window {
  testing::TempDir dir;
  std::string data_dir;
  // Created before settings.json is written, because its address goes into that file as the AI
  // proxy.
  std::unique_ptr<testing::FakeSttServer> stt;
  std::shared_ptr<WebViewHost> view;
  // Stays null until the scene calls make_pill; the tests then watch the same pill that the scene
  // drives.
  std::shared_ptr<OverlayPill> pill;
  SceneDelegate scene;
};

// Null when no display was found, so test bodies may use it only because SetUp skips them in that
// case.
Window* g_window = nullptr;
// Turns true only after DISPLAY is set and DesktopApp::Init succeeds; both SetUp and
// TearDownTestSuite depend on it.
bool g_has_display = false;

// Starts the app once for the suite and gives the tests helpers that talk to the page. The tests
// run on the thread that turns the GTK main loop, so each wait goes through DesktopApp::RunUntil;
// a plain sleep would hold up the very work being waited for.
class WindowTest : public ::testing::Test {
 protected:
  // The order matters: data folder, settings and session first, then the launch that is pointed at
  // them, then the view, and last the scene that takes the view and the pill factory.
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    // The null test comes before the dereference, and Init is tried only with a non-empty DISPLAY.
    // Returning early here is no failure: the tests are then skipped one by one in SetUp.
    if (!display || !*display || !DesktopApp::Init(nullptr, nullptr)) return;
    g_has_display = true;
    g_window = new Window();  // lives until the process ends, like the application's window
    Window& w = *g_window;
    w.data_dir = (w.dir.path() / "data").string();
    w.stt = std::make_unique<testing::FakeSttServer>();
    EnsurePrivateDirectory(w.data_dir);
    // The signed-in account's AI proxy is the speech-to-text stand-in: meetings are transcribed
    // by it; its answers to AI requests are no answers, so records get their fields by rules.
    Json settings = Json::object();
    settings["AiUseProxy"] = true;
    settings["AiProxyBaseUrl"] = w.stt->HttpBase();
    settings["SyncEnabled"] = false;
    settings["ReminderEnabled"] = false;
    settings["AuthServerUrl"] = "";
    // Has to be on disk before FinishedLaunching, which is given this folder as its data_dir.
    WriteFileAtomic(fs::path(w.data_dir) / "settings.json", DumpJson(settings, 2));
    testing::SeedSession(w.data_dir);

    BootOptions options;
    options.data_dir = w.data_dir;
    // No fixed port is named, and the tests need none: page scripts use location.origin or paths
    // relative to the page.
    options.port = 0;
    options.headless = true;  // headless services: links and folders go to the recording opener
    AppDelegate::FinishedLaunching(options);

    // Kept in w as well as handed to the scene, so that Eval runs scripts in the very view the
    // scene controls.
    w.view = WebViewHost::CreateDesktop(MainViewController::ViewConfig());
    SceneDelegate::Parts parts;
    parts.view = w.view;
    parts.recording = WindowRecordingFactory();
    // Captures nothing and goes through g_window, which outlives this function, so the factory may
    // be called at any later time.
    parts.make_pill = [] {
      g_window->pill = OverlayPill::CreateDesktop(PillController::kBadge);
      return g_window->pill;
    };
    // A short greeting keeps the pill test from waiting long. The capture time is longer because
    // that test must still find the pill visible when it looks after submitting the form.
    parts.pill_options.greeting = 300ms;
    parts.pill_options.capture = 1500ms;
    w.scene.WillConnect(std::move(parts));
  }

  // The program ends as Engram does: the app's work ends before the exit handlers run.
  static void TearDownTestSuite() {
    // Without a display nothing was started, so there is nothing to stop.
    if (g_has_display) {
      EXPECT_TRUE(Boot::Stop()) << "the app's work did not end";
    }
  }

  // Runs before each test. A skip or a failed assertion here keeps the test body from running, so
  // the bodies can count on a window and on a page that has reported ready.
  void SetUp() override {
    if (!g_has_display)
      GTEST_SKIP() << "no display: run through tests/window/with_display.sh (xvfb-run)";
    ASSERT_TRUE(DesktopApp::RunUntil([] { return g_window->scene.Controller()->PageReady(); }, 90s))
        << "the page did not report ready; start-up error: " << Boot::LastError() << "\n"
        << ReadFileBytes(fs::path(g_window->data_dir) / "engram.log").value_or("");
  }

  // Runs script in the page and returns its result as JSON text.
  static std::optional<std::string> Eval(const std::string& script) {
    // The script's answer arrives through a callback, and these two locals carry it out. The
    // result is JSON text, so a page string comes back with its quotes.
    bool done = false;
    std::optional<std::string> result;
    g_window->view->EvaluateScript(script, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    // Turns the main loop until the callback has run. After 30 s without an answer the result is
    // still empty, which callers see as a failed ASSERT_TRUE. That assertion tests for the
    // presence of a result, not its value, so scripts run for their effect end in a plain true.
    DesktopApp::RunUntil([&] { return done; }, 30s);
    return result;
  }

  // Waits until the page's expression is true.
  static bool WaitForPage(const std::string& expression, std::chrono::milliseconds limit = 60s) {
    // The limit is checked between polls, not during one. A poll that starts just before the end
    // can add its own 30 s, so a 60 s limit may take about 90 s.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The double negation turns any value into true or false, so an expression may yield an
      // element or undefined. An empty result differs from "true" and counts as not yet.
      if (Eval("!!(" + expression + ")") == std::optional<std::string>("true")) return true;
      // The condition is never true, so this turns the main loop for the full 50 ms: a pause in
      // which the page and the app go on working.
      DesktopApp::RunUntil([] { return false; }, 50ms);
    }
    return false;
  }

  static std::shared_ptr<HeadlessExternalOpener> Opener() {
    // Gives null if the current opener is of another kind, which is why the tests assert on it
    // before use.
    return std::dynamic_pointer_cast<HeadlessExternalOpener>(ExternalOpener::Current());
  }

  // Waits until the page's script has set window[name] to something other than null and gives
  // that value, which the script builds as a JSON object.
  static std::optional<Json> PageResult(const std::string& name) {
    // The script must set the name to null before its asynchronous work. A name never set is
    // undefined, which also differs from null and would end the wait at once.
    if (!WaitForPage("window." + name + " !== null")) return std::nullopt;
    auto text = Eval("JSON.stringify(window." + name + ")");
    // The text is JSON twice over. An object {"a":1} is made a string by the page and then quoted
    // by Eval, arriving as "{\"a\":1}". This parse removes the outer quoting and the next one
    // gives the object.
    auto parsed = text ? TryParseJson(*text) : std::nullopt;
    if (!parsed || !parsed->is_string()) return std::nullopt;
    auto out = TryParseJson(parsed->get<std::string>());
    // An object of the form {failed: ...} from a script's catch passes here too, so it is left to
    // the caller's checks to notice it.
    if (!out || !out->is_object()) return std::nullopt;
    return out;
  }

  // Reads the file anew on each call, so later lines are seen; a log that can't be read gives an
  // empty string.
  static std::string Log() {
    return ReadFileBytes(fs::path(g_window->data_dir) / "engram.log").value_or("");
  }
};

TEST_F(WindowTest, LoadsThePageShowsACapturedRecordAndLeavesAScreenshot) {
  // SetUp waited for the controller's view of readiness; this checks the mark in the page itself.
  EXPECT_TRUE(WaitForPage("document.documentElement.dataset.ready === 'true'"));
  EXPECT_NE(Log().find("Page ready"), std::string::npos);
  ASSERT_TRUE(WaitForPage("!document.getElementById('main-view').hidden"))
      << "the records view did not show";
  // requestSubmit fires the form's submit event as a click would, so the page's own handler makes
  // the record; submit() would bypass it.
  ASSERT_TRUE(Eval(R"(
    document.getElementById('capture-text').value = 'The blue kettle goes back to the shop on Friday';
    document.getElementById('capture-form').requestSubmit();
    true)"));
  ASSERT_TRUE(
      WaitForPage("[...document.querySelectorAll('#record-list li')].some((li) => "
                  "li.textContent.includes('blue kettle'))"));

  fs::path shots = fs::path(ENGRAM_BUILD_DIR) / "window";
  fs::create_directories(shots);
  fs::path shot = shots / "window.png";
  std::error_code ec;
  // Removes the picture of an earlier run, so that the check below can't pass on an old file. The
  // error_code overload keeps a missing file from throwing.
  fs::remove(shot, ec);
  bool done = false, written = false;
  g_window->view->SaveScreenshot(shot.string(), [&](bool ok) {
    written = ok;
    done = true;
  });
  // Two flags tell two failures apart: done stays false when no answer came in time, written stays
  // false when the save was answered with a failure.
  ASSERT_TRUE(DesktopApp::RunUntil([&] { return done; }, 30s));
  ASSERT_TRUE(written);
  // Not blank: a page with a record on it has many colours.
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::set<std::uint32_t> colours;
  // Every third pixel in both directions is enough to judge blankness: a 900 by 600 picture gives
  // 300 by 200, or 60,000 samples.
  for (int y = 0; y < height; y += 3) {
    for (int x = 0; x < width; x += 3) {
      // Rows may be padded, so the row offset uses the stride and not width times channels. With a
      // stride of 1204 and 3 channels, the pixel at x 6, y 3 starts at byte 3 * 1204 + 6 * 3 =
      // 3630.
      const guchar* p = pixels + y * stride + x * channels;
      // Packs red, green and blue into one number and leaves out alpha: 255, 128, 0 becomes
      // 0xFF8000. The set then holds the distinct colours.
      colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  }
  // The pixel bytes belong to the pixbuf, so it is released only after the loop; the sizes checked
  // below are plain copies.
  g_object_unref(pixbuf);
  EXPECT_GT(width, 400);
  EXPECT_GT(colours.size(), 20u) << "the screenshot " << shot << " looks blank";
}

TEST_F(WindowTest, TheStatusPillShowsACaptureAndHidesAgain) {
  ASSERT_NE(g_window->pill, nullptr);
  // The pill must be seen hidden first, or the greeting could be taken for the pill that the
  // capture should show.
  ASSERT_TRUE(DesktopApp::RunUntil([] { return !g_window->pill->Visible(); }, 30s))
      << "the greeting did not end";
  ASSERT_TRUE(WaitForPage("!document.getElementById('main-view').hidden"));
  ASSERT_TRUE(Eval(R"(
    document.getElementById('capture-text').value = 'Pill check: water the ferns';
    document.getElementById('capture-form').requestSubmit();
    true)"));
  EXPECT_TRUE(DesktopApp::RunUntil([] { return g_window->pill->Visible(); }, 30s))
      << "no pill on a capture";
  EXPECT_TRUE(DesktopApp::RunUntil([] { return !g_window->pill->Visible(); }, 30s))
      << "the pill stayed";
}

TEST_F(WindowTest, ThePagesBridgeMessagesAreAnswered) {
  auto opener = Opener();
  ASSERT_NE(opener, nullptr);
  // The opener is shared with the other tests and its list keeps growing, so this test judges only
  // the entries added after this point.
  std::size_t opened_before = opener->Opened().size();
  // Eval returns at once while the import runs on; __bridge changes from null when all is done.
  // The state listener is registered before the recording starts so that no state is missed. Each
  // call is awaited before the next, which fixes the order of the opened entries, and stop is sent
  // once a recording state has been seen or 30 s have passed.
  ASSERT_TRUE(Eval(R"(
    window.__bridge = null;
    window.__states = [];
    import('/bridge.js').then(async (b) => {
      b.onRecordingState((state) => window.__states.push(state));
      const out = { has: b.hasBridge() };
      out.link = await b.openLink('https://example.org/docs');
      out.file = await b.post('open-link', { url: 'file:///etc/passwd' });
      out.folder = await b.showDataFolder();
      out.share = await b.shareExport('../window-test.csv', 'a;b\n1;2\n');
      out.start = await b.startRecording();
      const until = async (test, ms) => {
        const end = Date.now() + ms;
        while (Date.now() < end) {
          if (test()) return true;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        return false;
      };
      out.recorded = await until(() => window.__states.some((s) => s.recording === true), 30000);
      out.stop = await b.stopRecording();
      out.unknown = await b.post('format-disk');
      out.raw = JSON.parse(await new Promise((resolve) => {
        const id = 1e9;
        addEventListener('message', function answered(event) {
          if (event.data && event.data.engramBridge === 'reply' && event.data.id === id) {
            removeEventListener('message', answered);
            resolve(event.data.answer);
          }
        });
        postMessage({ engramBridge: 'request', id, body: 'not json' }, location.origin);
      }));
      window.__bridge = out;
    }).catch((e) => { window.__bridge = { failed: String(e) }; });
    true)"));
  auto out = PageResult("__bridge");
  ASSERT_TRUE(out) << Eval("JSON.stringify(window.__bridge)").value_or("");
  const Json& r = *out;
  EXPECT_EQ(r.value("has", false), true) << DumpJson(r);
  EXPECT_EQ(r["link"].value("ok", false), true);
  // Where a refusal is expected the default is true, and where success is expected it is false, so
  // an answer without "ok" fails the check either way.
  EXPECT_EQ(r["file"].value("ok", true), false);
  EXPECT_EQ(r["folder"].value("ok", false), true);
  EXPECT_EQ(r["folder"].value("path", std::string()), g_window->data_dir);
  EXPECT_EQ(r["share"].value("ok", false), true);
  // The page asked for "../window-test.csv"; the file is expected inside the exports folder, with
  // the leading "../" gone.
  fs::path shared = fs::path(g_window->data_dir) / "exports" / "window-test.csv";
  EXPECT_EQ(r["share"].value("path", std::string()), shared.string());
  // The shared file starts with a UTF-8 byte-order mark that the page did not send. The literal is
  // in two pieces because a hex escape takes in all the hex digits after it, and the "a" would
  // otherwise join \xBF.
  EXPECT_EQ(ReadFileBytes(shared).value_or(""),
            "\xEF\xBB\xBF"
            "a;b\n1;2\n");
  EXPECT_EQ(r["start"].value("ok", false), true);
  EXPECT_EQ(r.value("recorded", false), true)
      << "states: " << Eval("JSON.stringify(window.__states)").value_or("");
  EXPECT_EQ(r["stop"].value("ok", false), true);
  EXPECT_EQ(r["unknown"].value("ok", true), false);
  EXPECT_EQ(r["raw"].value("ok", true), false);

  auto opened = opener->Opened();
  // Must hold before the indexing below. With 2 entries beforehand the size is 5 and the new ones
  // are at 2, 3 and 4; the refused file link adds none.
  ASSERT_EQ(opened.size(), opened_before + 3) << "the link, the data folder and the exports folder";
  EXPECT_EQ(opened[opened_before], "https://example.org/docs");
  EXPECT_EQ(opened[opened_before + 1], g_window->data_dir);
  EXPECT_EQ(opened[opened_before + 2], (fs::path(g_window->data_dir) / "exports").string());
  // The recording ran on the stand-in microphone and ended; every state reached the page as an
  // object.
  EXPECT_TRUE(
      WaitForPage("(() => { const s = window.__states; const last = s[s.length - 1];"
                  " return last && last.recording === false && last.busy === false; })()",
                  90s))
      << Eval("JSON.stringify(window.__states.map((s) => [s.recording, s.busy, s.status]))")
             .value_or("");
  // Read after the wait for the idle state, since the recording's work goes on after the page's
  // script has its answers.
  EXPECT_GE(g_window->stt->TaskCount(), 1u) << "the recording never reached speech-to-text";
  EXPECT_NE(Log().find("Page message dropped: unknown type \"format-disk\""), std::string::npos);
}

// The native handler is out of reach of page scripts; only the relay in the page's main frame
// takes requests, and only those the browser itself delivers from that frame.
TEST_F(WindowTest, OnlyThePagesMainFrameReachesTheBridge) {
  // The iframe has no address, so it holds a blank page of the same origin and the script may look
  // into its window for both names. The forged event is dispatched synchronously, so it has been
  // handled before the real message is even queued.
  ASSERT_TRUE(Eval(R"(
    window.__reach = null;
    (async () => {
      const out = {};
      out.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.engram);
      const frame = document.createElement('iframe');
      document.body.append(frame);
      const inner = frame.contentWindow;
      out.frameHost = !!inner.engramHost;
      out.frameHandler = !!(inner.webkit && inner.webkit.messageHandlers && inner.webkit.messageHandlers.engram);
      frame.remove();
      const answers = new Map();
      let realAnswered;
      const real = new Promise((resolve) => { realAnswered = resolve; });
      addEventListener('message', (event) => {
        if (!event.data || event.data.engramBridge !== 'reply') return;
        answers.set(event.data.id, event.data.answer);
        if (event.data.id === 7002) realAnswered();
      });
      // Made up by a script: not delivered by the browser, so never relayed.
      dispatchEvent(new MessageEvent('message', {
        data: { engramBridge: 'request', id: 7001, body: JSON.stringify({ type: 'log', message: 'forged-7001' }) },
        origin: location.origin, source: window }));
      // A real one after it: once it is answered, the forged one would have been too.
      postMessage({ engramBridge: 'request', id: 7002, body: JSON.stringify({ type: 'log', message: 'real-7002' }) },
                  location.origin);
      // Unanswered after 30 s: the checks below report it.
      await Promise.race([real, new Promise((resolve) => setTimeout(resolve, 30000))]);
      out.real = answers.get(7002) || null;
      out.forged = answers.has(7001);
      window.__reach = out;
    })().catch((e) => { window.__reach = { failed: String(e) }; });
    true)"));
  auto out = PageResult("__reach");
  ASSERT_TRUE(out) << Eval("JSON.stringify(window.__reach)").value_or("");
  EXPECT_EQ(out->value("handler", true), false) << "page scripts reach the native handler";
  EXPECT_EQ(out->value("frameHost", true), false) << "the helper went into a frame";
  EXPECT_EQ(out->value("frameHandler", true), false);
  EXPECT_EQ(out->value("forged", true), false);
  // The relay's answer is JSON text, not an object, so the next check searches it as a string. It
  // is null here when message 7002 went unanswered.
  ASSERT_TRUE((*out)["real"].is_string()) << DumpJson(*out);
  EXPECT_NE((*out)["real"].get<std::string>().find("\"ok\":true"), std::string::npos);
  // Shows that a relayed message does reach the log, which gives the missing forged line below its
  // meaning.
  EXPECT_NE(Log().find("real-7002"), std::string::npos);
  EXPECT_EQ(Log().find("forged-7001"), std::string::npos);
}

TEST_F(WindowTest, ExportAndDataFolderButtonsUseTheWindow) {
  auto opener = Opener();
  ASSERT_NE(opener, nullptr);
  ASSERT_TRUE(WaitForPage("!document.getElementById('datadir-btn').hidden"))
      << "the data folder button is hidden";
  std::size_t before = opener->Opened().size();
  ASSERT_TRUE(Eval("document.getElementById('datadir-btn').click(); true"));
  // The click only starts the request; the opener's list grows later, while the main loop turns.
  EXPECT_TRUE(DesktopApp::RunUntil([&] { return opener->Opened().size() == before + 1; }, 30s));
  ASSERT_TRUE(Eval("document.getElementById('export-btn').click(); true"));
  ASSERT_TRUE(WaitForPage(
      "document.getElementById('notice-text').textContent.includes('/exports/engram-export-')"))
      << Eval("document.getElementById('notice-text').textContent").value_or("");
  bool found = false;
  for (const auto& entry : fs::directory_iterator(fs::path(g_window->data_dir) / "exports")) {
    std::string name = entry.path().filename().string();
    // The folder may also hold window-test.csv from the bridge test, so names are matched at both
    // ends. rfind from position 0 can match only at the start; for a name of 20 characters the
    // ending is taken from index 15.
    if (name.rfind("engram-export-", 0) == 0 && name.size() > 5 &&
        name.substr(name.size() - 5) == ".json") {
      found = true;
      auto parsed =
          TryParseJson(ReadFileBytes(entry.path()).value_or(""));  // JSON: no byte-order mark
      EXPECT_TRUE(parsed && parsed->contains("count")) << name;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(WindowTest, LinksThatLeaveTheOriginOpenOutsideAndThePageStays) {
  auto opener = Opener();
  ASSERT_NE(opener, nullptr);
  // Kept to show after both attempts that the page is still on the same origin.
  auto before_url = Eval("location.origin");
  std::size_t before = opener->Opened().size();
  ASSERT_TRUE(Eval(R"(
    const a = document.createElement('a');
    a.href = 'https://example.com/outside';
    a.textContent = 'outside';
    document.body.append(a);
    a.click();
    a.remove();
    true)"));
  ASSERT_TRUE(DesktopApp::RunUntil([&] { return opener->Opened().size() == before + 1; }, 30s));
  EXPECT_EQ(opener->Opened().back(), "https://example.com/outside");
  // A script's own navigation elsewhere is cancelled: nothing opens and the page stays.
  ASSERT_TRUE(
      Eval("setTimeout(() => { location.href = 'https://example.com/redirect'; }, 0); true"));
  // The script used a timer so that Eval could return before the navigation began. That nothing
  // opens can't be waited for as an event, so the loop simply turns for a full second before the
  // checks.
  DesktopApp::RunUntil([] { return false; }, 1s);
  EXPECT_EQ(opener->Opened().size(), before + 1);
  EXPECT_EQ(Eval("location.origin"), before_url);
  EXPECT_TRUE(WaitForPage("document.documentElement.dataset.ready === 'true'"));
}

// A reminder notification answered as the user would while the window is put away: "Open"
// brings the window forward with the to-do's record on show, "Done" brings it forward too and
// the page drops the to-do's chip.
TEST_F(WindowTest, ANotificationsOpenShowsTheWindowWithTheToDo) {
  auto center =
      std::dynamic_pointer_cast<HeadlessNotificationCenter>(NotificationCenter::Current());
  ASSERT_NE(center, nullptr);
  ASSERT_TRUE(WaitForPage("!document.getElementById('main-view').hidden"));
  ASSERT_TRUE(Eval(R"(
    document.getElementById('capture-text').value = 'Todo: call the dentist about the crown';
    document.getElementById('capture-form').requestSubmit();
    true)"));
  // One expression serves three times: to wait for the chip, to read the record's id, and,
  // negated, to see the chip go. It needs both the text and the chip, so it turns undefined when
  // the chip is removed even if the record stays listed.
  const std::string line =
      "[...document.querySelectorAll('#record-list li')].find((li) => "
      "li.textContent.includes('dentist') && li.querySelector('.chip.todo'))";
  ASSERT_TRUE(WaitForPage(line));
  // The id arrives as a quoted JSON string; parsing gives the bare text that goes into the
  // notification and into the script below.
  auto id_json = Eval("(" + line + ").dataset.id");
  auto id_value = id_json ? TryParseJson(*id_json) : std::nullopt;
  ASSERT_TRUE(id_value && id_value->is_string() && !id_value->get<std::string>().empty());
  const std::string id = id_value->get<std::string>();

  NotificationRequest request;
  request.id = std::string(ReminderNotifications::kImmediatePrefix) + "window-test";
  request.content.title = "Reminder: 1 open to-do(s)";
  request.content.body = "call the dentist about the crown";
  request.content.category = ReminderNotifications::kCategory;
  // Ties the notification to the record just captured; the detail view is later checked for this
  // same id.
  request.content.user_info[ReminderNotifications::kRecordKey] = id;
  center->Add(request, {});

  // The page's window: the widest of the windows so titled (the status pill may share it).
  GtkWidget* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at; at = at->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(at->data));
    // A window without a title gives null, which must be ruled out before a std::string is made
    // from it.
    if (!title || std::string(title) != MainViewController::kDisplayTitle) continue;
    GtkWidget* candidate = GTK_WIDGET(at->data);
    // The first match is taken as it is, and a later one replaces it only when wider: of widths
    // 200 and 1000, the 1000 wins in either order.
    if (!window ||
        gtk_widget_get_allocated_width(candidate) > gtk_widget_get_allocated_width(window))
      window = candidate;
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(toplevels);
  ASSERT_NE(window, nullptr) << "no window titled " << MainViewController::kDisplayTitle;
  // Hides the window and waits until it is hidden, so that finding it visible afterwards can only
  // come from the answer to the notification.
  auto put_away = [&] {
    gtk_widget_hide(window);
    return DesktopApp::RunUntil([&] { return !gtk_widget_get_visible(window); }, 10s);
  };

  ASSERT_TRUE(put_away());
  ASSERT_TRUE(center->Respond(request.id, NotificationResponse::kDefaultAction));
  EXPECT_TRUE(DesktopApp::RunUntil([&] { return gtk_widget_get_visible(window); }, 30s))
      << "Open left the window hidden";
  EXPECT_TRUE(
      WaitForPage("(() => { const body = document.getElementById('detail-body');"
                  " return !body.hidden && body.dataset.id === '" +
                  id + "'; })()"))
      << "the to-do's record is not on show";

  // Hidden again because the first answer brought it forward; without this the check after "Done"
  // would pass at once.
  ASSERT_TRUE(put_away());
  ASSERT_TRUE(center->Respond(request.id, ReminderNotifications::kDoneAction));
  EXPECT_TRUE(DesktopApp::RunUntil([&] { return gtk_widget_get_visible(window); }, 30s))
      << "Done left the window hidden";
  // Done cleared the to-do; the open page follows without a reload.
  EXPECT_TRUE(WaitForPage("!(" + line + ")")) << "the to-do's chip stayed";
}

}  // namespace
}  // namespace engram
