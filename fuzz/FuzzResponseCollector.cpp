// Response frames gathered from notifications: whatever bytes arrive, split
// however, the collector keeps whole notifications, stops exactly when the
// announced length is reached or the bytes cannot be a frame, and hands the
// parser nothing it could overrun.
//
// Input: byte 0 gives the number of split points (0 to 7), the next bytes
// their part lengths; the rest is the stream of notified bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/CommandFrame.h"
#include "protocol/ResponseCollector.h"

namespace {

using State = qelt::ResponseCollector::State;

// Keeps the payload sum alive, so that reading the payload is not optimised
// away.
volatile unsigned g_sink;

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz expectation failed: %s\n", what);
        std::abort();
    }
}

// The length a frame beginning with these bytes announces; 0 when unknown.
size_t Announced(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 3 ? ((static_cast<size_t>(bytes[1]) << 8) | bytes[2]) + 7 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t splits = data[0] % 8;
    if (size < 1 + splits) {
        return 0;
    }
    std::vector<size_t> parts(data + 1, data + 1 + splits);
    const uint8_t* stream = data + 1 + splits;
    const size_t length = size - 1 - splits;

    qelt::ResponseCollector collector;
    std::vector<uint8_t> taken;  // the notifications the collector took
    size_t offset = 0;
    for (size_t i = 0; i <= splits && offset <= length; ++i) {
        const size_t part =
            i < splits ? std::min<size_t>(parts[i], length - offset) : length - offset;
        const bool wasFinished = collector.Finished();
        const size_t before = collector.Bytes().size();
        const State state = collector.Add(stream + offset, part);
        if (wasFinished || part == 0) {
            Require(collector.Bytes().size() == before, "a finished collection grew");
        } else {
            Require(collector.Bytes().size() == before + part, "a notification was cut");
            taken.insert(taken.end(), stream + offset, stream + offset + part);
        }
        Require(state == collector.Current(), "the state returned is not the state kept");
        offset += part;
    }

    const std::vector<uint8_t>& bytes = collector.Bytes();
    Require(bytes == taken, "the bytes are not the notifications taken");
    const size_t announced = Announced(bytes);
    switch (collector.Current()) {
        case State::Empty:
            Require(bytes.empty(), "bytes kept while empty");
            break;
        case State::Collecting:
            Require(bytes.front() == 0xF0, "collecting after a wrong start byte");
            Require(announced == 0 || (announced <= 519 && bytes.size() < announced),
                    "collecting past the announced length");
            break;
        case State::Complete:
            Require(bytes.front() == 0xF0 && announced != 0 && announced <= 519 &&
                        bytes.size() >= announced,
                    "complete short of the announced length");
            break;
        case State::Rejected:
            Require(bytes.front() != 0xF0 || announced > 519, "rejected a possible frame");
            break;
    }

    qelt::ParsedResponse parsed;
    if (qelt::ParseResponse(bytes.data(), bytes.size(), parsed)) {
        Require(collector.Current() == State::Complete && bytes.size() == announced,
                "a valid frame that is not exactly complete");
        unsigned sum = 0;
        for (size_t i = 0; i < parsed.payloadLength; ++i) {
            sum += parsed.payload[i];
        }
        g_sink = sum;
    }
    const std::vector<uint8_t> handed = collector.Take();
    Require(handed == taken && collector.Current() == State::Empty && collector.Bytes().empty(),
            "taking does not hand over and reset");
    return 0;
}
