#include "cli/auth/auth_code.h"

#include <gtest/gtest.h>

#include "core/base64url.h"

namespace pelmisto::cli::auth {
namespace {

std::string code(std::string_view json) { return core::Base64URLEncode(json); }

TEST(CodeVerifierTest, FortyThreeUrlSafeCharactersFreshEachTime) {
  auto a = generateCodeVerifier();
  auto b = generateCodeVerifier();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(CodeChallengeTest, IsTheS256OfTheVerifierText) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(generateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(DecodeAuthCodeTest, ReadsThePayload) {
  struct Case {
    std::string name, code, jwt, challenge, member;
  };
  const Case cases[] = {
      {"all members", code(R"({"session_jwt":"a.b.c","code_challenge":"ch","member_id":"m-1"})"), "a.b.c", "ch", "m-1"},
      {"no member id", code(R"({"session_jwt":"a.b.c","code_challenge":"ch"})"), "a.b.c", "ch", ""},
      {"white space around the code", "  \t" + code(R"({"session_jwt":"j"})") + "\n ", "j", "", ""},
      {"keys in any letter case, last wins, others ignored",
       code(R"({"Session_JWT":"old","SESSION_JWT":"new","x":[1],"CODE_challenge":"C"})"), "new", "C", ""},
  };
  for (const auto& c : cases) {
    auto p = decodeAuthCode(c.code);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().Text();
    EXPECT_EQ(p->SessionJWT, c.jwt) << c.name;
    EXPECT_EQ(p->CodeChallenge, c.challenge) << c.name;
    EXPECT_EQ(p->MemberID, c.member) << c.name;
  }
}

TEST(DecodeAuthCodeTest, Failures) {
  const std::string good = code(R"({"session_jwt":"a.b.c","code_challenge":"ch?"})");
  struct Case {
    std::string name, code, text;
  };
  const Case cases[] = {
      {"padded", good + "=", "decoding: illegal base64 data at input byte " + std::to_string(good.size())},
      {"plus", "ab+c", "decoding: illegal base64 data at input byte 2"},
      {"slash", "ab/c", "decoding: illegal base64 data at input byte 2"},
      {"not JSON", code("session"), "parsing: invalid character 's' looking for beginning of value"},
      {"empty", "", "parsing: unexpected end of JSON input"},
      {"a list", code("[]"), "parsing: json: cannot unmarshal array into value of type auth.authCodePayload"},
      {"wrong type", code(R"({"session_jwt":5})"),
       "parsing: json: cannot unmarshal number into field auth.authCodePayload.session_jwt of type string"},
      {"no session token", code(R"({"code_challenge":"ch"})"), "missing session token"},
      {"empty session token", code(R"({"session_jwt":"","code_challenge":"ch"})"), "missing session token"},
      {"blank session token", code(R"({"session_jwt":" \t ","code_challenge":"ch"})"), "invalid session token"},
      {"no-break spaces only", code(R"({"session_jwt":"\u00a0\u3000","code_challenge":"ch"})"),
       "invalid session token"},
      {"CR LF inside", code(R"({"session_jwt":"a.b.c\r\nX-Injected: 1","code_challenge":"ch"})"),
       "invalid session token"},
      {"NUL inside", code(R"({"session_jwt":"a.b\u0000.c","code_challenge":"ch"})"), "invalid session token"},
      {"escape inside", code(R"({"session_jwt":"a.b.c\u001b[2J","code_challenge":"ch"})"), "invalid session token"},
      {"DEL inside", code(R"({"session_jwt":"a.b.c\u007f","code_challenge":"ch"})"), "invalid session token"},
  };
  for (const auto& c : cases) {
    auto p = decodeAuthCode(c.code);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace pelmisto::cli::auth
