/*
 * Turns dropped files and pasted clipboard images into uploads and types the resulting remote
 * paths into the session. A chunk of input goes first to tryPasteDrag; if that declines,
 * splitPaste forwards the bytes and calls back at each Ctrl-V, where pasteImage takes over. From
 * tryPasteDrag and pasteImage, true means the input has been dealt with and must not be sent
 * again. Session, clipboard, uploads and file lookup all come in as callbacks.
 */
#include "apps/cli/terminal/paste.h"

#include <sys/stat.h>

#include <ostream>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::terminal {
namespace {

constexpr std::string_view kPasteOpen = "\x1b[200~";
constexpr std::string_view kPasteClose = "\x1b[201~";

// Status lines go out while the terminal is raw: no newline translation.
void StatusLine(std::ostream& status, const std::string& text) {
  status << "\r\n  " << text << "\r\n";
  status.flush();
}

// In bracketed mode the path is wrapped in paste markers, so the remote program sees a paste
// rather than typing. Otherwise a trailing space separates it from the next path.
Result<void> TypePath(const SessionInput& in, const std::string& path, const BracketedFlag& bracketed) {
  if (bracketed && bracketed()) return in(std::string(kPasteOpen) + path + std::string(kPasteClose));
  return in(path + " ");
}

}  // namespace

std::vector<std::string> tokenizePaths(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool single = false, dbl = false, escape = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t r = DecodeRune(text, i);
    // The original bytes are copied, not the decoded character, so a file name that is not valid
    // UTF-8 survives unchanged.
    std::string_view raw = text.substr(start, i - start);
    if (escape) {
      word += raw;
      escape = false;
    } else if (r == '\\' && !single) {
      escape = true;
    } else if (r == '\'' && !dbl) {
      single = !single;
    } else if (r == '"' && !single) {
      dbl = !dbl;
    } else if ((r == ' ' || r == '\t' || r == '\r' || r == '\n') && !single && !dbl) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += raw;
    }
  }
  // An open quote or a trailing backslash rejects the whole text; tryPasteDrag then treats the
  // chunk as ordinary input.
  if (single || dbl || escape) return {};
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A cheap filter ahead of the file lookup. A dot anywhere is enough, so `3.14` passes and the
// lookup has to decide.
bool looksLikePath(std::string_view word) {
  if (word.empty()) return false;
  if (word.front() == '/' || word.front() == '~') return true;
  if (HasPrefix(word, "./") || HasPrefix(word, "../")) return true;
  if (word.find('/') != std::string_view::npos) return true;
  return word.find('.') != std::string_view::npos;
}

std::string stripBracketedPaste(std::string_view chunk) {
  std::string_view s = TrimSpace(chunk);
  if (s.size() >= kPasteOpen.size() && HasPrefix(s, kPasteOpen)) s.remove_prefix(kPasteOpen.size());
  if (s.size() >= kPasteClose.size() && HasSuffix(s, kPasteClose)) s.remove_suffix(kPasteClose.size());
  // Trimmed again because white space may also sit just inside the markers.
  return std::string(TrimSpace(s));
}

std::optional<std::string> osDragLookup(const std::string& path) {
  struct stat st {};
  // Only regular files go on to be read; opening a named pipe, for example, could block the input
  // thread.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<size_t>(st.st_size) > kMaxDroppedFileBytes) return std::nullopt;
  // The limit is passed again because the file can grow after stat.
  auto bytes = ReadFile(path, kMaxDroppedFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool tryPasteDrag(const SessionInput& in, std::string_view chunk, const FileUploader& upload,
                  const PathLookup& lookup, std::ostream& status, const BracketedFlag& bracketed) {
  // A single byte is an ordinary key press and is turned away before any parsing or file access.
  if (!upload || !lookup || chunk.size() < 2) return false;
  std::string text = stripBracketedPaste(chunk);
  if (text.empty()) return false;
  auto words = tokenizePaths(text);
  if (words.empty()) return false;
  // Every word must be an uploadable file before anything is sent.
  std::vector<std::string> contents;
  for (const auto& w : words) {
    if (!looksLikePath(w)) return false;
    auto bytes = lookup(w);
    if (!bytes) return false;
    contents.push_back(std::move(*bytes));
  }
  // A failed upload is reported and the remaining files still go ahead. Only when all of them fail
  // is the original chunk forwarded; if one of two succeeds, just its remote path is typed.
  bool any_uploaded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    auto remote = upload(PathBase(words[i]), std::move(contents[i]));
    if (!remote) {
      // Error text can contain control characters, which the terminal would act on.
      StatusLine(status, "upload failed: " + SanitizeControls(remote.error().Message()));
      continue;
    }
    any_uploaded = true;
    (void)TypePath(in, *remote, bracketed);
  }
  // With nothing uploaded, what the user typed still reaches the shell.
  if (!any_uploaded) (void)in(chunk);
  return true;
}

// Sends the runs between Ctrl-V bytes (0x16) in their original order: for `ab`, 0x16, `cd` it
// sends `ab`, runs the callback, then sends `cd`. When the callback is unset or returns false, the
// 0x16 itself is sent in its place.
Result<void> splitPaste(const SessionInput& in, std::string_view chunk, const std::function<bool()>& on_ctrl_v) {
  Result<void> last;
  size_t from = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] != 0x16) continue;
    if (i > from) last = in(chunk.substr(from, i - from));
    if (!on_ctrl_v || !on_ctrl_v()) last = in(chunk.substr(i, 1));
    from = i + 1;
  }
  if (from < chunk.size()) last = in(chunk.substr(from));
  return last;
}

bool pasteImage(const SessionInput& in, const ClipReader& clip, const ImageUploader& upload, std::ostream& status,
                const BracketedFlag& bracketed) {
  auto image = clip ? clip() : Result<clipboard::Image>(clipboard::Image{});
  if (!image) {
    StatusLine(status, clipboardFailure(image.error()));
    return true;
  }
  // With no image on the clipboard, false makes splitPaste pass the Ctrl-V on to the shell.
  if (!image->found) return false;
  if (image->bytes.size() > kMaxClipboardImageBytes) {
    StatusLine(status, "image too large (max 5 MB)");
    return true;
  }
  (void)in(kUploadPlaceholder);
  // The placeholder stands on the remote line during the upload. One DEL per byte then erases it
  // before the result is examined, so failure leaves no trace of it and success types the path in
  // its place. The count is in bytes, so the placeholder text must keep to one byte per character.
  auto remote = upload ? upload(std::move(image->bytes)) : Result<std::string>(Fail("no uploader"));
  (void)in(std::string(kUploadPlaceholder.size(), '\x7f'));
  if (!remote) {
    StatusLine(status, "paste upload failed: " + SanitizeControls(remote.error().Message()));
  } else {
    (void)TypePath(in, *remote, bracketed);
  }
  return true;
}

std::string clipboardFailure(const Error& err) {
  if (Is(err, clipboard::ErrNoClipboardTool)) {
    return "can't read the clipboard — install xclip (X11) or wl-clipboard (Wayland)";
  }
  return "clipboard read failed: " + err.Message();
}

}  // namespace tarvale::terminal
