// Base64 against the RFC 4648 vectors, and what a broken text still gives.
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <string>

// Runs one table through the encoder and back through the decoder, so both directions are held to
// the same pairs, then gives the decoder broken texts and checks what it leaves in the output.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {R"({"cmd":"Ping"})", "eyJjbWQiOiJQaW5nIn0="},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(utils::Base64Encode(text), encoded);
    std::string decoded;
    EXPECT_TRUE(utils::Base64Decode(encoded, decoded));
    EXPECT_EQ(decoded, text);
  }
}

TEST(Base64, KeepsWhatWasDecodedBeforeAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9vYmFy!!!!", "foobar"}, {"Zm9vY", "foo"}, {"Zm9v*mFy", "foo"}, {"Zm9vYm*y", "foo"}, {"Zg==Zg==", "f"},
  };
  // Only groups finished before the error count: "Zm9vY" gives "foo" from its first four
  // characters, and the lone "Y" adds nothing.
  for (const auto& [text, prefix] : cases) {
    std::string decoded;
    EXPECT_FALSE(utils::Base64Decode(text, decoded)) << text;
    EXPECT_EQ(decoded, prefix) << text;
  }
}
