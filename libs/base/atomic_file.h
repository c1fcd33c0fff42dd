// Whole-file replacement that readers never see half-done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "libs/base/error.h"

namespace tarvale {

// Writes data to a temporary file in the same directory, sets mode, fsyncs and
// renames it over path, so a crash at any point leaves either the old or the new
// contents. The directory must exist. Errors carry the failing step and errno text.
// A symbolic link at path stays: the file it points to is the one replaced,
// and only when it is a regular file (or does not exist yet).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same, with the bytes of the open file src_fd (read from its start).
Result<void> CopyFileAtomic(int src_fd, const std::string& path, mode_t mode);

// Reads a whole file. A missing file gives an error whose cause is ErrNotExist;
// one longer than max_bytes (a link to /dev/zero, say) fails once past it.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = SIZE_MAX);

// The directory part of a local path as written ("." when there is none).
// Unlike PathDir it does not resolve ".." lexically, which a symbolic link
// in the path would make wrong.
std::string FileDir(const std::string& path);

// Creates dir and missing parents with mode (existing directories are left as they are).
Result<void> MkdirAll(const std::string& dir, mode_t mode);

extern const Error ErrNotExist;

// Writes all n bytes to fd, retrying short writes and EINTR; false on any
// other failure (errno tells which).
bool WriteAll(int fd, const char* data, size_t n);

// The text of an errno value ("no such file or directory"), lower-case like Go's.
std::string ErrnoText(int err);
// "open <path>: <errno text>", the cause chain ends in ErrNotExist for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace tarvale
