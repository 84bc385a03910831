// A new folder that appears whole or not at all: its files are written into
// a temporary folder beside it, flushed to the disk, and the temporary folder
// is then renamed to it in one step, which fails when a folder of that name
// appeared meanwhile. Until that rename, SIGINT, SIGTERM and SIGHUP (Ctrl-C
// and Ctrl-Break on Windows) only ask the program to stop: the next write or
// the rename refuses, and the temporary folder is removed. A signal after
// the rename changes nothing. Only SIGKILL or a power cut can leave the
// temporary folder behind.
#pragma once

#include <filesystem>
#include <string>

#include "sample_set.h"

namespace example {

// SIGPIPE and SIGXFSZ are ignored: a standard output closed by its reader
// and a file-size limit fail a write, rather than ending the program.
void ignoreWriteSignals();

// The stop signal that arrived while a folder was being made (a name for
// messages), or empty.
std::string stopRequested();

// Ends the program as the stop signal would have: killed by that signal
// where there are signals, else with a status other than 0.
[[noreturn]] void endAsStopped();

class OutputFolder {
public:
    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder();  // removes the temporary folder unless it became the folder

    // Starts watching the stop signals, refuses a folder that exists and
    // makes the temporary folder beside it. False with the reason in `why`.
    bool start(const std::string& folder, std::string& why);
    // Writes one file into the temporary folder and flushes it to the disk.
    bool write(const std::string& name, const Bytes& bytes, std::string& why);
    // Flushes the temporary folder and renames it to the folder: true
    // exactly when the folder was made.
    bool finish(std::string& why);
    // Removes the temporary folder (and all that was written into it).
    void discard();

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path temporary_;  // empty once renamed or removed
};

}  // namespace example
