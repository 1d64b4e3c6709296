/*
 * Simulates the amplifier's management server. OnWrite feeds the assembler, and Handle takes each
 * complete request, looks up a scripted fault and has Execute run the command against the image
 * slots. It then shapes the response and sends it. Rc, stall and offset faults act inside Execute
 * and Upload; silent, truncate, cut and garbage act on the encoded frame afterwards, so the
 * request is still carried out. The running image comes from the configured version and a seed
 * taken from the serial.
 */
#include "SmpServer.h"

#include <algorithm>

namespace QeltSim {

namespace {

using SmpCbor::Item;

// Groups and command ids.
constexpr uint16_t kOsGroup = 0;
constexpr uint16_t kImageGroup = 1;
constexpr uint8_t kEchoCommand = 0;
constexpr uint8_t kResetCommand = 5;
constexpr uint8_t kStateCommand = 0;
constexpr uint8_t kUploadCommand = 1;
constexpr uint8_t kEraseCommand = 5;

// The size of the image the amplifier runs from the factory.
constexpr size_t kFactoryImageSize = 24 * 1024;

// The field of a request map, when it has the wanted kind; `wrongType` is
// set when the field is there with another kind.
const Item* Field(const Item& body, const char* key, Item::Kind kind, bool& wrongType) {
    // wrongType is only ever set, never cleared. Upload relies on this to read several fields and
    // reject once if any had the wrong kind.
    const Item* value = body.Find(key);
    if (value == nullptr) {
        return nullptr;
    }
    if (value->kind != kind) {
        wrongType = true;
        return nullptr;
    }
    return value;
}

Bytes RcOnly(int64_t rc) {
    SmpCbor::Writer out;
    out.Map(1);
    out.Text("rc");
    out.Unsigned(static_cast<uint64_t>(rc));
    return out.Data();
}

Bytes RcAndOffset(uint64_t offset) {
    SmpCbor::Writer out;
    out.Map(2);
    out.Text("rc");
    out.Unsigned(0);
    out.Text("off");
    out.Unsigned(offset);
    return out.Data();
}

// Each byte is folded in by xor, then multiply, so the same serial always gives the same seed and
// so the same factory image.
uint32_t SeedOf(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return hash;
}

FirmwareImage FactoryImage(const std::string& version, const std::string& serial) {
    auto image = MakeImage(version, kFactoryImageSize, SeedOf(serial));
    if (!image) {
        // A version that MakeImage refuses falls back to "0.0.0", still seeded by the serial.
        image = MakeImage("0.0.0", kFactoryImageSize, SeedOf(serial));
    }
    return std::move(*image);
}

}  // namespace

SmpServer::SmpServer(SimContext& context, const PeerConfig& config, const std::string& serial,
                     Link link)
    : context_(context),
      config_(config),
      serial_(serial),
      link_(std::move(link)),
      slots_(FactoryImage(config.amplifier.firmware.imageVersion, serial)),
      runningVersion_(config.amplifier.firmware.imageVersion),
      restartTimer_(context.event) {}

void SmpServer::ConfigChanged() {
    const std::string& version = config_.amplifier.firmware.imageVersion;
    // Only a changed version replaces the running image. Any other configuration change leaves the
    // slots as they are.
    if (version != runningVersion_) {
        slots_.ReplaceRunning(FactoryImage(version, serial_));
        runningVersion_ = version;
    }
}

void SmpServer::OnWrite(const Bytes& bytes) {
    for (const SmpRequest& request : requests_.Add(bytes)) {
        Handle(request);
    }
}

void SmpServer::Handle(const SmpRequest& request) {
    // Every complete request is counted, before anything is decoded or faulted.
    context_.counters.Add("smp:" + serial_);
    std::optional<Item> body = SmpCbor::Decode(request.payload.data(), request.payload.size());
    // A payload that is not a map is treated as undecodable, and Execute then answers
    // kImageInvalid.
    if (body && body->kind != Item::Kind::Map) {
        body.reset();
    }
    const SmpHeader& header = request.header;
    std::optional<uint32_t> chunk;
    if (header.group == kImageGroup && header.command == kUploadCommand &&
        header.operation == kSmpWrite) {
        const Item* offset = body ? body->Find("off") : nullptr;
        // A chunk at offset 0 restarts the count at 0. Every other upload write, including one
        // whose "off" is missing or not a number, is the next chunk.
        uploadChunk_ =
            offset != nullptr && offset->kind == Item::Kind::Unsigned && offset->number == 0
                ? 0
                : uploadChunk_ + 1;
        chunk = uploadChunk_;
    }
    // The fault is taken before the request runs, so one use is spent even when the request then
    // fails.
    const std::optional<SmpFault> fault = faults_.Take(header.group, header.command, chunk);
    const Answer answer = Execute(request, body, fault);
    // The reset is scheduled even when a fault keeps the answer from being sent. The restart then
    // passes the boot delay in microseconds: 1500 ms becomes 1,500,000.
    if (answer.restart) {
        context_.counters.Add("smp-resets:" + serial_);
        restartTimer_.Start(kResetDelayUsec, [this] {
            link_.restart(uint64_t{config_.amplifier.firmware.bootDelayMs} * 1000);
        });
    }

    SmpHeader response = header;
    // Any operation other than read is answered as a write response.
    response.operation = header.operation == kSmpRead ? kSmpReadResponse : kSmpWriteResponse;
    response.flags = 0;
    Bytes frame = EncodeSmpFrame(response, answer.payload);
    if (fault) {
        switch (fault->action) {
            case SmpFault::Action::Silent:
                return;
            case SmpFault::Action::Truncate:
                // Truncate re-encodes the frame so its header length matches the shortened
                // payload. Cut trims the encoded frame instead, so its header still claims the
                // full length.
                frame = EncodeSmpFrame(
                    response, Bytes(answer.payload.begin(),
                                    answer.payload.begin() +
                                        std::min<size_t>(fault->length, answer.payload.size())));
                break;
            case SmpFault::Action::Cut:
                frame.resize(std::min<size_t>(fault->length, frame.size()));
                break;
            case SmpFault::Action::Garbage:
                // Garbage replaces the header as well as the payload.
                frame = fault->bytes;
                break;
            // Rc, stall and offset were already applied in Execute and Upload.
            default:
                break;
        }
    }
    Send(std::move(frame));
}

SmpServer::Answer SmpServer::Execute(const SmpRequest& request, const std::optional<Item>& body,
                                     const std::optional<SmpFault>& fault) {
    // This is checked before the body, so an Rc fault refuses even an undecodable request, and
    // nothing runs.
    if (fault && fault->action == SmpFault::Action::Rc) {
        return {RcOnly(fault->rc)};
    }
    if (!body) {
        return {RcOnly(kImageInvalid)};
    }
    const SmpHeader& header = request.header;
    const bool write = header.operation == kSmpWrite;
    if (header.group == kOsGroup && write && header.command == kEchoCommand) {
        return Echo(*body);
    }
    if (header.group == kOsGroup && write && header.command == kResetCommand) {
        SmpCbor::Writer out;
        out.Map(0);
        // The answer is an empty map, with restart set so that Handle schedules the reset.
        return {out.Data(), true};
    }
    // Image state is the only command that accepts a read as well as a write.
    if (header.group == kImageGroup && header.command == kStateCommand &&
        (write || header.operation == kSmpRead)) {
        return ImageState(request, *body);
    }
    if (header.group == kImageGroup && write && header.command == kUploadCommand) {
        return Upload(*body, fault);
    }
    if (header.group == kImageGroup && write && header.command == kEraseCommand) {
        return Erase(*body);
    }
    return {RcOnly(kImageInvalid)};
}

SmpServer::Answer SmpServer::Echo(const Item& body) {
    bool wrongType = false;
    // A missing "d" and one of the wrong kind both give kImageInvalid.
    const Item* text = Field(body, "d", Item::Kind::Text, wrongType);
    if (text == nullptr) {
        return {RcOnly(kImageInvalid)};
    }
    SmpCbor::Writer out;
    out.Map(1);
    out.Text("r");
    out.Text(std::string(text->content.begin(), text->content.end()));
    return {out.Data()};
}

SmpServer::Answer SmpServer::ImageState(const SmpRequest& request, const Item& body) {
    // A read goes straight to the state list. A write first tests or confirms, and returns the
    // list only if that succeeds.
    if (request.header.operation == kSmpWrite) {
        bool wrongType = false;
        const Item* hash = Field(body, "hash", Item::Kind::Bytes, wrongType);
        const Item* confirm = body.Find("confirm");
        const bool confirming = confirm != nullptr && confirm->kind == Item::Kind::True;
        // A hash that is not a byte string, or a confirm that is not a boolean, refuses the
        // request before the slots are touched.
        if (wrongType || (confirm != nullptr && confirm->kind != Item::Kind::True &&
                          confirm->kind != Item::Kind::False)) {
            return {RcOnly(kImageInvalid)};
        }
        int32_t rc = kImageOk;
        if (confirming) {
            rc = slots_.Confirm(hash != nullptr ? std::optional<Bytes>(hash->content)
                                                : std::nullopt);
        } else {
            // Unless confirm is true, a hash is needed to mark an image for test; without one the
            // answer is kImageInvalid.
            rc = hash != nullptr ? slots_.Test(hash->content) : kImageInvalid;
        }
        if (rc != kImageOk) {
            return {RcOnly(rc)};
        }
    }
    return {StateList()};
}

Bytes SmpServer::StateList() const {
    const auto states = slots_.States();
    SmpCbor::Writer out;
    // The answer has two top-level entries: the image array and splitStatus, which is always 0.
    // Each image is an eight-field map with bootable always true.
    out.Map(2);
    out.Text("images");
    out.Array(states.size());
    for (const auto& state : states) {
        out.Map(8);
        out.Text("slot");
        out.Unsigned(state.slot);
        out.Text("version");
        out.Text(state.image->version);
        out.Text("hash");
        out.ByteString(state.image->hash.data(), state.image->hash.size());
        out.Text("bootable");
        out.Bool(true);
        out.Text("pending");
        out.Bool(state.pending);
        out.Text("confirmed");
        out.Bool(state.confirmed);
        out.Text("active");
        out.Bool(state.active);
        out.Text("permanent");
        out.Bool(state.permanent);
    }
    out.Text("splitStatus");
    out.Unsigned(0);
    return out.Data();
}

SmpServer::Answer SmpServer::Upload(const Item& body, const std::optional<SmpFault>& fault) {
    // Stall answers the offset the slots already stand at, without reading the body, so the chunk
    // is not stored.
    if (fault && fault->action == SmpFault::Action::Stall) {
        return {RcAndOffset(slots_.UploadOffset())};
    }
    bool wrongType = false;
    ImageSlots::UploadChunk chunk;
    // Each field is optional at this point; an absent one stays unset in chunk. A field of the
    // wrong kind is rejected only after all four have been read.
    if (const Item* offset = Field(body, "off", Item::Kind::Unsigned, wrongType)) {
        chunk.offset = offset->number;
    }
    if (const Item* length = Field(body, "len", Item::Kind::Unsigned, wrongType)) {
        chunk.length = length->number;
    }
    if (const Item* data = Field(body, "data", Item::Kind::Bytes, wrongType)) {
        chunk.data = data->content;
    }
    if (const Item* sha = Field(body, "sha", Item::Kind::Bytes, wrongType)) {
        chunk.sha = sha->content;
    }
    if (wrongType) {
        return {RcOnly(kImageInvalid)};
    }
    uint64_t next = 0;
    const int32_t rc = slots_.Upload(chunk, config_.amplifier.firmware.slotSize, next);
    if (rc != kImageOk) {
        return {RcOnly(rc)};
    }
    // Only stored chunks are counted, by the size of their data, or 0 when there is none.
    context_.counters.Add("smp-upload-bytes:" + serial_, chunk.data ? chunk.data->size() : 0);
    // The chunk was stored as usual. The offset fault then moves the slots to fault->offset and
    // reports that offset in place of next.
    if (fault && fault->action == SmpFault::Action::Offset) {
        slots_.SetUploadOffset(fault->offset);
        next = fault->offset;
    }
    return {RcAndOffset(next)};
}

SmpServer::Answer SmpServer::Erase(const Item& body) {
    bool wrongType = false;
    const Item* slot = Field(body, "slot", Item::Kind::Unsigned, wrongType);
    if (wrongType) {
        return {RcOnly(kImageInvalid)};
    }
    // Slot 1 is erased when the request names no slot.
    return {RcOnly(slots_.Erase(slot != nullptr ? slot->number : 1))};
}

void SmpServer::Send(Bytes frame) {
    // The limit is at least 1, so a zero limit cannot stall the loop. A 30-byte frame with limit
    // 20 goes out as 20 bytes, then 10.
    const size_t limit = std::max<size_t>(link_.notificationLimit(), 1);
    for (size_t offset = 0; offset < frame.size(); offset += limit) {
        const size_t size = std::min(limit, frame.size() - offset);
        // The rest of the frame is dropped at the first notification that fails.
        if (!link_.notify(frame.data() + offset, size)) {
            return;
        }
    }
}

}  // namespace QeltSim
