/*
 * Wraps Unix SOCK_SEQPACKET sockets. pair, connectTo and listenAt make close-on-exec sockets
 * through address and socketFd; send and receive move one message with at most one descriptor.
 * peer, boundPath and isSeqpacket ask the kernel about a socket. Failures come back as Errors
 * built from errno, except closed connections, which send and receive report as kConnectionBroken.
 */
#include "common/seqpacket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::seqpacket {
namespace {

Result<sockaddr_un> address(const std::string& path, std::string_view op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a path of sizeof sun_path bytes or more is
  // refused; the memcpy below copies that NUL as well.
  if (path.size() >= sizeof addr.sun_path) return fail(Error::fromErrno(op, path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Result<Fd> socketFd() {
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::fromErrno("socket", "", errno));
  return fd;
}

// Closes every descriptor that the control part of a received message holds.
void closePassed(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

}  // namespace

Result<Pair> pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(Error::fromErrno("socketpair", "", errno));
  return Pair{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> connectTo(const std::string& path) {
  auto addr = address(path, "connect");
  if (!addr) return fail(addr.error());
  auto fd = socketFd();
  if (!fd) return fd;
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::fromErrno("connect", path, errno));
  return fd;
}

Result<Fd> listenAt(const std::string& path, int backlog) {
  auto addr = address(path, "bind");
  if (!addr) return fail(addr.error());
  auto fd = socketFd();
  if (!fd) return fd;
  ::unlink(path.c_str());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(Error::fromErrno("bind", path, errno));
  if (::listen(fd->get(), backlog) != 0) return fail(Error::fromErrno("listen", path, errno));
  return fd;
}

Status send(int sock, std::string_view bytes, int passFd) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    // Zeroed so the padding in the control buffer is defined; the buffer is attached only when a
    // descriptor goes with the message.
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
  }
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
      return fail("connection closed", ErrorKind::kConnectionBroken);
    return fail(Error::fromErrno("send", "", errno));
  }
  return {};
}

Result<Message> receive(int sock, std::size_t max) {
  Message m;
  // One byte more than allowed: a message that fills it was too long.
  m.bytes.resize(max + 1);
  // Example: with max 4 the buffer holds 5 bytes. A 5-byte message fills it and fails the n > max
  // test, while a 9-byte one is cut short and sets MSG_TRUNC.
  iovec iov{m.bytes.data(), m.bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for two descriptors, so that a second one shows as such rather than
  // as a cut control part.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ECONNRESET) return fail("connection closed", ErrorKind::kConnectionBroken);
    return fail(Error::fromErrno("receive", "", errno));
  }
  // Nothing is ever sent empty: no bytes is the end of the connection.
  if (n == 0) {
    // Any descriptor attached here is closed so that it does not stay open without an owner.
    closePassed(msg);
    return fail("connection closed", ErrorKind::kConnectionBroken);
  }

  int passed = -1;
  int count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    count += static_cast<int>(k);
    // count adds up the descriptors over every SCM_RIGHTS header, while passed keeps the first
    // descriptor of the last header; that is the only descriptor once count is at most 1.
    if (k >= 1) std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
  }
  // The descriptor checks come before the length check, so a too-long message with two descriptors
  // reports "more than one descriptor".
  if (count > 1 || (msg.msg_flags & MSG_CTRUNC) != 0) {
    closePassed(msg);
    return fail("more than one descriptor", ErrorKind::kInvalidInput);
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > max) {
    closePassed(msg);
    return fail("message longer than " + std::to_string(max) + " bytes", ErrorKind::kInvalidInput);
  }
  // Only here does the Fd take ownership of the descriptor; on the failures above that follow a
  // received message, closePassed closes it instead. passed stays -1 when no descriptor came.
  m.fd.reset(passed);
  m.bytes.resize(static_cast<std::size_t>(n));
  return m;
}

Result<Peer> peer(int sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(Error::fromErrno("peer credentials", "", errno));
  return Peer{cred.pid, cred.uid, cred.gid};
}

std::string boundPath(int sock) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  // An unnamed socket, such as one end of a pair, gets back only its family, so len does not reach
  // sun_path and the result is empty.
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path))
    return "";
  const std::size_t n = len - offsetof(sockaddr_un, sun_path);
  // strnlen limits the name to the returned length, since the kernel need not end sun_path with a
  // NUL.
  return std::string(addr.sun_path, ::strnlen(addr.sun_path, n));
}

bool isSeqpacket(int fd, bool* listening) {
  if (fd < 0) return false;
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return false;
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return false;
  if (listening != nullptr) *listening = accepting != 0;
  return true;
}

}  // namespace tarvo::seqpacket
