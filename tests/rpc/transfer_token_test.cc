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
      {"s3cr3t-value", false, ""},
      {"12345", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto path = dir.Write("transfer.token", c.content).string();
    absl::StatusOr<std::string> token = LoadTransferToken(path);
    EXPECT_EQ(token.ok(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*token, c.token);
    } else {
      std::string err(token.status().message());
      EXPECT_EQ(err, path + " does not hold a token of 10 decimal digits");
      if (*c.content) {
        EXPECT_EQ(err.find(c.content), std::string::npos) << err;
      }
    }
  }
  std::string absent = (dir.path() / "absent").string();
  absl::StatusOr<std::string> token = LoadTransferToken(absent);
  EXPECT_FALSE(token.ok());
  EXPECT_EQ(std::string(token.status().message()), "open " + absent + ": No such file or directory");
}

}  // namespace
}  // namespace vigil
