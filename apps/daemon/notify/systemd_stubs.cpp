// The release build links libdbus statically. Its server side asks systemd
// for sockets passed at start, which a notification client never has, and
// Debian ships no static libsystemd: these answer "none".
extern "C" {
int sd_listen_fds(int /*unset_environment*/) { return 0; }
int sd_is_socket(int /*fd*/, int /*family*/, int /*type*/, int /*listening*/) { return 0; }
}
