// The daemon carried inside the client. The client is a multi-call
// executable: started under the name "tarvale-daemon" it runs as the daemon,
// so extracting it is writing a copy of the running executable under that name.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace tarvale::daemonembed {

// Whether this build carries the daemon.
bool Embedded();

// Writes the daemon beside the running executable, or under ~/.tarvale when
// that directory is not writable, and returns its path.
Result<std::string> Extract();

// Extract with the running executable, the fallback directory and the bytes
// to write given (the bytes: the file at blob_path).
Result<std::string> extractTo(const std::string& exe_path, const Result<std::string>& fallback_dir,
                              const std::string& blob_path);

// Replaces path with the bytes of blob_path, mode 0755, through a unique
// temporary file, so that two clients extracting at once never mix their writes.
Result<void> writeAtomic(const std::string& path, const std::string& blob_path);

}  // namespace tarvale::daemonembed
