// The stand-in server as a child process for the client's tests: devserver.py in its
// machine mode, driven by JSON lines over a pipe (see its docstring).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmere::testing {

class DevServerProcess {
 public:
  explicit DevServerProcess(const std::vector<std::string>& args = {}) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(QUILLMERE_DEVSERVER) + "/devserver.py", "--control"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) throw std::runtime_error("spawn devserver");
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
    info_ = nlohmann::json::parse(readLine());
  }

  ~DevServerProcess() {
    if (in_ != nullptr) fclose(in_);  // end of input stops the server
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  std::string url() const { return info_["url"]; }
  std::string caFile() const { return info_["ca_file"]; }
  std::string intermediateFile() const { return info_["intermediate_file"]; }
  std::string token() const { return info_["token"]; }
  int port() const { return info_["port"]; }

  nlohmann::json command(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    if (fputs(line.c_str(), in_) < 0 || fflush(in_) != 0) throw std::runtime_error("write");
    nlohmann::json answer = nlohmann::json::parse(readLine());
    if (!answer.value("ok", false)) throw std::runtime_error(answer.dump());
    return answer;
  }

  // The recorded requests (bodies decoded from base64 into "body").
  std::vector<nlohmann::json> requests(const std::string& path = "") {
    nlohmann::json cmd = {{"op", "requests"}};
    if (!path.empty()) cmd["path"] = path;
    std::vector<nlohmann::json> out;
    const nlohmann::json answer = command(cmd);
    for (nlohmann::json r : answer["requests"]) {
      r["body"] = fromBase64(r["body_b64"]);
      out.push_back(std::move(r));
    }
    return out;
  }
  void clear() { command({{"op", "clear"}}); }
  // The server counts connections and handshakes in its own threads, a moment after the
  // client is done with them: waits (up to 10 s) until `key` reaches `atLeast`.
  int awaitStat(const std::string& key, int atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const int value = stats()[key].get<int>();
      if (value >= atLeast || std::chrono::steady_clock::now() > deadline) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  nlohmann::json stats() { return command({{"op", "stats"}}); }
  void script(const std::string& path, nlohmann::json steps) {
    command({{"op", "script"}, {"path", path}, {"steps", std::move(steps)}});
  }
  void issueClientCert(const std::string& dir, const std::string& serverID,
                       const std::string& keyType = "rsa") {
    command({{"op", "issue_client_cert"},
             {"dir", dir},
             {"server_id", serverID},
             {"key_type", keyType}});
  }
  // The same with a lifetime of `days` from now (0 or less: expired that long ago).
  void issueClientCert(const std::string& dir, const std::string& serverID, double days) {
    command({{"op", "issue_client_cert"},
             {"dir", dir},
             {"server_id", serverID},
             {"key_type", "rsa"},
             {"days", days}});
  }

  // The first value of header `name` (case-insensitive) of a recorded request.
  static std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
      const std::string key = h[0];
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return h[1].get<std::string>();
      }
    }
    return std::nullopt;
  }

 private:
  std::string readLine() {
    std::string line;
    for (int c; (c = fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (line.empty()) throw std::runtime_error("devserver ended");
    return line;
  }

  static std::string fromBase64(const std::string& in) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
      const std::size_t d = alphabet.find(c);
      if (d == std::string::npos) continue;  // padding
      value = (value << 6) | static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((value >> bits) & 0xff));
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  nlohmann::json info_;
};

}  // namespace quillmere::testing
