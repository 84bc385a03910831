// The library's whole job, as a host tool runs it: start-up with a callback
// that prints every report, every value read, three changed, the two
// terminations, the new Zan.cfg table, and the files read back from the
// images through DFS. Only the public headers and exported functions are used.
#include "example.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "dorv/cfg_types.h"
#include "dorv/dfs.h"
#include "dorv/efs.h"
#include "dorv/fcs.h"
#include "dorv/file_table.h"
#include "dorv/kelpqs.h"

namespace example {
namespace {

// A line that says why the job failed, after what it printed so far.
void failure(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// ---- Printing ----

// The keys the reports of a start-up gave, which tell which input failed:
// 1 the PQS image did not mount; 341 that, a deployed value that did not
// read, or another refusal; 342 the EFS image did not mount; 403 the file
// table. And whether key 330 said an FCS buffer was refused (status 10).
struct Report {
    int level, key;
    std::string keyText, message;
};
std::vector<Report> g_reports;
bool g_tableRefused = false;

bool reported(int key) {
    return std::any_of(g_reports.begin(), g_reports.end(), [&](const Report& r) { return r.key == key; });
}

// A step of the library failed: the line that says so, then the library's
// own reports since report `since`, whose keys and messages say why.
void libraryFailed(const char* what, size_t since) {
    failure("%s", what);
    for (size_t i = since; i < g_reports.size(); ++i) {
        const Report& r = g_reports[i];
        if (r.level >= ERROR_LEVEL_ERROR) {
            std::fprintf(stderr, "  the library reports key %d (%s):%s\n", r.key, r.keyText.c_str(), r.message.c_str());
        }
    }
}

void printReport(ErrorLevel level, ImageToolsErrorName key, const char* keyText, const char* message) {
    std::printf("  report: level %d, key %d (%s):%s\n", static_cast<int>(level), static_cast<int>(key),
                keyText, message);
    g_reports.push_back({static_cast<int>(level), static_cast<int>(key), keyText != nullptr ? keyText : "",
                         message != nullptr ? message : ""});
    g_tableRefused = g_tableRefused || (key == 330 && message == " Library status code: " +
                                                                     std::to_string(FCS_INVALID_BUFFER));
}

// Text when every byte is printable (trailing NULs shown as \0), else hex.
void printBytes(const void* data, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t textEnd = size;
    while (textEnd > 0 && bytes[textEnd - 1] == 0) --textEnd;
    bool printable = textEnd != 0;
    for (uint32_t i = 0; i < textEnd; ++i) printable = printable && bytes[i] >= 0x20 && bytes[i] < 0x7F;
    std::printf("%3u bytes:", size);
    if (printable) {
        std::printf(" \"%.*s", static_cast<int>(textEnd), static_cast<const char*>(data));
        for (uint32_t i = textEnd; i < size; ++i) std::printf("\\0");
        std::printf("\"");
    } else {
        for (uint32_t i = 0; i < size && i < 16; ++i) std::printf(" %02X", bytes[i]);
        if (size > 16) std::printf(" ...");
    }
    std::printf("\n");
}

void printValue(const char* label, const std::string& path, const void* data, uint32_t size) {
    std::printf("  %-8s %-24s ", label, path.c_str());
    printBytes(data, size);
}

std::string nameOf(const std::vector<TableFile>& files, uint32_t number) {
    const auto f = std::find_if(files.begin(), files.end(), [&](const TableFile& t) { return t.number == number; });
    return f != files.end() ? f->name : "?";
}

bool printZanRecords(const Bytes& zan, const std::vector<TableFile>& files) {
    std::vector<Record> records;
    if (!readFcsBuffer(zan, records)) {
        failure("the new Zan.cfg table the library built does not read as an FCS buffer");
        return false;
    }
    std::printf("new Zan.cfg table: %zu bytes, %zu records\n", zan.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        std::printf("  record %zu: file 0x%04X %-24s flags 0x%02X, offset %3u, ", i, r.number,
                    nameOf(files, r.number).c_str(), r.flags, r.offset);
        printBytes(r.value.data(), static_cast<uint32_t>(r.value.size()));
    }
    return true;
}

// ---- Reading files of the mounted images ----

// The content of a file, or false when it does not exist (or is an EFS file
// never written).
bool readByName(const std::string& name, Bytes& content) {
    dfs_file_number_t number = 0;
    uint32_t size = 0;
    if (pathToFileNumber(name.c_str(), &number) != 0 || number == 0 || dfs_getsize(number, &size) != 0) {
        return false;
    }
    content.assign(size, 0);
    uint32_t length = size;
    return size == 0 || (dfs_read(number, 0, &length, content.data()) == 0 && length == size);
}

// Whether the current value of `file` was read from flash at start-up: the
// values are deployed, the file may be loaded and it exists on flash.
bool fromFlash(const TableFile& file) {
    Bytes content;
    return kelPqsIsVfsDeployed() && (file.attributes & FILE_ATTR_NO_VFS_LOAD) == 0 &&
           readByName(file.name, content);
}

// Reads the files back from the images after the library let go of them:
// the file table is selected again and both images are mounted afresh.
void printImages(Inputs& in, const std::vector<TableFile>& files) {
    if (in.pqs.empty()) return;
    if (load_file_table(in.ftbl.data(), in.sku, static_cast<uint32_t>(in.ftbl.size())) != 0 ||
        dfs_init(in.pqs.data(), static_cast<uint32_t>(in.pqs.size())) != 0) {
        std::printf("the PQS image does not mount again\n");
        return;
    }
    const bool efs = !in.efs.empty() && in.efs.size() >= EFS_get_efs_size() && EFS_init_tools(in.efs.data()) == 0;
    std::printf("files in the images, read back through DFS:\n");
    for (const TableFile& file : files) {
        if (file.storageSelector == kStoreEfs && !efs) continue;
        const char* where = file.storageSelector == kStoreEfs ? "EFS" : "PQS";
        Bytes content;
        if (readByName(file.name, content)) {
            printValue(where, file.name, content.data(), static_cast<uint32_t>(content.size()));
        } else {
            std::printf("  %-8s %-24s no file\n", where, file.name.c_str());
        }
    }
}

// ---- Telling which input a failed start-up refused ----

_commonDorvTable bufferOf(Bytes& bytes) {
    return _commonDorvTable{bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size())};
}

// Starts the library on the inputs; with `tarvoAlone`, on the tarvo.cfg and
// the file table only (no ombl.cfg, no images), silently.
bool startLibrary(Inputs& in, bool tarvoAlone) {
    DorvInitTables record{};
    record.tarvoCfg = bufferOf(in.tarvo);
    record.ftblBin = bufferOf(in.ftbl);
    record.skuId = in.sku;
    if (!tarvoAlone) {
        record.omblCfg = bufferOf(in.ombl);
        record.pqsImage = bufferOf(in.pqs);
        record.efsImage = bufferOf(in.efs);
    }
    return kelPqsDorvInit(&record, tarvoAlone ? nullptr : printReport);
}

// After the library's reports of a failed start-up: a line that names the
// input which failed, when the reports (and the inputs) tell which it was.
void explainStartUpFailure(Inputs& in) {
    if (reported(403) && !in.ftblPath.empty()) {
        failure("the library refuses the file table %s (SKU %u)", in.ftblPath.c_str(), in.sku);
    } else if (g_tableRefused && !in.tarvoPath.empty()) {
        // The tarvo.cfg is loaded first, the Zan.cfg table in ombl.cfg after it.
        if (!in.omblPath.empty() && startLibrary(in, true) && kelPqsNvarTerm(false)) {
            failure("the Zan.cfg table in the ombl.cfg %s is not an FCS table", in.omblPath.c_str());
        } else {
            failure("the tarvo.cfg %s is not an FCS table", in.tarvoPath.c_str());
        }
    } else if (reported(342) && !in.efsPath.empty()) {
        const uint32_t needed = kelPqsGetEfsSize();
        if (needed == 0) {
            failure("the EFS image %s does not mount: the EFS layout of SKU %u has no blocks", in.efsPath.c_str(),
                    in.sku);
        } else if (in.efs.size() < needed) {
            failure("the EFS image %s is %zu bytes; the EFS layout of SKU %u needs %u bytes", in.efsPath.c_str(),
                    in.efs.size(), in.sku, needed);
        } else {
            failure("the EFS image %s does not mount", in.efsPath.c_str());
        }
    } else if (reported(1) && !in.pqsPath.empty()) {
        failure("the PQS image %s (%zu bytes) does not mount: too short, or not an AFS partition",
                in.pqsPath.c_str(), in.pqs.size());
    } else if (reported(341) && kelFcsIsInitialized() && !in.pqsPath.empty()) {
        // Key 341 once the tables are built, the image mounted: the image
        // holds deployed values, and reading them failed.
        const std::vector<TableFile> files = readFileTable(in.ftbl, in.sku);
        const auto onEfs = [](const TableFile& f) { return f.storageSelector == kStoreEfs; };
        if (in.efsPath.empty() && std::any_of(files.begin(), files.end(), onEfs)) {
            failure("the values in the PQS image %s are deployed and the file table places files of SKU %u on "
                    "EFS: they need the EFS image too (--efs)",
                    in.pqsPath.c_str(), in.sku);
        } else {
            failure("the values deployed in the PQS image %s%s%s do not read", in.pqsPath.c_str(),
                    in.efsPath.empty() ? "" : " and the EFS image ", in.efsPath.c_str());
        }
    }
}

// ---- Changing values ----

// Changes the first non-empty value in place (the pointer is the library's
// buffer), grows the last value by four bytes when its limit allows (else
// shrinks it), and shrinks the one before it to half its size.
void changeValues(const std::vector<std::string>& paths, FcsFileName current) {
    for (const std::string& path : paths) {
        void* data = nullptr;
        uint32_t size = 0;
        if (kelPqsNvarGet(path.c_str(), &data, &size, current, nullptr, nullptr) && size != 0) {
            auto* bytes = static_cast<uint8_t*>(data);
            const uint8_t first = bytes[0];
            bytes[0] = static_cast<uint8_t>(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first + 1);
            printValue("changed", path, data, size);
            break;
        }
    }
    for (size_t i = 0; i < paths.size() && i < 2; ++i) {
        const std::string& path = paths[paths.size() - 1 - i];
        void* data = nullptr;
        uint32_t size = 0;
        uint32_t maxSize = 0;
        kelPqsNvarGet(path.c_str(), &data, &size, current, nullptr, &maxSize);
        const uint32_t newSize = i == 0 && size + 4 <= maxSize ? size + 4 : size / 2;
        if (kelPqsNvarResize(path.c_str(), &data, newSize)) {
            for (uint32_t b = size; b < newSize; ++b) static_cast<uint8_t*>(data)[b] = static_cast<uint8_t>('+');
            printValue("resized", path, data, newSize);
        }
    }
}

}  // namespace

bool runJob(Inputs& in, Bytes& zanCfg) {
    std::printf("starting the library (SKU %u, tarvo.cfg %zu bytes, ombl.cfg %zu bytes, ftbl.bin %zu bytes, "
                "PQS image %zu bytes, EFS image %zu bytes)\n",
                in.sku, in.tarvo.size(), in.ombl.size(), in.ftbl.size(), in.pqs.size(), in.efs.size());
    g_reports.clear();
    g_tableRefused = false;
    if (!startLibrary(in, false)) {
        libraryFailed("start-up failed", 0);
        explainStartUpFailure(in);
        return false;
    }
    std::printf("PQS image %s, values %s, EFS size for this layout %u bytes\n",
                kelPqsIsInitialized() ? "mounted" : "not mounted",
                kelPqsIsVfsDeployed() ? "deployed on flash" : "not deployed", kelPqsGetEfsSize());

    const std::vector<TableFile> files = readFileTable(in.ftbl, in.sku);
    const FcsFileName current = kelPqsGetFcsFileNameMapping(2);
    std::vector<std::string> paths;  // values that can be changed
    std::printf("current values (origin: flash = read from an image at start-up, table = tarvo.cfg or its Zan.cfg "
                "override, - = none;\n"
                "  not a current value = tarvo.cfg has no valid record of the file (Zan.cfg only overrides one)):\n");
    for (const TableFile& file : files) {
        if (!kelpqsCheckNvarExists(file.name.c_str(), current)) {
            std::printf("  %-8s %s: not a current value\n", "-", file.name.c_str());
            continue;
        }
        void* data = nullptr;
        uint32_t size = 0;
        bool writable = false;
        uint32_t maxSize = 0;
        if (kelPqsNvarGet(file.name.c_str(), &data, &size, current, &writable, &maxSize)) {
            printValue(fromFlash(file) ? "flash" : "table", file.name, data, size);
            if (writable) paths.push_back(file.name);
        } else {
            std::printf("  %-8s %s: no valid value\n", "value", file.name.c_str());
        }
    }
    changeValues(paths, current);

    // The first termination writes the values back into the images and keeps
    // the library, so that the new Zan.cfg table can be fetched; the second
    // one releases everything.
    size_t since = g_reports.size();
    if (!kelPqsNvarTerm(true)) {
        libraryFailed("termination failed: the values did not all go back into the images", since);
        return false;
    }
    void* zan = nullptr;
    uint32_t zanSize = 0;
    if (!kelPqsGetBuildZanCfgFcsBuffer(&zan, &zanSize)) {
        failure("no Zan.cfg table was built");
        kelPqsNvarTerm(false);
        return false;
    }
    zanCfg.assign(static_cast<uint8_t*>(zan), static_cast<uint8_t*>(zan) + zanSize);
    const bool printed = printZanRecords(zanCfg, files);
    since = g_reports.size();
    if (!kelPqsNvarTerm(false) || kelFcsIsInitialized()) {
        libraryFailed("the library failed to terminate", since);
        return false;
    }
    std::printf("library terminated\n");
    printImages(in, files);
    return printed;
}

}  // namespace example
