#include <curl/curl.h>

#include <csignal>

#include "agent/runtime.h"
#include "common/log.h"

int main(int argc, char** argv) {
  // For the whole life of the process: a log line written to a standard error whose reader
  // has gone must fail as a write, not end a root daemon. Tools the agent runs get the
  // default disposition back (common/process resets every signal in the child).
  std::signal(SIGPIPE, SIG_IGN);
  // Once per process, before anything else can start a thread: libcurl's global set-up is
  // not thread-safe, and calling it here keeps the first request from paying for it.
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    quillmere::log::Errorf("curl init error: {}", curl_easy_strerror(rc));
    return 1;
  }
  const int status = quillmere::agent::Main(argc, argv);
  curl_global_cleanup();
  return status;
}
