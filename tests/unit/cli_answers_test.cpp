// How the command-line client reads the service's answers: bounded JSON, the envelope, query
// escapes and refusals in plain words.
#include <gtest/gtest.h>

#include "cli/api_client.h"
#include "cli/messages.h"

using cli::DecodeBoundedJson;
using cli::DecodeEnvelope;
using cli::ExplainRefusal;

// Passes literal texts to the client's decoding, escaping and refusal functions and compares the
// results with literals, so no service has to run. A service answer is first bounded as JSON, then
// checked as an envelope, and a refusal's code and message are finally turned into words for the
// user. The tests share no state and can run in any order.
TEST(CliAnswers, JsonNestingIsBounded) {
  // (depth, accepted)
  const std::pair<int, bool> cases[] = {{1, true}, {cli::kMaxJsonDepth, true}, {cli::kMaxJsonDepth + 2, false}, {100000, false}};
  for (const auto& [depth, accepted] : cases) {
    // Depth 2 gives "[[]]". The brackets always balance, so a refusal can only come from the
    // nesting limit.
    const std::string text = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    std::string error;
    EXPECT_EQ(DecodeBoundedJson(text, error).has_value(), accepted) << depth;
    // The error text must be empty exactly when a value comes back, so a caller may test either
    // one.
    EXPECT_EQ(error.empty(), accepted) << depth;
  }
}

TEST(CliAnswers, OnlyTheServicesEnvelopeIsAnAnswer) {
  // (body, accepted)
  const std::pair<const char*, bool> cases[] = {
      {R"({"code":200,"data":null,"msg":"success"})", true},
      {R"({"code":1007,"msg":"already used bus id: 1-1"})", true},
      {R"({"code":200,"data":{"result":0},"msg":"success","result":0})", true},
      {R"({"code":"200","msg":"success"})", false},
      {R"({"code":200,"msg":7})", false},
      {R"({"msg":"success"})", false},
      {R"([200])", false},
      {"404 page not found", false},
      {"", false},
      {"{\"code\":200,\"msg\":\"\xFF\"}", false},
  };
  for (const auto& [body, accepted] : cases) {
    std::string error;
    // The code must be a number and msg a text, while data may be absent. Invalid UTF-8 inside msg
    // refuses the whole body.
    EXPECT_EQ(DecodeEnvelope(body, error).has_value(), accepted) << body;
  }
}

TEST(CliAnswers, QueryValuesAreEscaped) {
  EXPECT_EQ(cli::QueryEscape("192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(cli::QueryEscape("1-1.2_x~"), "1-1.2_x~");
  // Escaping works on UTF-8 bytes, so one Chinese character becomes three %XX groups. A space
  // becomes %20, not a plus sign.
  EXPECT_EQ(cli::QueryEscape("a&b=c d#\xE4\xB8\xAD"), "a%26b%3Dc%20d%23%E4%B8%AD");
}

TEST(CliAnswers, RefusalsInPlainWords) {
  const cli::Subject device{"10.0.0.5", "1-1"};
  // (code, message, words)
  const std::tuple<long long, const char*, const char*> cases[] = {
      {1007, "already used bus id: 1-1", "1-1 is in use by another computer"},
      {1008, "non-existent bus id: 1-1", "10.0.0.5 has no device 1-1"},
      {1009, "vhci driver is not loaded", "the virtual USB host controller driver is not installed on this computer"},
      {1010, "no available port", "every port of the virtual USB host controller is taken"},
      {20000, "正在自动连接中，请稍后再试", "1-1 on 10.0.0.5 is being connected automatically right now; try again in a moment"},
      {403, "正在处理中，请稍后再试", "another operation on 1-1 of 10.0.0.5 is under way; try again in a moment"},
      {404, "attacher.exe no found", "the service cannot attach: attacher.exe is missing from its folder"},
      {503, "数据已存在", "10.0.0.5 is in the list of boxes already"},
      {503, "数据不存在", "10.0.0.5 is not in the list of added boxes"},
      {502, "json格式错误", "the service could not read the request"},
      {502, "格式错误", "the service could not use that value (wrong type or not valid JSON)"},
      {1012, "failed to attach: 12.000000", "the service refused (code 1012): failed to attach: 12.000000"},
      {503, "其他", "the service refused (code 503): 其他"},
  };
  // The code alone does not choose the words: 503 has two known messages with different meanings.
  // An unknown pair falls back to the bare code and message.
  for (const auto& [code, msg, words] : cases) EXPECT_EQ(ExplainRefusal(code, msg, device), words) << code << " " << msg;
}
