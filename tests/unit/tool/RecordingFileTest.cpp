// Recording files as EDFlib's reader sees them: header, samples and
// annotations written by Recorder and EdfWriter, and the partial file that
// becomes the user's file only when it is whole.
#include <edflib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EdfWriter.h"
#include "Failure.h"
#include "OutputFile.h"
#include "Recorder.h"
#include "RecordingLayout.h"

using namespace QeltTool;

namespace {

// At 8 frames a second, one record holds 8 frames, so 16 frames make two whole records.
constexpr unsigned kRate = 8;
constexpr float kScale = 0.02235174f;

// Made with mkdtemp under the system's temporary directory; the destructor removes it with all its
// contents and ignores any error.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "qeltble-rec-XXXXXX");
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Lists the bare file names, so a test can check that no partial file stayed behind.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path path_;
};

// Two EEG channels and a counter at 8 Hz.
RecordingLayout Layout(SampleFormat format) {
    QELTBLE_DEVICE_INFORMATION info{};
    // As RecordingLayoutTest shows, types 5, 4 and 9 become the counter, battery and validity
    // columns, so five columns give four signals.
    const uint8_t types[] = {1, 1, 5, 4, 9};
    std::memcpy(info.channelTypes, types, sizeof types);
    info.numberOfAcquiredChannels = 5;
    info.samplingRate = kRate;
    // Records for channels 1 to 3; the third, the counter, is unscaled at 1.0.
    return DescribeRecording(info, {{1, 1, 1, kScale}, {2, 1, 2, kScale}, {3, 5, 3, 1.0f}}, format);
}

// Frame `index` of a stream: channel c carries count (index * 1000 + c) * 997,
// then the counter index + 1, battery 80 and the validity.
std::vector<float> Frame(uint64_t index, bool synthesised) {
    std::vector<float> frame;
    for (int c = 1; c <= 2; ++c) {
        // The modulo keeps the count inside the signed 24-bit range; e.g. index 15, channel 2
        // gives 15002 * 997 = 14956994, and 14956994 % 8000000 = 6956994.
        const float count =
            static_cast<float>((static_cast<int64_t>(index) * 1000 + c) * 997 % 8000000);
        frame.push_back(count * kScale);
    }
    // The counter starts at 1 for frame 0.
    frame.push_back(static_cast<float>(index + 1));
    frame.push_back(80.0f);
    // A validity of 0 marks a synthesised frame; the other columns do not depend on it.
    frame.push_back(synthesised ? 0.0f : 1.0f);
    return frame;
}

// Frames `first` to `end - 1` laid end to end, five values each, with those listed in
// `synthesised` marked invalid.
QueuedBatch Frames(uint64_t first, uint64_t end, const std::vector<uint64_t>& synthesised = {}) {
    QueuedBatch batch;
    batch.firstPosition = first;
    for (uint64_t i = first; i < end; ++i) {
        const bool s = std::find(synthesised.begin(), synthesised.end(), i) != synthesised.end();
        const auto frame = Frame(i, s);
        batch.values.insert(batch.values.end(), frame.begin(), frame.end());
    }
    return batch;
}

// What EDFlib reports; `filetype` stays -1 and the vectors stay empty when the file cannot be
// opened, so the checks fail rather than crash.
struct ReadBack {
    int filetype = -1;
    std::vector<std::string> labels;
    std::vector<std::string> units;
    std::vector<std::vector<double>> samples;
    std::vector<std::pair<double, std::string>> annotations;
};

// Header fields are padded with spaces; for an all-space field find_last_not_of gives npos, and
// npos + 1 wraps to 0, erasing everything.
std::string Trimmed(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

ReadBack Read(const std::string& path) {
    ReadBack result;
    auto header = std::make_unique<edf_hdr_struct>();
    if (edfopen_file_readonly(path.c_str(), header.get(), EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        return result;
    }
    result.filetype = header->filetype;
    for (int s = 0; s < header->edfsignals; ++s) {
        const auto& signal = header->signalparam[s];
        result.labels.push_back(Trimmed(signal.label));
        result.units.push_back(Trimmed(signal.physdimension));
        // smp_in_file is the signal's sample count over the whole file.
        std::vector<double> samples(static_cast<std::size_t>(signal.smp_in_file));
        edfread_physical_samples(header->handle, s, static_cast<int>(samples.size()),
                                 samples.data());
        result.samples.push_back(samples);
    }
    for (long long i = 0; i < header->annotations_in_file; ++i) {
        edf_annotation_struct annotation{};
        edf_get_annotation(header->handle, static_cast<int>(i), &annotation);
        // EDFlib gives onsets in units of EDFLIB_TIME_DIMENSION per second; dividing gives
        // seconds.
        result.annotations.emplace_back(
            static_cast<double>(annotation.onset) / EDFLIB_TIME_DIMENSION, annotation.annotation);
    }
    edfclose_file(header->handle);
    return result;
}

// Frames 3 and 4 are synthesised; the disconnection and the reconnection 1.5 s later both sit at
// frame 12. Twenty frames fill two whole seconds, 16 frames, so 4 are left out; the onsets are 3 /
// 8 = 0.375 s and 12 / 8 = 1.5 s.
TEST(RecordingFileTest, WholeSecondsAndAnnotationsReadBackAsRecorded) {
    for (SampleFormat format : {SampleFormat::Bdf, SampleFormat::Edf}) {
        TemporaryDirectory directory;
        const std::string path = directory.File("r.bdf");
        const RecordingLayout layout = Layout(format);
        RecordingSummary summary;
        {
            EdfWriter writer(path, format, layout, {"QA-8L", "SN AB-1234.56.78"});
            Recorder recorder(writer, layout, std::nullopt);
            recorder.Add(Frames(0, 10, {3, 4}));
            QueuedBatch events = Frames(10, 20);
            const auto now = std::chrono::steady_clock::now();
            events.events = {{false, 12, now}, {true, 12, now + std::chrono::milliseconds(1500)}};
            recorder.Add(events);
            EXPECT_EQ(recorder.Seconds(), 2u);
            summary = recorder.Finish();
        }
        EXPECT_EQ(summary.seconds, 2u);
        EXPECT_EQ(summary.frames, 16u);
        EXPECT_EQ(summary.leftOut, 4u);
        EXPECT_EQ(summary.synthesised, 2u);
        EXPECT_EQ(summary.disconnections, 1u);
        EXPECT_EQ(summary.reconnections, 1u);
        EXPECT_EQ(summary.unstoredAnnotations, 0u);

        const ReadBack file = Read(path);
        // The PLUS variants are expected, since the file carries annotations.
        EXPECT_EQ(file.filetype,
                  format == SampleFormat::Bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS);
        // The validity column yields no signal: five columns, four signals.
        EXPECT_EQ(file.labels,
                  (std::vector<std::string>{"EEG 1", "EEG 2", "Counter 3", "Battery"}));
        EXPECT_EQ(file.units, (std::vector<std::string>{"uV", "uV", "", "%"}));
        ASSERT_EQ(file.samples.size(), 4u);
        for (std::size_t s = 0; s < 4; ++s) {
            ASSERT_EQ(file.samples[s].size(), 16u);
            // Half a step of the signal's resolution, with a little slack for rounding in the
            // comparison.
            const double tolerance = layout.signals[s].scale.Resolution() / 2 * (1 + 1e-9);
            for (uint64_t i = 0; i < 16; ++i) {
                // Frames 3 and 4 are compared with unsynthesised values too, since Frame's first
                // four columns are the same either way.
                EXPECT_NEAR(file.samples[s][i], Frame(i, false)[s], tolerance) << s << " " << i;
            }
        }
        const std::vector<std::pair<double, std::string>> annotations = {
            {0.375, "Synthesised 2 frames"},
            {1.5, "Disconnected"},
            {1.5, "Reconnected, no data for 1.5 s"},
        };
        EXPECT_EQ(file.annotations, annotations);
    }
}

// The limit is 2 * 8 = 16 frames, so of the 30 offered only 16 are accepted, and none count as
// left out; the disconnection at frame 13 lies at 13 / 8 = 1.625 s.
TEST(RecordingFileTest, AFrameLimitStopsTheRecordingAndEventsAfterTheEndMoveToIt) {
    TemporaryDirectory directory;
    const std::string path = directory.File("r.bdf");
    const RecordingLayout layout = Layout(SampleFormat::Bdf);
    EdfWriter writer(path, SampleFormat::Bdf, layout, {"QA-8L", ""});
    Recorder recorder(writer, layout, 2 * kRate);
    QueuedBatch batch = Frames(0, 30);
    batch.events = {{false, 13, std::chrono::steady_clock::now()}};
    recorder.Add(batch);
    EXPECT_TRUE(recorder.Complete());
    EXPECT_EQ(recorder.AcceptedFrames(), 16u);
    const RecordingSummary summary = recorder.Finish();
    EXPECT_EQ(summary.frames, 16u);
    EXPECT_EQ(summary.leftOut, 0u);
    EXPECT_EQ(summary.disconnections, 1u);
    const ReadBack file = Read(path);
    EXPECT_EQ(file.samples.at(0).size(), 16u);
    EXPECT_EQ(file.annotations,
              (std::vector<std::pair<double, std::string>>{{1.625, "Disconnected"}}));
}

// Seven frames fall short of one whole record, so Finish throws Failure.
TEST(RecordingFileTest, LessThanASecondIsNoRecording) {
    TemporaryDirectory directory;
    const RecordingLayout layout = Layout(SampleFormat::Bdf);
    EdfWriter writer(directory.File("r.bdf"), SampleFormat::Bdf, layout, {"", ""});
    Recorder recorder(writer, layout, std::nullopt);
    recorder.Add(Frames(0, kRate - 1));
    EXPECT_THROW(recorder.Finish(), Failure);
}

// One record of zeros is written, eight samples for each of the four signals; of six annotations,
// Close reports two that found no room in it.
TEST(RecordingFileTest, AnnotationsBeyondTheRoomOfTheRecordsAreCounted) {
    TemporaryDirectory directory;
    const RecordingLayout layout = Layout(SampleFormat::Bdf);
    EdfWriter writer(directory.File("r.bdf"), SampleFormat::Bdf, layout, {"", ""});
    writer.WriteRecord(std::vector<int>(layout.signals.size() * kRate, 0));
    for (uint64_t i = 0; i < 6; ++i) {
        writer.Annotate({i, std::nullopt, "Disconnected"});
    }
    EXPECT_EQ(writer.Close(), 2u);
}

// The partial file is named after the target with a `.partial-` part, keeps the extension and
// exists as soon as the OutputFile does.
TEST(OutputFileTest, RecordingIsWrittenUnderAPartialNameAndRenamedWhenWhole) {
    TemporaryDirectory directory;
    const std::string path = directory.File("session.bdf");
    std::string partial;
    {
        OutputFile output(path);
        partial = output.PartialPath();
        EXPECT_EQ(partial.rfind(directory.File("session.partial-"), 0), 0u) << partial;
        EXPECT_EQ(partial.substr(partial.size() - 4), ".bdf");
        EXPECT_EQ(access(partial.c_str(), F_OK), 0);
    }
    // Not committed: nothing stays behind.
    EXPECT_TRUE(directory.Names().empty());
    {
        OutputFile output(path);
        partial = output.PartialPath();
        output.Commit();
    }
    EXPECT_EQ(directory.Names(), (std::vector<std::string>{"session.bdf"}));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once; the file must
    // have mode 0666 less that mask.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    {
        OutputFile output(path);
        // After Keep, destruction leaves the partial file in place.
        output.Keep();
        partial = output.PartialPath();
    }
    EXPECT_EQ(access(partial.c_str(), F_OK), 0);
}

TEST(OutputFileTest, UnwritablePlacesFailAtOnce) {
    TemporaryDirectory directory;
    // A missing directory and a path naming the directory itself both fail in the constructor,
    // before any file exists.
    EXPECT_THROW(OutputFile(directory.File("missing/session.bdf")), Failure);
    EXPECT_THROW(OutputFile(directory.File("")), Failure);
    EXPECT_TRUE(directory.Names().empty());
}

}  // namespace
