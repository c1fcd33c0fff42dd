/*
 * Checks how the client's JSON configuration is loaded, saved, encoded and updated, and when a
 * stored token counts as logged in. Load, Save and Update take no path and find the file through
 * HOME, so the fixture points HOME at a temporary directory for each test. Most tests place a file
 * with WriteRaw or Save and then inspect it through Load or as raw bytes. HOME belongs to the
 * whole process, so these tests can't run side by side in one process.
 */
#include "libs/config/config.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "libs/base/rfc3339.h"
#include "apps/cli/commands/context.h"
#include "tests/support/temp_dir.h"

namespace tarvale::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive the change.
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
  }
  // Runs before the members are destroyed, so HOME no longer names the temporary directory when
  // that is removed.
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
  }
  std::string Path() const { return home_ + "/.tarvale/config.json"; }
  // Bypasses Save so that a test can store text that Save would never produce, such as broken
  // JSON.
  void WriteRaw(const std::string& text) {
    ASSERT_TRUE(MkdirAll(home_ + "/.tarvale", 0700));
    ASSERT_TRUE(WriteFileAtomic(Path(), text, 0600));
  }
  testing::TempDir tmp_;
  // Refers to the path held by tmp_, so it must be declared after it.
  const std::string& home_ = tmp_.Path();
  std::string old_home_;
};

// A first start without a file is no error, and loading must not even create the directory.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->APIURL, "");
  EXPECT_EQ(cfg->GatewayURL, "ws://localhost:8081");
  EXPECT_FALSE(cfg->IsLoggedIn());
  struct stat st {};
  EXPECT_NE(stat((home_ + "/.tarvale").c_str(), &st), 0);
}

// Optional fields that are unset are left out, but api_url is written even when empty. The text
// ends at the brace, without a newline.
TEST_F(ConfigTest, MinimalRecordWritesExactlyTwoKeys) {
  Config cfg;
  cfg.GatewayURL = kDefaultGatewayURL;
  ASSERT_TRUE(Save(cfg));
  EXPECT_EQ(*ReadFile(Path()), "{\n  \"api_url\": \"\",\n  \"gateway_url\": \"ws://localhost:8081\"\n}");
  struct stat st {};
  stat(Path().c_str(), &st);
  // The mask removes the file-type bits. The file can hold tokens, so only its owner may read it,
  // and the directory is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat((home_ + "/.tarvale").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Keys follow a fixed order, not the alphabet. The user's preferences appear as {} even when
// nothing is set, and ssh_config is written although its only value is false.
TEST_F(ConfigTest, FullRecordKeyOrderAndEscapes) {
  Config cfg;
  cfg.APIURL = "https://api.example.com";
  cfg.GatewayURL = "wss://gw.example.com";
  cfg.Token = "tok<&>";
  cfg.TokenExpiresAt = "2026-12-14T07:00:00Z";
  cfg.RefreshToken = "ref";
  sdk::UserInfo user;
  user.ID = "u1";
  user.Email = "ada@example.com";
  user.Name = "Ada";
  user.OrgID = "o1";
  user.Role = "owner";
  cfg.User = user;
  cfg.AllowedOrigins = {"http://localhost:3000"};
  cfg.SSHConfig = SSHConfigSettings{false};
  cfg.Insecure = true;
  EXPECT_EQ(Encode(cfg), R"({
  "api_url": "https://api.example.com",
  "gateway_url": "wss://gw.example.com",
  "token": "tok\u003c\u0026\u003e",
  "token_expires_at": "2026-12-14T07:00:00Z",
  "refresh_token": "ref",
  "user": {
    "id": "u1",
    "email": "ada@example.com",
    "name": "Ada",
    "org_id": "o1",
    "role": "owner",
    "preferences": {}
  },
  "allowed_origins": [
    "http://localhost:3000"
  ],
  "ssh_config": {
    "enabled": false
  },
  "insecure": true
})");
  // The two empty strings are treated differently: an empty role drops its key, while
  // last_active_org_id, absent above when never set, is written once it holds a value, even an
  // empty one.
  user.Role = "";
  user.LastActiveOrgID = "";
  user.Preferences.DefaultManifestID = "m1";
  cfg = Config{};
  cfg.User = user;
  EXPECT_NE(Encode(cfg).find(R"("org_id": "o1",
    "last_active_org_id": "",
    "preferences": {
      "default_manifest_id": "m1"
    })"), std::string::npos);
}

// The empty gateway is replaced during Load, so the following Save writes the default into the
// file. Unknown keys are lost at the top level and inside the user alike. With no last active
// organisation given, ActiveOrgID falls back to org_id.
TEST_F(ConfigTest, LoadRoundTripsDropsUnknownKeysAndDefaultsGateway) {
  WriteRaw(R"({"api_url":"https://a.example","gateway_url":"","extra":{"x":1},"token":"t",
              "user":{"id":"u","email":"e","name":"n","org_id":"o","future":true}})");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->GatewayURL, "ws://localhost:8081");
  EXPECT_EQ(cfg->ActiveOrgID(), "o");
  ASSERT_TRUE(Save(*cfg));
  std::string saved = *ReadFile(Path());
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("future"), std::string::npos);
  EXPECT_NE(saved.find("\"gateway_url\": \"ws://localhost:8081\""), std::string::npos);
}

// Covers broken syntax, valid JSON that isn't an object, and fields of the wrong type.
TEST_F(ConfigTest, DamagedFilesAreParseErrors) {
  for (const char* bad : {"{", "[]", "\"text\"", R"({"token": 5})", R"({"user": "x"})"}) {
    WriteRaw(bad);
    auto cfg = Load();
    ASSERT_FALSE(cfg) << bad;
    EXPECT_EQ(cfg.error().Message().rfind("parse config: ", 0), 0u) << cfg.error().Message();
  }
}

// Byte positions count from one: the NUL is byte 1 and the stray bracket in "{]" is byte 2. The
// NUL row passes a length because a plain C string would end at its first byte.
TEST_F(ConfigTest, ParseErrorsAreInTheClientsOwnWords) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "parse config: unexpected end of JSON input"},
      {"{\"api_url\": ", "parse config: unexpected end of JSON input"},
      {std::string("\0{}", 3), "parse config: invalid NUL byte at byte 1 of the JSON input"},
      {"{]", "parse config: invalid JSON: unexpected \"]\" at byte 2"},
      {R"({"token": 5})", "parse config: cannot unmarshal number into a value of type string"},
  };
  for (const auto& c : cases) {
    WriteRaw(c.text);
    auto cfg = Load();
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

// The device never reaches an end and reports no useful size, so the limit has to be enforced
// while reading. 16777216 bytes is 16 MiB.
TEST_F(ConfigTest, AnEndlessFileIsRefusedNotReadIntoMemory) {
  ASSERT_TRUE(MkdirAll(home_ + "/.tarvale", 0700));
  ASSERT_EQ(::symlink("/dev/zero", Path().c_str()), 0);
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "read config: read " + Path() + ": file too large (more than 16777216 bytes)");
}

TEST_F(ConfigTest, SaveKeepsASymbolicLinkAndWritesWhereItPoints) {
  // Dotfiles kept in a repository of their own, linked into place.
  ASSERT_TRUE(MkdirAll(home_ + "/dotfiles", 0700));
  ASSERT_TRUE(MkdirAll(home_ + "/.tarvale", 0700));
  ASSERT_TRUE(WriteFileAtomic(home_ + "/dotfiles/config.json", R"({"api_url":"https://old.example"})", 0600));
  // A relative link target is resolved from the directory that holds the link, here .tarvale,
  // hence the leading "..".
  ASSERT_EQ(::symlink("../dotfiles/config.json", Path().c_str()), 0);
  Config cfg;
  cfg.APIURL = "https://new.example";
  ASSERT_TRUE(Save(cfg));
  struct stat st {};
  // lstat examines the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Load()->APIURL, "https://new.example");
  EXPECT_NE(ReadFile(home_ + "/dotfiles/config.json")->find("https://new.example"), std::string::npos);
}

// Only a missing file gives defaults; one that exists but can't be read must be an error, or a
// later save could overwrite real settings with defaults.
TEST_F(ConfigTest, UnreadableFileIsAReadError) {
  ASSERT_TRUE(MkdirAll(Path(), 0700));  // a directory where the file should be
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message().rfind("read config: ", 0), 0u) << cfg.error().Message();
}

// The new URL alone is over 4096 bytes, far beyond the 64-byte limit, so the write can't complete.
TEST_F(ConfigTest, FailedSaveKeepsPreviousFile) {
  WriteRaw(R"({"api_url": "https://keep.example", "gateway_url": "ws://g"})");
  Config cfg;
  cfg.APIURL = "https://new.example/" + std::string(4096, 'x');
  cfg.GatewayURL = "ws://g";
  {
    // A tiny file-size limit makes the write fail part-way, for root too.
    testing::FileSizeLimit limit(64);
    auto r = Save(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("write config: ", 0), 0u) << r.error().Message();
  }
  // Compares the compact text from WriteRaw; a file rewritten by Save would be indented.
  EXPECT_EQ(*ReadFile(Path()), R"({"api_url": "https://keep.example", "gateway_url": "ws://g"})");
}

TEST_F(ConfigTest, ConcurrentUpdatesOfDifferentFieldsAllSurvive) {
  // Two writers (the client and the daemon) each changing their own fields:
  // a read-modify-write without the lock would drop the other's change.
  WriteRaw(R"({"api_url": "https://keep.example"})");
  constexpr int kRounds = 40;
  auto writer = [](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      // The change is made inside the callback, on the record that Update hands over, not on a
      // copy loaded earlier.
      auto r = Update([&](Config& c) { c.AllowedOrigins.push_back(prefix + std::to_string(i)); });
      ASSERT_TRUE(r) << r.error().Message();
    }
  };
  {
    // Leaving the block joins both threads, so the Load below sees their finished work.
    std::jthread a(writer, "a"), b(writer, "b");
  }
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  // Each thread appends 40 entries, so 80 must remain; a smaller count means one writer overwrote
  // the other's entry.
  EXPECT_EQ(cfg->AllowedOrigins.size(), 2u * kRounds);
  EXPECT_EQ(cfg->APIURL, "https://keep.example");
}

// A token is required. An empty or unreadable expiry counts as no expiry, and a readable one must
// still lie ahead.
TEST(LoggedInTest, ExpiryRules) {
  Time now = Time::Now();
  struct Case {
    std::string token, expiry;
    bool want;
  } cases[] = {
      {"", "", false},
      {"", FormatRFC3339Nano(now.Add(std::chrono::hours(1))), false},
      {"t", "", true},
      {"t", "not a time", true},
      {"t", FormatRFC3339Nano(now.Add(std::chrono::hours(1))), true},
      {"t", FormatRFC3339Nano(now.Add(-std::chrono::seconds(1))), false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Token = c.token;
    cfg.TokenExpiresAt = c.expiry;
    EXPECT_EQ(cfg.IsLoggedIn(), c.want) << c.token << " " << c.expiry;
    // Seen from two hours earlier, even the expiry one second before now is still ahead, so only
    // the presence of a token decides.
    EXPECT_EQ(cfg.IsLoggedIn(now.Add(-std::chrono::hours(2))), !c.token.empty()) << c.expiry;  // the clock given
    auto r = commands::requireLogin(cfg, now);
    EXPECT_EQ(r.has_value(), c.want);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "not logged in — run: tarvale login");
    }
  }
}

}  // namespace
}  // namespace tarvale::config
