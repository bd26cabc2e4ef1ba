// The agent's key made once for a whole suite, and what the identity tests read back: PEM
// blocks, file text and modes. Shared by the client's identity tests and the agent's
// enrollment tests, which certify that key.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "../common/temp_dir.h"
#include "client/client.h"
#include "common/files.h"

namespace quillmere::test {

inline void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  auto data = files::ReadFile(path, files::kMaxGrowingFileBytes);
  EXPECT_TRUE(data.has_value()) << path;
  return data.value_or("");
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The first PEM block of `pem`: its type, headers and DER bytes; and how many blocks there are.
struct PemBlock {
  std::string type, header;
  std::string der;
  int blocks = 0;
};
inline PemBlock decodePem(const std::string& pem) {
  PemBlock out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    if (out.blocks++ == 0) {
      out.type = name;
      out.header = header;
      out.der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

// One key for the whole suite: generation takes a while and is itself tested once.
class SuiteKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyDir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(client::generateKey(*keyDir_ / "agent.key").has_value());
  }
  static void TearDownTestSuite() { keyDir_.reset(); }
  static std::string keyPath() { return *keyDir_ / "agent.key"; }
  static inline std::unique_ptr<TempDir> keyDir_;
  TempDir dir_;
};

}  // namespace quillmere::test
