// An example host program for DorvStorageLib.
//
//   dorv_example
//       runs the library's whole job (job.cpp) on a sample set built in
//       memory (sample_set.cpp): a file table with an EFS layout, a tarvo.cfg
//       of defaults, an ombl.cfg that overrides one of them, a PQS image
//       holding deployed values and an EFS image holding one;
//   dorv_example [--pqs <image>] [--efs <image>] [--out <folder>] <ftbl.bin> <sku> <tarvo.cfg> [<ombl.cfg>]
//       runs the same job on those files. It never writes a file it reads:
//       with --out, the new Zan.cfg table (Zan.cfg) and each image, changed,
//       under its input's file name go into a new folder, which appears whole
//       or not at all (output_folder.cpp); without it, nothing is written;
//   dorv_example --write-sample <folder>
//       writes the sample set into a new folder, the same way, and prints
//       the command that runs the job on it.
//
// The exit status is 0 exactly when the job succeeded and, with a folder to
// make, the folder was made. Every failure is said on standard error.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.h"
#include "output_folder.h"
#include "sample_set.h"

namespace {

using namespace example;
namespace fs = std::filesystem;

// The library takes every length as 32 bits.
constexpr uint64_t kMaxInput = 0xFFFFFFFFu;

// Reads a whole input file, or says which file and why it does not read. A
// regular file's size is checked first; anything else is read up to the
// limit.
bool readInput(const char* what, const std::string& path, Bytes& out) {
    std::string why;
    std::FILE* file = nullptr;
    try {
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        const uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
        if (size > kMaxInput) {
            why = "larger than the library takes (4 GiB less one byte)";
        } else if ((errno = 0, file = std::fopen(path.c_str(), "rb")) == nullptr) {
            why = errno != 0 ? std::strerror(errno) : "it does not open";
        } else {
            out.clear();
            out.reserve(static_cast<size_t>(size));
            uint8_t chunk[65536];
            size_t got = 0;
            while (why.empty() && (got = std::fread(chunk, 1, sizeof chunk, file)) != 0) {
                if (out.size() + got > kMaxInput) why = "larger than the library takes (4 GiB less one byte)";
                out.insert(out.end(), chunk, chunk + got);
            }
            if (why.empty() && std::ferror(file) != 0) why = errno != 0 ? std::strerror(errno) : "read error";
        }
    } catch (const std::bad_alloc&) {
        out = Bytes();
        why = "not enough memory to read it";
    }
    if (file != nullptr) std::fclose(file);
    if (!why.empty()) std::fprintf(stderr, "cannot read the %s %s: %s\n", what, path.c_str(), why.c_str());
    return why.empty();
}

// A SKU: decimal, or hexadecimal after 0x.
bool parseSku(std::string_view text, uint32_t& sku) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars takes no sign, no blank and no prefix of its own.
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, sku, base);
    return !text.empty() && error == std::errc() && stop == end;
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
// reports without naming the file), as when a bare Zan.cfg table is given.
bool omblHoldsItsTable(const Inputs& in) {
    const std::string problem = omblHeadProblem(in.ombl);
    if (problem.empty()) return true;
    std::fprintf(stderr, "the ombl.cfg %s is %s (a bare Zan.cfg table goes into a partition first; \"\" gives none)\n",
                 in.omblPath.c_str(), problem.c_str());
    return false;
}

// Whether the job's report reached standard output; says why not.
bool outputReported() {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    std::fprintf(stderr, "standard output: %s\n", errno != 0 ? std::strerror(errno) : "write error");
    return false;
}

// Writes the files into a new folder, whole or not at all; the exit status.
int writeFolder(OutputFolder& out, const std::vector<std::pair<std::string, const Bytes*>>& files) {
    std::string why;
    bool written = outputReported();
    for (size_t i = 0; written && i < files.size(); ++i) written = out.write(files[i].first, *files[i].second, why);
    if (written && out.finish(why)) return 0;
    out.discard();
    if (!why.empty()) std::fprintf(stderr, "cannot make the folder %s: %s\n", out.folder().string().c_str(), why.c_str());
    std::fprintf(stderr, "nothing was written\n");
    if (!stopRequested().empty()) endAsStopped();
    return 1;
}

// A path quoted for the shell when it needs it.
std::string quoted(const std::string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("/\\._-+=,:@%", c) != nullptr;
    });
    if (plain) return path;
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
    if (!out.start(folder, why)) {
        std::fprintf(stderr, "cannot make the folder %s: %s\n", folder.c_str(), why.c_str());
        return 1;
    }
    Inputs in;
    if (!sampleInputs(in)) {
        std::fprintf(stderr, "cannot build the sample images\n");
        return 1;
    }
    if (const int status = writeFolder(out, {{"ftbl.bin", &in.ftbl}, {"tarvo.cfg", &in.tarvo},
                                             {"ombl.cfg", &in.ombl}, {"pqs.img", &in.pqs}, {"efs.img", &in.efs}});
        status != 0) {
        return status;
    }
    const auto at = [&](const char* name) { return quoted((out.folder() / name).string()); };
    std::printf("wrote the sample set into %s; run the job on it, its results going into %s:\n"
                "  %s --pqs %s --efs %s --out %s %s %u %s %s\n",
                out.folder().string().c_str(), at("out").c_str(), quoted(program).c_str(), at("pqs.img").c_str(),
                at("efs.img").c_str(), at("out").c_str(), at("ftbl.bin").c_str(), in.sku, at("tarvo.cfg").c_str(),
                at("ombl.cfg").c_str());
    return 0;
}

int usage(std::FILE* stream, const char* program) {
    std::fprintf(stream,
                 "usage: %s [--pqs <image>] [--efs <image>] [--out <folder>] <ftbl.bin> <sku> <tarvo.cfg> "
                 "[<ombl.cfg>]\n"
                 "       %s --write-sample <folder>\n"
                 "       %s\n"
                 "  without arguments: the whole job on a sample set built in memory\n"
                 "  --pqs, --efs: the PQS and EFS images. The EFS image is needed when the PQS image holds\n"
                 "    deployed values and the file table places files on EFS\n"
                 "  --out: a new folder for the results: the new Zan.cfg table as Zan.cfg and each image,\n"
                 "    changed, under its input's file name. It appears whole or not at all; without --out\n"
                 "    nothing is written. No input is ever written\n"
                 "  <sku>: decimal, or hexadecimal after 0x; the file table must name it\n"
                 "  <ombl.cfg>: an ombl.cfg partition (a 16-byte head whose 32-bit little-endian word at\n"
                 "    offset 8 is the size of the Zan.cfg table that follows it); \"\" for none\n"
                 "  --write-sample: writes the sample set (ftbl.bin, tarvo.cfg, ombl.cfg, pqs.img, efs.img)\n"
                 "    into a new folder and prints the command that runs the job on it\n"
                 "  -h, --help: this text\n",
                 program, program, program);
    return stream == stdout ? 0 : 2;
}

int runOnFiles(int argc, char** argv) {
    const char* program = argv[0];
    std::string pqs, efs, out, sample;
    bool given[4] = {};
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        static const char* const options[] = {"--pqs", "--efs", "--out", "--write-sample"};
        std::string* const values[] = {&pqs, &efs, &out, &sample};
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
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "no such option: %s\n", arg.c_str());
            return usage(stderr, program);
        } else {
            positional.push_back(arg);
        }
    }
    if (given[3]) return argc == 3 ? writeSample(program, sample) : usage(stderr, program);
    if (positional.size() < 3 || positional.size() > 4) return usage(stderr, program);
    Inputs in;
    if (!parseSku(positional[1], in.sku)) {
        std::fprintf(stderr, "the SKU \"%s\" is not a 32-bit unsigned number (decimal, or hexadecimal after 0x)\n",
                     positional[1].c_str());
        return 2;
    }
    in.ftblPath = positional[0];
    in.tarvoPath = positional[2];
    in.omblPath = positional.size() == 4 ? positional[3] : "";
    in.pqsPath = pqs;
    in.efsPath = efs;

    // The results' file names, one file each, checked before the job.
    std::vector<std::pair<std::string, const Bytes*>> results;
    Bytes zanCfg;
    results.emplace_back("Zan.cfg", &zanCfg);
    for (const auto& [path, image] : {std::pair{&pqs, &in.pqs}, std::pair{&efs, &in.efs}}) {
        if (path->empty() || out.empty()) continue;
        const std::string name = fs::path(*path).filename().string();
        for (const auto& result : results) {
            if (name == result.first || name.empty() || name == "." || name == "..") {
                std::fprintf(stderr, "the image %s cannot go into the output folder as \"%s\": %s\n", path->c_str(),
                             name.c_str(), name == result.first ? "another result has that file name" : "no file name");
                return 2;
            }
        }
        results.emplace_back(name, image);
    }
    // The folder's place is checked, and taken, before the library starts.
    OutputFolder folder;
    std::string why;
    if (!out.empty() && !folder.start(out, why)) {
        std::fprintf(stderr, "cannot make the folder %s: %s\n", out.c_str(), why.c_str());
        return 2;
    }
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
    std::printf("wrote %s:", folder.folder().string().c_str());
    for (const auto& result : results) std::printf(" %s", result.first.c_str());
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ignoreWriteSignals();
    try {
        if (argc > 1) return runOnFiles(argc, argv);
        Inputs in;
        Bytes zanCfg;
        if (!sampleInputs(in)) {
            std::fprintf(stderr, "cannot build the sample images\n");
            return 1;
        }
        const bool done = runJob(in, zanCfg);
        return outputReported() && done ? 0 : 1;
    } catch (const std::exception& e) {
        // No memory, or a path the file-system library cannot convert: the
        // output folder's temporary folder is gone with its owner.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s; nothing was written\n", argv[0], e.what());
        return 1;
    }
}
