// Windows backend of platform/http_server.h: the HTTP Server API 1.0. The
// system's HTTP_REQUEST is received into a buffer of our own (grown and
// fetched again by id when the system says ERROR_MORE_DATA) and translated
// into our record. A translated request whose record does not fit the
// caller's buffer has already left the system, so it waits here, by its
// id, for the caller's second receive.
//
// <windows.h> comes lean from native_win32.h, so WinSock 2 and the HTTP
// Server API's header (which needs WinSock 2's types) follow it without
// meeting the old WinSock header.
#include "native_win32.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <http.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.h"
#include "platform/wine.h"

namespace platform {

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), bytes,
                      nullptr, nullptr);
  return text;
}

bool IsFieldText(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool FitsUshort(const std::string& text) { return text.size() <= 0xFFFF; }

// The value of a known header, or nothing when the request has none.
std::optional<std::string> KnownHeader(const HTTP_REQUEST& request, HTTP_HEADER_ID id) {
  const HTTP_KNOWN_HEADER& header = request.Headers.KnownHeaders[id];
  if (header.pRawValue == nullptr) return std::nullopt;
  return std::string(header.pRawValue, header.RawValueLength);
}

// The Origin field, which the API counts among the unknown headers. Several
// of them give an empty value, which matches nothing.
std::optional<std::string> OriginHeader(const HTTP_REQUEST& request) {
  std::optional<std::string> origin;
  for (USHORT i = 0; i < request.Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& header = request.Headers.pUnknownHeaders[i];
    if (header.pName == nullptr || header.NameLength != 6 ||
        _strnicmp(header.pName, "Origin", 6) != 0) {
      continue;
    }
    if (origin) return std::string();
    origin = header.pRawValue != nullptr ? std::string(header.pRawValue, header.RawValueLength)
                                         : std::string();
  }
  return origin;
}

uint16_t LocalPort(const HTTP_REQUEST& request) {
  const SOCKADDR* local = request.Address.pLocalAddress;
  if (local == nullptr || local->sa_family != AF_INET) return 0;
  return ntohs(reinterpret_cast<const SOCKADDR_IN*>(local)->sin_port);
}

// Under Wine 8 a URL registered for 127.0.0.1 listens on every address of
// the machine; the server the agent asked for serves this machine only, so
// a request from elsewhere is refused here, before the agent sees it.
bool FromThisMachine(const HTTP_REQUEST& request) {
  const SOCKADDR* remote = request.Address.pRemoteAddress;
  if (remote == nullptr) return true;
  if (remote->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const SOCKADDR_IN*>(remote)->sin_addr.s_addr) >> 24) == 127;
  }
  if (remote->sa_family == AF_INET6) {
    // ::1: fifteen zero bytes, then 1.
    const IN6_ADDR& a = reinterpret_cast<const SOCKADDR_IN6*>(remote)->sin6_addr;
    return std::all_of(a.u.Byte, a.u.Byte + 15, [](unsigned char b) { return b == 0; }) &&
           a.u.Byte[15] == 1;
  }
  return false;
}

void RefuseForeignRequest(HANDLE handle, HTTP_REQUEST_ID id) {
  HTTP_RESPONSE response;
  ZeroMemory(&response, sizeof response);
  response.StatusCode = 403;
  response.pReason = "Forbidden";
  response.ReasonLength = 9;
  ULONG sent = 0;
  HttpSendHttpResponse(handle, id, 0, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
}

using Translated = HttpRequestFacts;

Translated Translate(const HTTP_REQUEST& request) {
  Translated out;
  out.host = KnownHeader(request, HttpHeaderHost);
  out.origin = OriginHeader(request);
  out.local_port = LocalPort(request);
  if (request.Verb == HttpVerbGET) out.verb = HttpVerb::kGet;
  if (request.Verb == HttpVerbPOST) out.verb = HttpVerb::kPost;
  if ((request.Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0) {
    out.flags = kHttpRequestFlagMoreEntityBodyExists;
  }
  if (request.CookedUrl.pQueryString != nullptr) {
    out.query = std::u16string(reinterpret_cast<const char16_t*>(request.CookedUrl.pQueryString),
                               request.CookedUrl.QueryStringLength / sizeof(WCHAR));
  }
  return out;
}

}  // namespace

uint32_t HttpInitializeServer() {
  const HTTPAPI_VERSION version = HTTPAPI_VERSION_1;
  return HttpInitialize(version, HTTP_INITIALIZE_SERVER, nullptr);
}

void HttpTerminateServer() { HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr); }

struct HttpResponseFile::Native {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path;
};

struct HttpRequestQueue::Native {
  // Closed (and swapped for null) by Close, which may come while another
  // thread waits in a receive on it: the system then ends that wait with
  // ERROR_OPERATION_ABORTED.
  std::atomic<HANDLE> handle{nullptr};
  std::mutex mutex;
  std::map<uint64_t, Translated> waiting;  // taken from the system, not yet handed out
  // Heads sent with kHttpSendResponseFlagMoreData, waiting for the rest of
  // their body: the head, and the bytes of body it came with.
  std::map<uint64_t, std::pair<HttpResponse, std::string>> heads;
};

HttpRequestQueue::HttpRequestQueue(std::unique_ptr<Native> native) : native_(std::move(native)) {}

HttpRequestQueue::~HttpRequestQueue() { Close(); }

uint32_t HttpRequestQueue::Create(std::unique_ptr<HttpRequestQueue>* queue) {
  HANDLE handle = nullptr;
  const ULONG result = HttpCreateHttpHandle(&handle, 0);
  if (result != NO_ERROR) return result;
  auto native = std::make_unique<Native>();
  native->handle = handle;
  queue->reset(new HttpRequestQueue(std::move(native)));
  return kHttpOk;
}

void HttpRequestQueue::Close() {
  HANDLE handle = native_->handle.exchange(nullptr);
  if (handle != nullptr) CloseHandle(handle);
  std::lock_guard lock(native_->mutex);
  native_->waiting.clear();
  native_->heads.clear();
}

uint32_t HttpRequestQueue::AddUrl(const std::string& prefix) {
  HANDLE handle = native_->handle.load();
  if (handle == nullptr) return kHttpInvalidHandle;
  const std::wstring wide = Wide(prefix);
  return HttpAddUrl(handle, wide.c_str(), nullptr);
}

void HttpRequestQueue::SetDropReporter(std::function<void(const std::string& reason)>) {}

uint32_t HttpRequestQueue::RemoveUrl(const std::string& prefix) {
  HANDLE handle = native_->handle.load();
  if (handle == nullptr) return kHttpInvalidHandle;
  const std::wstring wide = Wide(prefix);
  return HttpRemoveUrl(handle, wide.c_str());
}

uint32_t HttpRequestQueue::ReceiveRequest(uint64_t request_id, void* buffer, uint32_t size,
                                          uint32_t* bytes_returned) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  HANDLE handle = native_->handle.load();
  if (handle == nullptr) return kHttpInvalidHandle;
  try {
    if (request_id != 0) {
      std::lock_guard lock(native_->mutex);
      const auto found = native_->waiting.find(request_id);
      if (found == native_->waiting.end()) return kHttpConnectionInvalid;
      const Translated& t = found->second;
      const uint32_t result = LayOutRequestRecord(request_id, t, buffer, size, bytes_returned);
      if (result == kHttpOk) native_->waiting.erase(found);
      return result;
    }
    std::vector<ULONGLONG> native((sizeof(HTTP_REQUEST) + 4096) / sizeof(ULONGLONG));
    HTTP_REQUEST_ID native_id = HTTP_NULL_ID;
    for (;;) {
      auto* request = reinterpret_cast<HTTP_REQUEST*>(native.data());
      ULONG bytes = 0;
      const ULONG result = HttpReceiveHttpRequest(
          handle, native_id, 0, request, static_cast<ULONG>(native.size() * sizeof(ULONGLONG)),
          &bytes, nullptr);
      if (result == ERROR_MORE_DATA) {
        native_id = request->RequestId;
        native.assign((bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
        continue;
      }
      if (result == ERROR_CONNECTION_INVALID && native_id != HTTP_NULL_ID) {
        native_id = HTTP_NULL_ID;  // that request went; the next one
        continue;
      }
      if (result != NO_ERROR) return result;
      if (RunningUnderWine() && !FromThisMachine(*request)) {
        RefuseForeignRequest(handle, request->RequestId);
        native_id = HTTP_NULL_ID;
        continue;
      }
      const uint64_t id = request->RequestId;
      Translated translated = Translate(*request);
      const uint32_t laid = LayOutRequestRecord(id, translated, buffer, size, bytes_returned);
      if (laid == kHttpMoreData) {
        std::lock_guard lock(native_->mutex);
        native_->waiting.emplace(id, std::move(translated));
      }
      return laid;
    }
  } catch (const std::bad_alloc&) {
    return kHttpNotEnoughMemory;
  }
}

uint32_t HttpRequestQueue::ReceiveEntityBody(uint64_t request_id, void* buffer, uint32_t size,
                                             uint32_t* bytes_returned) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  HANDLE handle = native_->handle.load();
  if (handle == nullptr) return kHttpInvalidHandle;
  ULONG bytes = 0;
  const ULONG result =
      HttpReceiveRequestEntityBody(handle, request_id, 0, buffer, size, &bytes, nullptr);
  if (bytes_returned != nullptr) *bytes_returned = bytes;
  return result;
}

namespace {

bool IsValidResponse(const HttpResponse& response, bool more_data) {
  return response.status_code >= 100 && response.status_code <= 999 &&
         IsFieldText(response.reason) && IsFieldText(response.content_type) &&
         IsFieldText(response.content_length) && FitsUshort(response.reason) &&
         FitsUshort(response.content_type) && (more_data || response.content_length.empty()) &&
         (response.body != nullptr || response.body_size == 0) &&
         std::all_of(response.unknown_headers.begin(), response.unknown_headers.end(),
                     [](const auto& header) {
                       return !header.first.empty() && IsFieldText(header.first) &&
                              IsFieldText(header.second) && FitsUshort(header.first) &&
                              FitsUshort(header.second);
                     });
}

// One complete response, head and body, in one HttpSendHttpResponse with
// flags 0; the system writes its Content-Length.
uint32_t SendWholeResponse(HANDLE handle, uint64_t request_id, const HttpResponse& response) {
  HTTP_RESPONSE native;
  ZeroMemory(&native, sizeof native);
  native.StatusCode = response.status_code;
  native.pReason = response.reason.c_str();
  native.ReasonLength = static_cast<USHORT>(response.reason.size());
  if (!response.content_type.empty()) {
    auto& header = native.Headers.KnownHeaders[HttpHeaderContentType];
    header.pRawValue = response.content_type.c_str();
    header.RawValueLength = static_cast<USHORT>(response.content_type.size());
  }
  std::vector<HTTP_UNKNOWN_HEADER> unknown(response.unknown_headers.size());
  for (size_t i = 0; i < unknown.size(); ++i) {
    const auto& [name, value] = response.unknown_headers[i];
    unknown[i].pName = name.c_str();
    unknown[i].NameLength = static_cast<USHORT>(name.size());
    unknown[i].pRawValue = value.c_str();
    unknown[i].RawValueLength = static_cast<USHORT>(value.size());
  }
  if (!unknown.empty()) {
    native.Headers.UnknownHeaderCount = static_cast<USHORT>(unknown.size());
    native.Headers.pUnknownHeaders = unknown.data();
  }
  HTTP_DATA_CHUNK chunk;
  ZeroMemory(&chunk, sizeof chunk);
  if (response.body != nullptr) {
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = const_cast<void*>(response.body);
    chunk.FromMemory.BufferLength = response.body_size;
    native.EntityChunkCount = 1;
    native.pEntityChunks = &chunk;
  }
  ULONG sent = 0;
  return HttpSendHttpResponse(handle, request_id, 0, &native, nullptr, &sent, nullptr, 0, nullptr,
                              nullptr);
}

// The whole file from its start, read with positioned reads so that the
// file pointer stays where the writes left it.
uint32_t ReadWholeFile(HANDLE file, std::string* content) {
  content->clear();
  LARGE_INTEGER end{};
  if (!GetFileSizeEx(file, &end)) return GetLastError();
  if (end.QuadPart > 0xFFFFFFFF) return ERROR_ARITHMETIC_OVERFLOW;
  try {
    content->resize(static_cast<size_t>(end.QuadPart));
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD done = 0;
  while (done < content->size()) {
    OVERLAPPED at{};
    at.Offset = done;
    DWORD got = 0;
    if (!ReadFile(file, content->data() + done, static_cast<DWORD>(content->size() - done), &got,
                  &at)) {
      const DWORD code = GetLastError();
      content->clear();
      return code;
    }
    if (got == 0) break;
    done += got;
  }
  content->resize(done);
  return kHttpOk;
}

}  // namespace

// A response in parts leaves the system in one call: the head sent with
// kHttpSendResponseFlagMoreData waits here, and the body's call sends head
// and body together. Wine 8 sends nothing after a head sent with
// HTTP_SEND_RESPONSE_FLAG_MORE_DATA and has no HttpSendResponseEntityBody;
// one complete response works there and on Windows alike. The callers see
// the two steps and their results as before: the head's step succeeds once
// the head is valid, and the body's step reports what the system did with
// the whole response.
uint32_t HttpRequestQueue::SendResponse(uint64_t request_id, const HttpResponse& response,
                                        uint32_t flags) {
  HANDLE handle = native_->handle.load();
  if (handle == nullptr) return kHttpInvalidHandle;
  const bool more_data = (flags & kHttpSendResponseFlagMoreData) != 0;
  if ((flags & ~kHttpSendResponseFlagMoreData) != 0 || !IsValidResponse(response, more_data)) {
    return kHttpInvalidParameter;
  }
  if (!more_data) return SendWholeResponse(handle, request_id, response);
  HttpResponse head = response;
  // The system writes the length of the body it is given.
  head.content_length.clear();
  // The caller's buffer need not outlive this call: its bytes are kept as
  // the body's beginning.
  std::string begin;
  if (response.body != nullptr) begin.assign(static_cast<const char*>(response.body), response.body_size);
  head.body = nullptr;
  head.body_size = 0;
  std::lock_guard lock(native_->mutex);
  native_->heads[request_id] = {std::move(head), std::move(begin)};
  return kHttpOk;
}

uint32_t HttpRequestQueue::SendResponseBodyFromFile(uint64_t request_id, HttpResponseFile& file) {
  HANDLE handle = native_->handle.load();
  if (handle == nullptr) return kHttpInvalidHandle;
  HttpResponse head;
  std::string body;
  {
    std::lock_guard lock(native_->mutex);
    const auto found = native_->heads.find(request_id);
    if (found == native_->heads.end()) return kHttpInvalidParameter;
    head = std::move(found->second.first);
    body = std::move(found->second.second);
    native_->heads.erase(found);
  }
  std::string rest;
  const uint32_t read = ReadWholeFile(file.native().handle, &rest);
  if (read != kHttpOk) return read;
  body += rest;
  head.body = body.data();
  head.body_size = static_cast<uint32_t>(body.size());
  return SendWholeResponse(handle, request_id, head);
}

HttpResponseFile::HttpResponseFile(std::unique_ptr<Native> native, std::string path)
    : native_(std::move(native)), path_(std::move(path)) {}

HttpResponseFile::~HttpResponseFile() {
  CloseHandle(native_->handle);
  DeleteFileW(native_->path.c_str());
}

uint32_t HttpResponseFile::Create(const std::string& directory, const std::string& prefix,
                                  std::unique_ptr<HttpResponseFile>* file) {
  auto native = std::make_unique<Native>();
  wchar_t path[MAX_PATH + 1] = {};
  // Creates the empty file under a name no other file has.
  if (GetTempFileNameW(Wide(directory).c_str(), Wide(prefix).c_str(), 0, path) == 0) {
    return GetLastError();
  }
  native->path = path;
  native->handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (native->handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    DeleteFileW(path);
    return code;
  }
  const std::string narrow = Narrow(native->path);
  file->reset(new HttpResponseFile(std::move(native), narrow));
  return kHttpOk;
}

uint32_t HttpResponseFile::Write(const void* data, uint32_t size) {
  DWORD written = 0;
  if (!WriteFile(native_->handle, data, size, &written, nullptr)) return GetLastError();
  return written == size ? kHttpOk : ERROR_WRITE_FAULT;
}

namespace testing {
void SetHttpStallTimeout(uint32_t) {}
void SetHttpDescriptorLimit(uint32_t) {}
}  // namespace testing

}  // namespace platform
