// The amplifier's management server on the SMP characteristic, as an MCUmgr
// device with an MCUboot two-slot layout (ImageSlots): echo and reset (group
// 0), image state, test, confirm, upload and erase (group 1). Requests are
// gathered from the writes; each is answered at once with one response frame
// split into notifications of at most MTU - 3 bytes, as a peripheral must.
//
// A reset is answered, and 250 ms later the amplifier restarts: the link
// drops as a remote disconnect, the amplifier is silent for its boot delay
// and then advertises again, having booted (a pending image swapped in).
//
// Failures are answered with {"rc": N} (ImageSlots lists the codes; 1 also
// for a payload that is not a CBOR map, a field of the wrong type and an
// unknown group or command). Faults scripted through the control interface
// (SmpFaults) change what is done and answered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ImageSlots.h"
#include "PeerConfig.h"
#include "SimContext.h"
#include "SmpCbor.h"
#include "SmpFaults.h"
#include "SmpFrame.h"
#include "Timer.h"

namespace QeltSim {

class SmpServer {
public:
    // How the server reaches its amplifier's link.
    struct Link {
        // The largest value one notification carries on the link: the ATT
        // MTU less 3.
        std::function<size_t()> notificationLimit;
        // Sends one notification of the SMP characteristic; false when it
        // could not be sent (no link, notifications off).
        std::function<bool(const uint8_t* data, size_t size)> notify;
        // Restarts the amplifier: off now, on again after `bootDelayUsec`.
        std::function<void(uint64_t bootDelayUsec)> restart;
    };

    // `config` is the amplifier's configuration, read as it changes;
    // `serial` names the counters ("smp:SERIAL", "smp-resets:SERIAL").
    SmpServer(SimContext& context, const PeerConfig& config, const std::string& serial, Link link);
    SmpServer(const SmpServer&) = delete;
    SmpServer& operator=(const SmpServer&) = delete;

    // The host wrote to the SMP characteristic.
    void OnWrite(const Bytes& bytes);
    // The link dropped: a request cut short is forgotten.
    void LinkDown() { requests_.Clear(); }
    // The amplifier was switched on: MCUboot runs.
    void Boot() { slots_.Boot(); }
    // The configuration changed: a new image version replaces the running
    // image.
    void ConfigChanged();

    SmpFaultList& Faults() { return faults_; }

    // How long after answering a reset the amplifier restarts.
    static constexpr uint64_t kResetDelayUsec = 250'000;

private:
    struct Answer {
        Bytes payload;
        bool restart = false;  // a reset was accepted
    };

    void Handle(const SmpRequest& request);
    Answer Execute(const SmpRequest& request, const std::optional<SmpCbor::Item>& body,
                   const std::optional<SmpFault>& fault);
    Answer Echo(const SmpCbor::Item& body);
    Answer ImageState(const SmpRequest& request, const SmpCbor::Item& body);
    Answer Upload(const SmpCbor::Item& body, const std::optional<SmpFault>& fault);
    Answer Erase(const SmpCbor::Item& body);
    Bytes StateList() const;
    void Send(Bytes frame);

    SimContext& context_;
    const PeerConfig& config_;
    const std::string serial_;
    Link link_;
    SmpRequestAssembler requests_;
    ImageSlots slots_;
    std::string runningVersion_;
    SmpFaultList faults_;
    // Upload requests since the last one at offset 0.
    uint32_t uploadChunk_ = 0;
    Timer restartTimer_;
};

}  // namespace QeltSim
