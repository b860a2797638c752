// The local API's route table: every route, in the order its rows are tried, with what the
// gate asks of it (docs/api.md describes each). A path that no row takes is answered 404 "Not
// found.", and so is a known path asked with a method none of its rows takes, unless a row of
// kAnyMethod below answers that method (405 for the per-record and relation paths).

#include "web/local_api.h"

namespace engram {
namespace {

// Short names for the access and body columns of the table. kUser rows need a signed-in user.
constexpr RouteAccess kUser = RouteAccess::kSignedIn;
// Used for the account rows and the health row; the mail rows, though served by the same area
// object, use kUser.
constexpr RouteAccess kAnyone = RouteAccess::kAnyone;
constexpr RouteBody kJson = RouteBody::kJson;
// Used by the capture row alone, whose upload is a multipart form; the other rows take kJson, also
// those that read no body.
constexpr RouteBody kForm = RouteBody::kForm;

// Binds a member function of a route area to its object and gives the single handler type that the
// table stores. Area is deduced from both arguments, so a method of another class does not compile
// with the wrong object. Free functions with the same signature, such as NotFound and
// MethodNotAllowed, stand in a row without it.
template <typename Area>
ApiHandler On(const Area& area, HttpResponse (Area::*handler)(const ApiCall&) const) {
  // The area is captured by reference and only the method pointer by value. The areas are members
  // of LocalApi, and the health row captures the LocalApi itself, so a handler must not be called
  // once that object is gone. Passing a temporary as area would leave the handler with a dangling
  // reference.
  return [&area, handler](const ApiCall& call) { return (area.*handler)(call); };
}

// The call is ignored; the parameter is there to fit the handler type. The account catch-all rows
// use it with kAnyone, so an unknown account path gets its 404 without a sign-in.
HttpResponse NotFound(const ApiCall&) {
  return HttpResponse::Error(404, LocalApi::kNotFoundMessage);
}

// Joins a path prefix and a parameter such as "{id}" or "{rest}". Both are copied into strings
// first, as the prefixes are string views.
std::string Path(std::string_view prefix, std::string_view rest) {
  return std::string(prefix) + std::string(rest);
}

}  // namespace

// Builds the table anew on each call and returns it by value. Order carries meaning, as a row of
// kAnyMethod takes whatever reaches it: the named account rows stand before the account catch-all,
// and DELETE on a relation stands before the row that refuses the other methods. A new specific
// row has to go above the general row that would also match it.
std::vector<ApiRoute> LocalApi::Routes() const {
  // A string rather than a view, so that the rows can append to it with +. The second account
  // catch-all cuts the last character off to cover the prefix without its closing slash, and so
  // relies on the prefix ending in one.
  const std::string account(kAccountPrefix);
  // The rows with fixed paths and the relation rows come first, and the record rows are appended
  // by the loop below. Two rows may share a path when their methods differ, as the settings rows
  // for GET and POST do.
  std::vector<ApiRoute> routes = {
      // Account: served before anybody is signed in; any other path under the prefix is 404.
      {"GET", account + "me", kAnyone, kJson, On(accounts_, &AccountRoutes::Me)},
      {"POST", account + "send-code", kAnyone, kJson, On(accounts_, &AccountRoutes::SendCodeAsync)},
      {"POST", account + "verify-code", kAnyone, kJson, On(accounts_, &AccountRoutes::VerifyCode)},
      {"POST", account + "register", kAnyone, kJson, On(accounts_, &AccountRoutes::RegisterEmail)},
      {"POST", account + "login", kAnyone, kJson, On(accounts_, &AccountRoutes::Login)},
      {"GET", account + "saved-login", kAnyone, kJson, On(accounts_, &AccountRoutes::SavedLogin)},
      {"POST", account + "login-local", kAnyone, kJson, On(accounts_, &AccountRoutes::LoginLocal)},
      {"POST", account + "reset-password", kAnyone, kJson,
       On(accounts_, &AccountRoutes::ResetPassword)},
      {"POST", account + "delete", kAnyone, kJson, On(accounts_, &AccountRoutes::DeleteAccount)},
      {"POST", account + "logout", kAnyone, kJson, On(accounts_, &AccountRoutes::Logout)},
      {"GET", account + "server-info", kAnyone, kJson,
       On(accounts_, &AccountRoutes::ServerInfoAsync)},
      {"GET", account + "profile", kAnyone, kJson, On(accounts_, &AccountRoutes::ProfileAsync)},
      {"POST", account + "open-link", kAnyone, kJson, On(accounts_, &AccountRoutes::OpenLinkAsync)},
      {"POST", account + "code-login", kAnyone, kJson,
       On(accounts_, &AccountRoutes::CodeLoginAsync)},
      {"POST", account + "code-reset-password", kAnyone, kJson,
       On(accounts_, &AccountRoutes::CodeResetPasswordAsync)},
      {kAnyMethod, account + "{rest}", kAnyone, kJson, NotFound},
      {kAnyMethod, account.substr(0, account.size() - 1), kAnyone, kJson, NotFound},
      {kAnyMethod, Path(kMailPrefix, "{rest}"), kUser, kJson,
       On(accounts_, &AccountRoutes::MailProxyAsync)},

      {"GET", std::string(kHealthPath), kAnyone, kJson, On(*this, &LocalApi::Health)},

      // Records.
      {"GET", std::string(kRecordListPath), kUser, kJson, On(records_, &RecordRoutes::List)},
      {"GET", std::string(kChangesPath), kUser, kJson, On(records_, &RecordRoutes::Changes)},
      {"POST", std::string(kSearchPath), kUser, kJson, On(search_, &SearchRoutes::SearchAsync)},
      {"GET", std::string(kTagsPath), kUser, kJson, On(records_, &RecordRoutes::Tags)},
      {"POST", std::string(kCapturePath), kUser, kForm, On(capture_, &CaptureRoute::Capture)},
      {"GET", std::string(kExportPath), kUser, kJson, On(search_, &SearchRoutes::Export)},
      {"POST", std::string(kMergePath), kUser, kJson, On(search_, &SearchRoutes::MergeAsync)},
      {"GET", std::string(kRelationsMetaPath), kUser, kJson,
       On(records_, &RecordRoutes::RelationsMeta)},

      // Reminders and meetings.
      {"GET", std::string(kRemindersPath), kUser, kJson, On(reminders_, &ReminderRoutes::List)},
      {"POST", std::string(kReminderDonePath), kUser, kJson, On(reminders_, &ReminderRoutes::Done)},
      {"POST", std::string(kReminderSnoozePath), kUser, kJson,
       On(reminders_, &ReminderRoutes::Snooze)},
      {"GET", std::string(kReminderDuePath), kUser, kJson, On(reminders_, &ReminderRoutes::Due)},
      {"GET", std::string(kMeetingStatePath), kUser, kJson, On(meeting_, &MeetingRoutes::State)},
      {"POST", std::string(kMeetingStartPath), kUser, kJson, On(meeting_, &MeetingRoutes::Start)},
      {"POST", std::string(kMeetingStopPath), kUser, kJson, On(meeting_, &MeetingRoutes::Stop)},

      // Chat and search feedback.
      {"POST", std::string(kChatPath), kUser, kJson, On(chat_, &ChatRoutes::ChatAsync)},
      {"GET", std::string(kChatHistoryPath), kUser, kJson, On(chat_, &ChatRoutes::History)},
      {"POST", std::string(kChatClearPath), kUser, kJson, On(chat_, &ChatRoutes::Clear)},
      {"POST", std::string(kSearchFeedbackPath), kUser, kJson,
       On(feedback_, &FeedbackRoutes::Feedback)},
      {"GET", std::string(kSearchFeedbackSummaryPath), kUser, kJson,
       On(feedback_, &FeedbackRoutes::Summary)},

      // Settings, the AI connection test, sync.
      {"GET", std::string(kSettingsPath), kUser, kJson, On(settings_, &SettingsRoutes::Read)},
      {"POST", std::string(kSettingsPath), kUser, kJson, On(settings_, &SettingsRoutes::Save)},
      {"GET", std::string(kAiPingPath), kUser, kJson, On(settings_, &SettingsRoutes::AiPingAsync)},
      {"GET", std::string(kSyncStatusPath), kUser, kJson,
       On(settings_, &SettingsRoutes::SyncStatus)},
      {"POST", std::string(kSyncNowPath), kUser, kJson,
       On(settings_, &SettingsRoutes::SyncNowAsync)},

      // Review, greeting, proactive message.
      {"GET", std::string(kDigestPath), kUser, kJson, On(review_, &ReviewRoutes::Digest)},
      {"POST", std::string(kReviewTodoPath), kUser, kJson, On(review_, &ReviewRoutes::Todo)},
      {"POST", std::string(kReviewReportPath), kUser, kJson,
       On(review_, &ReviewRoutes::ReportAsync)},
      {"GET", std::string(kGreetingPath), kUser, kJson, On(greeting_, &GreetingRoutes::Greeting)},
      {"GET", std::string(kProactivePath), kUser, kJson,
       On(greeting_, &GreetingRoutes::ProactiveAsync)},

      // The sidecar.
      {"GET", std::string(kKadrixHealthPath), kUser, kJson,
       On(sidecar_, &SidecarRoutes::HealthAsync)},
      {"POST", std::string(kKadrixRunPath), kUser, kJson, On(sidecar_, &SidecarRoutes::RunAsync)},
      {"POST", std::string(kKadrixActionPath), kUser, kJson,
       On(sidecar_, &SidecarRoutes::ActionAsync)},
      {"GET", Path(kKadrixStatusPrefix, "{rest}"), kUser, kJson,
       On(sidecar_, &SidecarRoutes::StatusAsync)},

      // A relation; the parameter is its id.
      {"DELETE", Path(kRelationPrefix, "{id}"), kUser, kJson,
       On(records_, &RecordRoutes::DeleteRelation)},
      {kAnyMethod, Path(kRelationPrefix, "{id}"), kUser, kJson, MethodNotAllowed},
  };
  // A record, under either spelling of its prefix; the parameter is its id. The context and
  // the file answer every method.
  for (std::string_view prefix : {kRecordPrefix, kSecondRecordPrefix}) {
    // The path of the record itself; the context, relations and attachment rows append their
    // suffix to it, so both spellings of the prefix get the same set of rows.
    const std::string record = Path(prefix, "{id}");
    // Eight rows go in for each of the two prefixes, behind all the fixed paths. Within them GET,
    // PATCH and DELETE must precede the kAnyMethod row of the same path, which would otherwise
    // take their calls, and POST on the relations path must precede its refusal. The last row uses
    // OtherMethod instead of MethodNotAllowed because it looks the record up first: a PUT on an
    // unknown id is answered 404, on a known one 405.
    routes.insert(
        routes.end(),
        {
            {kAnyMethod, record + std::string(kContextSuffix), kUser, kJson,
             On(records_, &RecordRoutes::Context)},
            {"POST", record + std::string(kRelationsSuffix), kUser, kJson,
             On(records_, &RecordRoutes::AddRelation)},
            {kAnyMethod, record + std::string(kRelationsSuffix), kUser, kJson, MethodNotAllowed},
            {kAnyMethod, record + std::string(kAttachmentSuffix), kUser, kJson,
             On(records_, &RecordRoutes::File)},
            {"GET", record, kUser, kJson, On(records_, &RecordRoutes::Read)},
            {"PATCH", record, kUser, kJson, On(records_, &RecordRoutes::Edit)},
            {"DELETE", record, kUser, kJson, On(records_, &RecordRoutes::Delete)},
            {kAnyMethod, record, kUser, kJson, On(records_, &RecordRoutes::OtherMethod)},
        });
  }
  // The record rows now close the table, sixteen in all, so a path that both a fixed row and a
  // record pattern could take goes to the fixed row.
  return routes;
}

}  // namespace engram
