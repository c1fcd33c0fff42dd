// Drag-and-drop, path paste and clipboard images in the interactive session's
// input relay, on a recorded session input and real files.
#include <sstream>

#include <gtest/gtest.h>

#include "apps/cli/clipboard/clipboard.h"
#include "apps/cli/terminal/paste.h"
#include "libs/base/atomic_file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::terminal {
namespace {

TEST(PasteTest, TokenizePaths) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"'/tmp/a b.png' /tmp/c.txt", {"/tmp/a b.png", "/tmp/c.txt"}},
      {"/tmp/a\\ b.png", {"/tmp/a b.png"}},
      {"\"/tmp/it's.png\"", {"/tmp/it's.png"}},
      {"'a\\b'", {"a\\b"}},                    // a backslash is literal in single quotes
      {"\"a\\\"b\"", {"a\"b"}},                 // and escapes in double quotes
      {"  x\t\ny\r  ''  \"\" ", {"x", "y"}},  // no empty words
      {"'open", {}},
      {"\"open", {}},
      {"trailing\\", {}},
      {"日本/ファイル.txt", {"日本/ファイル.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizePaths(c.in), c.want) << c.in;
}

TEST(PasteTest, LooksLikePathAndStrip) {
  struct Case {
    std::string word;
    bool want;
  } cases[] = {{"", false},       {"/abs", true}, {"~/x", true},     {"./x", true}, {"../x", true},
               {"a/b", true},     {"notes.txt", true}, {"word", false}, {".", true}};
  for (const auto& c : cases) EXPECT_EQ(looksLikePath(c.word), c.want) << c.word;
  EXPECT_EQ(stripBracketedPaste("  \x1b[200~ /tmp/a \x1b[201~\n"), "/tmp/a");
  EXPECT_EQ(stripBracketedPaste("\x1b[200~"), "");
  EXPECT_EQ(stripBracketedPaste("/tmp/a\x1b[201~"), "/tmp/a");
}

class DropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/a b.png", "PNG-A", 0644));
    ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/c.txt", "text-c", 0644));
  }
  bool Drop(const std::string& chunk) {
    return tryPasteDrag(input_, chunk, upload_, osDragLookup, status_, [this] { return bracketed_; });
  }
  std::string P(const std::string& name) const { return dir_.Path() + "/" + name; }

  testing::TempDir dir_;
  std::string typed_;
  std::vector<std::pair<std::string, std::string>> uploaded_;
  bool bracketed_ = false;
  bool uploads_fail_ = false;
  std::ostringstream status_;
  SessionInput input_ = [this](std::string_view b) -> Result<void> {
    typed_ += b;
    return {};
  };
  FileUploader upload_ = [this](const std::string& name, std::string bytes) -> Result<std::string> {
    if (uploads_fail_) return Fail("quota exceeded");
    uploaded_.emplace_back(name, bytes);
    return "/home/agent/uploads/" + name;
  };
};

TEST_F(DropTest, DroppedFilesAreUploadedAndTheirRemotePathsTyped) {
  ASSERT_TRUE(Drop("'" + P("a b.png") + "' " + P("c.txt") + " "));
  ASSERT_EQ(uploaded_.size(), 2u);
  EXPECT_EQ(uploaded_[0], (std::pair<std::string, std::string>{"a b.png", "PNG-A"}));
  EXPECT_EQ(uploaded_[1], (std::pair<std::string, std::string>{"c.txt", "text-c"}));
  EXPECT_EQ(typed_, "/home/agent/uploads/a b.png /home/agent/uploads/c.txt ");

  typed_.clear();
  bracketed_ = true;  // the remote program asked for bracketed paste
  ASSERT_TRUE(Drop("\x1b[200~" + P("c.txt") + "\x1b[201~"));
  EXPECT_EQ(typed_, "\x1b[200~/home/agent/uploads/c.txt\x1b[201~");
  EXPECT_EQ(status_.str(), "");
}

TEST_F(DropTest, AnythingButUploadableFilesPassesThroughUntouched) {
  ASSERT_TRUE(MkdirAll(P("dir"), 0755));
  std::string big = P("big.bin");
  ASSERT_TRUE(WriteFileAtomic(big, std::string(kMaxDroppedFileBytes + 1, 'x'), 0644));
  for (const std::string& chunk : {"see " + P("c.txt") + " for details",  // prose with a bare word
                                   P("dir"), P("missing.txt"), big, std::string("~/c.txt"), std::string("x"),
                                   "'" + P("c.txt"), std::string("   ")}) {
    EXPECT_FALSE(Drop(chunk)) << chunk;
  }
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_EQ(typed_, "");
}

TEST_F(DropTest, WhenNoUploadWorksTheTypedTextIsKept) {
  uploads_fail_ = true;
  std::string chunk = P("c.txt") + " " + P("a\\ b.png");
  ASSERT_TRUE(Drop(chunk));
  EXPECT_EQ(status_.str(), "\r\n  upload failed: quota exceeded\r\n\r\n  upload failed: quota exceeded\r\n");
  EXPECT_EQ(typed_, chunk);
}

TEST(SplitPasteTest, CtrlVGoesToItsHandlerFirst) {
  std::string typed;
  SessionInput in = [&](std::string_view b) -> Result<void> {
    typed += "[" + std::string(b) + "]";
    return {};
  };
  int calls = 0;
  ASSERT_TRUE(splitPaste(in, "ab\x16" "cd\x16\x16", [&] { return ++calls == 1; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(typed, "[ab][cd][\x16][\x16]");  // handled once, passed on twice
  typed.clear();
  ASSERT_TRUE(splitPaste(in, "plain", nullptr));
  EXPECT_EQ(typed, "[plain]");
}

TEST(PasteImageTest, EachOutcome) {
  std::string typed;
  SessionInput in = [&](std::string_view b) -> Result<void> {
    typed += b;
    return {};
  };
  ImageUploader ok = [](std::string) -> Result<std::string> { return std::string("/home/agent/paste-1.png"); };
  ImageUploader failing = [](std::string) -> Result<std::string> { return Fail("upload refused"); };
  auto clip = [](Result<clipboard::Image> r) { return [r] { return r; }; };
  const std::string erase(kUploadPlaceholder.size(), '\x7f');
  ASSERT_EQ(kUploadPlaceholder.size(), 49u);
  struct Case {
    Result<clipboard::Image> image;
    ImageUploader upload;
    bool bracketed, handled;
    std::string typed, status;
  } cases[] = {
      {clipboard::Image{"PNG", "png", true}, ok, false, true,
       std::string(kUploadPlaceholder) + erase + "/home/agent/paste-1.png ", ""},
      {clipboard::Image{"PNG", "png", true}, ok, true, true,
       std::string(kUploadPlaceholder) + erase + "\x1b[200~/home/agent/paste-1.png\x1b[201~", ""},
      {clipboard::Image{"PNG", "png", true}, failing, false, true, std::string(kUploadPlaceholder) + erase,
       "\r\n  paste upload failed: upload refused\r\n"},
      {clipboard::Image{}, ok, false, false, "", ""},
      {clipboard::Image{std::string(kMaxClipboardImageBytes + 1, 'x'), "png", true}, ok, false, true, "",
       "\r\n  image too large (max 5 MB)\r\n"},
      {Fail(clipboard::ErrNoClipboardTool), ok, false, true, "",
       "\r\n  can't read the clipboard — install xclip (X11) or wl-clipboard (Wayland)\r\n"},
      {Fail("xclip: broken pipe"), ok, false, true, "", "\r\n  clipboard read failed: xclip: broken pipe\r\n"},
  };
  for (auto& c : cases) {
    typed.clear();
    std::ostringstream status;
    bool bracketed = c.bracketed;
    EXPECT_EQ(pasteImage(in, clip(c.image), c.upload, status, [&] { return bracketed; }), c.handled);
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(status.str(), c.status);
  }
}

// The clipboard tools, as stand-ins first on PATH that record their arguments.
TEST(ClipboardTest, ToolsAreAskedInOrder) {
  testing::TempDir bin;
  auto stub = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(WriteFileAtomic(bin.Path() + "/" + name, "#!/bin/sh\necho \"$0 $*\" >> " + bin.Path() + "/calls\n" + body,
                                0755));
  };
  testing::ScopedEnv path("PATH", bin.Path());
  {
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    auto none = clipboard::ReadImage();
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), clipboard::ErrNoClipboardTool));
  }
  stub("xclip", "printf 'PNGDATA'\n");
  auto x = clipboard::ReadImage();
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->found);
  EXPECT_EQ(x->bytes, "PNGDATA");
  EXPECT_EQ(x->format, "png");
  EXPECT_EQ(*ReadFile(bin.Path() + "/calls"), bin.Path() + "/xclip -selection clipboard -t image/png -o\n");

  stub("wl-paste", "exit 1\n");  // Wayland without an image: X11 is asked next
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ASSERT_TRUE(clipboard::ReadImage()->found);
  stub("xclip", "exit 1\n");  // a failing tool is no image, not an error
  auto failed = clipboard::ReadImage();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->found);
  EXPECT_NE(ReadFile(bin.Path() + "/calls")->find("/wl-paste --type image/png\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvale::terminal
