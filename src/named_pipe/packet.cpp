// Packet and frame codec of the front-end channel.
#include "named_pipe/packet.h"

#include "json/json_decode.h"
#include "json/json_text.h"
#include "utils/byte_order.h"

namespace named_pipe {
namespace {

platform::Error Malformed(std::string text) { return platform::Error::Bare(platform::ErrorKind::kMalformed, std::move(text)); }

// Go's decoder leaves a member of the wrong type as an error; null keeps the zero value. The texts
// name the front-end's own packet type, PkgT, as its decoder words them: they are printed where
// the front-end's developers read them.
platform::Error ReadText(const nlohmann::json& object, const char* name, std::string& out) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return {};
  if (!member->is_string()) {
    return Malformed(std::string("json: cannot unmarshal ") + member->type_name() + " into Go struct field PkgT." + name +
                     " of type string");
  }
  out = member->get<std::string>();
  return {};
}

nlohmann::json MemberOrNull(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  return member == object.end() ? nlohmann::json(nullptr) : *member;
}

}  // namespace

std::string EncodePacket(const PipePacket& packet) {
  nlohmann::ordered_json object;
  object["sender"] = packet.sender;
  object["receiver"] = packet.receiver;
  object["cmd"] = packet.cmd;
  object["params"] = nlohmann::ordered_json::parse(packet.params.dump());
  object["data"] = nlohmann::ordered_json::parse(packet.data.dump());
  object["id"] = packet.id;
  if (packet.ret && !packet.ret->is_null()) object["ret"] = nlohmann::ordered_json::parse(packet.ret->dump());
  return json_codec::ToJsonText(object);
}

std::string EncodeFrame(const PipePacket& packet) {
  const std::string text = EncodePacket(packet);
  std::string frame(4, '\0');
  utils::PutBe32(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(text.size()));
  return frame + text;
}

platform::Result<PipePacket> DecodePacket(std::string_view text) {
  if (text.empty()) return Malformed("unexpected end of JSON input");
  const platform::Result<nlohmann::json> parsed = json_codec::DecodeJson(text);
  if (!parsed) return Malformed("invalid character in packet: not JSON");
  const nlohmann::json& object = *parsed;
  PipePacket decoded;
  if (object.is_null()) return decoded;
  if (!object.is_object())
    return Malformed(std::string("json: cannot unmarshal ") + object.type_name() + " into Go value of type PkgT");
  for (auto [name, slot] :
       {std::pair{"sender", &decoded.sender}, {"receiver", &decoded.receiver}, {"cmd", &decoded.cmd}, {"id", &decoded.id}}) {
    if (platform::Error error = ReadText(object, name, *slot)) return error;
  }
  decoded.params = MemberOrNull(object, "params");
  decoded.data = MemberOrNull(object, "data");
  const auto ret = MemberOrNull(object, "ret");
  if (!ret.is_null()) decoded.ret = ret;
  return decoded;
}

std::string DescribePacket(const PipePacket& packet) {
  auto text = [](const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return "{Sender:" + packet.sender + " Receiver:" + packet.receiver + " Cmd:" + packet.cmd + " Params:" + text(packet.params) +
         " Data:" + text(packet.data) + " Id:" + packet.id + " Ret:" + (packet.ret ? text(*packet.ret) : std::string("null")) +
         "}";
}

uint32_t FrameSize(const uint8_t* prefix) { return utils::GetBe32(prefix); }

PipePacket EventPacket(const std::string& topic, nlohmann::json payload) {
  PipePacket packet;
  packet.sender = "backend";
  packet.receiver = "front";
  packet.cmd = "event";
  packet.params = nullptr;
  packet.data = nlohmann::json{{"event", topic}, {"data", std::move(payload)}};
  packet.id = "";
  return packet;
}

}  // namespace named_pipe
