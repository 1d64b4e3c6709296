// The file a recording goes to. The recording is written under a partial
// name next to it ("session.partial-Ab12Cd.bdf") and renamed to the name the
// user gave only once it is finished and checked, so that a file under that
// name is always a whole recording, and an existing file of that name is
// only replaced by one. If the process dies, the partial file keeps what was
// recorded up to then; if Ctrl-C ends it before the recording started, the
// empty partial file is removed (StopSignal).
#pragma once

#include <string>

namespace QeltTool {

class OutputFile {
public:
    // Checks at once that a file can be created next to `path` (a Failure
    // otherwise) and creates the partial file.
    explicit OutputFile(const std::string& path);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the partial file unless it was committed or kept.
    ~OutputFile();

    const std::string& Path() const { return path_; }
    const std::string& PartialPath() const { return partial_; }

    // Gives the finished recording the user's name.
    void Commit();
    // Leaves the partial file for the user (it holds data worth keeping).
    void Keep() { kept_ = true; }

private:
    std::string path_;
    std::string partial_;
    bool kept_ = false;
};

}  // namespace QeltTool
