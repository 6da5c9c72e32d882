// Win32: HTTP(S) POST through WinHTTP, which brings the system's TLS and certificate checks.
#include "platform/http_post.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/error.h"
#include "platform/owner.h"
#include "platform/win32/win_error.h"
#include "utils/url.h"

namespace platform {
namespace {

// WinHTTP reports failure with a null handle and has its own close function, so OwnedHandle, which
// calls CloseHandle, cannot hold these.
struct InternetTraits {
  using Value = HINTERNET;
  static Value Invalid() { return nullptr; }
  static bool IsValid(Value handle) { return handle != nullptr; }
  static void Close(Value handle) { WinHttpCloseHandle(handle); }
};
using InternetHandle = Owner<InternetTraits>;

// Call it directly after the failed function, before another call can replace the thread's last
// error.
Error Failure(const char* call) {
  const DWORD code = GetLastError();
  return Error::System(call, "", static_cast<int>(code));
}

}  // namespace

bool HttpPostSupportsScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Blocks until the response headers are in; the response body is not read. The three handles close
// in reverse order of creation: request, connection, session.
Error HttpPost(const std::string& url, const HeaderList& headers, const std::string& body, std::chrono::milliseconds timeout) {
  const auto parts = utils::SplitUrl(url);
  if (!parts || !HttpPostSupportsScheme(parts->scheme))
    return Error::Reason("post", "", "unsupported URL", ErrorKind::kUnsupported);
  InternetHandle session(
      WinHttpOpen(L"bramble", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.Valid()) return Failure("WinHttpOpen");
  const int ms = static_cast<int>(timeout.count());
  // The limit applies separately to resolving, connecting, sending and receiving, so the whole
  // call may outlast timeout: with 5000 ms, four slow steps can take about 20 seconds.
  WinHttpSetTimeouts(session.Get(), ms, ms, ms, ms);
  InternetHandle connection(
      WinHttpConnect(session.Get(), Widen(parts->host).c_str(), static_cast<INTERNET_PORT>(std::stoi(parts->port)), 0));
  if (!connection.Valid()) return Failure("WinHttpConnect");
  const DWORD flags = parts->scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
  InternetHandle request(WinHttpOpenRequest(connection.Get(), L"POST", Widen(parts->path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request.Valid()) return Failure("WinHttpOpenRequest");
  // Each header ends with its own CRLF, since the lines are handed over as one block.
  std::wstring headerText = L"Connection: close\r\n";
  for (const auto& [name, value] : headers) headerText += Widen(name + ": " + value + "\r\n");
  // A header length of -1 lets WinHTTP count up to the terminating zero. The body goes out with
  // the headers, and its size, given again as the total, sets the Content-Length.
  if (!WinHttpSendRequest(request.Get(), headerText.c_str(), static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0)) {
    return Failure("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(request.Get(), nullptr)) return Failure("WinHttpReceiveResponse");
  DWORD status = 0;
  DWORD size = sizeof status;
  // WINHTTP_QUERY_FLAG_NUMBER yields the status as a DWORD instead of text.
  if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failure("WinHttpQueryHeaders");
  }
  // Any 2xx counts as success: 204 passes, while 404 becomes kHttpStatus with the text "status
  // 404".
  if (status < 200 || status >= 300) {
    return Error::Reason("post", parts->host, "status " + std::to_string(status), ErrorKind::kHttpStatus);
  }
  return {};
}

}  // namespace platform
