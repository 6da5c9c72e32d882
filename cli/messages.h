// The service's refusals in plain words.
#pragma once

#include <string>

namespace cli {

// What a command was about, for the words of a refusal.
struct Subject {
  std::string box;
  std::string busid;
};

// The envelope's code and message in plain English, naming the box and bus id where it helps;
// a refusal without words of its own here reads "the service refused (code N): MSG".
std::string ExplainRefusal(long long code, const std::string& msg, const Subject& subject);

}  // namespace cli
