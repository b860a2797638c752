/*
 * Pins down the text and byte formats the program relies on: JSON, hashes, base64, sealed values,
 * identifiers and regular expressions. The tests share no state; each feeds small literal or
 * random inputs to the helpers and compares exact results. Bad input is the main subject: some
 * helpers answer it with an empty optional, others throw, and the tests fix which does which.
 */
#include <gtest/gtest.h>

#include "util/crypto.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"

namespace engram {
namespace {

TEST(Json, DumpKeepsOrderAndReplacesBadBytes) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = "日本";
  // The byte 0xFF never occurs in UTF-8, so the dump must put U+FFFD (EF BF BD) in its place
  // instead of throwing.
  j["bad"] = std::string("a") + char(0xFF);
  EXPECT_EQ(DumpJson(j), "{\"zeta\":1,\"alpha\":\"日本\",\"bad\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(DumpJson(Json("q\"\\\n")), "\"q\\\"\\\\\\n\"");
}

TEST(Json, StrictReaders) {
  Json j = *TryParseJson(
      R"({"i": 5, "big": 5000000000, "f": 1.5, "s": "x", "b": true, "n": null, "a": ["p", "q"], "mixed": ["p", 1]})");
  EXPECT_EQ(GetInt32(j, "i"), 5);
  // 5000000000 is above the 32-bit maximum of 2147483647, so the narrow reader gives nothing
  // instead of a truncated number.
  EXPECT_EQ(GetInt32(j, "big"), std::nullopt);
  EXPECT_EQ(GetInt64(j, "big"), 5000000000);
  EXPECT_EQ(GetInt32(j, "f"), std::nullopt);
  EXPECT_EQ(GetInt32(j, "s"), std::nullopt);
  EXPECT_EQ(GetString(j, "i"), std::nullopt);
  EXPECT_EQ(GetString(j, "s"), "x");
  EXPECT_EQ(GetBool(j, "b"), true);
  EXPECT_EQ(GetBool(j, "n"), std::nullopt);
  EXPECT_EQ(GetString(j, "missing"), std::nullopt);
  EXPECT_EQ(GetStringArray(j, "a"), (std::vector<std::string>{"p", "q"}));
  // One element of the wrong type fails the whole array; the strings before it are not returned.
  EXPECT_EQ(GetStringArray(j, "mixed"), std::nullopt);
  EXPECT_EQ(GetString(Json::array(), "s"), std::nullopt);
  EXPECT_FALSE(TryParseJson("{\"a\":1,}").has_value());
  EXPECT_FALSE(TryParseJson("").has_value());
}

// Arrays and objects nested `depth` deep, with `inside` at the bottom.
std::string Nested(int depth, const std::string& inside = "1") {
  std::string text;
  // Even levels open an array and odd ones an object; the second loop counts down so that each
  // closer meets its own opener. Depth 3 gives [{"k":[1]}].
  for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inside;
  for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

TEST(Json, NestingPastTheLimitIsRefusedByEveryReader) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {Nested(kMaxJsonDepth), true},
      {Nested(kMaxJsonDepth + 1), false},
      {Nested(100000), false},
      // Brackets inside strings, escaped quotes included, are text.
      {Nested(kMaxJsonDepth, "\"" + std::string(200, '[') + "\\\"{{\""), true},
      {"{\"a\":[1,{\"b\":[]}],\"c\":\"]]]]\"}", true},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, so that a failure does not print the 100000-level text.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(TryParseJson(c.text).has_value(), c.accepted);
    EXPECT_EQ(IsJson(c.text), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(DumpJson(ParseJson(c.text)), DumpJson(*TryParseJson(c.text)));
    } else {
      // The same refusal shows in three ways: an empty optional, false, and here an exception of
      // its own type.
      EXPECT_THROW(ParseJson(c.text), JsonTooDeep);
    }
  }
  EXPECT_THROW(ParseJson("{broken"), Json::parse_error);
}

TEST(Crypto, Sha256AndHex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64IsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},          {"Zg==", std::string("f")}, {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zm9", std::nullopt},     // length not a multiple of 4
      {"Zg=a", std::nullopt},                                  // padding inside
      {"Z===", std::nullopt},       {"Zm9v\n", std::nullopt},  // no white space
      {"Zm-v", std::nullopt},                                  // URL alphabet is not ours
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
  // 100 bytes leave a remainder of 1 after groups of three, so the round trip covers padding too.
  std::string bytes = RandomBytes(100);
  EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
}

TEST(Crypto, GuidForms) {
  std::string d = NewGuid(), n = NewGuidN();
  EXPECT_EQ(d.size(), 36u);
  EXPECT_EQ(d[8], '-');
  // Index 14 starts the third group (8 + 1 + 4 + 1), where a GUID carries its version digit.
  EXPECT_EQ(d[14], '4');
  EXPECT_EQ(n.size(), 32u);
  EXPECT_NE(NewGuid(), d);
}

TEST(Crypto, AesGcmDetectsEveryTamper) {
  std::string key = RandomBytes(32);
  std::string sealed = AesGcmSeal(key, "secret value");
  EXPECT_EQ(AesGcmOpen(key, sealed), "secret value");
  // A single flipped bit, at the first byte, the last or between, must make opening fail.
  for (std::size_t pos : {std::size_t{0}, std::size_t{12}, std::size_t{28}, sealed.size() - 1}) {
    std::string t = sealed;
    t[pos] = static_cast<char>(t[pos] ^ 1);
    EXPECT_EQ(AesGcmOpen(key, t), std::nullopt) << pos;
  }
  EXPECT_EQ(AesGcmOpen(key, sealed.substr(0, 27)), std::nullopt);
  EXPECT_EQ(AesGcmOpen(RandomBytes(32), sealed), std::nullopt);
  // An empty plaintext opens to an empty string, which is not the empty optional of a failure:
  // callers must test for the optional, not for emptiness.
  EXPECT_EQ(AesGcmOpen(key, AesGcmSeal(key, "")), "");
}

TEST(Crypto, Pbkdf2KnownAnswer) {
  // RFC 7914 section 11 test vector for PBKDF2-HMAC-SHA256.
  EXPECT_EQ(ToHex(Pbkdf2Sha256("passwd", "salt", 1, 16)), "554dd37fe6a9693b2cee02541a3cf978");
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(Regex, UnicodeAwareMatching) {
  Regex words("\\w+");
  auto all = words.FindAll("héllo 世界 x");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Group(0), "héllo");
  EXPECT_EQ(all[1].Group(0), "世界");
  Regex ci("^todo:\\s*(.+)$", true, true);
  auto m = ci.Find("note\nTODO: call Bob");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Group(1), "call Bob");
  EXPECT_EQ(Regex("(\\d+)").ReplaceAll("a1b22", "<$1>"), "a<1>b<22>");
  EXPECT_THROW(Regex("("), std::invalid_argument);
  // Invalid UTF-8 in the subject never crashes.
  EXPECT_FALSE(Regex("x").IsMatch(std::string("\xFF\xFE")));
}

}  // namespace
}  // namespace engram
