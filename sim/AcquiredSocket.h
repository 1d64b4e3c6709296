// BlueZ's end of the socket pair that AcquireNotify or AcquireWrite hands
// out: a SOCK_SEQPACKET pair, so that each send is one message (one
// notification, one write command). The other end goes to the client in the
// method's reply; this end is watched for what the client writes and for the
// client closing its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "SdBus.h"

namespace QeltSim {

class AcquiredSocket {
public:
    using DataHandler = std::function<void(const uint8_t* data, size_t size)>;
    using HangupHandler = std::function<void()>;

    // Creates the pair; throws std::runtime_error with the errno text when
    // the system refuses.
    AcquiredSocket(sd_event* event, DataHandler onData, HangupHandler onHangup);
    AcquiredSocket(const AcquiredSocket&) = delete;
    AcquiredSocket& operator=(const AcquiredSocket&) = delete;
    // Closes this end: the client reads the end of the stream.
    ~AcquiredSocket();

    // The client's end, for the reply (sd-bus duplicates it); closed here
    // once the reply is built.
    int PeerFd() const { return peer_; }
    void ClosePeer();

    // Sends one message; dropped when the client does not keep up, as BlueZ
    // drops a notification it cannot write.
    bool Send(const uint8_t* data, size_t size);

private:
    static int OnEvent(sd_event_source* source, int fd, uint32_t events, void* userdata);

    int own_ = -1;
    int peer_ = -1;
    EventSourcePtr source_;
    DataHandler onData_;
    HangupHandler onHangup_;
};

}  // namespace QeltSim
