/*
 * Runs the e-mailed code service end to end against a local HTTP double and a clock that moves
 * only when a test moves it, so limits and expiry are checked at their exact edges without
 * waiting. A send passes through the real mail client to the double, and the tests read the code
 * back from the recorded request, because the service returns just a success flag and a text. That
 * code is then fed to the checking methods. Mail indices count the requests the double has
 * received in the current test, so they depend on the order of sends.
 */
#include "accounts/email_verification_service.h"

#include <cctype>

#include "accounts_fixture.h"
#include "doubles/http_double.h"
#include "util/json.h"
#include "util/resend_email_service.h"

namespace engram::testing {
namespace {

const Instant kStart = FromCivilUtc(CivilTime{2024, 5, 1, 9, 0, 0});

class EmailCodesTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    clock_ = std::make_shared<ManualClock>(kStart);
    sender_ = std::make_shared<const ResendEmailService>("re_k", "a@b.example", server_.BaseUrl());
    codes_ = std::make_unique<EmailVerificationService>(sender_, clock_);
    // Accepts each mail by default. A reply queued with Enqueue is used ahead of this handler,
    // which is how a single send can be made to fail.
    server_.SetHandler([](const RecordedRequest&) { return Reply(200, R"({"id":"x"})"); });
  }
  // The six-digit code of the n-th mail the double received.
  std::string CodeOfMail(std::size_t n) {
    // at() throws when there is no mail with that index (counted from 0), so a send that never
    // reached the double fails the test instead of reading past the end.
    return SixDigitCode(Json::parse(server_.Requests().at(n).body)["html"].get<std::string>());
  }
  // The service writes its text into a reference, so a local string always receives it and is
  // copied out only for tests that ask for the text.
  int Check(const std::string& address, const std::string& code, bool consume,
            std::string* message = nullptr) {
    std::string m;
    int r = codes_->Check(address, code, consume, m);
    if (message) *message = m;
    return r;
  }

  // Declared before the sender and the service, so it is destroyed after them: members go in
  // reverse order, and the double outlives the objects that hold its address.
  HttpDouble server_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<const ResendEmailService> sender_;
  std::unique_ptr<EmailVerificationService> codes_;
};

TEST_F(EmailCodesTest, SendMailsACodeThatChecksOnce) {
  auto [ok, message] = codes_->SendAsync("  User@Example.com ");
  ASSERT_TRUE(ok) << message;
  ASSERT_EQ(server_.RequestCount(), 1u);
  auto body = Json::parse(server_.Requests()[0].body);
  // The address is mailed trimmed but with its letter case kept, while the checks below find the
  // same entry under other spellings of case.
  EXPECT_EQ(body["to"], Json::array({"User@Example.com"}));
  std::string subject = body["subject"];
  std::string code = CodeOfMail(0);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(subject.find(code), std::string::npos);

  // With consume false a right code stays usable, so the Verify call after it can still succeed.
  // Blanks around the typed code are ignored.
  EXPECT_EQ(Check("user@example.com", " " + code + " ", false), EmailVerificationService::kValid);
  EXPECT_TRUE(codes_->Verify("USER@example.com", code, true));  // consumed
  std::string m;
  // A used code leaves no trace: the right digits now get the same answer as an address that never
  // asked for a code.
  EXPECT_EQ(Check("user@example.com", code, false, &m), EmailVerificationService::kInvalid);
  EXPECT_EQ(m, "No code was requested for this address.");
}

TEST_F(EmailCodesTest, RefusalsBeforeAnyMail) {
  EXPECT_EQ(codes_->SendAsync("not-an-address").second, "Please enter a valid e-mail address.");
  EmailVerificationService off(
      std::make_shared<const ResendEmailService>(" ", "", server_.BaseUrl()), clock_);
  EXPECT_FALSE(off.EmailEnabled());
  EXPECT_EQ(off.SendAsync("a@b.example").second, ResendEmailService::kNotConfigured);
  std::string m;
  // The blank code is refused before the address is looked up. No code was ever requested for this
  // address, yet the text asks for the code.
  EXPECT_EQ(Check("a@b.example", "   ", false, &m), EmailVerificationService::kInvalid);
  EXPECT_EQ(m, "Please enter the verification code.");
  // Both services point at the same double, so a count of zero covers the bad address as well as
  // the switched-off sender.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(EmailCodesTest, SixtySecondGapPerAddress) {
  ASSERT_TRUE(codes_->SendAsync("a@b.example").first);
  std::string first = CodeOfMail(0);
  clock_->Advance(std::chrono::seconds(59));
  // At 59 seconds the gap still holds, and a different letter case does not make it another
  // address.
  auto [ok, message] = codes_->SendAsync("A@B.example");
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("less than a minute"), std::string::npos);
  EXPECT_TRUE(codes_->SendAsync("other@b.example").first);  // another address is not held back
  clock_->Advance(std::chrono::seconds(1));
  // At exactly 60 seconds the gap is over.
  ASSERT_TRUE(codes_->SendAsync("a@b.example").first);
  std::string second = CodeOfMail(2);
  // Two codes can happen to be the same six digits. The old one would then rightly pass, so it is
  // checked only when they differ.
  if (second != first) {
    EXPECT_NE(Check("a@b.example", first, false), EmailVerificationService::kValid);
  }
  EXPECT_EQ(Check("a@b.example", second, false), EmailVerificationService::kValid);
}

TEST_F(EmailCodesTest, TwentyMailsPerRollingHour) {
  for (int i = 0; i < 20; ++i) {
    // A new address each time keeps the per-address gap out of play. The mails leave at minutes 0
    // to 19, and the clock stands at minute 20 after the loop.
    ASSERT_TRUE(codes_->SendAsync("u" + std::to_string(i) + "@b.example").first) << i;
    clock_->Advance(std::chrono::minutes(1));
  }
  auto [ok, message] = codes_->SendAsync("late@b.example");
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("last hour"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 20u);
  // The first mail went out at kStart; at exactly one hour it still counts.
  clock_->Set(kStart + std::chrono::hours(1));
  EXPECT_FALSE(codes_->SendAsync("late@b.example").first);
  // One microsecond past the hour the first mail leaves the window. The other 19 still count, so
  // exactly one more fits.
  clock_->Advance(std::chrono::microseconds(1));
  EXPECT_TRUE(codes_->SendAsync("late@b.example").first);
  EXPECT_EQ(server_.RequestCount(), 21u);
}

TEST_F(EmailCodesTest, CodeExpiresAfterFiveMinutes) {
  ASSERT_TRUE(codes_->SendAsync("a@b.example").first);
  std::string code = CodeOfMail(0);
  clock_->Advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  EXPECT_EQ(Check("a@b.example", code, false), EmailVerificationService::kValid);
  // The code still passes at 4:59 and is expired at exactly 5:00.
  clock_->Advance(std::chrono::seconds(1));
  std::string m;
  EXPECT_EQ(Check("a@b.example", code, true, &m), EmailVerificationService::kExpired);
  EXPECT_EQ(m, "The code has expired. Please request a new one.");
  // Once reported as expired the code is gone, so a repeated check no longer says "expired".
  EXPECT_EQ(Check("a@b.example", code, false, &m), EmailVerificationService::kInvalid);
  EXPECT_EQ(m, "No code was requested for this address.");
}

TEST_F(EmailCodesTest, FifthWrongAttemptVoidsTheCode) {
  ASSERT_TRUE(codes_->SendAsync("a@b.example").first);
  std::string code = CodeOfMail(0);
  // A fixed wrong code could by chance be the mailed one, so a second candidate is used when the
  // code is "000000".
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int left = 4; left >= 1; --left) {
    std::string m;
    EXPECT_EQ(Check("a@b.example", wrong, false, &m), EmailVerificationService::kInvalid);
    EXPECT_EQ(m, "The code is wrong. " + std::to_string(left) + " attempt(s) left.");
  }
  EXPECT_EQ(Check("a@b.example", code, false), EmailVerificationService::kValid);  // still usable
  std::string m;
  // The right code entered in between did not reset the count: four wrong tries before it and this
  // one make five, and from then on even the right code finds nothing.
  EXPECT_EQ(Check("a@b.example", wrong, false, &m), EmailVerificationService::kVoided);
  EXPECT_EQ(m, "Too many wrong attempts. Please request a new code.");
  EXPECT_EQ(Check("a@b.example", code, false, &m), EmailVerificationService::kInvalid);
  EXPECT_EQ(m, "No code was requested for this address.");
}

TEST_F(EmailCodesTest, ConsumeAndClear) {
  ASSERT_TRUE(codes_->SendAsync("a@b.example").first);
  std::string code = CodeOfMail(0);
  EXPECT_EQ(Check("a@b.example", code, false), EmailVerificationService::kValid);
  codes_->Consume("a@b.example", "999999x");  // not the code: stays
  EXPECT_EQ(Check("a@b.example", code, false), EmailVerificationService::kValid);
  codes_->Consume(" A@b.example ", code);
  EXPECT_EQ(Check("a@b.example", code, false), EmailVerificationService::kInvalid);

  ASSERT_TRUE(codes_->SendAsync("c@b.example").first);
  codes_->Clear("c@b.example");
  // Mail 1 is the second one of this test. Clear needs only the address, not the code.
  EXPECT_EQ(Check("c@b.example", CodeOfMail(1), false), EmailVerificationService::kInvalid);
}

TEST_F(EmailCodesTest, FailedMailReturnsTheReasonAndRecordsNothing) {
  ASSERT_TRUE(codes_->SendAsync("a@b.example").first);
  std::string code = CodeOfMail(0);
  // 61 seconds get past the per-address gap, so the refusal below comes from the mail server, and
  // they stay within the five minutes, so the first code can still be valid afterwards.
  clock_->Advance(std::chrono::seconds(61));
  server_.Enqueue(Reply(500, R"({"message":"Mailbox on fire"})"));
  auto [ok, message] = codes_->SendAsync("a@b.example");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "E-mail service: Mailbox on fire");
  EXPECT_EQ(Check("a@b.example", code, false),
            EmailVerificationService::kValid);  // older code stays
}

// Outer blanks are trimmed before the rules apply, but a blank inside is refused. Six characters
// pass and five do not. At the upper end 250 letters plus the five of "@b.co" make 255 and are
// refused, while 247 plus five make 252 and pass.
TEST_F(EmailCodesTest, AddressShapes) {
  struct Case {
    std::string address;
    bool valid;
  } cases[] = {
      {"a@b.co", true},
      {"a@b.c", false},  // 5 characters
      {"a@@b.co", false},
      {"@ab.com", false},
      {"a@-b.co", true},
      {"a@b..co", false},
      {"a@b.co.", false},
      {"a@.b.co", false},
      {"a@b+c.co", false},
      {"a+tag@b.co", true},
      {"  a@b.co  ", true},
      {"a b@c.co", false},
      {"a@bco", false},
      {"a@bü.de", true},
      {"a@b_c.de", true},
      {"", false},
      {"   ", false},
      {std::string(250, 'a') + "@b.co", false},
      {std::string(247, 'a') + "@b.co", true},  // 254 characters
  };
  for (const auto& c : cases)
    EXPECT_EQ(EmailVerificationService::IsValidEmail(c.address), c.valid)
        << "'" << c.address << "'";
}

}  // namespace
}  // namespace engram::testing
