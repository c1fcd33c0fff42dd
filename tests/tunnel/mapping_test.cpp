// The mapping syntaxes of forward and expose, and the search for a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/tunnel/mapping.h"

namespace tarvale::tunnel {
namespace {

// Feeds mapping texts from tables to ParseForwardMapping and ParseExposeMapping and compares the
// parsed ports and addresses, or the exact error message. An empty err marks a row that must
// parse; in the other rows the expected values are only fillers and are not looked at. The last
// test holds a port with a real listener and has FindFreeLocalPort search from there.
TEST(MappingTest, Forward) {
  struct Case {
    std::string text;
    int local, remote;
    std::string err;
  } cases[] = {
      {"3000", 3000, 3000, ""},
      {"8080:3000", 8080, 3000, ""},
      {"+80", 80, 80, ""},  // a sign is a number's
      {"0", 0, 0, "invalid port \"0\""},
      {"65536", 0, 0, "invalid port \"65536\""},
      {"web", 0, 0, "invalid port \"web\""},
      {"", 0, 0, "invalid port \"\""},
      {"x:3000", 0, 0, "invalid local port in \"x:3000\""},
      {"8080:", 0, 0, "invalid remote port in \"8080:\""},
      {"1:2:3", 0, 0, "invalid remote port in \"1:2:3\""},  // split at the first colon only
      {" 80", 0, 0, "invalid port \" 80\""},
  };
  for (const auto& c : cases) {
    auto m = ParseForwardMapping(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
      EXPECT_EQ(m->LocalPort, c.local) << c.text;
      EXPECT_EQ(m->RemotePort, c.remote) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().Message(), c.err);
    }
  }
}

// The number of parts and the form of the first decide how a text is read. A numeric first part of
// two is the space's port, so "15432:5432" listens on 15432 and leads to localhost:5432. Any other
// first part is a host whose port serves both sides, which is why "db:http" fails on its port.
// Three parts are host, local port and space port.
TEST(MappingTest, Expose) {
  struct Case {
    std::string text, local;
    int remote;
    std::string err;
  } cases[] = {
      {"5432", "localhost:5432", 5432, ""},
      {"15432:5432", "localhost:5432", 15432, ""},  // space port first, then the local one
      {"192.168.1.1:5432", "192.168.1.1:5432", 5432, ""},
      {"db:5432:15432", "db:5432", 15432, ""},
      {"db:x:15432", "db:x", 15432, ""},  // the middle port is not checked
      {"0", "", 0, "invalid port \"0\""},
      {"70000:5432", "", 0, "invalid ports in \"70000:5432\""},
      {"5432:0", "", 0, "invalid ports in \"5432:0\""},
      {"db:http", "", 0, "invalid port in \"db:http\""},
      {"db:5432:x", "", 0, "invalid pod port in \"db:5432:x\""},
      {"::1:5432:80", "", 0, "invalid mapping \"::1:5432:80\""},
  };
  for (const auto& c : cases) {
    auto m = ParseExposeMapping(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
      EXPECT_EQ(m->LocalAddr, c.local) << c.text;
      EXPECT_EQ(m->RemotePort, c.remote) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().Message(), c.err);
    }
  }
}

TEST(MappingTest, FreeLocalPortSkipsTakenOnes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks the port; getsockname below reads it back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);
  int found = FindFreeLocalPort(taken);
  // The search begins at the held port itself, so it must move past it. The bound of 100 leaves
  // room for neighbours that are also in use.
  EXPECT_GT(found, taken);
  EXPECT_LT(found, taken + 100);
  close(fd);
  EXPECT_EQ(FindFreeLocalPort(65536), 0);  // beyond the last port
}

}  // namespace
}  // namespace tarvale::tunnel
