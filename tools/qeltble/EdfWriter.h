// A BDF+ or EDF+ file written with EDFlib: the header from a RecordingLayout,
// then one-second data records as they fill, annotations at the end. The
// data records reach the disk as each is written; the annotations and the
// final record count are written when the file is closed. Closing reads the
// file back with EDFlib's reader, so that a file that did not come out whole
// is never taken for a good one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "EventAnnotations.h"
#include "RecordingLayout.h"
#include "SignalScale.h"

namespace QeltTool {

struct RecordingIdentity {
    std::string equipment;  // the amplifier model
    std::string details;    // serial number, firmware, ...
};

class EdfWriter {
public:
    // Creates `path` (replacing a file of that name) with the layout's
    // signals at its sampling rate. A Failure when EDFlib refuses.
    EdfWriter(const std::string& path, SampleFormat format, const RecordingLayout& layout,
              const RecordingIdentity& identity);
    EdfWriter(const EdfWriter&) = delete;
    EdfWriter& operator=(const EdfWriter&) = delete;
    ~EdfWriter();

    // The wall-clock time of the first sample; before the first record.
    void SetStart(std::chrono::system_clock::time_point start);
    // One data record: for each signal in layout order, one second of digital
    // samples.
    void WriteRecord(const std::vector<int>& samples);
    void Annotate(const Annotation& annotation);
    // Finishes the file and checks it. A Failure when it cannot be finished
    // or read back as written; returns the number of annotations the file
    // had no room for (each data record holds a few).
    uint64_t Close();

    uint64_t Records() const { return records_; }
    const std::string& Path() const { return path_; }

private:
    uint64_t Verify() const;

    std::string path_;
    SampleFormat format_;
    std::size_t signalCount_;
    unsigned rate_;
    int handle_ = -1;
    uint64_t records_ = 0;
    uint64_t annotations_ = 0;
};

}  // namespace QeltTool
