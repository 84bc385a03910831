// What the example's files offer each other: the job (job.cpp), the input
// formats and the sample set (sample_set.cpp), and the results folder
// (output_folder.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace example {

using Bytes = std::vector<uint8_t>;

// ---- The job (job.cpp) ----

// The job's inputs; it changes the images in place. The paths only name the
// files in messages (empty: not from a file).
struct Inputs {
    uint32_t sku = 0;
    Bytes ftbl, tarvo, ombl, pqs, efs;
    std::string ftblPath, tarvoPath, omblPath, pqsPath, efsPath;
};

// True, with the new Zan.cfg table, when every step succeeded; otherwise
// false, the reason on standard error.
bool runJob(Inputs& in, Bytes& zanCfg);

// ---- The input formats, byte by byte, and the sample set (sample_set.cpp) ----

constexpr uint8_t kStoreAfs = 0;
constexpr uint8_t kStoreEfs = 2;

// One file of a SKU's table in ftbl.bin.
struct TableFile {
    std::string name;
    uint32_t number = 0;
    uint16_t attributes = 0;
    uint32_t maxSize = 0;
    uint16_t storageIndex = 0;    // AFS file id or EFS file index
    uint8_t storageSelector = 0;  // kStoreAfs or kStoreEfs
    uint16_t efsBlock = 0;        // EFS files: logical block and offset of the record
    uint16_t efsOffset = 0;
};

// The files of one SKU's table, or none when the buffer does not hold it.
std::vector<TableFile> readFileTable(const Bytes& ftbl, uint32_t sku);

// The SKUs the file table's descriptors name; false when its head is not one
// the library accepts (which the library then reports itself).
bool skusOf(const Bytes& ftbl, std::vector<uint32_t>& skus);

// One record of an FCS buffer (tarvo.cfg, or the Zan.cfg table).
struct Record {
    uint32_t number = 0;
    Bytes value;
    uint8_t flags = 0x01;  // bit 0: the value is valid
    uint32_t offset = 0;   // where the value lies (when read)
};

// The records of an FCS buffer; false when one lies outside it.
bool readFcsBuffer(const Bytes& fcs, std::vector<Record>& records);

// Whether the bytes are a bare FCS table, nothing before or after it (as the
// library builds the new Zan.cfg table), and no ombl.cfg partition holding one.
bool isBareZanTable(const Bytes& ombl);

// The ombl.cfg head: 16 bytes, the size of the Zan.cfg table after it at
// offset 8. Empty when the head holds its table, else why it does not.
std::string omblHeadProblem(const Bytes& ombl);

// The sample set: a file table, a tarvo.cfg of defaults, an ombl.cfg with
// one override, and a PQS and an EFS image holding deployed values. False,
// said on standard error, when the library cannot build the images.
bool sampleInputs(Inputs& in);

// ---- The results folder and the stop signals (output_folder.cpp) ----
//
// A new folder that appears whole or not at all: its files are written into
// a temporary folder beside it and flushed to the disk, and the temporary
// folder is then renamed to it in one step, which fails when a folder of
// that name appeared meanwhile (where the file system lacks the no-replace
// rename, some network and FUSE ones, an empty folder made there meanwhile
// is replaced). On POSIX the parent folder is held open and everything is
// done relative to it, so a parent renamed away during the run still loses
// the temporary folder.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-C and Ctrl-Break on Windows)
// only ask the program to stop. Once one has arrived, every way out removes
// the temporary folder, says "stopped by SIGx" on standard error and ends
// the program by that signal; a stop after the run is done (its folder
// renamed) changes nothing. Only SIGKILL, the other fatal signals, a closed
// console window on Windows or a power cut can leave the temporary folder
// (dorv_example-partial-<pid>-<n>) behind.

// Ignores SIGPIPE and SIGXFSZ (a standard output closed by its reader and a
// file-size limit then fail a write) and watches the stop signals.
void watchSignals();
// The name of the stop signal that arrived, or empty.
std::string stopRequested();
// True when no stop has arrived; later stops then change nothing.
bool doneUnlessStopped();
// Says which stop arrived and ends the program by it.
[[noreturn]] void endAsStopped();

class OutputFolder {
public:
    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder();

    // Each false with the reason in `why` (empty when a stop came). start
    // refuses a folder that exists or cannot be made there and makes the
    // temporary folder; write writes one file into it and flushes it;
    // finish gives the folder its mode, flushes it and renames it: true
    // exactly when the folder was made.
    bool start(const std::string& folder, std::string& why);
    bool write(const std::string& name, const Bytes& bytes, std::string& why);
    bool finish(std::string& why);
    void discard();  // removes the temporary folder and what it holds

    const std::string& folder() const { return folder_; }

private:
    bool openParent(std::string& why);
    int makeTemporary(const std::string& name);  // 0 or an errno value
    bool writeFile(const std::string& name, const Bytes& bytes, std::string& why);
    bool rename(std::string& why);
    std::string temporaryNow() const;  // its path, as it is now

    std::string folder_, parentPath_, name_;
    std::string temporary_;  // its name in the parent; empty once renamed or removed
#ifndef _WIN32
    int parent_ = -1;
    int temporaryFd_ = -1;
#endif
};

}  // namespace example
