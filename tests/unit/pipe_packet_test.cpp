// The front-end channel's packets and frames.
#include "named_pipe/packet.h"

#include <gtest/gtest.h>

TEST(PipePacket, EventPacketsAreByteExact) {
  const std::string frame =
      named_pipe::EncodeFrame(named_pipe::EventPacket("TOPIC_USB_DEVICE_CHANGE", nlohmann::json{{"isAttached", false}}));
  // The six outer keys stand in a fixed order that is not alphabetical, while the nested data
  // object is a nlohmann::json object, which sorts its keys, so "data" comes before "event".
  const std::string text =
      R"({"sender":"backend","receiver":"front","cmd":"event","params":null,"data":{"data":{"isAttached":false},"event":"TOPIC_USB_DEVICE_CHANGE"},"id":""})";
  ASSERT_EQ(text.size(), 146u);
  // The prefix is the text's length alone, without its own four bytes: 146 is 0x92. The explicit
  // count of 4 is needed because the literal starts with zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(frame, std::string("\x00\x00\x00\x92", 4) + text);
  EXPECT_EQ(
      named_pipe::EncodePacket(named_pipe::EventPacket("TOPIC_PROGRAM_READY", nlohmann::json::object())),
      R"({"sender":"backend","receiver":"front","cmd":"event","params":null,"data":{"data":{},"event":"TOPIC_PROGRAM_READY"},"id":""})");
}

TEST(PipePacket, RetIsWrittenOnlyWithAValueAndTextsAreEscaped) {
  // Braces around a single number make a JSON array, so params is [1], while a pair that starts
  // with a string makes an object.
  named_pipe::PipePacket packet{"a<b", "r", "c", nlohmann::json{1}, "d&", "i", nlohmann::json{{"ok", true}}};
  EXPECT_EQ(named_pipe::EncodePacket(packet),
            R"({"sender":"a\u003cb","receiver":"r","cmd":"c","params":[1],"data":"d\u0026","id":"i","ret":{"ok":true}})");
  // A ret that holds JSON null counts as no value, so the key is left out altogether, unlike
  // params and data, which are written as null.
  packet.ret = nlohmann::json(nullptr);
  EXPECT_EQ(named_pipe::EncodePacket(packet).find("ret"), std::string::npos);
}

TEST(PipePacket, Decoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string description;
  };
  // Unknown keys are skipped, absent texts become empty and absent values null, and a bare null is
  // an empty packet. A wrong type, a cut-off text or nesting over ten thousand deep fails. In the
  // last case the lone surrogate and the invalid byte each turn into U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {R"({"sender":"front","receiver":"backend","cmd":"hello","params":1,"data":{"a":1},"id":"x","extra":5})", true,
       R"({Sender:front Receiver:backend Cmd:hello Params:1 Data:{"a":1} Id:x Ret:null})"},
      {R"({"cmd":"c","ret":[true]})", true, "{Sender: Receiver: Cmd:c Params:null Data:null Id: Ret:[true]}"},
      {"null", true, "{Sender: Receiver: Cmd: Params:null Data:null Id: Ret:null}"},
      {"", false, ""},
      {"[1]", false, ""},
      {R"({"sender":5})", false, ""},
      {"{", false, ""},
      {R"({"cmd":"c","data":)" + std::string(10001, '[') + std::string(10001, ']') + "}", false, ""},
      {"{\"cmd\":\"\\ud800\xFF\"}", true, "{Sender: Receiver: Cmd:\xEF\xBF\xBD\xEF\xBF\xBD Params:null Data:null Id: Ret:null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto packet = named_pipe::DecodePacket(c.text);
    EXPECT_EQ(static_cast<bool>(packet), c.ok) << packet.Failure().Text();
    if (c.ok) {
      EXPECT_EQ(named_pipe::DescribePacket(*packet), c.description);
    } else {
      EXPECT_TRUE(packet.Failure().Is(platform::ErrorKind::kMalformed));
    }
  }
  EXPECT_EQ(named_pipe::DecodePacket("").Failure().Message(), "unexpected end of JSON input");
}

TEST(PipePacket, FrameSizeIsBigEndian) {
  // Read from the highest byte down this is 0x00100001, or 1048576 + 1; the opposite order would
  // give 16781312.
  const uint8_t prefix[4] = {0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(named_pipe::FrameSize(prefix), 1048577u);
}
