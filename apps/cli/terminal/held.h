// The interactive shell kept by a session holder in the space (the client's
// own executable in a hidden mode): a dropped connection is redialled and
// the same shell re-attached, with the output written meanwhile and the keys
// typed meanwhile delivered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "apps/cli/holder/protocol.h"
#include "apps/cli/terminal/connect.h"
#include "apps/cli/terminal/paste.h"
#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::terminal {

// The holder as placed in the space: its path from the home directory and
// the SHA-256 it must have.
struct HolderPlacement {
  std::string path;
  std::string digest;
};

// Why the holder cannot serve here; the caller opens a plain shell instead.
extern const Error ErrHolderUnavailable;
// A shell to re-attach to does not exist (any more).
extern const Error ErrNoHeldShell;

// Where this executable goes in a space and the SHA-256 it must have there
// (nothing is asked of the space).
Result<HolderPlacement> HolderFor();
// Places this executable in the space's private cache folder, unless it is
// there already (or even then, with replace): written under a temporary name
// and renamed, so two clients placing it at once never run a partial copy.
// Errors wrap ErrHolderUnavailable and say why.
Result<void> PlaceHolder(tunnel::SshConnection& conn, const HolderPlacement& placement, bool replace);
// The placed holder is missing or cannot run; or it is not the copy this
// client would place (to be placed again).
extern const Error ErrHolderNotPlaced;
extern const Error ErrHolderDamaged;

struct HeldOptions {
  // A new connection to the space, with a fresh gateway token each time and
  // the key made ahead for it.
  std::function<Result<std::unique_ptr<tunnel::SshConnection>>(std::shared_ptr<tunnel::PendingKey>)> redial;
  // The key for the next connection (a ready one from the daemon when it has one).
  std::function<std::shared_ptr<tunnel::PendingKey>()> new_key = [] { return std::make_shared<tunnel::PendingKey>(); };
  HolderPlacement placement;
  std::string session = "new";  // "new", "latest" (the newest without a client) or an ID
  std::chrono::seconds keep_detached{8 * 3600};
  std::chrono::seconds give_up_after{300};  // of failed re-attach attempts
  std::function<std::string(const std::string&)> dim = [](const std::string& s) { return s; };
};

// A held shell attached over a live connection, before the local terminal
// goes raw.
struct HeldAttach {
  std::unique_ptr<tunnel::SshConnection> conn;
  std::unique_ptr<tunnel::Channel> channel;
  holder::FrameReader frames;
  holder::Welcome welcome;
  int detached_others = 0;  // other shells of this user left without a client
};

// Starts (or, for "latest" or an ID, finds) the held shell and attaches.
// An error wraps ErrHolderUnavailable (fall back to a plain shell) or
// ErrNoHeldShell. The connection is taken over only on success.
Result<HeldAttach> AttachHeld(std::unique_ptr<tunnel::SshConnection>& conn, const HeldOptions& opts,
                              const std::string& session, uint64_t output_offset, holder::WindowSize size);
// The local terminal's size (80 × 24 when it has none).
holder::WindowSize LocalSize(const Terminal& term);

enum class HeldEnd {
  kExited,  // the shell ended (its holder said so)
  kGaveUp,  // no re-attach within give_up_after: the shell is still there
  kGone,    // the holder was gone when the client came back
};

// Runs the session with the local terminal raw until the shell ends, the
// client gives up re-attaching, or SIGTERM/SIGHUP (an ExitStatus error of
// 128 + the signal, after the terminal is restored; the shell stays).
Result<HeldEnd> RunHeld(HeldAttach attached, const HeldOptions& opts, const ImageUploader& upload_image,
                        const FileUploader& upload_file, const Terminal& term, const ClipReader& clip);

}  // namespace tarvale::terminal
