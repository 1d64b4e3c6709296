#include "AcquiredSocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace QeltSim {

namespace {

// BlueZ reads at most this much from the socket in one go.
constexpr size_t kMaxMessage = 512;

}  // namespace

AcquiredSocket::AcquiredSocket(sd_event* event, DataHandler onData, HangupHandler onHangup)
    : onData_(std::move(onData)), onHangup_(std::move(onHangup)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    own_ = fds[0];
    peer_ = fds[1];
    sd_event_source* source = nullptr;
    const int r = sd_event_add_io(event, &source, own_, EPOLLIN | EPOLLRDHUP, OnEvent, this);
    if (r < 0) {
        close(own_);
        close(peer_);
        throw std::runtime_error(std::strerror(-r));
    }
    source_.reset(source);
}

AcquiredSocket::~AcquiredSocket() {
    source_.reset();
    ClosePeer();
    if (own_ >= 0) {
        close(own_);
    }
}

void AcquiredSocket::ClosePeer() {
    if (peer_ >= 0) {
        close(peer_);
        peer_ = -1;
    }
}

bool AcquiredSocket::Send(const uint8_t* data, size_t size) {
    return send(own_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

int AcquiredSocket::OnEvent(sd_event_source* /*source*/, int fd, uint32_t events, void* userdata) {
    auto* self = static_cast<AcquiredSocket*>(userdata);
    if (events & EPOLLIN) {
        uint8_t buffer[kMaxMessage];
        const ssize_t size = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size > 0) {
            // One message per wake-up: the handler may end this socket, and
            // the loop calls again while more is waiting.
            DataHandler onData = self->onData_;
            onData(buffer, static_cast<size_t>(size));
            return 0;
        }
        // An empty message, nothing after all, or the end of the stream,
        // which the hang-up below tells apart.
    }
    if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) {
        // The client closed its end. The handler destroys this object.
        HangupHandler onHangup = std::move(self->onHangup_);
        self->source_.reset();
        if (onHangup) {
            onHangup();
        }
    }
    return 0;
}

}  // namespace QeltSim
