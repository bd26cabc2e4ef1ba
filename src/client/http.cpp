// libcurl underneath the client: one multi handle whose connection cache lives as long as
// the client, transfers driven with curl_multi_poll together with the run context's
// descriptor, the status line kept as the server sent it, and every answer's body bounded
// while it arrives.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "client/internal.h"
#include "common/strings.h"

namespace quillmere::client {
namespace {

struct Exchange {
  HTTPResponse response;
  bool readBody = false;
  bool failedStatus = false;  // the current status line is 300 or higher
  std::size_t maxBody = kMaxAnswerBytes;
  std::size_t maxWire = 0;   // compressed answers: the most body bytes as sent
  std::size_t received = 0;  // body bytes of the current answer, kept or not
};

// The value of a header line named `name` (any letter case), blanks and the line end around
// it removed; nothing for a line of another header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !strings::EqualFold(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

// The status text of a status line: everything after the first blank, without leading
// blanks and the line end ("HTTP/1.1 503 Service Unavailable\r\n" -> "503 Service
// Unavailable"). Every new status line (after a 1xx) replaces the previous one. The reason
// phrase is the server's text, so it is kept clipped: errors and log lines cite it.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* exchange = static_cast<Exchange*>(userData);
  std::string_view line(data, size * count);
  if (strings::HasPrefix(line, "HTTP/")) {
    std::size_t blank = line.find(' ');
    std::string_view status = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
    while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) {
      status.remove_suffix(1);
    }
    exchange->response.status = strings::Clip(status);
    exchange->response.body.clear();
    exchange->response.etag.clear();
    exchange->received = 0;
    exchange->failedStatus = !strings::HasPrefix(status, "1") && !strings::HasPrefix(status, "2");
  } else if (std::optional<std::string_view> etag = headerValue(line, "etag")) {
    exchange->response.etag.assign(*etag);
  }
  return size * count;
}

// The body is kept in one buffer of the ceiling's size, taken when its first bytes come. A
// buffer grown step by step leaves its earlier steps in the heap, about twice the body at
// the ceiling; the pages of this one that nothing is written to are never touched, so they
// cost no memory, and it never moves.
void keepBody(std::string& body, std::size_t ceiling, std::string_view data) {
  if (body.capacity() < ceiling) body.reserve(ceiling);
  body.append(data);
}

// Bodies of failed answers and of calls without a result are drained unread, so the
// connection stays reusable; but no body, read or drained, goes past the ceiling: a server
// that never ends its answer must neither grow the agent nor hold it until the time-out.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* exchange = static_cast<Exchange*>(userData);
  const std::size_t length = size * count;
  if (length > exchange->maxBody - exchange->received) {
    exchange->response.tooLarge = true;
    return 0;  // less than was handed over: libcurl ends the transfer
  }
  exchange->received += length;
  if (exchange->readBody && !exchange->failedStatus) {
    keepBody(exchange->response.body, exchange->maxBody, std::string_view(data, length));
  }
  return length;
}

// A compressed body is bounded as it comes too: a stream of empty deflate blocks decodes to
// nothing, so the decoded ceiling alone would let it hold the agent until the time-out.
// libcurl counts the body's bytes as received, before decoding.
int onProgress(void* userData, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(userData);
  if (downloaded < 0 || static_cast<std::size_t>(downloaded) <= exchange->maxWire) return 0;
  exchange->response.tooLarge = true;
  return 1;  // libcurl ends the transfer
}

// "POST /agent/servers/42/logs": what a transport error names (the URL's path, never its
// host or user information).
std::string requestLabel(const HTTPRequest& req) {
  std::string_view url = req.url;
  std::size_t scheme = url.find("://");
  std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return req.method + " " + std::string(path == std::string_view::npos ? "/" : url.substr(path));
}

Status setHeaders(CURL* easy, const std::vector<std::string>& headers, CurlSlistPtr& list) {
  list.reset();
  for (const std::string& header : headers) {
    // The head of a list stays where it is; only the first append makes one. On failure
    // the list is left as it was, and still owned.
    curl_slist* head = curl_slist_append(list.get(), header.c_str());
    if (head == nullptr) return Fail("out of memory building request headers");
    if (!list) list.reset(head);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  return {};
}

// The body is sent from the caller's buffer, not copied. libcurl would add
// "Expect: 100-continue" to large bodies; the agent sends no such header.
void applyMethodAndBody(CURL* easy, const HTTPRequest& req, std::vector<std::string>& headers) {
  if (req.body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size is set just above
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    headers.emplace_back("Expect:");
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

}  // namespace

Error answerTooLargeError(std::size_t limit) {
  return Error("answer larger than " + std::to_string(limit) + " bytes", Errc::Decode);
}

std::string curlErrorText(CURLcode code, const char* errorBuffer) {
  if (errorBuffer != nullptr && errorBuffer[0] != '\0') {
    std::string text(errorBuffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

void applyBaseOptions(CURL* easy, const std::string& url, char* errorBuffer, Proxy proxy) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  if (proxy == Proxy::None) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
}

Status checkRequestURL(std::string_view url) {
  const CPtr<CURLU, curl_url_cleanup> handle(curl_url());
  if (!handle) return Fail("out of memory parsing a url");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Error(std::string("parse url: ") + curl_url_strerror(rc)));
  }
  char* rawScheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK) {
    return Fail("parse url: no scheme");
  }
  const CPtr<char, curl_free> scheme(rawScheme);
  const std::string lower = strings::ToLower(scheme.get());
  if (lower != "http" && lower != "https") {
    return Fail("unsupported protocol scheme " + strings::Quote(lower));
  }
  return {};
}

AttachedTransfer::AttachedTransfer(CURLM* multi, CURL* easy) noexcept
    : multi_(multi), easy_(easy), attached_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}

AttachedTransfer::~AttachedTransfer() {
  if (attached_) curl_multi_remove_handle(multi_, easy_);
}

StatusOr<CURLcode> driveTransfer(CURLM* multi, CURL* easy, const Context& ctx) {
  // Not even attached when the stop came first: a stopped cycle's requests fail at once.
  if (ctx.done()) return Fail(CanceledError());
  return AttachedTransfer(multi, easy).run(ctx);
}

StatusOr<CURLcode> AttachedTransfer::run(const Context& ctx) {
  if (ctx.done()) return Fail(CanceledError());
  if (!attached_) return Fail("cannot start transfer");
  CURLM* multi = multi_;
  CURL* easy = easy_;
  curl_waitfd stop{};
  stop.fd = ctx.fd();
  stop.events = CURL_WAIT_POLLIN;
  const unsigned extra = ctx.fd() >= 0 ? 1 : 0;
  for (;;) {
    int running = 0;
    if (CURLMcode rc = curl_multi_perform(multi, &running); rc != CURLM_OK) {
      return Fail(std::string("transfer: ") + curl_multi_strerror(rc));
    }
    if (running == 0) break;
    if (CURLMcode rc = curl_multi_poll(multi, extra ? &stop : nullptr, extra, 1000, nullptr);
        rc != CURLM_OK) {
      return Fail(std::string("transfer: ") + curl_multi_strerror(rc));
    }
    if (ctx.done()) return Fail(CanceledError());
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
  }
  return Fail("transfer ended without a result");
}

StatusOr<std::unique_ptr<HTTPTransport>> HTTPTransport::Make(std::shared_ptr<const TLSConfig> tls,
                                                             Proxy proxy) {
  auto transport = std::make_unique<HTTPTransport>();
  transport->multi.reset(curl_multi_init());
  transport->easy.reset(curl_easy_init());
  if (!transport->multi || !transport->easy) return Fail("cannot create http client");
  transport->tls = std::move(tls);
  transport->proxy = proxy;
  return transport;
}

StatusOr<HTTPResponse> HTTPTransport::Do(const Context& ctx, const HTTPRequest& req,
                                         bool readBody) {
  CURL* h = easy.get();
  curl_easy_reset(h);
  Exchange exchange;
  exchange.readBody = readBody;
  exchange.maxBody = req.maxAnswerBytes;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CurlSlistPtr headerList;

  applyBaseOptions(h, req.url, errorBuffer, proxy);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  applyTLS(h, tls.get());
  // libcurl decodes before the body callback sees a byte, so the ceiling counts decoded bytes
  // and a small compressed body cannot grow past it.
  if (req.acceptCompressed) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Deflate's worst case adds about 5 bytes per 16 KiB: an eighth more is room enough.
    exchange.maxWire = req.maxAnswerBytes + req.maxAnswerBytes / 8;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  std::vector<std::string> headers = req.headers;
  applyMethodAndBody(h, req, headers);
  RETURN_IF_ERROR(setHeaders(h, headers, headerList));

  StatusOr<CURLcode> result = driveTransfer(multi.get(), h, ctx);
  const std::string label = requestLabel(req);
  if (!result) {
    return Fail(Error(label + ": " + result.error().text(), result.error(), Errc::Transport));
  }
  if (exchange.response.tooLarge) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.response.statusCode);
    std::string().swap(exchange.response.body);  // hands the memory back at once
    return std::move(exchange.response);
  }
  if (*result != CURLE_OK) {
    return Fail(Error(label + ": " + curlErrorText(*result, errorBuffer), Errc::Transport));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.response.statusCode);
  if (!readBody || exchange.response.statusCode >= 300) exchange.response.body.clear();
  return std::move(exchange.response);
}

}  // namespace quillmere::client
