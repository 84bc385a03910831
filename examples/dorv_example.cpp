// An example host program for DorvStorageLib: main, its arguments and input
// files. Without arguments it runs the library's whole job (job.cpp) on a
// sample set built in memory (sample_set.cpp); given files, the same job on
// them, writing its results, with --out, into a new folder that appears
// whole or not at all (output_folder.cpp). It never writes a file it reads.
// The exit status is 0 exactly when the job succeeded and the folder, if one
// was asked for, was made; every failure is said on standard error.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "example.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

using namespace example;
namespace fs = std::filesystem;

// A line on standard error that says why the run fails, unless a stop came
// first (a read it interrupted, say): main then says that instead.
void whyNot(const char* format, ...) {
    if (!stopRequested().empty()) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The library takes every length as 32 bits.
constexpr uint64_t kMaxInput = 0xFFFFFFFFu;

// Reads a whole input file, or says which file and why not. A regular file's
// size is checked first; anything else is read up to the limit.
bool readInput(const char* what, const std::string& path, Bytes& out) {
    const std::string tooLarge = "larger than the library takes (4 GiB less one byte)";
    std::string why;
    std::error_code ec;
    const uintmax_t size = fs::is_regular_file(fs::status(path, ec)) ? fs::file_size(path, ec) : 0;
    errno = 0;
    std::FILE* file = ec || size > kMaxInput ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        why = ec ? ec.message() : size > kMaxInput ? tooLarge : errno != 0 ? std::strerror(errno) : "no such file";
    }
    try {
        out.clear();
        if (why.empty()) out.reserve(static_cast<size_t>(size));
        uint8_t chunk[65536];
        size_t got = 0;
        while (why.empty() && (got = std::fread(chunk, 1, sizeof chunk, file)) != 0) {
            if (uint64_t{out.size()} + got > kMaxInput) why = tooLarge;
            if (why.empty()) out.insert(out.end(), chunk, chunk + got);
        }
        if (why.empty() && std::ferror(file) != 0) why = errno != 0 ? std::strerror(errno) : "read error";
    } catch (const std::exception&) {  // no memory for it
        out = Bytes();
        why = "not enough memory to read it";
    }
    if (file != nullptr) std::fclose(file);
    if (!why.empty()) whyNot("cannot read the %s %s: %s\n", what, path.c_str(), why.c_str());
    return why.empty();
}

// A SKU: decimal, or hexadecimal after 0x (from_chars itself takes no sign,
// no blank and no prefix).
bool parseSku(std::string_view text, uint32_t& sku) {
    const int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    if (base == 16) text.remove_prefix(2);
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), sku, base);
    return !text.empty() && error == std::errc() && stop == text.data() + text.size();
}

// Refuses a SKU that no descriptor of the file table names: the library
// would treat it as no error, skip every value and build an empty Zan.cfg.
bool skuNamed(const Inputs& in) {
    std::vector<uint32_t> skus;
    if (!skusOf(in.ftbl, skus) || std::find(skus.begin(), skus.end(), in.sku) != skus.end()) return true;
    std::string named;
    for (const uint32_t s : skus) named += (named.empty() ? "" : ", ") + std::to_string(s);
    std::fprintf(stderr, "the file table %s has no table for SKU %u; %s%s\n", in.ftblPath.c_str(), in.sku,
                 skus.empty() ? "it names no SKU" : "the SKUs it names: ", named.c_str());
    return false;
}

// Refuses an ombl.cfg whose head does not hold its table (which the library
// reports without naming the file), and a bare Zan.cfg table, such as a
// results folder holds, given in its place.
bool omblHoldsItsTable(const Inputs& in) {
    const char* const partition = "an ombl.cfg partition is a 16-byte head, its 32-bit little-endian word at offset 8 "
                                  "the size of the Zan.cfg table after it; \"\" gives none";
    if (isBareZanTable(in.ombl)) {
        std::fprintf(stderr, "the ombl.cfg %s is a bare Zan.cfg table, as the job writes into its results: put it "
                     "behind a head first (%s)\n", in.omblPath.c_str(), partition);
        return false;
    }
    const std::string problem = omblHeadProblem(in.ombl);
    if (problem.empty()) return true;
    std::fprintf(stderr, "the ombl.cfg %s is %s (%s)\n", in.omblPath.c_str(), problem.c_str(), partition);
    return false;
}

// Whether the job's report reached standard output; says why not.
bool outputReported() {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    whyNot("standard output: %s\n", errno != 0 ? std::strerror(errno) : "write error");
    return false;
}

// Whether two results' file names name one file: on Windows without regard
// to case, as its file systems compare them.
bool sameFileName(const std::string& a, const std::string& b) {
#ifdef _WIN32
    const std::wstring wa = fs::path(a).wstring(), wb = fs::path(b).wstring();
    return CompareStringOrdinal(wa.c_str(), -1, wb.c_str(), -1, TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
}

int cannotMake(const std::string& folder, const std::string& why, int status) {
    std::fprintf(stderr, "cannot make the folder %s: %s\n", folder.c_str(), why.c_str());
    return status;
}

// Writes the files into a new folder, whole or not at all; the exit status.
// A stop is said by main.
int writeFolder(OutputFolder& out, const std::vector<std::pair<std::string, const Bytes*>>& files) {
    std::string why;
    bool written = outputReported();
    for (size_t i = 0; written && i < files.size(); ++i) written = out.write(files[i].first, *files[i].second, why);
    if (written && out.finish(why)) return 0;
    out.discard();
    if (!why.empty()) cannotMake(out.folder(), why, 1);
    whyNot("nothing was written\n");
    return 1;
}

// A path quoted for the shell when it needs it; one that starts with '-'
// gets ./ in front, so that it is no option.
std::string quoted(std::string path) {
    if (!path.empty() && path[0] == '-') path = "./" + path;
    if (!path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "/\\._-+=,:@%") == std::string::npos) {
        return path;
    }
#ifdef _WIN32
    return '"' + path + '"';
#else
    std::string out = "'";
    for (const char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
#endif
}

int writeSample(const char* program, const std::string& folder) {
    OutputFolder out;
    std::string why;
    if (!out.start(folder, why)) return cannotMake(folder, why, 2);
    Inputs in;
    if (!sampleInputs(in)) return 1;
    const int status = writeFolder(out, {{"ftbl.bin", &in.ftbl}, {"tarvo.cfg", &in.tarvo}, {"ombl.cfg", &in.ombl},
                                         {"pqs.img", &in.pqs}, {"efs.img", &in.efs}});
    if (status != 0) return status;
    const auto at = [&](const char* name) { return quoted((fs::path(out.folder()) / name).string()); };
    std::printf("wrote the sample set into %s; run the job on it, its results going into %s:\n"
                "  %s --pqs %s --efs %s --out %s %s %u %s %s\n",
                out.folder().c_str(), at("out").c_str(), quoted(program).c_str(), at("pqs.img").c_str(),
                at("efs.img").c_str(), at("out").c_str(), at("ftbl.bin").c_str(), in.sku, at("tarvo.cfg").c_str(),
                at("ombl.cfg").c_str());
    return 0;
}

int usage(std::FILE* stream, const char* program) {
    std::fprintf(stream,
                 "usage: %s [--pqs <image>] [--efs <image>] [--out <folder>] <ftbl.bin> <sku> <tarvo.cfg> "
                 "[<ombl.cfg>]\n"
                 "       %s --write-sample <folder>\n"
                 "  Without arguments: the whole job on a sample set built in memory.\n"
                 "  --pqs, --efs: the PQS and EFS images; the EFS image is needed when the PQS image holds\n"
                 "    deployed values and the file table places files on EFS.\n"
                 "  --out: a new folder, made whole or not at all, for the new Zan.cfg table (Zan.cfg) and\n"
                 "    each image, changed, under its input's file name. Without it nothing is written.\n"
                 "  <sku>: decimal, or hexadecimal after 0x; the file table must name it.\n"
                 "  <ombl.cfg>: an ombl.cfg partition (a 16-byte head whose 32-bit little-endian word at\n"
                 "    offset 8 is the size of the Zan.cfg table after it); \"\" for none.\n"
                 "  --write-sample: the sample set into a new folder, and the command to run the job on it.\n",
                 program, program);
    return stream == stdout ? 0 : 2;
}

int runOnFiles(int argc, char** argv) {
    const char* program = argv[0];
    Inputs in;
    std::string out, sample;
    bool given[4] = {};
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        static const char* const options[] = {"--pqs", "--efs", "--out", "--write-sample"};
        std::string* const values[] = {&in.pqsPath, &in.efsPath, &out, &sample};
        const auto known = std::find(std::begin(options), std::end(options), arg);
        if (arg == "--help" || arg == "-h") return usage(stdout, program);
        if (known != std::end(options)) {
            const size_t k = static_cast<size_t>(known - std::begin(options));
            if (given[k] || i + 1 == argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "the option %s %s\n", arg.c_str(), given[k] ? "is given twice" : "needs a value");
                return usage(stderr, program);
            }
            given[k] = true;
            *values[k] = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "no such option: %s\n", arg.c_str());
            return usage(stderr, program);
        } else {
            positional.push_back(arg);
        }
    }
    if (given[3]) return argc == 3 ? writeSample(program, sample) : usage(stderr, program);
    if (positional.size() < 3 || positional.size() > 4) return usage(stderr, program);
    if (!parseSku(positional[1], in.sku)) {
        std::fprintf(stderr, "the SKU \"%s\" is not a 32-bit unsigned number (decimal, or hexadecimal after 0x)\n",
                     positional[1].c_str());
        return 2;
    }
    in.ftblPath = positional[0];
    in.tarvoPath = positional[2];
    in.omblPath = positional.size() == 4 ? positional[3] : "";

    // The results' file names, one file each, checked before the job.
    std::vector<std::pair<std::string, const Bytes*>> results;
    Bytes zanCfg;
    results.emplace_back("Zan.cfg", &zanCfg);
    for (const auto& [path, image] : {std::pair{&in.pqsPath, &in.pqs}, std::pair{&in.efsPath, &in.efs}}) {
        if (path->empty() || out.empty()) continue;
        const std::string name = fs::path(*path).filename().string();
        const bool unnamed = name.empty() || name == "." || name == "..";
        for (const auto& result : results) {
            if (unnamed || sameFileName(name, result.first)) {
                std::fprintf(stderr, "the image %s cannot go into the output folder as \"%s\": %s\n", path->c_str(),
                             name.c_str(), unnamed ? "no file name" : "another result has that file name");
                return 2;
            }
        }
        results.emplace_back(name, image);
    }
    // The folder's place is checked, and taken, before the library starts.
    OutputFolder folder;
    std::string why;
    if (!out.empty() && !folder.start(out, why)) return cannotMake(out, why, 2);
    if (!readInput("file table", in.ftblPath, in.ftbl) || !skuNamed(in) ||
        (!in.pqsPath.empty() && !readInput("PQS image", in.pqsPath, in.pqs)) ||
        (!in.efsPath.empty() && !readInput("EFS image", in.efsPath, in.efs)) ||
        !readInput("tarvo.cfg", in.tarvoPath, in.tarvo) ||
        (!in.omblPath.empty() && (!readInput("ombl.cfg", in.omblPath, in.ombl) || !omblHoldsItsTable(in)))) {
        return 2;
    }
    if (!runJob(in, zanCfg)) {
        std::fprintf(stderr, "nothing was written\n");
        return 1;
    }
    if (out.empty()) {
        std::printf("no output folder given (--out): nothing was written\n");
        return outputReported() ? 0 : 1;
    }
    if (const int status = writeFolder(folder, results); status != 0) return status;
    std::printf("wrote %s:", folder.folder().c_str());
    for (const auto& result : results) std::printf(" %s", result.first.c_str());
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    watchSignals();
    int status = 1;
    try {
        if (argc > 1) {
            status = runOnFiles(argc, argv);
        } else {
            Inputs in;
            Bytes zanCfg;
            const bool done = sampleInputs(in) && runJob(in, zanCfg);
            status = outputReported() && done ? 0 : 1;
        }
    } catch (const std::exception& e) {
        // No memory, or a path the file-system library cannot convert.
        std::fflush(stdout);
        whyNot("%s: %s; nothing was written\n", argv[0], e.what());
    }
    // Every way out: a stop that arrived, whatever came of the run, ends it by
    // that signal (the temporary folder is gone with runOnFiles).
    if (!doneUnlessStopped()) endAsStopped();
    return status;
}
