// Decoding of the box web API's answers, and header names as the client sends them.
#include "boxes/box_web.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"

// Box answers are decoded in two steps, tested apart: the envelope of code, msg and data is
// checked and its payload taken out, then an overview payload is split into its optional members.
// The inputs are literal texts, so no box is needed. The remaining tests cover the HTTP client's
// header names and the requests it refuses before connecting.
TEST(BoxWeb, AnswerEnvelopes) {
  struct Case {
    std::string body;
    // A "*" accepts any message that is not empty, for errors whose wording is not fixed.
    std::string error;  // empty when the payload is given
    std::string payload;
  };
  // The brackets balance, so this is valid JSON and its depth is the only reason to refuse it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A missing code counts as one that is not 200, so the box's msg is reported; a code of the
  // wrong type is a decoding error instead, and 200.5 is not cut down to 200. Missing data is no
  // error and gives a null payload.
  const std::vector<Case> cases = {
      {R"({"code":200,"msg":"ok","data":{"a":1}})", "", R"({"a":1})"},
      {R"({"code":200,"msg":"ok"})", "", "null"},
      {R"({"code":500,"msg":"busy","data":{"a":1}})", "设备异常, 错误：busy", ""},
      {R"({"msg":"no code"})", "设备异常, 错误：no code", ""},
      {"null", "设备异常, 错误：", ""},
      {R"({"code":"200","msg":"ok"})", "*", ""},
      {R"({"code":200.5,"msg":"ok"})", "*", ""},
      {R"({"code":200,"msg":7})", "*", ""},
      {"[1,2]", "*", ""},
      {"<html>", "*", ""},
      {"", "*", ""},
      // Deep nesting is refused before a tree is built, wherever it sits.
      {R"({"code":200,"msg":"ok","data":)" + deep + "}", "*", ""},
      {R"({"code":)" + deep + "}", "*", ""},
      // Texts that are not UTF-8 are read as Go reads them, so such a box stays listed.
      {"{\"code\":200,\"msg\":\"ok\",\"data\":{\"name\":\"box\xB0\\ud800\"}}", "", "{\"name\":\"box\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"{\"code\":500,\"msg\":\"\xC3\"}", "设备异常, 错误：\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = boxes::DecodeApiResponse(c.body);
    if (c.error == "*") {
      EXPECT_NE(answer.Failure().Text(), "");
    } else {
      // Rows with a payload have an empty error, so this line also checks that a success reports
      // no failure text.
      EXPECT_EQ(answer.Failure().Text(), c.error);
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(answer.Failure().Is(platform::ErrorKind::kMalformed));
    } else if (answer) {
      EXPECT_EQ(answer->dump(), c.payload);
    }
  }
}

TEST(BoxWeb, OverviewPayloads) {
  struct Case {
    const char* payload;
    // When this is false, the three flags below are not compared.
    bool fits;
    bool baseinfo, interface, usb;
  };
  // A member that is null counts as absent and an unknown one is ignored, but a present one must
  // be an object. For usb that goes one level deeper: each of its entries must be an object too.
  const std::vector<Case> cases = {
      {R"({"baseinfo":{"hardware":"X"}})", true, true, false, false},
      {R"({"baseinfo":{},"interface":{"eth0":{}},"usb":{"1":{"a":1},"2":{}}})", true, true, true, true},
      {R"({"baseinfo":null,"other":5})", true, false, false, false},
      {"null", true, false, false, false},
      {R"({"usb":[{"a":1}]})", false, false, false, false},
      {R"({"usb":{"1":"text"}})", false, false, false, false},
      {R"({"baseinfo":"text"})", false, false, false, false},
      {"[]", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto overview = boxes::DecodeOverview(nlohmann::json::parse(c.payload));
    EXPECT_EQ(bool(overview), c.fits) << overview.Failure().Text();
    if (!overview) {
      EXPECT_TRUE(overview.Failure().Is(platform::ErrorKind::kMalformed));
      // A failed result holds no overview to look into.
      continue;
    }
    EXPECT_EQ(overview->baseInfo.has_value(), c.baseinfo);
    EXPECT_EQ(overview->interfaceInfo.has_value(), c.interface);
    EXPECT_EQ(overview->usb.has_value(), c.usb);
  }
  EXPECT_EQ((*boxes::DecodeOverview(nlohmann::json::parse(R"({"baseinfo":{"hardware":"X"}})"))->baseInfo)["hardware"], "X");
  EXPECT_EQ(boxes::DecodeOverview(nlohmann::json::parse(R"({"usb":[]})")).Failure().Text(),
            "json: cannot read array as the object Overview.usb");
}

TEST(BoxWeb, AnOverviewNamesTheFirstMemberThatDoesNotFitInReadingOrder) {
  // The reading order is baseinfo, interface, usb, wherever they stand in the text, so a bad
  // baseinfo is named before a bad usb written ahead of it. Within usb the parsed object sorts its
  // keys, so "1" is reported before "2".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[]", "json: cannot read array as the object Overview"},
      {R"({"usb":[],"baseinfo":"text"})", "json: cannot read string as the object Overview.baseinfo"},
      {R"({"usb":{"1":"x"},"interface":5})", "json: cannot read number as the object Overview.interface"},
      {R"({"usb":{"2":"x","1":true}})", "json: cannot read boolean as the object Overview.usb.1"},
  };
  for (const auto& [payload, text] : cases) {
    EXPECT_EQ(boxes::DecodeOverview(nlohmann::json::parse(payload)).Failure().Text(), text) << payload;
  }
}

TEST(BoxWeb, CanonicalHeaderNames) {
  // The first letter and each letter after a hyphen become capitals and the rest small. In "1x-y"
  // the digit takes the first place, so the x stays small. A name with a space is not a valid
  // header name and comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"password", "Password"},
      {"PASSWORD", "Password"},
      {"x-token-id", "X-Token-Id"},
      {"content-TYPE", "Content-Type"},
      {"a--b", "A--B"},
      {"has space", "has space"},
      {"", ""},
      {"1x-y", "1x-Y"},
  };
  for (const auto& [name, canonical] : cases) EXPECT_EQ(platform::CanonicalHeaderKey(name), canonical) << name;
}

TEST(BoxWeb, UnusableRequestsFailBeforeConnecting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GE T", "http://127.0.0.1/api/x"}, {"GET", "ftp://127.0.0.1/x"}, {"GET", "not a url"}};
  for (const auto& [method, url] : cases) {
    EXPECT_NE(platform::HttpRequest(method, url, {}, std::nullopt, std::chrono::seconds(1)).Failure().Text(), "")
        << method << " " << url;
  }
}
