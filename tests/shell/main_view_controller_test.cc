// The window's controller on the headless web view: waiting for start-up, the first load, the
// page's bridge messages (shape and size, links, data folder, exports, recording) and the
// activation changes that the scene delegate reports.

#include "shell/main_view_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/audio_capture.h"
#include "platform/background_tasks.h"
#include "platform/external_opener.h"
#include "platform/notification_center.h"
#include "reminders/reminder_notifications.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "shell/app_delegate.h"
#include "shell/lifecycle.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The trailing slash is part of the value: page_url appends "?token=..." straight to it, and the
// slash ends the port number, so 5174 is not confused with the look-alike 51740 in the
// foreign-page cases.
constexpr const char* kOrigin = "http://127.0.0.1:5174/";

// Stands for the meeting recording host: keeps the commands and pushes a state on each.
class StandInRecording : public RecordingCommands {
 public:
  explicit StandInRecording(std::function<void(const std::string&)> post)
      : post_(std::move(post)) {}
  // Records the command first and then posts the state before returning, so a test that sees the
  // state can already find the command in Commands().
  void HandleCommand(const std::string& command) override {
    {
      // The lock ends with this inner block, before post_ runs. std::mutex is not recursive, so a
      // callback that read Commands() from inside post_ would otherwise deadlock.
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    // Any command other than kRecordingStart reports false. A start posts
    // {"type":"recording-state","state":{"recording":true}}.
    post_(R"({"type":"recording-state","state":{"recording":)" +
          std::string(command == HostMessage::kRecordingStart ? "true" : "false") + "}}");
  }
  // Returns a copy made under the lock, so the caller can compare it while further commands
  // arrive.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  std::function<void(const std::string&)> post_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

// Runs a real MainViewController against headless doubles. A test sets ready_, boot_error_, the
// view's answers or the App state first, then calls Start(), because ViewDidLoad looks at start-up
// at once. After that it drives the page through Send() or view_, and reads results from
// Snapshot(), Log(), opener_ and recording_.
class MainViewControllerTest : public ::testing::Test {
 protected:
  // The data folder has to exist before the log path is pointed into it, since the tests read
  // engram.log back from there. One test also calls this by hand in mid-test, after TearDown(), to
  // get fresh App state in the same folder.
  void SetUp() override {
    App::ResetForTesting();
    data_dir_ = (dir_.path() / "data").string();
    EnsurePrivateDirectory(data_dir_);
    SetLogPath((fs::path(data_dir_) / "engram.log").string());
    ExternalOpener::SetCurrent(opener_);
  }
  // The opener and the App state are process-wide, so they are dropped here lest the next test
  // inherit this fixture's objects.
  void TearDown() override {
    ExternalOpener::SetCurrent(nullptr);
    App::ResetForTesting();
  }

  // Builds the controller with short polling. With the defaults the wait lasts about 240 x 5 ms =
  // 1.2 s, so a test that starts with ready_ false has to set it within that time. The option
  // callbacks capture this and read the fixture's members later, not copies taken here.
  void Start(bool with_recording = true, int poll_limit = 240) {
    MainViewOptions options;
    options.poll_interval = 5ms;
    options.poll_limit = poll_limit;
    options.ready = [this] {
      ++ready_polls_;
      return ready_.load();
    };
    // Takes the lock because the controller may ask from the dispatcher while the test body
    // changes the text.
    options.last_error = [this] {
      std::lock_guard lock(mutex_);
      return boot_error_;
    };
    options.origin = [] { return std::string(kOrigin); };
    // The token is a distinctive word that appears nowhere in the origin, which lets tests search
    // the log for it and prove it was not written.
    options.page_url = [] { return std::string(kOrigin) + "?token=t0k3n"; };
    options.data_dir = [this] { return data_dir_; };
    // Left empty when with_recording is false, which is how a window without a recording host is
    // set up; recording_ then stays null.
    RecordingHostFactory factory;
    if (with_recording) {
      // Keeps a second reference in recording_, so the test inspects the same object that the
      // controller sends commands to.
      factory = [this](std::function<void(const std::string&)> post) {
        recording_ = std::make_shared<StandInRecording>(std::move(post));
        return recording_;
      };
    }
    controller_ = std::make_shared<MainViewController>(view_, factory, options, dispatcher_);
    // View and controller calls go through the dispatcher, as on the app's main thread. RunSync
    // returns once ViewDidLoad has run, so the first look at readiness is already done when
    // Start() returns.
    dispatcher_->RunSync([&] { controller_->ViewDidLoad(); });
  }

  // Posts a message as the page would (the page at page_url; empty: the page loaded) and returns
  // the answer.
  Json Send(const std::string& body, const std::string& page_url = "") {
    // The callback writes to this local by reference, so Send() suits messages that are answered
    // within the RunSync call. For an answer that may come later, post through view_ and wait on a
    // flag, as the microphone test does.
    std::string answer;
    dispatcher_->RunSync([&] {
      view_->PostMessage(
          body, [&](std::string text) { answer = std::move(text); }, page_url);
    });
    // An answer that is missing or not JSON becomes a default Json instead of ending the test
    // here, leaving the caller's checks to report it.
    auto parsed = TryParseJson(answer);
    return parsed ? *parsed : Json();
  }

  static std::string Message(Json fields) { return DumpJson(fields); }

  // Reads the whole file afresh, and nothing empties it during a test, so lines from earlier steps
  // are still in the result. A file that cannot be read gives an empty string.
  std::string Log() { return ReadFileBytes(fs::path(data_dir_) / "engram.log").value_or(""); }

  // Tries up to 2000 times with 5 ms between, so it gives up after roughly 10 s. The predicate
  // runs through the dispatcher and is therefore not interleaved with controller work there; the
  // sleep is outside it, which leaves the dispatcher free to make progress.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      bool ok = false;
      dispatcher_->RunSync([&] { ok = pred(); });
      if (ok) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so the fixture lets go of controller_ before the view,
  // the dispatcher and the flags its callbacks read, and the folder goes last. Keep new members
  // that the controller uses above controller_.
  testing::TempDir dir_;
  std::string data_dir_;
  // True by default, so a plain Start() loads the page without waiting.
  std::atomic<bool> ready_{true};
  std::atomic<int> ready_polls_{0};  // how often the controller asked whether start-up is ready
  // Guards boot_error_; the neighbouring flags are atomics and need no lock.
  std::mutex mutex_;
  std::string boot_error_;
  std::shared_ptr<HeadlessExternalOpener> opener_ = std::make_shared<HeadlessExternalOpener>();
  std::shared_ptr<HeadlessMainThreadDispatcher> dispatcher_ =
      std::make_shared<HeadlessMainThreadDispatcher>();
  // Created with the fixture rather than in Start(), so a test can prepare the view's answers, or
  // swap in a fresh view, before the controller sees it.
  std::shared_ptr<HeadlessWebViewHost> view_ =
      std::make_shared<HeadlessWebViewHost>(MainViewController::ViewConfig());
  std::shared_ptr<StandInRecording> recording_;
  std::shared_ptr<MainViewController> controller_;
};

TEST_F(MainViewControllerTest, WaitsForStartUpThenLoadsThePageWithItsTokenAndLogsOnlyTheOrigin) {
  // Set before Start(): otherwise the first look would find start-up ready and the waiting hint
  // could not be observed.
  ready_ = false;
  Start();
  auto state = view_->Snapshot();
  EXPECT_TRUE(state.shown);
  EXPECT_TRUE(state.hint_visible);
  EXPECT_EQ(state.hint, MainViewController::kWaitingText);
  EXPECT_TRUE(state.loaded.empty());
  ready_ = true;
  ASSERT_TRUE(WaitFor([&] { return !view_->Snapshot().loaded.empty(); }));
  // Compares the whole list, which proves a single load as well as the right address.
  EXPECT_EQ(view_->Snapshot().loaded,
            std::vector<std::string>{std::string(kOrigin) + "?token=t0k3n"});
  dispatcher_->RunSync([&] {
    view_->FinishLoad();
    view_->FinishLoad();  // a reload finishes another navigation: no second first-load
  });
  EXPECT_FALSE(view_->Snapshot().hint_visible);
  EXPECT_TRUE(controller_->PageLoaded());
  std::string log = Log();
  EXPECT_NE(log.find(std::string("Loading the page from ") + kOrigin), std::string::npos);
  EXPECT_EQ(log.find("t0k3n"), std::string::npos) << "the token stays out of the log";
  // The first and last occurrence coincide, so the second FinishLoad() added no further line.
  EXPECT_EQ(log.find("Page loaded"), log.rfind("Page loaded"));
}

TEST_F(MainViewControllerTest, StartUpFailureOrTimeOutShowsTheErrorAndNeverLoads) {
  ready_ = false;
  {
    std::lock_guard lock(mutex_);
    boot_error_ = "start-up failed: the database is damaged";
  }
  Start();
  ASSERT_TRUE(WaitFor([&] { return view_->Snapshot().hint_is_error; }));
  EXPECT_EQ(view_->Snapshot().hint, std::string(MainViewController::kBootErrorLead) +
                                        "start-up failed: the database is damaged");

  // The second half needs a window that has not failed yet, so the process-wide state is rebuilt
  // by hand. The temporary folder stays the same.
  TearDown();
  SetUp();
  {
    // With no error text to show, the controller has to fall back to its general message when the
    // polls run out.
    std::lock_guard lock(mutex_);
    boot_error_.clear();
  }
  // The old view still shows the first error, which would satisfy the wait below at once.
  view_ = std::make_shared<HeadlessWebViewHost>(MainViewController::ViewConfig());
  ready_polls_ = 0;
  Start(true, 3);
  ASSERT_TRUE(WaitFor([&] { return view_->Snapshot().hint_is_error; }));
  EXPECT_EQ(view_->Snapshot().hint, std::string(MainViewController::kBootErrorLead) +
                                        MainViewController::kBootErrorFallback);
  const int polls = ready_polls_.load();
  EXPECT_EQ(polls, 4);  // the first look and three more, then the wait gave up
  // Too late: this window does not load the page any more. A poll still pending would come due
  // before a mark posted one poll interval from now, on the same main thread.
  ready_ = true;
  // Shared with the posted task, so the flag outlives this scope even if an assertion returns
  // early while the task is pending.
  auto marked = std::make_shared<std::atomic<bool>>(false);
  dispatcher_->PostDelayed(5ms, [marked] { *marked = true; });
  ASSERT_TRUE(WaitFor([&] { return marked->load(); }));
  EXPECT_EQ(ready_polls_.load(), polls);
  EXPECT_TRUE(view_->Snapshot().loaded.empty());
}

TEST_F(MainViewControllerTest, MalformedOrUnknownMessagesAreLoggedAndDropped) {
  Start();
  struct Case {
    const char* name;
    std::string body;
    const char* logged;
  };
  // Each row pairs a body with a fragment of the log line it must cause. The large ones are built
  // to exceed the limits: 70 * 1024 = 71,680 characters of log message, and a link with 9,000
  // characters after the host.
  const Case cases[] = {
      {"not JSON", "open the door", "the message is not JSON: open the door"},
      {"not an object", R"(["open-link"])", "not a JSON object"},
      {"no type", R"({"url":"https://example.org/"})", "has no type"},
      {"a type of the wrong kind", R"({"type":5})", "\"type\" is not a string"},
      {"an unknown type", R"({"type":"format-disk"})", "unknown type \"format-disk\""},
      {"a type in another case", R"({"type":"Open-Link","url":"https://example.org/"})",
       "unknown type"},
      {"a url of the wrong kind", R"({"type":"open-link","url":["https://example.org/"]})",
       "\"url\" is not a string"},
      {"a link message without a link", R"({"type":"open-link"})", "the link is missing"},
      {"an export without content", R"({"type":"share-export","name":"a.txt"})",
       "the export has no content"},
      {"a small message that is too large",
       R"({"type":"log","message":")" + std::string(70 * 1024, 'x') + "\"}",
       "the log message is too large"},
      {"a link that is too long",
       R"({"type":"open-link","url":"https://example.org/)" + std::string(9000, 'a') + "\"}",
       "the link is too long"},
  };
  for (const auto& c : cases) {
    Json answer = Send(c.body);
    // The default is the opposite of what is expected, so an answer without "ok" fails the check
    // too. The other tests pick their defaults the same way.
    EXPECT_EQ(answer.value("ok", true), false) << c.name;
    EXPECT_FALSE(answer.value("error", std::string()).empty()) << c.name;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name;
  }
  // Checked after the loop, so one look covers all the rows: no dropped message had an effect
  // outside the log.
  EXPECT_TRUE(opener_->Opened().empty());
  EXPECT_TRUE(recording_->Commands().empty());
  // The raw text of a huge message is cut in the log.
  EXPECT_LT(Log().size(), 8000u);
  // A blank message is answered and goes no further.
  EXPECT_EQ(Send("   ").value("ok", true), false);
}

TEST_F(MainViewControllerTest, OnlyWebLinksOpenOutsideThroughTheOpener) {
  Start();
  // The link is sent with a space on either side; the list checked below holds it without them, so
  // it is trimmed before it is opened.
  EXPECT_EQ(Send(Message({{"type", "open-link"}, {"url", " https://example.org/a?b=c "}}))
                .value("ok", false),
            true);
  for (const char* url :
       {"file:///etc/passwd", "engram-x://run", "javascript:alert(1)", "mailto:a@example.org"}) {
    Json answer = Send(Message({{"type", "open-link"}, {"url", url}}));
    EXPECT_EQ(answer.value("ok", true), false) << url;
  }
  // The exact list also covers the four refused schemes: none of them reached the opener.
  EXPECT_EQ(opener_->Opened(), std::vector<std::string>{"https://example.org/a?b=c"});
  // A link clicked in the page that leaves the origin opens outside too; the view stays.
  NavigationDecision decision = NavigationDecision::kAllow;
  dispatcher_->RunSync([&] {
    decision =
        view_->Navigate({"https://example.net/", NavigationKind::kLinkActivated, true, false});
  });
  EXPECT_EQ(decision, NavigationDecision::kOpenOutside);
  EXPECT_EQ(opener_->Opened().back(), "https://example.net/");
}

TEST_F(MainViewControllerTest, TheDataFolderOpensInTheFileManager) {
  Start();
  Json answer = Send(R"({"type":"show-data-folder"})");
  EXPECT_EQ(answer.value("ok", false), true);
  EXPECT_EQ(answer.value("path", std::string()), data_dir_);
  EXPECT_EQ(opener_->Opened(), std::vector<std::string>{data_dir_});
  EXPECT_TRUE(view_->Snapshot().alerts.empty());
}

// Only Engram's own page is heard: a message that another page (another origin, or nothing
// loaded yet) sends is refused before anything is done for it.
TEST_F(MainViewControllerTest, MessagesFromAnotherPageAreRefused) {
  Start();
  // The refused addresses differ from the origin in one respect each, such as port, scheme or host
  // name. 51740 begins with the same digits as 5174, and the evil.example address carries the full
  // origin in its path, so a plain text search would accept it.
  struct Case {
    const char* page_url;
    bool heard;
  } cases[] = {
      {"http://127.0.0.1:5174/?token=t0k3n", true},
      {"http://127.0.0.1:5174/records", true},
      {"http://127.0.0.1:51740/", false},
      {"http://127.0.0.1:5175/", false},
      {"https://127.0.0.1:5174/", false},
      {"http://localhost:5174/", false},
      {"http://evil.example/http://127.0.0.1:5174/", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_url);
    // Accepted rows add to the list as the loop goes on, so each row is measured against the count
    // just before it.
    const std::size_t opened = opener_->Opened().size();
    Json answer = Send(R"({"type":"show-data-folder"})", c.page_url);
    EXPECT_EQ(answer.value("ok", false), c.heard) << DumpJson(answer);
    EXPECT_EQ(opener_->Opened().size(), opened + (c.heard ? 1 : 0));
    if (!c.heard) {
      EXPECT_EQ(answer.value("error", ""), MainViewController::kForeignPage);
    }
  }
  EXPECT_NE(
      Log().find("Page message refused: sent by http://127.0.0.1:51740/, not by Engram's page"),
      std::string::npos);
  // The first row's address carried the token, so this covers the message path as well as the
  // loading path.
  EXPECT_EQ(Log().find("t0k3n"), std::string::npos);
}

TEST_F(MainViewControllerTest, ExportsAreWrittenIntoAPrivateFolderOfTheDataFolder) {
  Start();
  const fs::path exports = fs::path(data_dir_) / MainViewController::kExportsFolder;
  struct Case {
    const char* requested;
    const char* written;
    bool bom;
  };
  // Names are reduced to their last part, with both slash kinds as separators:
  // "../../outside/notes" becomes "notes", then gets ".txt" for want of an extension. Blank and
  // ".." fall back to the default name, and a line break becomes "_". JSON files, whatever the
  // case of the extension, are written without a byte order mark; the others get one.
  const Case cases[] = {
      {"engram-export-2026-12-17.json", "engram-export-2026-12-17.json", false},
      {"../../outside/notes", "notes.txt", true},
      {"..\\..\\windows\\list.CSV", "list.CSV", true},
      {"   ", MainViewController::kDefaultExportName, true},
      {"..", MainViewController::kDefaultExportName, true},
      {"line\nbreak.JSON", "line_break.JSON", false},
  };
  for (const auto& c : cases) {
    Json answer = Send(
        Message({{"type", "share-export"}, {"name", c.requested}, {"content", "{\"count\":1}"}}));
    ASSERT_EQ(answer.value("ok", false), true) << c.requested << " " << DumpJson(answer);
    std::string expected_name = c.written;
    // The default name is kept without its extension, so the expected file name is put together
    // here.
    if (expected_name == MainViewController::kDefaultExportName)
      expected_name += MainViewController::kDefaultExportExtension;
    fs::path path = exports / expected_name;
    EXPECT_EQ(answer.value("path", std::string()), path.string()) << c.requested;
    auto text = ReadFileBytes(path);
    ASSERT_TRUE(text) << path;
    // EF BB BF is the UTF-8 byte order mark. Comparing the full bytes also shows that the content
    // itself is unchanged.
    EXPECT_EQ(*text, (c.bom ? std::string("\xEF\xBB\xBF") : std::string()) + "{\"count\":1}")
        << c.requested;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others. The folder below needs 0700, as its owner must also be able to enter it.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.requested;
  }
  struct stat st {};
  ASSERT_EQ(::stat(exports.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The exports folder lies in data, which lies in dir_, so "../../outside" taken literally from
  // there would have ended up at this path.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
  // Each share opens the folder that holds the file; nothing else is left in it.
  EXPECT_EQ(opener_->Opened().back(), exports.string());
  int files = 0;
  for (const auto& entry : fs::directory_iterator(exports)) {
    // Looks for names with a leading dot, the form a leftover temporary file would have.
    EXPECT_NE(entry.path().filename().string().front(), '.')
        << "temporary file left: " << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 5);  // the two default names are one file
  // A second share of the same name replaces the first.
  Send(Message({{"type", "share-export"}, {"name", "notes"}, {"content", "second"}}));
  // Equality with the mark plus "second" shows that the old content was replaced and not appended
  // to.
  EXPECT_EQ(ReadFileBytes(exports / "notes.txt").value_or(""), "\xEF\xBB\xBFsecond");
}

TEST_F(MainViewControllerTest, AnExportsFolderThatIsALinkIsNotFollowed) {
  Start();
  fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link has to be in place before the first share, while the controller has not yet made a
  // real folder of that name.
  fs::create_directory_symlink(elsewhere, fs::path(data_dir_) / MainViewController::kExportsFolder);
  Json answer = Send(Message({{"type", "share-export"}, {"name", "a.json"}, {"content", "{}"}}));
  EXPECT_EQ(answer.value("ok", true), false);
  // The failed answer is not enough: this shows that nothing was written through the link before
  // the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(Log().find("Sharing an export failed"), std::string::npos);
}

TEST_F(MainViewControllerTest, RecordingCommandsReachTheHostAndItsStateReachesThePage) {
  Start();
  EXPECT_EQ(Send(R"({"type":"recording-start"})").value("ok", false), true);
  EXPECT_EQ(Send(R"({"type":"recording-stop"})").value("ok", false), true);
  EXPECT_EQ(recording_->Commands(),
            (std::vector<std::string>{std::string(HostMessage::kRecordingStart),
                                      std::string(HostMessage::kRecordingStop)}));
  ASSERT_TRUE(WaitFor([&] { return view_->Snapshot().scripts.size() == 2; }));
  // The state goes to the page as a string that the page parses, never as code.
  std::string script = view_->Snapshot().scripts[0];
  // rfind with position 0 matches at the start alone, so this is a "begins with" test.
  EXPECT_EQ(script.rfind("window.engramHost && window.engramHost.receive(\"", 0), 0u) << script;
  // The backslashes before the quotes show that the JSON sits inside a string literal in the
  // script.
  EXPECT_NE(script.find(R"(\"recording\":true)"), std::string::npos) << script;
}

TEST_F(MainViewControllerTest, TheMicrophonePermissionIsAskedBeforeARecordingStarts) {
  Start();
  struct Case {
    MicrophonePermission permission;
    bool answer;
    bool starts;
  };
  // A denied permission fails without a question, even though the double would answer yes. An
  // undecided one leads to a question, whose answer decides whether the recording starts.
  const Case cases[] = {
      {MicrophonePermission::kDenied, true, false},
      {MicrophonePermission::kNotDetermined, false, false},
      {MicrophonePermission::kNotDetermined, true, true},
  };
  // One controller and one view serve all the rows, so alerts add up: one after the first row, two
  // after the second, and still two after the third.
  std::size_t alerts = 0;
  for (const auto& c : cases) {
    HeadlessAudioCapture::Options options;
    options.permission = c.permission;
    options.request_answer = c.answer;
    auto microphone = std::make_shared<HeadlessAudioCapture>(options);
    // Replaced for each row after Start(), so the controller has to look up the current microphone
    // when a command arrives.
    AudioCapture::SetCurrent(microphone);
    // The answer may come after RunSync has returned, since it can depend on the permission
    // question. The text is stored before the flag is set, so it is complete once the flag is
    // seen.
    std::atomic<bool> answered{false};
    std::string answer;
    dispatcher_->RunSync([&] {
      view_->PostMessage(R"({"type":"recording-start"})", [&](std::string text) {
        answer = std::move(text);
        answered = true;
      });
    });
    ASSERT_TRUE(WaitFor([&] { return answered.load(); }));
    EXPECT_EQ(answer.find(R"("ok":true)") != std::string::npos, c.starts) << answer;
    // The starting row is the last, so the running total is 0, 0, 1. A new starting row placed
    // earlier would break this count.
    EXPECT_EQ(recording_->Commands().size(), c.starts ? 1u : 0u);
    EXPECT_EQ(microphone->PermissionRequests(),
              c.permission == MicrophonePermission::kNotDetermined ? 1 : 0);
    if (!c.starts) {
      ++alerts;
      ASSERT_EQ(view_->Snapshot().alerts.size(), alerts);
      EXPECT_EQ(view_->Snapshot().alerts.back().first, MainViewController::kMicrophoneDeniedTitle);
    }
  }
  // The current microphone is process-wide and would otherwise stay in place for later tests.
  AudioCapture::SetCurrent(nullptr);
}

TEST_F(MainViewControllerTest, WithoutARecordingHostTheBridgeSaysRecordingIsNotAvailable) {
  Start(false);
  Json answer = Send(R"({"type":"recording-start"})");
  EXPECT_EQ(answer.value("ok", true), false);
  EXPECT_EQ(answer.value("error", std::string()), MainViewController::kRecordingUnavailable);
  // Besides the answer, the page is told through a script, the same route that recording states
  // take.
  ASSERT_TRUE(WaitFor([&] { return view_->Snapshot().scripts.size() == 1; }));
  EXPECT_NE(view_->Snapshot().scripts[0].find("not available"), std::string::npos);
}

TEST_F(MainViewControllerTest, PageLogLinesAndTheReadySignalAreLogged) {
  Start();
  std::atomic<int> ready_calls{0};
  // The handler is installed before the first "ready" message, so that signal is counted. It
  // refers to a local, so no "ready" may arrive after this test body ends.
  dispatcher_->RunSync(
      [&] { controller_->SetPageReadyHandler([&](std::chrono::milliseconds) { ++ready_calls; }); });
  Send(R"({"type":"log","message":"views loaded"})");
  Send(R"({"type":"log-error","message":"TypeError: x is undefined"})");
  Send(R"({"type":"ready"})");
  Send(R"({"type":"ready"})");
  std::string log = Log();
  EXPECT_NE(log.find("Page: views loaded"), std::string::npos);
  EXPECT_NE(log.find("Page error: TypeError: x is undefined"), std::string::npos);
  // Two "ready" messages were sent, but the handler runs for the first one.
  EXPECT_EQ(ready_calls.load(), 1);
  EXPECT_TRUE(controller_->PageReady());
}

// What an answer to a notification asks of the window (App::ShowWindow): it comes forward at
// once, and a record to show reaches the page as a message to parse, once the page is ready.
TEST_F(MainViewControllerTest, ANotificationsAnswerBringsTheWindowForwardWithItsRecord) {
  Start();
  // Held in a local because it is called again further down, after the controller has been
  // destroyed.
  auto show = App::ShowWindow();
  ASSERT_TRUE(show);
  show("rec-1");
  ASSERT_TRUE(WaitFor([&] { return view_->Snapshot().presented == 1; }));
  // The record is held back until "ready" arrives; coming forward does not wait for it.
  EXPECT_TRUE(view_->Snapshot().scripts.empty()) << "sent before the page is ready";
  Send(R"({"type":"ready"})");
  ASSERT_TRUE(WaitFor([&] { return view_->Snapshot().scripts.size() == 1; }));
  const std::string script = view_->Snapshot().scripts[0];
  EXPECT_NE(script.find(R"(\"type\":\"open-record\")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(\"id\":\"rec-1\")"), std::string::npos) << script;
  // Forward only ("Done"): no record to show.
  show("");
  ASSERT_TRUE(WaitFor([&] { return view_->Snapshot().presented == 2; }));
  EXPECT_EQ(view_->Snapshot().scripts.size(), 1u);
  // A window that is gone takes no more answers.
  controller_.reset();
  // The function is still callable but no longer has a window to act on, so the count has to stay
  // at 2.
  show("rec-2");
  dispatcher_->RunSync([] {});
  EXPECT_EQ(view_->Snapshot().presented, 2);
}

TEST_F(MainViewControllerTest, WithoutAnAiKeyTheFirstLoadAsksForOneOnce) {
  Settings settings;
  settings.AiUseProxy = false;
  settings.ApiKey.clear();
  // No proxy and no key is the state that makes the window ask. It has to be in place before the
  // first load finishes.
  App::SetConfig(std::make_shared<AppConfig>(settings));
  App::SetDataDir(data_dir_);
  // The spaces around the key are deliberate: the stored value checked below has been trimmed.
  view_->AnswerSecretWith(std::string("  sk-test  "));
  Start();
  dispatcher_->RunSync([&] {
    view_->FinishLoad();
    view_->FinishLoad();
  });
  auto state = view_->Snapshot();
  // The page finishes loading twice but the question is asked once.
  EXPECT_EQ(state.secret_questions, 1);
  EXPECT_EQ(App::Config()->Snapshot()->ApiKey, "sk-test");
  EXPECT_EQ(state.loaded.size(), 2u) << "the page reloads with the key";
}

// After the first load the window asks for notification permission; when it is refused (the
// desktop's notification service does not answer), the user is told once what that means and
// what to do, also across reloads.
TEST_F(MainViewControllerTest, RefusedNotificationsAreExplainedOnce) {
  // Both outcomes share one log file. The two status lines differ in their last word, so the line
  // from the granted pass cannot end the wait of the refused pass.
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    auto center = std::make_shared<HeadlessNotificationCenter>();
    center->SetPermission(granted);
    // Set before Start(), so the permission question after the first load goes to this pass's
    // center.
    ShellLifecycle::SetNotifications(std::make_shared<ReminderNotifications>(center));
    view_ = std::make_shared<HeadlessWebViewHost>(MainViewController::ViewConfig());
    Start();
    dispatcher_->RunSync([&] { view_->FinishLoad(); });
    const std::string status =
        granted ? "Notification status: authorized" : "Notification status: denied";
    ASSERT_TRUE(WaitFor([&] { return Log().find(status) != std::string::npos; }));
    if (granted) {
      EXPECT_TRUE(view_->Snapshot().alerts.empty());
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return !view_->Snapshot().alerts.empty(); }));
    // Repeats both triggers, another finished load and another refusal, to show that neither
    // brings a second alert.
    dispatcher_->RunSync([&] {
      view_->FinishLoad();
      controller_->OnNotificationStatus(NotificationAuthorization::kDenied);  // refused again
    });
    dispatcher_->RunSync([] {});
    auto alerts = view_->Snapshot().alerts;
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, MainViewController::kNotificationsOffTitle);
    EXPECT_NE(alerts[0].second.find("Reminders view"), std::string::npos);
    // The second finished load did not ask the notification center again.
    EXPECT_EQ(center->AuthorizationRequests(), 1);
  }
  ShellLifecycle::SetNotifications(nullptr);
}

TEST_F(MainViewControllerTest, TheWindowsActivationChangesReachTheLifecycle) {
  std::atomic<int> active{0}, resigned{0}, background{0};
  // The handlers are given in the order active, resigned, background. They refer to the locals
  // above, so they are cleared below before those go out of scope.
  AppLifecycle::Shared().SetHandlers(
      {[&] { ++active; }, [&] { ++resigned; }, [&] { ++background; }});
  SceneDelegate scene;
  SceneDelegate::Parts parts;
  parts.view = view_;
  // Start-up never becomes ready and the next look is an hour away, so no page load interferes
  // while the activation changes are checked. Start() is not used here: the scene delegate is
  // handed the view and options instead.
  parts.view_options.ready = [] { return false; };
  parts.view_options.last_error = [] { return std::string(); };
  parts.view_options.poll_interval = 1h;
  parts.make_pill = [] { return nullptr; };  // no pill: the window comes up all the same
  dispatcher_->RunSync([&] {
    // The scene delegate uses the process's dispatcher.
    MainThreadDispatcher::SetCurrent(dispatcher_);
    // Comes after SetCurrent, which supplies the dispatcher it relies on. The three view events
    // follow in the same RunSync call, so their handlers are counted without a wait.
    scene.WillConnect(std::move(parts));
    view_->BecomeActive();
    view_->ResignActive();
    view_->EnterBackground();
  });
  MainThreadDispatcher::SetCurrent(nullptr);
  AppLifecycle::Shared().SetHandlers({});
  EXPECT_TRUE(view_->Snapshot().shown);
  EXPECT_EQ(active.load(), 1);
  EXPECT_EQ(resigned.load(), 1);
  EXPECT_EQ(background.load(), 1);
  // The missing pill is noted in the log and does not stop the window from being shown.
  EXPECT_NE(Log().find("Status pill not installed"), std::string::npos);
}

}  // namespace
}  // namespace engram
