// MD5 and base64 against the RFC vectors, and dotted version comparison.
#include "utils/digest.h"

#include <gtest/gtest.h>

// Runs the MD5, base64 and version helpers over tables of inputs and expected results. The
// functions keep no state between rows, so each row stands alone and new ones can be added
// anywhere.
TEST(Digest, Md5Rfc1321Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(utils::Md5sum(text), digest) << text;
}

TEST(Digest, Base64Rfc4648Vectors) {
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
  // Each pair is checked in both directions. The inputs f, fo and foo leave one, two and no bytes
  // over in the last group of three, which gives two, one and no padding characters.
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(utils::Base64Encode(text), encoded);
    std::string decoded;
    EXPECT_TRUE(utils::Base64Decode(encoded, decoded));
    EXPECT_EQ(decoded, text);
  }
}

TEST(Digest, Base64KeepsWhatWasDecodedBeforeAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9vYmFy!!!!", "foobar"}, {"Zm9vY", "foo"}, {"Zm9v*mFy", "foo"}, {"Zm9vYm*y", "foo"}, {"Zg==Zg==", "f"},
  };
  // Decoding fails, yet the output keeps the complete groups before the error. In Zm9vYm*y the
  // second group is broken, so its first two characters add nothing and foo remains. Data after
  // padding is an error too.
  for (const auto& [text, prefix] : cases) {
    std::string decoded;
    EXPECT_FALSE(utils::Base64Decode(text, decoded)) << text;
    EXPECT_EQ(decoded, prefix) << text;
  }
}

TEST(Digest, CompareVersion) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"2.1.105", "2.1.105", 0}, {"2.1.105.0", "2.1.105", 0}, {"2.1.99", "2.1.105", -1},
      {"2.2", "2.1.105", 1},     {"", "2.1.105", -1},         {"", "0.0", 0},
      {"2.x.200", "2.0.199", 1}, {"10.0", "9.9.9", 1},
  };
  // Parts compare as numbers, so 2.1.99 is below 2.1.105 although 9 sorts after 1 as text. Missing
  // parts count as zero, which makes an empty version equal to 0.0.
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(utils::CompareVersion(a, b), expected) << a << " vs " << b;
}
