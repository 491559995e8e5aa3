// SPDX-License-Identifier: MIT
// The HTTP unit: the seeded libcurl requests and uploads, the shell-command
// transport, and the transport-neutral front functions. The libcurl
// functions describe their request to the transport core (transport.h),
// which builds and performs it.
//
// Sections, in file order:
//   libcurl callbacks           WriteMemoryCallback into a ReplyBuffer,
//                               ReadMemoryCallback from an UploadCursor
//   libcurl GET and POST        oauth_curl_get, oauth_curl_post
//   libcurl uploads             oauth_curl_post_file,
//                               oauth_curl_send_data_with_callback
//   Shell-command transport     oauth_exec_post, oauth_exec_get
//                               -> run_template -> fill_command_template
//   Transport front             oauth_http_*, oauth_post_*, oauth_send_data
// A libcurl request: TransportRequest -> body_of -> transport_perform.
#include "oauth_http.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "handles.h"
#include "kelvorin.h"
#include "shell_transport.h"
#include "text.h"
#include "transport.h"
#include "xmalloc.h"

namespace {

constexpr const char kDefaultUploadHeader[] = "Content-Type: image/jpeg;";

// A refused chunk: libcurl ends the transfer with CURLE_WRITE_ERROR.
constexpr size_t kRefuseChunk = CURL_WRITEFUNC_ERROR;

// Room for needed bytes. The block grows by half of what it holds (a long
// reply costs a few moves, not one per chunk), never past the limit, and
// with realloc: a reply too large for memory fails its request instead of
// ending the process.
bool reply_reserve(ReplyBuffer *reply, size_t needed) {
  if (needed <= reply->capacity) return true;
  size_t grown = reply->capacity < 4096 ? 4096 : reply->capacity + reply->capacity / 2;
  if (grown < needed) grown = needed;
  if (reply->limit && grown > reply->limit + 1) grown = reply->limit + 1;
  if (grown < needed) grown = needed;
  void *block = realloc(reply->data, grown);
  if (!block && grown > needed) block = realloc(reply->data, grown = needed);
  if (!block) return false;
  reply->data = static_cast<char *>(block);
  reply->capacity = grown;
  return true;
}

// Runs the request through the core and hands over the reply body: the
// bytes received, or null when none came or the request failed.
char *body_of(TransportRequest *request, ReplyBuffer *reply) {
  request->reply = reply;
  long status = 0;
  const char *error = nullptr;
  if (transport_perform(request, &status, &error) != 0) return nullptr;
  return reply->data;
}

ReplyBuffer reply_record(ProgressCallback progress, void *progress_data) {
  return ReplyBuffer{nullptr, 0, progress, progress_data, 0, 0, kReplyComplete};
}

// A file upload sends exactly the announced number of bytes: libcurl's
// default read function would keep reading a longer file past the
// Content-Length it sent (RFC 9112, 6.2), and on a shorter one the server
// would wait for bytes that never come. Ending early fails the request.
struct FileUpload {
  FILE *stream;
  size_t remaining;
  size_t size;
};

size_t read_file_upload(char *dest, size_t size, size_t nmemb, void *user) {
  FileUpload *upload = static_cast<FileUpload *>(user);
  size_t wanted = size * nmemb;
  if (wanted > upload->remaining) wanted = upload->remaining;
  if (wanted == 0) return 0;
  size_t got = fread(dest, 1, wanted, upload->stream);
  if (got == 0) return CURL_READFUNC_ABORT;
  upload->remaining -= got;
  return got;
}

bool rewind_file_upload(void *user) {
  FileUpload *upload = static_cast<FileUpload *>(user);
  if (fseek(upload->stream, 0, SEEK_SET) != 0) return false;
  upload->remaining = upload->size;
  return true;
}

size_t read_memory_upload(char *dest, size_t size, size_t nmemb, void *user) {
  return ReadMemoryCallback(dest, size, nmemb, user);
}

size_t read_memory_upload_and_call(char *dest, size_t size, size_t nmemb, void *user) {
  return ReadMemoryCallbackAndCall(dest, size, nmemb, user);
}

bool rewind_memory_upload(void *user) {
  UploadCursor *upload = static_cast<UploadCursor *>(user);
  upload->data -= upload->total - upload->size;
  upload->size = upload->total;
  return true;
}

size_t write_reply_and_call(char *bytes, size_t size, size_t nmemb, void *user) {
  return WriteMemoryCallbackAndCall(bytes, size, nmemb, user);
}

}  // namespace

// ---------------------------------------------------------------------------
// libcurl callbacks
// ---------------------------------------------------------------------------

size_t WriteMemoryCallback(void *ptr, size_t size, size_t nmemb, void *user) {
  ReplyBuffer *reply = static_cast<ReplyBuffer *>(user);
  size_t chunk = size * nmemb;
  if (reply->limit && chunk > reply->limit - reply->size) {
    reply->failure = kReplyTooLarge;
    return kRefuseChunk;
  }
  if (!reply_reserve(reply, reply->size + chunk + 1)) {
    reply->failure = kReplyOutOfMemory;
    return kRefuseChunk;
  }
  if (chunk) memcpy(reply->data + reply->size, ptr, chunk);
  reply->size += chunk;
  reply->data[reply->size] = '\0';
  return chunk;
}

size_t WriteMemoryCallbackAndCall(void *ptr, size_t size, size_t nmemb, void *user) {
  size_t chunk = WriteMemoryCallback(ptr, size, nmemb, user);
  if (chunk != size * nmemb) return chunk;
  ReplyBuffer *reply = static_cast<ReplyBuffer *>(user);
  // The final length of a reply is unknown here: done stands in for total.
  if (reply->progress) reply->progress(reply->progress_data, 0, reply->size, reply->size);
  return chunk;
}

size_t ReadMemoryCallback(void *ptr, size_t size, size_t nmemb, void *user) {
  UploadCursor *upload = static_cast<UploadCursor *>(user);
  size_t n = size * nmemb;
  if (n > upload->size) n = upload->size;
  if (n) memcpy(ptr, upload->data, n);
  upload->data += n;
  upload->size -= n;
  return n;
}

size_t ReadMemoryCallbackAndCall(void *ptr, size_t size, size_t nmemb, void *user) {
  size_t n = ReadMemoryCallback(ptr, size, nmemb, user);
  UploadCursor *upload = static_cast<UploadCursor *>(user);
  if (upload->progress)
    upload->progress(upload->progress_data, 1, upload->total - upload->size, upload->total);
  return n;
}

// ---------------------------------------------------------------------------
// libcurl GET and POST
// ---------------------------------------------------------------------------

extern "C" {

char *oauth_curl_get(const char *url, const char *query, const char *custom_header) {
  if (!url) return nullptr;
  // A PLAINTEXT signature in the query is the secrets themselves.
  SecretText joined;
  if (query) {
    size_t url_len = strlen(url), query_len = strlen(query);
    joined.reset(static_cast<char *>(xmalloc(url_len + query_len + 2)));
    memcpy(joined.get(), url, url_len);
    joined.get()[url_len] = '?';
    memcpy(joined.get() + url_len + 1, query, query_len + 1);
  }
  TransportRequest request{};
  request.url = query ? joined.get() : url;
  request.header_line = custom_header;
  request.body_kind = kNoBody;
  ReplyBuffer reply = reply_record(nullptr, nullptr);
  return body_of(&request, &reply);
}

char *oauth_curl_post(const char *url, const char *body, const char *custom_header) {
  if (!url || !body) return nullptr;
  TransportRequest request{};
  request.url = url;
  request.header_line = custom_header;
  request.body_kind = kBodyFormText;
  request.body = body;
  ReplyBuffer reply = reply_record(nullptr, nullptr);
  return body_of(&request, &reply);
}

// ---------------------------------------------------------------------------
// libcurl uploads
// ---------------------------------------------------------------------------

char *oauth_curl_post_file(const char *url, const char *filename, size_t file_size,
                           const char *custom_header) {
  if (!url || !filename) return nullptr;
  if (file_size == 0) {
    struct stat info;
    if (stat(filename, &info) != 0) return nullptr;
    file_size = static_cast<size_t>(info.st_size);
  }
  FileStream file(fopen(filename, "r"));
  if (!file) return nullptr;
  // Sizes past what curl_off_t holds cannot be announced; they cannot exist
  // in memory or on a file system either.
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<curl_off_t>::max());
  if (file_size > kMax) file_size = kMax;
  FileUpload upload{file.get(), file_size, file_size};
  TransportRequest request{};
  request.url = url;
  request.header_line = custom_header ? custom_header : kDefaultUploadHeader;
  request.body_kind = kBodyReader;
  request.body_len = file_size;
  request.read_function = read_file_upload;
  request.read_data = &upload;
  request.rewind = rewind_file_upload;
  ReplyBuffer reply = reply_record(nullptr, nullptr);
  return body_of(&request, &reply);
}

char *oauth_curl_send_data_with_callback(const char *url, const char *data, size_t data_len,
                                         const char *custom_header, ProgressCallback progress,
                                         void *progress_data, const char *http_method) {
  if (!url || (!data && data_len)) return nullptr;
  // The caller's bytes are only ever read through this cursor.
  UploadCursor upload{data, data_len, data_len, progress, progress_data};
  TransportRequest request{};
  request.url = url;
  request.method = http_method;
  request.header_line = custom_header ? custom_header : kDefaultUploadHeader;
  request.body_kind = kBodyReader;
  request.body_len = data_len;
  request.read_function = progress ? read_memory_upload_and_call : read_memory_upload;
  request.read_data = &upload;
  request.rewind = rewind_memory_upload;
  if (progress) request.write_function = write_reply_and_call;
  ReplyBuffer reply = reply_record(progress, progress_data);
  return body_of(&request, &reply);
}

char *oauth_curl_post_data(const char *url, const char *data, size_t data_len,
                           const char *custom_header) {
  return oauth_curl_send_data_with_callback(url, data, data_len, custom_header, nullptr, nullptr,
                                            nullptr);
}

char *oauth_curl_send_data(const char *url, const char *data, size_t data_len,
                           const char *custom_header, const char *http_method) {
  return oauth_curl_send_data_with_callback(url, data, data_len, custom_header, nullptr, nullptr,
                                            http_method);
}

char *oauth_curl_post_data_with_callback(const char *url, const char *data, size_t data_len,
                                         const char *custom_header, ProgressCallback progress,
                                         void *progress_data) {
  return oauth_curl_send_data_with_callback(url, data, data_len, custom_header, progress,
                                            progress_data, nullptr);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Shell-command transport (the machinery is in shell_transport.cpp)
// ---------------------------------------------------------------------------

namespace {

// The same limits, defaults included, as the libcurl transport takes.
ShellLimits shell_limits() {
  TransportTimeouts timeouts = transport_timeouts();
  return ShellLimits{timeouts.whole, timeouts.connect};
}

}  // namespace

extern "C" {

char *oauth_escape_shell(const char *text) {
  if (!text) return nullptr;
  size_t quotes = 0, length = 0;
  for (const char *p = text; *p; ++p, ++length)
    if (*p == '\'') ++quotes;
  char *escaped = static_cast<char *>(xmalloc(length + 3 * quotes + 1));
  char *out = escaped;
  // Inside a single-quoted word, '\'' ends the word, adds one literal quote
  // and opens the word again.
  for (const char *p = text; *p; ++p) {
    *out++ = *p;
    if (*p == '\'') {
      *out++ = '\\';
      *out++ = '\'';
      *out++ = '\'';
    }
  }
  *out = '\0';
  return escaped;
}

char *oauth_exec_shell(const char *command) { return shell_capture(command); }

char *oauth_exec_post(const char *url, const char *body) {
  if (!url || !body) return nullptr;
  ShellLimits limits = shell_limits();
  return shell_send("OAUTH_HTTP_CMD", url, body, &limits);
}

char *oauth_exec_get(const char *url, const char *query) {
  if (!url) return nullptr;
  ShellLimits limits = shell_limits();
  if (!query) return shell_send("OAUTH_HTTP_GET_CMD", url, nullptr, &limits);
  size_t url_len = strlen(url), query_len = strlen(query);
  // A PLAINTEXT signature in the query is the secrets themselves.
  SecretText joined(static_cast<char *>(xmalloc(url_len + query_len + 2)));
  memcpy(joined.get(), url, url_len);
  joined.get()[url_len] = '?';
  memcpy(joined.get() + url_len + 1, query, query_len + 1);
  return shell_send("OAUTH_HTTP_GET_CMD", joined.get(), nullptr, &limits);
}

// ---------------------------------------------------------------------------
// Transport front
// ---------------------------------------------------------------------------

char *oauth_http_get(const char *url, const char *query) {
  return oauth_curl_get(url, query, nullptr);
}

char *oauth_http_get2(const char *url, const char *query, const char *custom_header) {
  return oauth_curl_get(url, query, custom_header);
}

char *oauth_http_post(const char *url, const char *body) {
  return oauth_curl_post(url, body, nullptr);
}

char *oauth_http_post2(const char *url, const char *body, const char *custom_header) {
  return oauth_curl_post(url, body, custom_header);
}

char *oauth_post_file(const char *url, const char *filename, size_t file_size,
                      const char *custom_header) {
  return oauth_curl_post_file(url, filename, file_size, custom_header);
}

char *oauth_post_data(const char *url, const char *data, size_t data_len,
                      const char *custom_header) {
  return oauth_curl_send_data_with_callback(url, data, data_len, custom_header, nullptr, nullptr,
                                            nullptr);
}

char *oauth_send_data(const char *url, const char *data, size_t data_len, const char *custom_header,
                      const char *http_method) {
  return oauth_curl_send_data_with_callback(url, data, data_len, custom_header, nullptr, nullptr,
                                            http_method);
}

char *oauth_post_data_with_callback(const char *url, const char *data, size_t data_len,
                                    const char *custom_header, ProgressCallback progress,
                                    void *progress_data) {
  return oauth_curl_send_data_with_callback(url, data, data_len, custom_header, progress,
                                            progress_data, nullptr);
}

}  // extern "C"
