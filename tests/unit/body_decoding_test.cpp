// POST bodies: JSON objects, URL-encoded and multipart forms, and what fails.
#include "api/body_decoding.h"

#include <gtest/gtest.h>

using api::Request;
using TextMap = std::map<std::string, std::string>;

namespace {
// An empty contentType leaves the header out instead of sending it empty, which is how the tables
// get a request that names no type. The query is stored undecoded, apart from the body.
Request Post(const std::string& contentType, const std::string& body, const std::string& query = "") {
  Request r;
  r.method = "POST";
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
  r.body = body;
  r.rawQuery = query;
  return r;
}
}  // namespace

TEST(BodyDecoding, TextMapFromEachContentType) {
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"remoteIp\"\r\n\r\n10.0.0.9\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nignored\r\n"
      "--XyZ--\r\n";
  struct Case {
    Request request;
    TextMap expected;
  };
  const Case cases[] = {
      {Post("application/json", R"({"remoteIp":"1.2.3.4"})"), {{"remoteIp", "1.2.3.4"}}},
      {Post("application/json; charset=utf-8", R"({"remoteIp":null})"), {{"remoteIp", ""}}},
      {Post("application/json", R"({"remoteIp":"1.2.3.4","remoteIp":null})"), {{"remoteIp", ""}}},
      {Post("application/json", R"({"remoteIp":null,"remoteIp":"1.2.3.4"})"), {{"remoteIp", "1.2.3.4"}}},
      {Post("application/json", "null"), {}},
      {Post("application/json", R"({"a":"b"} trailing)"), {{"a", "b"}}},                         // only the first value is read
      {Post("application/json", R"({"remoteIp":"\ud800x"})"), {{"remoteIp", "\xEF\xBF\xBDx"}}},  // as Go reads it
      {Post("application/x-www-form-urlencoded", "remoteIp=1.2.3.4&x=a+b%21"), {{"remoteIp", "1.2.3.4"}, {"x", "a b!"}}},
      // the query's value comes after the body's, so it wins
      {Post("application/x-www-form-urlencoded", "remoteIp=body", "remoteIp=query"), {{"remoteIp", "query"}}},
      {Post("multipart/form-data; boundary=XyZ", multipart, "remoteIp=query"), {{"remoteIp", "10.0.0.9"}}},
      {Post("", R"({"remoteIp":"ignored"})", "remoteIp=1.1.1.1"), {{"remoteIp", "1.1.1.1"}}},
      {Post("text/plain", "remoteIp=ignored"), {}},
      {Post("Application/JSON", "remoteIp=5"), {}},  // not the JSON type the router knows: a form without fields
  };
  for (const auto& c : cases) {
    const auto decoded = api::DecodeTextMap(c.request);
    // Has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << c.request.body << ": " << decoded.Failure().Text();
    EXPECT_EQ(*decoded, c.expected) << c.request.body;
  }
}

// A value of the wrong type fails the whole body even when the same key later has a good one, so
// the last-value rule for repeated keys does not hide an earlier error. The 100000 open brackets
// must end in an ordinary failure too, however deep the nesting.
TEST(BodyDecoding, TextMapFailures) {
  const Request cases[] = {
      Post("application/json", ""),
      Post("application/json", R"({"remoteIp": 5})"),
      Post("application/json", R"({"remoteIp":5,"remoteIp":"1.2.3.4"})"),  // Go: the first one's type error
      Post("application/json", R"({"remoteIp":"1.2.3.4","remoteIp":[]})"),
      Post("application/json", "[1]"),
      Post("application/json", "{bad"),
      Post("application/json", R"({"remoteIp":)" + std::string(100000, '[')),
      Post("application/json", "\xEF\xBB\xBF{\"remoteIp\":\"1.2.3.4\"}"),
      Post("application/x-www-form-urlencoded", "a=%zz"),
      Post("application/x-www-form-urlencoded", "a=1;b=2"),
      Post("multipart/form-data", "--x--"),
      Post("multipart/form-data; boundary=q", "no delimiter here"),
  };
  for (const auto& request : cases) {
    const auto decoded = api::DecodeTextMap(request);
    EXPECT_TRUE(decoded.Failure().Is(platform::ErrorKind::kMalformed)) << request.body;
    // Leaves the wording open and asks only that the failure says something.
    EXPECT_NE(decoded.Failure().Message(), "") << request.body;
  }
}

// Values keep their JSON types here, so busid may be the number 1 first and "1-2" later without an
// error, and the later one stays. In the text map the same number would fail the body.
TEST(BodyDecoding, ValueMapNeedsAJsonObject) {
  const auto decoded = api::DecodeValueMap(Post("application/json", R"({"autoConnect":true,"busid":"1-1"})"));
  ASSERT_TRUE(decoded) << decoded.Failure().Text();
  EXPECT_EQ((*decoded)["autoConnect"], true);
  const auto repeated = api::DecodeValueMap(Post("application/json", R"({"busid":1,"x":0,"busid":"1-2"})"));
  ASSERT_TRUE(repeated) << repeated.Failure().Text();
  EXPECT_EQ(*repeated, nlohmann::json({{"busid", "1-2"}, {"x", 0}}));
  // Form bodies and requests without a content type are refused outright, where the text map would
  // read their fields. A body of one blank counts as no input at all, hence "EOF".
  const std::pair<api::Request, const char*> failures[] = {
      {Post("application/x-www-form-urlencoded", "a=b"), "cannot convert to map of strings"},
      {Post("", ""), "cannot convert to map of strings"},
      {Post("application/json", "\"text\""), "cannot decode string into a map"},
      {Post("application/json", " "), "EOF"},
  };
  for (const auto& [request, message] : failures) {
    const auto refused = api::DecodeValueMap(request);
    EXPECT_TRUE(refused.Failure().Is(platform::ErrorKind::kMalformed)) << request.body;
    EXPECT_EQ(refused.Failure().Message(), message) << request.body;
  }
}

// A failed bind returns nothing and has already put the answer in the context, so a handler only
// has to return. The HTTP status is 400, while the 502 is the code inside the JSON body.
TEST(BodyDecoding, UndecodableBodyIsAnswered400WithCode502) {
  api::Context text;
  text.request = Post("application/json", R"({"remoteIp": 5})");
  EXPECT_FALSE(api::BindTextMap(text));
  api::Context value;
  value.request = Post("application/x-www-form-urlencoded", "remoteIp=1");
  EXPECT_FALSE(api::BindValueMap(value));
  for (const auto* c : {&text, &value}) {
    EXPECT_EQ(c->response.status, 400);
    EXPECT_EQ(c->response.body, R"({"code":502,"msg":"json格式错误"})");
  }
  api::Context good;
  good.request = Post("application/json", R"({"remoteIp":"1.2.3.4"})");
  EXPECT_EQ(api::BindTextMap(good)->at("remoteIp"), "1.2.3.4");
  // After a good bind the response is still untouched, which leaves the handler free to write its
  // own.
  EXPECT_FALSE(good.written);
}
