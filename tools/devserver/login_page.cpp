// The browser-login page: signs the user in and hands the session to the
// command line's loopback callback, as the hosted web application does.
#include <nlohmann/json.hpp>

#include "tools/devserver/service.h"

namespace tarvale::devserver {
namespace {

// Covers both kinds of quote so that the result can stand inside a quoted attribute: a"b becomes
// a&quot;b. Working character by character on the input keeps the & of an entity just written from
// being escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A template whose @...@ markers CliLogin replaces. @PORT@ and @AUTOSUBMIT@ stand bare in the
// script, so their values must be a number and a true or false literal. @EMAIL@ and @PASSWORD@
// stand in double-quoted attributes, so their values must be HTML-escaped first.
constexpr const char* kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Sign in to Tarvale</title>
<style>
  body { font-family: system-ui, sans-serif; background: #0b1020; color: #e8ecf5; display: grid; place-items: center; min-height: 100vh; margin: 0; }
  form { background: #141b2e; padding: 2rem; border-radius: 12px; width: 20rem; display: grid; gap: .8rem; }
  input, button { font: inherit; padding: .55rem .7rem; border-radius: 6px; border: 1px solid #1f2a40; }
  button { background: #7c7cf7; color: white; border: none; cursor: pointer; }
  #status { min-height: 1.2em; color: #a6b0c9; }
</style>
</head>
<body>
<form id="login">
  <h1>Sign in to Tarvale</h1>
  <label>Email <input id="email" type="email" autocomplete="username" required value="@EMAIL@"></label>
  <label>Password <input id="password" type="password" autocomplete="current-password" required value="@PASSWORD@"></label>
  <button type="submit">Sign in and return to the terminal</button>
  <p id="status" role="status"></p>
</form>
<script>
const callback = "http://127.0.0.1:" + @PORT@ + "/done";
const autosubmit = @AUTOSUBMIT@;
const status = (text) => { document.getElementById("status").textContent = text; };
async function signIn(event) {
  if (event) event.preventDefault();
  status("Signing in…");
  const reply = await fetch("/api/auth/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: document.getElementById("email").value,
                           password: document.getElementById("password").value }),
  });
  const session = await reply.json();
  if (!reply.ok) { status(session.error || ("Sign-in failed (" + reply.status + ")")); return; }
  try {
    // A plain-text body keeps this a simple cross-origin request.
    const handed = await fetch(callback, { method: "POST", body: JSON.stringify(session) });
    status(handed.ok ? "Signed in. You can close this tab and return to the terminal."
                     : "The terminal did not accept the sign-in (" + handed.status + ").");
  } catch (e) {
    status("Could not reach the terminal: is `tarvale login` still waiting?");
  }
}
document.getElementById("login").addEventListener("submit", signIn);
if (autosubmit) signIn();
</script>
</body>
</html>
)PAGE";

// The search resumes behind the inserted value, so a value that contains the key is not expanded
// again and the loop ends. The key must not be empty, since an empty one matches at any position.
std::string Fill(std::string page, std::string_view key, const std::string& value) {
  for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + value.size())) {
    page.replace(at, key.size(), value);
  }
  return page;
}

// Serves the page for a command line waiting on the given loopback port. A bad port is refused
// before anything is rendered, because the number is written into the script.
void CliLogin(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  std::string port_text = req.Query("port");
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(port_text, &used);
    // stoi stops at the first character that is not part of the number: "80x" yields 80 with two
    // of three characters used. That becomes 0, as do empty and overflowing texts through the
    // catch, and the range check below refuses it.
    if (used != port_text.size()) port = 0;
  } catch (const std::exception&) {
    port = 0;
  }
  if (port < 1 || port > 65535) return net::WriteError(w, 400, "port must be a number from 1 to 65535");
  std::string email, password;
  {
    // svc.mu guards the state, so the two values are copied under it and the page is built after
    // it is released.
    std::lock_guard lock(svc.mu);
    email = svc.state.scenario.login_autofill_email;
    password = svc.state.scenario.login_autofill_password;
  }
  std::string page = Fill(kPage, "@PORT@", std::to_string(port));
  // The email alone decides on submitting: a password set without one is filled in, but the form
  // waits for the user.
  page = Fill(page, "@AUTOSUBMIT@", email.empty() ? "false" : "true");
  page = Fill(page, "@EMAIL@", HTMLEscape(email));
  page = Fill(page, "@PASSWORD@", HTMLEscape(password));
  w.SetStatus(200);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The page can carry a password, so caches are told not to keep it.
  w.SetHeader("Cache-Control", "no-store");
  w.Write(page);
}

}  // namespace

// The handler holds a reference to svc, which must therefore outlive the router.
void RegisterLoginPage(net::Router& r, Service& svc) {
  r.Handle("GET", "/api/auth/cli-login", [&svc](auto& req, auto& w) { CliLogin(svc, req, w); });
}

}  // namespace tarvale::devserver
