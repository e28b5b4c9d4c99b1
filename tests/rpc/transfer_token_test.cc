#include "rpc/transfer_token.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vigil {
namespace {

using testing::TempDir;

TEST(TransferToken, LivesBesideTheConfigurationFile) {
  EXPECT_EQ(TransferTokenPath("/opt/agent/etc/cfg.json"), "/opt/agent/etc/transfer.token");
  EXPECT_EQ(TransferTokenPath("cfg.json"), "transfer.token");
}

TEST(TransferToken, ReadsTenDigitsAndNeverEchoesABadValue) {
  TempDir dir;
  struct Case {
    const char* content;
    bool ok;
    const char* token;
  } cases[] = {
      {"0123456789\n", true, "0123456789"},
      {"  9876543210 \r\n", true, "9876543210"},
      {"s3cr3t-value", false, "s3cr3t-value"},
      {"12345", false, "12345"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto path = dir.Write("transfer.token", c.content).string();
    std::string token, err;
    EXPECT_EQ(LoadTransferToken(path, token, err), c.ok) << c.content;
    EXPECT_EQ(token, c.token);
    if (!c.ok) {
      EXPECT_NE(err.find(path), std::string::npos) << err;
      if (*c.content) {
        EXPECT_EQ(err.find(c.content), std::string::npos) << err;
      }
    }
  }
  std::string token, err;
  EXPECT_FALSE(LoadTransferToken((dir.path() / "absent").string(), token, err));
  EXPECT_NE(err.find("absent"), std::string::npos);
}

}  // namespace
}  // namespace vigil
