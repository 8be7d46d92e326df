/*
 * Checks how the three stored OAuth types are read from JSON text and written back: authorization
 * server metadata, token response and credentials. The first test decodes each input, writes it
 * and compares the result with the expected stored text byte for byte, so member order and the
 * handling of null and absent members are part of what is checked. It then decodes the stored text
 * again and checks that the value is the same. The second test feeds text that must be refused
 * through `read_metadata`, `read_token_response` and `read_credentials`, and matches the start of
 * each error message.
 */
#include "oauth/types.hpp"

#include <gtest/gtest.h>

namespace corvanelle::oauth {
namespace {

// Reads `in`, writes it back and compares with `out` (the stored form).
template <class T>
void expect_round_trip(std::string_view in, std::string_view out) {
  auto v = json::decode_text<T>(in);
  ASSERT_TRUE(v) << v.error().to_string();
  // The exact string comparison pins the written order: named members first in a fixed order, then
  // the further members.
  EXPECT_EQ(json::write(*v), out);
  auto again = json::decode_text<T>(out);
  ASSERT_TRUE(again) << again.error().to_string();
  // Decoding the stored text must give the value decoded from `in`, so writing loses no member,
  // including further members nested inside objects.
  EXPECT_EQ(*again, *v);
}

TEST(OAuthTypes, WrittenInStoredOrderWithFurtherMembersKept) {
  struct Case {
    const char* name;
    std::string in, out;
    // Chooses which type `expect_round_trip` is instantiated with; a value outside 0..2 runs no
    // check for that case.
    int type;  // 0 metadata, 1 token, 2 credentials
  };
  // The cases show different rules for the three types. Metadata writes each absent optional
  // member as null. A token response leaves absent members out, and `"expires_in":null` is dropped
  // too. Credentials without `granted_scopes` get `[]`, and `client_secret` is written last, only
  // when present. In the full metadata case, `z_flag` comes first in the input but is written
  // after the two further members that sort before it.
  const Case cases[] = {
      {"metadata, minimal: optional members written as null",
       R"({"token_endpoint":"https://a/t","authorization_endpoint":"https://a/a"})",
       R"({"authorization_endpoint":"https://a/a","token_endpoint":"https://a/t","registration_endpoint":null,)"
       R"("issuer":null,"jwks_uri":null,"scopes_supported":null,"response_types_supported":null,)"
       R"("code_challenge_methods_supported":null})",
       0},
      {"metadata, full, discovered members after the named ones",
       R"({"z_flag":true,"issuer":"https://a","authorization_endpoint":"https://a/a","token_endpoint":"https://a/t",)"
       R"("registration_endpoint":"https://a/r","jwks_uri":null,"scopes_supported":["a","offline_access"],)"
       R"("response_types_supported":["code"],"code_challenge_methods_supported":["S256"],)"
       R"("authorization_response_iss_parameter_supported":true,"grant_types_supported":["authorization_code"]})",
       R"({"authorization_endpoint":"https://a/a","token_endpoint":"https://a/t","registration_endpoint":"https://a/r",)"
       R"("issuer":"https://a","jwks_uri":null,"scopes_supported":["a","offline_access"],)"
       R"("response_types_supported":["code"],"code_challenge_methods_supported":["S256"],)"
       R"("authorization_response_iss_parameter_supported":true,"grant_types_supported":["authorization_code"],)"
       R"("z_flag":true})",
       0},
      {"token, minimal: absent members left out",
       R"({"token_type":"Bearer","access_token":"at","expires_in":null})",
       R"({"access_token":"at","token_type":"Bearer"})", 1},
      {"token, any token type and further members kept",
       R"({"access_token":"at","token_type":"DPoP","scope":"a b","refresh_token":"rt","expires_in":3600,)"
       R"("id_token":"x.y.z","nested":{"k":[1,2]}})",
       R"({"access_token":"at","token_type":"DPoP","expires_in":3600,"refresh_token":"rt","scope":"a b",)"
       R"("id_token":"x.y.z","nested":{"k":[1,2]}})",
       1},
      {"credentials stored before the client secret existed",
       R"({"client_id":"c","token_response":null,"token_received_at":null,"issuer":null})",
       R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})", 2},
      {"credentials with a client secret",
       R"({"client_secret":"s","issuer":"https://a","client_id":"c","granted_scopes":["a"],"token_received_at":17,)"
       R"("token_response":{"access_token":"at","token_type":"bearer"}})",
       R"({"client_id":"c","token_response":{"access_token":"at","token_type":"bearer"},"granted_scopes":["a"],)"
       R"("token_received_at":17,"issuer":"https://a","client_secret":"s"})",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three checks are separate `if`s, so each case runs only the check its `type` selects.
    if (c.type == 0) expect_round_trip<AuthorizationServerMetadata>(c.in, c.out);
    if (c.type == 1) expect_round_trip<TokenResponse>(c.in, c.out);
    if (c.type == 2) expect_round_trip<OAuthCredentials>(c.in, c.out);
  }
}

TEST(OAuthTypes, RefusesWhatTheStoreCannotKeep) {
  struct Case {
    const char* name;
    std::string text;
    int type;
    std::string error;
  };
  // Duplicates are refused both for named members and for further members. A negative `expires_in`
  // fails as not fitting an unsigned 64-bit integer, and a JSON array given where an object is
  // expected is refused with the struct name.
  const Case cases[] = {
      {"metadata without token endpoint", R"({"authorization_endpoint":"a"})", 0, "missing field `token_endpoint`"},
      {"metadata named member twice", R"({"authorization_endpoint":"a","token_endpoint":"t","issuer":"i","issuer":"j"})",
       0, "duplicate field `issuer`"},
      {"metadata further member twice", R"({"authorization_endpoint":"a","token_endpoint":"t","x":1,"x":2})", 0,
       "duplicate field `x`"},
      {"metadata scopes not an array", R"({"authorization_endpoint":"a","token_endpoint":"t","scopes_supported":"a"})",
       0, "invalid type: string \"a\", expected a sequence"},
      {"metadata as an array", R"(["a","t"])", 0, "invalid type: sequence, expected struct AuthorizationServerMetadata"},
      {"token without token type", R"({"access_token":"a"})", 1, "missing field `token_type`"},
      {"token with negative lifetime", R"({"access_token":"a","token_type":"bearer","expires_in":-1})", 1,
       "invalid value: integer `-1`, expected u64"},
      {"token further member twice", R"({"access_token":"a","token_type":"b","id_token":"x","id_token":"y"})", 1,
       "duplicate field `id_token`"},
      {"credentials without client id", R"({"token_response":null})", 2, "missing field `client_id`"},
      {"credentials secret twice", R"({"client_id":"c","client_secret":"a","client_secret":"b"})", 2,
       "duplicate field `client_secret`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    if (c.type == 0) got = read_metadata(c.text).error().message;
    if (c.type == 1) got = read_token_response(c.text).error().message;
    if (c.type == 2) got = read_credentials(c.text).error().message;
    // Only the start of the message is compared, so text the reader adds after it, such as a
    // position, does not affect the test.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
}

}  // namespace
}  // namespace corvanelle::oauth
