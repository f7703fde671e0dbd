#pragma once
// The two ends a transfer benchmark puts beside the service: a lean blocking
// HTTP/1.1 client over one keep-alive connection (the same client for every
// server measured, so its own cost weighs on each alike), and a bare
// libmicrohttpd server with the library's default settings that answers the
// same bytes from memory or from a file, or takes an upload into memory or a
// file.
#include "platform/text/AsciiCase.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The machine's load (1, 5, 15 minutes), as uptime shows it.
inline std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

class RawClient {
public:
    explicit RawClient(int port) : port_(port) { connectNow(); }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // POSTs the body (given in pieces, sent without joining) to target; the
    // answer's body lands in body(). Returns the HTTP status.
    int post(const std::string &target, std::initializer_list<iovec> pieces) {
        std::size_t length = 0;
        for (const iovec &p : pieces) length += p.iov_len;
        head_ = "POST " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: " +
                std::to_string(length) + "\r\n\r\n";
        std::vector<iovec> out;
        out.push_back({head_.data(), head_.size()});
        out.insert(out.end(), pieces.begin(), pieces.end());
        sendAll(out);
        return readAnswer();
    }
    const char *body() const { return in_.data() + bodyAt_; }
    std::size_t bodySize() const { return bodySize_; }

private:
    [[noreturn]] static void fail(const char *what) {
        std::fprintf(stderr, "client: %s: %s\n", what, std::strerror(errno));
        std::exit(2);
    }
    void connectNow() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fail("connect");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    void sendAll(std::vector<iovec> v) {
        std::size_t at = 0;
        while (at < v.size()) {
            const ssize_t n = ::writev(fd_, v.data() + at, int(std::min<std::size_t>(v.size() - at, IOV_MAX)));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("send");
            }
            std::size_t left = std::size_t(n);
            while (at < v.size() && left >= v[at].iov_len) left -= v[at++].iov_len;
            if (at < v.size()) {
                v[at].iov_base = static_cast<char *>(v[at].iov_base) + left;
                v[at].iov_len -= left;
            }
        }
    }
    // Reads the status line and headers, then the body of Content-Length bytes.
    int readAnswer() {
        if (in_.size() < 64 * 1024) in_.resize(64 * 1024);
        std::size_t have = 0, end = std::string::npos;
        for (;;) {
            const ssize_t n = ::recv(fd_, in_.data() + have, in_.size() - have, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                fail("receive");
            }
            have += std::size_t(n);
            const std::string_view seen(in_.data(), have);
            end = seen.find("\r\n\r\n");
            if (end != std::string_view::npos) break;
            if (have == in_.size()) fail("headers too long");
        }
        const std::string headers(in_.data(), end);
        const int status = std::atoi(headers.c_str() + 9);
        std::size_t length = 0;
        for (std::size_t at = 0; (at = headers.find("\r\n", at)) != std::string::npos;) {
            at += 2;
            if (text::sameTextAscii(std::string_view(headers).substr(at, 15), "Content-Length:"))
                length = std::size_t(std::strtoull(headers.c_str() + at + 15, nullptr, 10));
        }
        bodyAt_ = end + 4;
        bodySize_ = length;
        if (in_.size() < bodyAt_ + length) in_.resize(bodyAt_ + length);
        while (have < bodyAt_ + length) {
            const ssize_t n = ::recv(fd_, in_.data() + have, bodyAt_ + length - have, MSG_WAITALL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                fail("receive body");
            }
            have += std::size_t(n);
        }
        return status;
    }

    int port_;
    int fd_ = -1;
    std::string head_;
    std::vector<char> in_;
    std::size_t bodyAt_ = 0, bodySize_ = 0;
};

// A libmicrohttpd server with the library's default settings (its own
// polling thread, no suspend/resume, no memory limit set):
//   POST /mem?part=N   the N-th part (from 1) of the bytes in memory
//   POST /file?part=N  the same part from the file, sent by the library from the descriptor
//   POST /upmem        the body taken and dropped as it arrives
//   POST /upfile?part=N the body written to a file as it arrives (part 1 starts it afresh)
// A request's own body is read and ignored on the download paths.
class BareServer {
public:
    BareServer(const char *data, long long size, int partBytes, const std::string &file, const std::string &uploadFile)
        : data_(data), size_(size), part_(partBytes), fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
          upload_(::open(uploadFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || upload_ < 0) {
            std::perror("bare server files");
            std::exit(2);
        }
        daemon_ = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &BareServer::access, this,
                                   MHD_OPTION_END);
        if (!daemon_) {
            std::fprintf(stderr, "bare server did not start\n");
            std::exit(2);
        }
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~BareServer() {
        MHD_stop_daemon(daemon_);
        ::close(fd_);
        ::close(upload_);
    }
    int port() const { return port_; }

private:
    static MHD_Result access(void *cls, MHD_Connection *c, const char *url, const char *, const char *,
                             const char *upload, size_t *uploadSize, void **ctx) {
        auto *self = static_cast<BareServer *>(cls);
        if (!*ctx) {
            *ctx = self; // headers in: the body follows
            const char *part = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "part");
            if (part && std::strcmp(url, "/upfile") == 0 && std::atoi(part) == 1 && ::ftruncate(self->upload_, 0) != 0)
                return MHD_NO;
            return MHD_YES;
        }
        if (*uploadSize) {
            if (std::strcmp(url, "/upfile") == 0) {
                const char *p = upload;
                std::size_t left = *uploadSize;
                while (left) {
                    const ssize_t n = ::write(self->upload_, p, left);
                    if (n < 0) return MHD_NO;
                    p += n;
                    left -= std::size_t(n);
                }
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        MHD_Response *r;
        if (std::strncmp(url, "/up", 3) == 0) {
            static const char ok[64] = {};
            r = MHD_create_response_from_buffer(sizeof ok, const_cast<char *>(ok), MHD_RESPMEM_PERSISTENT);
        } else {
            const char *part = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "part");
            const long long offset = (part ? std::atoll(part) - 1 : 0) * self->part_;
            const long long count = std::max(0LL, std::min<long long>(self->part_, self->size_ - offset));
            if (std::strcmp(url, "/file") == 0)
                r = MHD_create_response_from_fd_at_offset64(uint64_t(count), ::dup(self->fd_), uint64_t(offset));
            else
                r = MHD_create_response_from_buffer(std::size_t(count), const_cast<char *>(self->data_ + offset),
                                                    MHD_RESPMEM_PERSISTENT);
        }
        const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ok;
    }

    const char *data_;
    long long size_;
    int part_;
    int fd_, upload_;
    MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
};

} // namespace bench
