// The analyzer's verdicts: categories by keyword hits and their ties, the fallback for meeting
// notes, the discard pattern over any category, entity lists, and the tags it proposes.

#include "memory/rule_based_analyzer.h"

#include <gtest/gtest.h>

namespace engram {
namespace {

// Without a from argument the sender stays unset, which differs from the empty sender that the tag
// test passes.
CollectedMessage Message(MessageType type, std::string subject, std::string body,
                         std::optional<std::string> from = std::nullopt) {
  CollectedMessage m;
  m.Type = type;
  m.Subject = std::move(subject);
  m.Body = std::move(body);
  m.From = std::move(from);
  return m;
}

// The category comes from the group with the most keyword hits, and a discard pattern then
// overrides it. With no hits the message type decides: meetings and chats become notes, text
// messages and e-mails stay unclassified.
TEST(RuleBasedAnalyzerTest, CategoryAndConfidencePerMessage) {
  struct Case {
    const char* what;
    MessageType type;
    const char* subject;
    const char* body;
    MessageCategory category;
    // The expected values follow 0.5 plus 0.15 per keyword hit: 0.65, 0.8, then 0.95 at three, the
    // cap. No hits give 0.3. A discard pattern changes the category but not this number, so the
    // verification code under "Invoice" keeps 0.65 from its one keyword, while "Reply STOP to end"
    // stays at 0.3.
    double confidence;
  } cases[] = {
      {"one keyword", MessageType::kSms, "Dentist", "Your appointment is at 9",
       MessageCategory::kAppointment, 0.65},
      {"two keywords", MessageType::kSms, "", "Remember to send it before the deadline",
       MessageCategory::kTodo, 0.8},
      {"three keywords cap", MessageType::kSms, "Invoice", "Pay by bank transfer",
       MessageCategory::kFinance, 0.95},
      {"keyword in other case", MessageType::kSms, "PARCEL", "", MessageCategory::kDelivery, 0.65},
      {"tie: the earlier group wins", MessageType::kSms, "invoice", "deadline",
       MessageCategory::kFinance, 0.65},
      {"more hits beat an earlier group", MessageType::kSms, "coupon promotion",
       "birthday dinner with the kids", MessageCategory::kFamily, 0.95},
      {"advertising keywords", MessageType::kSms, "", "Click to unsubscribe",
       MessageCategory::kDiscard, 0.65},
      {"discard pattern over keywords", MessageType::kSms, "Invoice",
       "Your verification code is 123456", MessageCategory::kDiscard, 0.65},
      {"discard pattern in other case", MessageType::kSms, "", "Reply STOP to end",
       MessageCategory::kDiscard, 0.3},
      {"nothing: a text message", MessageType::kSms, "Hello", "How are you",
       MessageCategory::kUnclassified, 0.3},
      {"nothing: a meeting note", MessageType::kMeeting, "Weekly sync", "We talked.",
       MessageCategory::kNotes, 0.3},
      {"nothing: a chat", MessageType::kChat, "", "ok", MessageCategory::kNotes, 0.3},
      {"nothing: an e-mail", MessageType::kEmail, "", "ok", MessageCategory::kUnclassified, 0.3},
      {"empty: a text message", MessageType::kSms, "", "", MessageCategory::kUnclassified, 0.3},
      {"empty: a meeting note", MessageType::kMeeting, "", "", MessageCategory::kNotes, 0.3},
  };
  // One analyzer serves all the cases in turn, so a verdict must not depend on the messages
  // analyzed before it.
  RuleBasedAnalyzer analyzer;
  for (const Case& c : cases) {
    AnalysisResult r = analyzer.Analyze(Message(c.type, c.subject, c.body));
    EXPECT_EQ(r.Category, c.category) << c.what;
    // EXPECT_DOUBLE_EQ allows a few units of rounding error, which a confidence added up from
    // fractions can carry.
    EXPECT_DOUBLE_EQ(r.Confidence, c.confidence) << c.what;
  }
}

// Real messages and meeting notes the rules once threw away. Keywords count as whole words, a
// tie with the advertising group keeps the message, one-time codes need a code, and meeting
// notes are never discarded.
TEST(RuleBasedAnalyzerTest, MessagesThatMustBeKept) {
  // "promotion" and "dinner" score one hit each, and the tie goes to family. "embankment",
  // "billion" and "rebooking" must not count through shorter words inside them, yet the plural
  // "packages" still means a delivery. "OTP" or "security code" without digits is not a one-time
  // code. The fourth meeting note holds advertising words, an opt-out line and a code together and
  // still ends as notes; the last one shows that a meeting can take an ordinary category.
  struct Case {
    MessageType type;
    const char* body;
    MessageCategory category;
  } cases[] = {
      {MessageType::kSms, "Congrats on your promotion! Dinner at 7?", MessageCategory::kFamily},
      {MessageType::kSms, "what is the security code for the garage",
       MessageCategory::kUnclassified},
      {MessageType::kSms, "Got a coupon for the parcel service", MessageCategory::kDelivery},
      {MessageType::kSms, "Is the OTP login flow done?", MessageCategory::kUnclassified},
      {MessageType::kSms, "Stop by the embankment, I'll text you", MessageCategory::kUnclassified},
      {MessageType::kSms, "A billion thanks, the rebooking worked", MessageCategory::kUnclassified},
      {MessageType::kSms, "Both packages arrived", MessageCategory::kDelivery},
      {MessageType::kMeeting, "We discussed her promotion to team lead", MessageCategory::kNotes},
      {MessageType::kMeeting, "Security code review of the OTP login flow",
       MessageCategory::kNotes},
      {MessageType::kMeeting,
       "Coupon and special offer rules; unsubscribe link; reply STOP; code 123456",
       MessageCategory::kNotes},
      {MessageType::kMeeting, "Invoice the promotion costs", MessageCategory::kFinance},
  };
  RuleBasedAnalyzer analyzer;
  for (const Case& c : cases) {
    AnalysisResult r = analyzer.Analyze(Message(c.type, "", c.body));
    EXPECT_EQ(r.Category, c.category) << c.body;
    // A kept message must carry no rule, so a non-empty DiscardRule goes with a discard verdict in
    // these tests.
    EXPECT_TRUE(r.DiscardRule.empty()) << c.body;
  }
}

// The code may stand before or after the words that announce it. For advertising, the rule text
// names the keywords that matched, in brackets, so a change to the wording or to the keyword list
// shows here.
TEST(RuleBasedAnalyzerTest, WhatIsStillDiscardedAndWhy) {
  struct Case {
    const char* body;
    const char* rule;
  } cases[] = {
      {"Your verification code is 482913", "one-time code"},
      {"482913 is your login code. Do not share it.", "one-time code"},
      {"Your OTP: 5521", "one-time code"},
      {"Sale this week. Reply STOP to opt out", "opt-out line"},
      {"Special offer: use this coupon", "advertising keywords (special offer, coupon)"},
      {"Last chance to unsubscribe", "advertising keywords (unsubscribe)"},
  };
  RuleBasedAnalyzer analyzer;
  for (const Case& c : cases) {
    AnalysisResult r = analyzer.Analyze(Message(MessageType::kSms, "", c.body));
    EXPECT_EQ(r.Category, MessageCategory::kDiscard) << c.body;
    EXPECT_EQ(r.DiscardRule, c.rule) << c.body;
  }
}

// A date has a shape close to a phone number and must not be taken for one. Hashtags are stored
// without their # sign. In the long list the second #b takes no place, so ten different tags, a to
// j, fit before #k and #l are dropped.
TEST(RuleBasedAnalyzerTest, EntitiesPerKind) {
  struct Case {
    const char* what;
    const char* body;
    const char* key;
    std::vector<std::string> values;  // empty: no entry under the key
  } cases[] = {
      {"phones",
       "Call +44 20 7946 0958 or 555-123-4567, not 2024-05-01",
       RuleBasedAnalyzer::kPhonesKey,
       {"+44 20 7946 0958", "555-123-4567"}},
      {"e-mail addresses",
       "write to anna.berg@example.com or bo@mail.example.org",
       RuleBasedAnalyzer::kEmailsKey,
       {"anna.berg@example.com", "bo@mail.example.org"}},
      {"names, trimmed",
       "meet Anna Berg and  Bo in Oslo",
       RuleBasedAnalyzer::kNamesKey,
       {"Anna Berg", "Bo", "Oslo"}},
      {"single capitals are not names", "so I said a thing", RuleBasedAnalyzer::kNamesKey, {}},
      {"hashtags by their group",
       "plans #budget and #q3_review",
       RuleBasedAnalyzer::kHashtagsKey,
       {"budget", "q3_review"}},
      {"first ten, a repeat once",
       "#a #b #c #b #d #e #f #g #h #i #j #k #l",
       RuleBasedAnalyzer::kHashtagsKey,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"no match", "nothing here", RuleBasedAnalyzer::kPhonesKey, {}},
  };
  RuleBasedAnalyzer analyzer;
  for (const Case& c : cases) {
    AnalysisResult r = analyzer.Analyze(Message(MessageType::kSms, "", c.body));
    auto it = r.Entities.find(c.key);
    if (c.values.empty()) {
      // A kind without matches has no entry at all, rather than an empty list, so readers of
      // Entities must look a key up before using it.
      EXPECT_EQ(it, r.Entities.end()) << c.what;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the iterator. A failure here
      // also ends the test and skips the remaining cases.
      ASSERT_NE(it, r.Entities.end()) << c.what;
      EXPECT_EQ(it->second, c.values) << c.what;
    }
  }
}

// The sender comes before the type name. A sender that is present but empty adds no tag, so the
// list never starts with a blank entry in the second check.
TEST(RuleBasedAnalyzerTest, TagsAreTheSenderAndTheTypeName) {
  RuleBasedAnalyzer analyzer;
  EXPECT_EQ(analyzer.Analyze(Message(MessageType::kSms, "", "hi", "Anna")).Tags,
            (std::vector<std::string>{"Anna", "sms"}));
  EXPECT_EQ(analyzer.Analyze(Message(MessageType::kMeeting, "", "hi", "")).Tags,
            (std::vector<std::string>{"meeting"}));
}

// The message is filled so that Analyze has a category, a hashtag, a phone number and a sender to
// report. All of these belong in the returned result; the caller's message must not take them on.
TEST(RuleBasedAnalyzerTest, AnalyzeLeavesTheMessageAlone) {
  CollectedMessage m = Message(MessageType::kSms, "Invoice", "#tag call 555-123-4567", "Anna");
  // A tag of its own shows both kinds of damage: proposed tags appended to it, or put in its
  // place.
  m.Tags = {"own"};
  // The copy must be taken before Analyze runs, or the comparisons below would compare the changed
  // message with itself.
  CollectedMessage before = m;
  RuleBasedAnalyzer().Analyze(m);
  EXPECT_EQ(m.Tags, before.Tags);
  EXPECT_EQ(m.Category, before.Category);
  EXPECT_TRUE(m.Entities.empty());
}

}  // namespace
}  // namespace engram
