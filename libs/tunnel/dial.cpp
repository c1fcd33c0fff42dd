#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "libs/net/websocket.h"
#include "libs/tunnel/ssh_connection_core.h"

namespace tarvale::tunnel {
namespace {

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

Result<Key> GenerateKey() {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_RSA, 2048, &key) != SSH_OK || !key) {
    return Fail(Error("cannot generate an RSA key"));
  }
  return Key(key);
}

}  // namespace

struct PendingKey::State {
  std::future<Result<Key>> future;
  std::optional<Result<Key>> key;  // once taken from the future
  Result<Key>& Get() {
    if (!key) key.emplace(future.get());
    return *key;
  }
};

PendingKey::PendingKey() : state_(std::make_unique<State>()) {
  // The thread starts with every signal blocked: a signal meant for the
  // program must reach the thread that waits for it.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  state_->future = std::async(std::launch::async, GenerateKey);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

PendingKey::PendingKey(std::string ready) : state_(std::make_unique<State>()) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(ready.c_str(), nullptr, nullptr, nullptr, &key) == SSH_OK && key &&
      ssh_key_type(key) == SSH_KEYTYPE_RSA) {
    std::promise<Result<Key>> made;
    made.set_value(Key(key));
    state_->future = made.get_future();
  } else {
    ssh_key_free(key);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    state_->future = std::async(std::launch::async, GenerateKey);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  OPENSSL_cleanse(ready.data(), ready.size());
}

Result<std::string> PendingKey::Generate() {
  auto key = GenerateKey();
  if (!key) return Fail(key.error());
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key->get(), nullptr, nullptr, nullptr, &text) != SSH_OK || !text) {
    return Fail(Error("cannot write the key out"));
  }
  std::string out(text);
  OPENSSL_cleanse(text, out.size());
  ssh_string_free_char(text);
  return out;
}

bool PendingKey::Ready() { return state_->Get().has_value(); }

PendingKey::~PendingKey() = default;

namespace {

// libssh signs with the private key itself; deriving the public half checks
// that the key can be used for authentication.
Result<void> CheckSigner(ssh_key key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK || !pub) {
    return Fail(Error("cannot derive the public key"));
  }
  ssh_key_free(pub);
  return {};
}

// The key is waited for only once the key exchange is done: the exchange
// does not need it.
Result<std::unique_ptr<SshConnection>> Handshake(int fd, PendingKey& pending, const DialOptions& opts,
                                                 std::shared_ptr<void> transport) {
  // fd stays the transport's (or the caller's): libssh may close its own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(Errorf("dup: {}", ErrnoText(errno)));
  ssh_session s = ssh_new();
  if (!s) {
    ::close(own);
    return Fail(Error("cannot allocate an ssh session"));
  }
  bool no = false;
  long timeout = opts.ssh_handshake_timeout_seconds;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_FD, &own);
  // A label only: the stream is already connected.
  ssh_options_set(s, SSH_OPTIONS_HOST, "websocket-gateway");
  ssh_options_set(s, SSH_OPTIONS_USER, "user");
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // AES-GCM first: with the processor's AES instructions it costs a fraction
  // of the other ciphers, which bounds transfers on a fast path.
  const char* ciphers = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                        "aes128-ctr,aes256-ctr";
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  auto fail = [&](std::string text) -> tl::unexpected<Error> {
    FreeSession(s);
    return Fail(std::move(text));
  };
  if (ssh_connect(s) != SSH_OK) return fail(ssh_get_error(s));
  auto& generated = pending.state().Get();
  if (!generated) return fail(Errorf("generate ssh key: {}", generated.error()).Message());
  ssh_key key = generated->get();
  if (auto r = CheckSigner(key); !r) return fail(Errorf("create ssh signer: {}", r.error()).Message());
  // Asking for "none" first also waits for the server's list of signature
  // algorithms; without it libssh signs with SHA-1 RSA, which it then refuses.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR) rc = ssh_userauth_publickey(s, nullptr, key);
  if (rc != SSH_AUTH_SUCCESS) {
    std::string why = ssh_get_error(s);
    if (rc == SSH_AUTH_DENIED || why.empty()) why = "public key authentication refused";
    return fail(why);
  }
  auto core = std::make_shared<SshConnection::Core>(s, std::move(transport));
  if (auto r = core->Start(opts.threads); !r) return Fail(r.error());
  return std::make_unique<SshConnection>(core);
}

}  // namespace

std::string GatewayURLWithToken(const std::string& url, const std::string& token) {
  // Escaping changes nothing for the service's tokens (unreserved characters
  // only) but keeps any other character from reshaping the URL.
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "token=" + QueryEscape(token);
}

Result<std::unique_ptr<SshConnection>> DialSSH(const std::string& ws_url,
                                               const std::string& token, bool insecure,
                                               const DialOptions& opts) {
  net::WebSocketDialOptions ws_opts;
  ws_opts.insecure = insecure;
  ws_opts.loop = opts.ws_loop;
  auto pipe = net::DialWebSocket(GatewayURLWithToken(ws_url, token), ws_opts);
  if (!pipe) return Fail(Errorf("websocket dial: {}", pipe.error()));
  // Started only once the gateway answered, so that a refused dial (a
  // daemon's retries) costs no key; it still overlaps the key exchange.
  auto pending = opts.key ? opts.key : std::make_shared<PendingKey>();
  std::shared_ptr<net::WebSocketPipe> transport = std::move(*pipe);
  int fd = transport->fd();
  auto conn = Handshake(fd, *pending, opts, std::move(transport));
  if (!conn) return Fail(Errorf("ssh handshake: {}", conn.error()));
  return conn;
}

Result<std::unique_ptr<SshConnection>> ConnectSSHOverFd(int fd, const DialOptions& opts) {
  auto pending = opts.key ? opts.key : std::make_shared<PendingKey>();
  auto conn = Handshake(fd, *pending, opts, nullptr);
  if (!conn) return Fail(Errorf("ssh handshake: {}", conn.error()));
  return conn;
}

}  // namespace tarvale::tunnel
