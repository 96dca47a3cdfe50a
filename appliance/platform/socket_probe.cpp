/*
 * Checks whether something accepts connections on a Unix stream socket path. It connects without
 * blocking and waits at most limit for the attempt to finish. The socket is closed again at once,
 * and success is an empty Err.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/http_server.hpp"

namespace lumivar::http {

Err probeUnixSocket(const std::string& path, Duration limit) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, so a path as long as the whole array is
    // refused.
    if (path.size() >= sizeof(addr.sun_path)) return Error("dial unix " + path + ": path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::fromErrno("dial unix " + path, errno);
    Err result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            result = Error::fromErrno("dial unix " + path, errno);
        } else {
            pollfd p{fd, POLLOUT, 0};
            int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
            int n = ::poll(&p, 1, ms);
            if (n == 0) {
                result = Error::fromErrno("dial unix " + path, ETIMEDOUT);
            } else if (n < 0) {
                result = Error::fromErrno("dial unix " + path, errno);
            } else {
                int soErr = 0;
                socklen_t len = sizeof soErr;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
                if (soErr != 0) result = Error::fromErrno("dial unix " + path, soErr);
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace lumivar::http
