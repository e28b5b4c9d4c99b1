// The presence and digest check of one script with its download, against a real HTTP
// server on loopback: what ends up in the plugin directory, and what never does.
#include "plugin/script_fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "plugin/file_digest.h"
#include "plugin/verified_copy.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::EntryMode;
using test_support::LoopbackHttpServer;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::TestPki;

constexpr const char* kGood = "#!/bin/sh\necho '[]'\n";
constexpr const char* kOld = "#!/bin/sh\necho old\n";

class ScriptFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    www_.Write("good.sh", kGood);
    www_.Write("sub/good.sh", kGood);
    // 100 MiB that never fit the bound.
    http_.server().Get("/huge.sh", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= (size_t{100} << 20)) {
          sink.done();
          return true;
        }
        static const std::string chunk(1 << 20, 'h');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    http_.ServeDirectory(www_.str());
    http_.Start();
  }

  std::string Dir() const { return dir_.str() + "/"; }
  std::string Prefix() const { return http_.Url("/"); }
  absl::Status Check(const std::string& name, const std::string& md5, std::string prefix = "") {
    return checkScript(prefix.empty() ? Prefix() : prefix, Dir(), name, md5);
  }
  // Entries of the plugin directory.
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }

  TempDir www_, dir_, outside_;
  LoopbackHttpServer http_;
};

TEST_F(ScriptFetchTest, AbsentScriptIsDownloadedVerifiedAndMadeExecutable) {
  test_support::LogCapture log;
  ASSERT_TRUE(Check("good.sh", Md5Hex(kGood)).ok());
  EXPECT_EQ(ReadFile(dir_.path() / "good.sh"), kGood);
  EXPECT_EQ(EntryMode(dir_.path() / "good.sh"), S_IFREG | 0755);
  EXPECT_EQ(Entries(), std::set<std::string>{"good.sh"});
  EXPECT_TRUE(log.WaitFor("[plugins][checkScript] script " + Dir() + "good.sh not exists,download it success"));

  // Present with its digest: not fetched again.
  const size_t fetched = http_.Paths().size();
  ASSERT_TRUE(Check("good.sh", Md5Hex(kGood)).ok());
  EXPECT_EQ(http_.Paths().size(), fetched);
  EXPECT_TRUE(
      log.WaitFor("[plugins][checkScript] script good.sh md5sum: " + Md5Hex(kGood) + ", checksum: " + Md5Hex(kGood)));
}

TEST_F(ScriptFetchTest, ADifferentScriptIsReplacedOnlyByTheExpectedOne) {
  dir_.Write("good.sh", kOld);
  ASSERT_TRUE(Check("good.sh", Md5Hex(kGood)).ok());
  EXPECT_EQ(ReadFile(dir_.path() / "good.sh"), kGood);
  EXPECT_EQ(EntryMode(dir_.path() / "good.sh"), S_IFREG | 0755);

  // The server delivers something else than the digest says: the script stays as it was.
  dir_.Write("good.sh", kOld);
  ::chmod((dir_.path() / "good.sh").c_str(), 0644);
  absl::Status st = Check("good.sh", Md5Hex("another script"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(Md5Hex(kGood)), absl::string_view::npos) << st;
  EXPECT_NE(st.message().find(Md5Hex("another script")), absl::string_view::npos) << st;
  EXPECT_EQ(ReadFile(dir_.path() / "good.sh"), kOld);
  EXPECT_EQ(EntryMode(dir_.path() / "good.sh"), S_IFREG | 0644);
  EXPECT_EQ(Entries(), std::set<std::string>{"good.sh"});
}

struct FailedDownload {
  const char* name;
  const char* file;
  std::string prefix;  // empty: the server's root
  const char* error;   // part of the error text
};

TEST_F(ScriptFetchTest, FailedDownloadsLeaveNothingBehind) {
  const FailedDownload cases[] = {
      {"404", "nothing.sh", "", "download script failed, StatusCode:404"},
      {"prefix without a slash", "good.sh", http_.Url("/sub"), "download script failed, StatusCode:404"},
      {"100 MiB", "huge.sh", "", "larger than 67108864 bytes"},
      {"nobody listening", "good.sh", "http://127.0.0.1:1/", "127.0.0.1:1/good.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write(c.file, kOld);  // a good script of another version is there
    absl::Status st = Check(c.file, Md5Hex(kGood), c.prefix);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), absl::string_view::npos) << st;
    EXPECT_EQ(ReadFile(dir_.path() / c.file), kOld);
    EXPECT_EQ(Entries(), std::set<std::string>{c.file});
    fs::remove(dir_.path() / c.file);
  }
  // The prefix is joined as it is: "/sub" + "good.sh" asked for "/subgood.sh".
  auto paths = http_.Paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/subgood.sh"), paths.end());
}

TEST_F(ScriptFetchTest, ALinkInThePluginDirectoryIsReplacedNeverFollowed) {
  auto target = outside_.Write("precious", kGood);  // even with the expected content
  fs::create_symlink(target, dir_.path() / "good.sh");
  ASSERT_TRUE(Check("good.sh", Md5Hex(kGood)).ok());
  EXPECT_EQ(EntryMode(dir_.path() / "good.sh"), S_IFREG | 0755);
  EXPECT_EQ(ReadFile(target), kGood);
  EXPECT_EQ(EntryMode(target), S_IFREG | 0644);  // not made executable through the link

  // A dangling link to a path outside is not written through either.
  fs::remove(dir_.path() / "good.sh");
  fs::create_symlink(outside_.path() / "created", dir_.path() / "good.sh");
  ASSERT_TRUE(Check("good.sh", Md5Hex(kGood)).ok());
  EXPECT_FALSE(fs::exists(outside_.path() / "created"));
  EXPECT_EQ(EntryMode(dir_.path() / "good.sh"), S_IFREG | 0755);
}

TEST_F(ScriptFetchTest, NamesThatAreNotPlainFileNamesAreRefused) {
  for (const char* name : {"../x.sh", "", "..", "a/b"}) {
    EXPECT_EQ(Check(name, Md5Hex(kGood)).code(), absl::StatusCode::kInvalidArgument) << name;
  }
  EXPECT_TRUE(http_.Paths().empty());
}

// The private copy a run executes: made only from bytes whose digest is the expected one,
// in a folder of the agent's alone, and never written again once in place.
TEST_F(ScriptFetchTest, TheCopyToRunHoldsOnlyCheckedBytes) {
  const std::string lib = "data\n";
  ASSERT_TRUE(Check("good.sh", Md5Hex(kGood)).ok());
  dir_.Write("lib.txt", lib);
  const std::string id = Md5Hex(kGood) + "," + Md5Hex(lib);
  auto path = PrepareVerifiedCopy(Dir(), id, {"good.sh", "lib.txt"}, {Md5Hex(kGood), Md5Hex(lib)});
  ASSERT_TRUE(path.ok()) << path.status();
  const fs::path folder = dir_.path() / ".verified" / VerifiedFolderName(id);
  EXPECT_EQ(*path, Dir() + ".verified/" + VerifiedFolderName(id) + "/good.sh");
  EXPECT_EQ(ReadFile(folder / "good.sh"), kGood);
  EXPECT_EQ(ReadFile(folder / "lib.txt"), lib);  // companions sit beside the script
  EXPECT_EQ(EntryMode(folder.parent_path()) & 07777, 0700u);
  EXPECT_EQ(EntryMode(folder) & 07777, 0700u);

  // Swapped in the plugin directory after the check: the copy in place stays as checked.
  dir_.Write("good.sh", kOld);
  ASSERT_TRUE(PrepareVerifiedCopy(Dir(), id, {"good.sh", "lib.txt"}, {Md5Hex(kGood), Md5Hex(lib)}).ok());
  EXPECT_EQ(ReadFile(folder / "good.sh"), kGood);

  // Swapped before a first copy: refused, and nothing is put in place.
  const std::string other = Md5Hex(kGood) + ",x";
  auto refused = PrepareVerifiedCopy(Dir(), other, {"good.sh"}, {Md5Hex(kGood)});
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kDataLoss) << refused.status();
  EXPECT_FALSE(fs::exists(dir_.path() / ".verified" / VerifiedFolderName(other) / "good.sh"));

  // Copies of identities no longer listed go; the others stay.
  RemoveStaleVerifiedCopies(Dir(), {id});
  EXPECT_TRUE(fs::exists(folder / "good.sh"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".verified" / VerifiedFolderName(other)));
  RemoveStaleVerifiedCopies(Dir(), {});
  EXPECT_FALSE(fs::exists(folder));
}

// A folder for copies that someone else prepared (or that others may write) is not used.
TEST_F(ScriptFetchTest, AVerifiedFolderOthersMayWriteIsRefused) {
  ASSERT_TRUE(Check("good.sh", Md5Hex(kGood)).ok());
  fs::create_directory(dir_.path() / ".verified");
  fs::permissions(dir_.path() / ".verified", fs::perms::all);
  auto path = PrepareVerifiedCopy(Dir(), Md5Hex(kGood), {"good.sh"}, {Md5Hex(kGood)});
  EXPECT_EQ(path.status().code(), absl::StatusCode::kPermissionDenied) << path.status();
}

// A 64-digit expected digest is SHA-256, for the check, the download and the copy to run;
// any other length stays MD5.
TEST_F(ScriptFetchTest, ASixtyFourDigitDigestIsSha256) {
  EXPECT_EQ(AlgorithmOfChecksum(Sha256Hex(kGood)), DigestAlgorithm::kSha256);
  EXPECT_EQ(AlgorithmOfChecksum(Md5Hex(kGood)), DigestAlgorithm::kMd5);
  EXPECT_EQ(AlgorithmOfChecksum(std::string(63, 'a') + "g"), DigestAlgorithm::kMd5);
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const std::string sha = Sha256Hex(kGood);
  ASSERT_TRUE(Check("good.sh", sha).ok());  // downloaded
  EXPECT_EQ(ReadFile(dir_.path() / "good.sh"), kGood);
  const size_t fetched = http_.Paths().size();
  ASSERT_TRUE(Check("good.sh", sha).ok());  // present with its digest
  EXPECT_EQ(http_.Paths().size(), fetched);

  // Another script's SHA-256: the download does not match, and what was there stays.
  absl::Status st = Check("good.sh", Sha256Hex("another script"));
  EXPECT_EQ(st.code(), absl::StatusCode::kDataLoss) << st;
  EXPECT_NE(st.message().find(sha), absl::string_view::npos) << st;
  EXPECT_EQ(ReadFile(dir_.path() / "good.sh"), kGood);

  auto path = PrepareVerifiedCopy(Dir(), sha, {"good.sh"}, {sha});
  ASSERT_TRUE(path.ok()) << path.status();
  EXPECT_EQ(ReadFile(*path), kGood);
}

// Downloads from an https prefix: the server must present a certificate for its name that
// chains to the system's CAs or to the trusted CA given (the servers' CA of `tls`).
TEST_F(ScriptFetchTest, AnHttpsServerIsVerified) {
  TestPki pki;
  const std::string ca = pki.MakeCa("servers");
  const std::string other_ca = pki.MakeCa("other");
  const auto good =
      pki.Issue("servers", "good", "scripts.example", std::chrono::hours(-1), std::chrono::hours(24), true);
  const auto wrong_name = pki.Issue("servers", "name", "elsewhere.example");
  const auto expired =
      pki.Issue("servers", "expired", "scripts.example", std::chrono::hours(-48), std::chrono::hours(-24), true);
  struct Case {
    const char* name;
    test_support::CertFiles served;
    std::string trusted;  // PEM file of the trusted CA; empty: the system's CAs only
    const char* error;    // part of the error; empty: the download succeeds
  };
  const Case cases[] = {
      {"the trusted CA", good, ca, ""},
      {"the system's CAs only", good, "", "certificate is refused: unable to get local issuer certificate"},
      {"another CA", good, other_ca, "certificate is refused: unable to get local issuer certificate"},
      {"a certificate for another name", wrong_name, ca, "certificate is refused: it does not name the host"},
      {"an expired certificate", expired, ca, "certificate is refused: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer https(c.served.cert, c.served.key);
    https.ServeDirectory(www_.str());
    https.Start();
    ScriptFetchOptions options;
    if (!c.trusted.empty()) options.trusted_ca_pem = ReadFile(c.trusted);
    absl::Status st = checkScript(https.Url("/"), Dir(), "good.sh", Md5Hex(kGood), options);
    const bool ok = std::string(c.error).empty();
    EXPECT_EQ(st.ok(), ok) << st;
    EXPECT_NE(st.message().find(c.error), absl::string_view::npos) << st;
    EXPECT_EQ(fs::exists(dir_.path() / "good.sh"), ok);
    EXPECT_EQ(https.Paths().size(), ok ? 1u : 0u);  // a refused server is never asked
    fs::remove(dir_.path() / "good.sh");
  }
}

}  // namespace
}  // namespace vigil
