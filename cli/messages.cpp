// Refusal texts, keyed by the envelope's code and, where one code has several meanings, its
// message as the service writes it (some of them Chinese, for its own front-end).
#include "messages.h"

#include <cstring>

namespace cli {
namespace {

struct Refusal {
  long long code;
  const char* msgStart;  // the message begins with this; "" matches any message
  const char* words;     // {box} and {busid} are filled in; nullptr: the service's own message
};

// First match wins: entries with a message come before the catch-all of their code.
constexpr Refusal kRefusals[] = {
    {1007, "", "{busid} is in use by another computer"},
    {1008, "", "{box} has no device {busid}"},
    {1009, "", "the virtual USB host controller driver is not installed on this computer"},
    {1010, "", "every port of the virtual USB host controller is taken"},
    {20000, "", "{busid} on {box} is being connected automatically right now; try again in a moment"},
    {404, "attacher.exe", "the service cannot attach: attacher.exe is missing from its folder"},
    {404, "reconnect is off", "the service runs without -reconnect"},
    // The caller checks and the change guard already word their refusals for people.
    {403, "forbidden: ", nullptr},
    {403, "正在处理中", "another operation on {busid} of {box} is under way; try again in a moment"},
    {403, "参数", "the request lacks a parameter the service needs"},
    {500, "网络连接失败", "the operation failed: the box or the driver could not be reached"},
    {501, "软件版本", "the operation failed: the service could not start attacher.exe"},
    {502, "连接设备失败", "the box at {box} does not answer; check the address"},
    {502, "格式错误", "the service could not use that value (wrong type or not valid JSON)"},
    {502, "json格式错误", "the service could not read the request"},
    {502, "发生意外错误", "an unexpected error happened in the service"},
    {503, "数据已存在", "{box} is in the list of boxes already"},
    {503, "数据不存在", "{box} is not in the list of added boxes"},
};

void ReplaceAll(std::string& text, const std::string& name, const std::string& value) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

}  // namespace

std::string ExplainRefusal(long long code, const std::string& msg, const Subject& subject) {
  for (const auto& refusal : kRefusals) {
    if (refusal.code != code || msg.compare(0, std::strlen(refusal.msgStart), refusal.msgStart) != 0) continue;
    if (!refusal.words) return msg;
    std::string words = refusal.words;
    ReplaceAll(words, "{box}", subject.box);
    ReplaceAll(words, "{busid}", subject.busid);
    return words;
  }
  return "the service refused (code " + std::to_string(code) + "): " + msg;
}

}  // namespace cli
