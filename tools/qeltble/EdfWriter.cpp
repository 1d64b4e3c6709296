// EDFlib calls. EDFlib keeps its own state per handle and is used here from
// one thread only.
#include "EdfWriter.h"

#include <edflib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "Failure.h"

namespace QeltTool {

namespace {

// Annotation signals per data record; each holds one annotation per record.
constexpr int kAnnotationSignals = 4;
// EDFlib counts annotation times in units of 100 microseconds.
constexpr long long kAnnotationUnitsPerSecond = 10000;

// Reads errno, so each caller sets errno to zero before the EDFlib call whose failure it reports;
// a zero errno then gives "unknown reason" rather than a stale message.
std::string Reason() {
    return errno != 0 ? std::strerror(errno) : "unknown reason";
}

// Turns the negative code edfopen_file_writeonly returns into text; for a missing file or
// directory the system's errno text says more than the code does.
std::string OpenErrorText(int code) {
    switch (code) {
        case EDFLIB_NO_SUCH_FILE_OR_DIRECTORY:
            return Reason();
        case EDFLIB_MALLOC_ERROR:
            return "out of memory";
        case EDFLIB_MAXFILES_REACHED:
            return "too many open recording files";
        case EDFLIB_FILE_ALREADY_OPENED:
            return "the file is already open";
        default:
            return "EDFlib error " + std::to_string(code);
    }
}

// Used only when the first data record fails, because EDFlib writes the header then and can reject
// the signal parameters; any other code falls back to the errno text.
std::string HeaderErrorText(int code) {
    switch (code) {
        case EDFLIB_DATARECORD_SIZE_TOO_BIG:
            return "a one-second data record would be too large";
        case EDFLIB_NO_SAMPLES_IN_RECORD:
            return "a signal has no samples";
        case EDFLIB_DIGMIN_IS_DIGMAX:
        case EDFLIB_DIGMAX_LOWER_THAN_DIGMIN:
        case EDFLIB_PHYSMIN_IS_PHYSMAX:
            return "a signal has an empty range";
        default:
            return Reason();
    }
}

}  // namespace

EdfWriter::EdfWriter(const std::string& path, SampleFormat format, const RecordingLayout& layout,
                     const RecordingIdentity& identity)
    : path_(path),
      format_(format),
      signalCount_(layout.signals.size()),
      rate_(layout.samplingRate) {
    // Cleared so that a failure reported through Reason() reflects this call alone.
    errno = 0;
    handle_ = edfopen_file_writeonly(
        path.c_str(),
        format == SampleFormat::Bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS,
        static_cast<int>(signalCount_));
    if (handle_ < 0) {
        throw Failure("cannot create " + path + ": " + OpenErrorText(handle_));
    }
    // The && chain stops at the first setter that fails, and the loop below also stops once ok is
    // false, so one failure skips all later setters.
    bool ok = edf_set_number_of_annotation_signals(handle_, kAnnotationSignals) == 0 &&
              edf_set_equipment(handle_, identity.equipment.c_str()) == 0 &&
              edf_set_recording_additional(handle_, identity.details.c_str()) == 0;
    for (std::size_t i = 0; ok && i < signalCount_; ++i) {
        const RecordedSignal& signal = layout.signals[i];
        const int s = static_cast<int>(i);
        // Every signal gets the same sample frequency and records last one second, so a record
        // holds rate_ samples per signal.
        ok = edf_set_samplefrequency(handle_, s, static_cast<int>(rate_)) == 0 &&
             edf_set_label(handle_, s, signal.label.c_str()) == 0 &&
             edf_set_physical_dimension(handle_, s, signal.unit.c_str()) == 0 &&
             edf_set_transducer(handle_, s, signal.transducer.c_str()) == 0 &&
             edf_set_physical_minimum(handle_, s, signal.scale.physicalMin) == 0 &&
             edf_set_physical_maximum(handle_, s, signal.scale.physicalMax) == 0 &&
             edf_set_digital_minimum(handle_, s, signal.scale.digitalMin) == 0 &&
             edf_set_digital_maximum(handle_, s, signal.scale.digitalMax) == 0;
    }
    if (!ok) {
        // A constructor that throws runs no destructor, so the handle opened above is closed here
        // before the Failure leaves.
        edfclose_file(handle_);
        handle_ = -1;
        throw Failure("cannot set up the header of " + path);
    }
}

EdfWriter::~EdfWriter() {
    // Close() sets handle_ to -1 before closing, so a writer that was already closed is not closed
    // twice here.
    if (handle_ >= 0) {
        edfclose_file(handle_);
    }
}

void EdfWriter::SetStart(std::chrono::system_clock::time_point start) {
    // The header fields are filled from the local calendar time of `start`; when it cannot be
    // broken down, nothing is set.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return;  // EDFlib then uses the time the header is written
    }
    // The header holds years 1985 to 2084 only; outside, EDFlib's own choice
    // (the time of writing) stands.
    edf_set_startdatetime(handle_, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec);
}

void EdfWriter::WriteRecord(const std::vector<int>& samples) {
    // The record must hold exactly rate_ samples for each of the signalCount_ signals: 8 signals
    // at 500 Hz need 4000 values, and any other size would misalign the file.
    if (samples.size() != signalCount_ * rate_) {
        throw Failure("internal error: a data record of " + std::to_string(samples.size()) +
                      " samples");
    }
    errno = 0;
    // EDFlib writes the header with the first record; the header can only
    // fail then.
    const int result = edf_blockwrite_digital_samples(handle_, const_cast<int*>(samples.data()));
    // records_ still being zero means this was the first write, the one that also wrote the
    // header.
    if (result != 0) {
        throw Failure("writing " + path_ +
                      " failed: " + (records_ == 0 ? HeaderErrorText(result) : Reason()));
    }
    ++records_;
}

void EdfWriter::Annotate(const Annotation& annotation) {
    // The frame index is converted to 100-microsecond units and truncated: frame 1000 at 250 Hz
    // gives 40000, that is 4 s.
    const long long onset =
        static_cast<long long>(annotation.onsetFrame) * kAnnotationUnitsPerSecond / rate_;
    // -1 tells EDFlib that the annotation has no duration.
    long long duration = -1;
    if (annotation.durationFrames) {
        const long long frames = static_cast<long long>(*annotation.durationFrames);
        // Durations round up, so a span never looks shorter than the frames it covers: 3 frames at
        // 256 Hz are 117.19 units and are written as 118.
        duration = (frames * kAnnotationUnitsPerSecond + rate_ - 1) / rate_;
    }
    if (edfwrite_annotation_utf8(handle_, onset, duration, annotation.text.c_str()) != 0) {
        throw Failure("cannot annotate " + path_ + ": out of memory");
    }
    // Counted so that Verify() can compare it with the number of annotations EDFlib actually
    // stored.
    ++annotations_;
}

uint64_t EdfWriter::Close() {
    // handle_ is cleared before closing, so neither a throw here nor the destructor closes the
    // handle again.
    const int handle = handle_;
    handle_ = -1;
    errno = 0;
    if (edfclose_file(handle) != 0) {
        throw Failure("finishing " + path_ + " failed: " + Reason());
    }
    // The file is only reported as finished after Verify() has read it back.
    return Verify();
}

uint64_t EdfWriter::Verify() const {
    auto header = std::make_unique<edf_hdr_struct>();
    errno = 0;
    // On failure EDFlib leaves its error code in the header's filetype field, which the message
    // reports.
    if (edfopen_file_readonly(path_.c_str(), header.get(), EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        throw Failure(path_ + " cannot be read back (EDFlib error " +
                      std::to_string(header->filetype) + ")");
    }
    const int expectedType =
        format_ == SampleFormat::Bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS;
    // The file counts as whole only when its type, its signal count and its data-record count all
    // match what was written.
    const bool whole = header->filetype == expectedType &&
                       header->edfsignals == static_cast<int>(signalCount_) &&
                       header->datarecords_in_file == static_cast<long long>(records_);
    const long long stored = header->annotations_in_file;
    // Closed before the check, so the reader's handle is released on the throwing path too.
    edfclose_file(header->handle);
    if (!whole) {
        throw Failure(path_ + " does not read back as written: " +
                      std::to_string(header->datarecords_in_file) + " of " +
                      std::to_string(records_) + " data records");
    }
    // Annotations that do not fit the records' annotation signals are not stored; the shortfall is
    // returned, for example 130 written and 120 stored gives 10, and 0 when the stored count is
    // not below the written one.
    return stored < static_cast<long long>(annotations_) ? annotations_ - stored : 0;
}

}  // namespace QeltTool
