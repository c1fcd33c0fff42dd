// What the interactive session's input relay does with a chunk of keyboard
// input before it reaches the space: dropped or pasted paths of local files
// are uploaded and their paths in the space typed instead, and Ctrl+V pastes
// the clipboard's image the same way.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/clipboard/clipboard.h"
#include "libs/base/error.h"

namespace tarvale::terminal {

// Writes to the session's standard input.
using SessionInput = std::function<Result<void>(std::string_view)>;
// Image bytes → their path inside the space.
using ImageUploader = std::function<Result<std::string>(std::string bytes)>;
// (file name, bytes) → their path inside the space.
using FileUploader = std::function<Result<std::string>(const std::string& name, std::string bytes)>;
// A local path → the file's bytes when it may be uploaded.
using PathLookup = std::function<std::optional<std::string>(const std::string& path)>;
// Whether the remote program has bracketed paste on (empty: never).
using BracketedFlag = std::function<bool()>;
using ClipReader = std::function<Result<clipboard::Image>()>;

inline constexpr size_t kMaxDroppedFileBytes = 26214400;  // 25 MiB
inline constexpr size_t kMaxClipboardImageBytes = 5242880;  // 5 MiB
inline constexpr std::string_view kUploadPlaceholder = "[ Tarvale is uploading the image. Please wait. ] ";

// A shell-like word splitter: quotes and backslashes group, white space
// splits; an open quote or a pending escape gives no words at all.
std::vector<std::string> tokenizePaths(std::string_view text);
bool looksLikePath(std::string_view word);
// Trimmed, without the bracketed-paste markers around it.
std::string stripBracketedPaste(std::string_view chunk);
// A regular file of at most 25 MiB at exactly that path ("~" is not expanded).
std::optional<std::string> osDragLookup(const std::string& path);

// True when the chunk was a list of uploadable files and has been handled:
// their remote paths typed, or, when none could be uploaded, the chunk
// itself passed on so that nothing typed is lost.
bool tryPasteDrag(const SessionInput& in, std::string_view chunk, const FileUploader& upload,
                  const PathLookup& lookup, std::ostream& status, const BracketedFlag& bracketed);
// Writes the chunk, giving each Ctrl+V (0x16) to on_ctrl_v first; the byte
// itself is written only when that did not handle it.
Result<void> splitPaste(const SessionInput& in, std::string_view chunk, const std::function<bool()>& on_ctrl_v);
// Pastes the clipboard's image as its remote path; false when there is none.
bool pasteImage(const SessionInput& in, const ClipReader& clip, const ImageUploader& upload, std::ostream& status,
                const BracketedFlag& bracketed);
std::string clipboardFailure(const Error& err);

}  // namespace tarvale::terminal
