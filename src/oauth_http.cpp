// SPDX-License-Identifier: MIT
// The HTTP unit: libcurl requests and uploads, the shell-command transport,
// and the transport-neutral front functions.
//
// Sections, in file order:
//   Environment-driven options  set_common_options (every request, last)
//   libcurl callbacks           WriteMemoryCallback into a ReplyBuffer,
//                               ReadMemoryCallback from an UploadCursor
//   libcurl GET and POST        oauth_curl_get, oauth_curl_post
//   libcurl uploads             oauth_curl_post_file,
//                               oauth_curl_send_data_with_callback
//   Shell-command transport     oauth_exec_post, oauth_exec_get
//                               -> run_template -> fill_command_template
//   Transport front             oauth_http_*, oauth_post_*, oauth_send_data
// A libcurl request: new_handle -> options -> set_common_options -> perform.
#include "oauth_http.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "handles.h"
#include "kelvorin.h"
#include "shell_transport.h"
#include "text.h"
#include "xmalloc.h"

namespace {

constexpr const char kUserAgent[] = "kelvorin-agent/1.0.1";
constexpr const char kDefaultUploadHeader[] = "Content-Type: image/jpeg;";

CurlHandle new_handle() { return CurlHandle(curl_easy_init()); }

// A list of exactly one line, or no list at all when line is null. A failed
// append leaves the request without the line: the request still goes out.
HeaderList one_line_list(const char *line) {
  return HeaderList(line ? curl_slist_append(nullptr, line) : nullptr);
}

// ---------------------------------------------------------------------------
// Environment-driven options
// ---------------------------------------------------------------------------

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// A numeric option takes effect only when its variable holds a whole decimal
// number (blanks around it allowed) that fits a long. atol would read "yes",
// "true" or "" as 0 and so, for CURLOPT_SSL_VERIFYPEER, switch peer
// verification off by accident; anything else keeps libcurl's default.
bool env_whole_number(const char *name, long *value) {
  const char *text = getenv(name);
  if (!text) return false;
  const char *p = text;
  while (is_blank(*p)) ++p;
  const char *digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char *end = nullptr;
  long parsed = strtol(p, &end, 10);
  if (errno == ERANGE) return false;
  while (is_blank(*end)) ++end;
  if (*end != '\0') return false;
  *value = parsed;
  return true;
}

void set_numeric_option(CURL *curl, CURLoption option, const char *name) {
  long value = 0;
  if (env_whole_number(name, &value)) curl_easy_setopt(curl, option, value);
}

// The options every request sets last, read from the environment each time
// so that a change applies to the next request.
void set_common_options(CURL *curl) {
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Requests may run on several threads at once: keep libcurl away from
  // process-wide signal dispositions (it would otherwise swap the SIGPIPE
  // handler around each transfer, which races between threads). The
  // threaded resolver needs no SIGALRM for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (getenv("CURLOPT_PROXYAUTH"))
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  set_numeric_option(curl, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER");
  if (const char *ca_file = getenv("CURLOPT_CAINFO"))
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
  set_numeric_option(curl, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION");
  // libcurl before 8.3 follows redirects without limit, so a server that
  // redirects to itself would hold the caller for ever; 30 is the limit
  // later libcurl applies by default.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
  set_numeric_option(curl, CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR");
  set_numeric_option(curl, CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT");
  set_numeric_option(curl, CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT");
}

// Runs the prepared transfer. On success the reply block (null when no body
// byte came) passes to the caller; on failure it is released.
char *perform(CURL *curl, ReplyBuffer *reply) {
  CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    free(reply->data);
    return nullptr;
  }
  return reply->data;
}

ReplyBuffer reply_record(ProgressCallback progress, void *progress_data) {
  return ReplyBuffer{nullptr, 0, progress, progress_data};
}

curl_off_t as_curl_size(size_t size) {
  // Sizes past what curl_off_t holds cannot be announced; they cannot exist
  // in memory or on a file system either.
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<curl_off_t>::max());
  return static_cast<curl_off_t>(size > kMax ? kMax : size);
}

// A file upload sends exactly the announced number of bytes: libcurl's
// default read function would keep reading a longer file past the
// Content-Length it sent (RFC 9112, 6.2), and on a shorter one the server
// would wait for bytes that never come. Ending early fails the request.
struct FileUpload {
  FILE *stream;
  size_t remaining;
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

}  // namespace

// ---------------------------------------------------------------------------
// libcurl callbacks
// ---------------------------------------------------------------------------

size_t WriteMemoryCallback(void *ptr, size_t size, size_t nmemb, void *user) {
  ReplyBuffer *reply = static_cast<ReplyBuffer *>(user);
  size_t chunk = size * nmemb;
  reply->data = static_cast<char *>(xrealloc(reply->data, reply->size + chunk + 1));
  if (chunk) memcpy(reply->data + reply->size, ptr, chunk);
  reply->size += chunk;
  reply->data[reply->size] = '\0';
  return chunk;
}

size_t WriteMemoryCallbackAndCall(void *ptr, size_t size, size_t nmemb, void *user) {
  size_t chunk = WriteMemoryCallback(ptr, size, nmemb, user);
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
  HeapText joined;
  if (query) {
    size_t url_len = strlen(url), query_len = strlen(query);
    joined.reset(static_cast<char *>(xmalloc(url_len + query_len + 2)));
    memcpy(joined.get(), url, url_len);
    joined.get()[url_len] = '?';
    memcpy(joined.get() + url_len + 1, query, query_len + 1);
  }
  ReplyBuffer reply = reply_record(nullptr, nullptr);
  CurlHandle curl = new_handle();
  if (!curl) return nullptr;
  HeaderList headers = one_line_list(custom_header);
  curl_easy_setopt(curl.get(), CURLOPT_URL, query ? joined.get() : url);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  set_common_options(curl.get());
  return perform(curl.get(), &reply);
}

char *oauth_curl_post(const char *url, const char *body, const char *custom_header) {
  if (!url || !body) return nullptr;
  ReplyBuffer reply = reply_record(nullptr, nullptr);
  CurlHandle curl = new_handle();
  if (!curl) return nullptr;
  HeaderList headers = one_line_list(custom_header);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  set_common_options(curl.get());
  return perform(curl.get(), &reply);
}

// ---------------------------------------------------------------------------
// libcurl uploads
// ---------------------------------------------------------------------------

char *oauth_curl_post_file(const char *url, const char *filename, size_t file_size,
                           const char *custom_header) {
  if (!url || !filename) return nullptr;
  HeaderList headers = one_line_list(custom_header ? custom_header : kDefaultUploadHeader);
  if (file_size == 0) {
    struct stat info;
    if (stat(filename, &info) != 0) return nullptr;
    file_size = static_cast<size_t>(info.st_size);
  }
  FileStream file(fopen(filename, "r"));
  if (!file) return nullptr;
  ReplyBuffer reply = reply_record(nullptr, nullptr);
  CurlHandle curl = new_handle();
  if (!curl) return nullptr;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, as_curl_size(file_size));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  FileUpload upload{file.get(), file_size};
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_file_upload);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  set_common_options(curl.get());
  return perform(curl.get(), &reply);
}

char *oauth_curl_send_data_with_callback(const char *url, const char *data, size_t data_len,
                                         const char *custom_header, ProgressCallback progress,
                                         void *progress_data, const char *http_method) {
  if (!url || (!data && data_len)) return nullptr;
  HeaderList headers = one_line_list(custom_header ? custom_header : kDefaultUploadHeader);
  // The caller's bytes are only ever read through this cursor.
  UploadCursor upload{data, data_len, data_len, progress, progress_data};
  ReplyBuffer reply = reply_record(progress, progress_data);
  CurlHandle curl = new_handle();
  if (!curl) return nullptr;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  if (http_method) curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, http_method);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, as_curl_size(data_len));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION,
                   progress ? ReadMemoryCallbackAndCall : ReadMemoryCallback);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                   progress ? WriteMemoryCallbackAndCall : WriteMemoryCallback);
  set_common_options(curl.get());
  return perform(curl.get(), &reply);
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

ShellLimits shell_limits() {
  ShellLimits limits{0, 0};
  env_whole_number("CURLOPT_TIMEOUT", &limits.max_time);
  env_whole_number("CURLOPT_CONNECTTIMEOUT", &limits.connect_timeout);
  return limits;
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
