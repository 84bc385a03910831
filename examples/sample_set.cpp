#include "example.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "dorv/afs.h"
#include "dorv/cfg_types.h"
#include "dorv/dfs.h"
#include "dorv/efs.h"
#include "dorv/file_table.h"

namespace example {
namespace {

// ---- Little-endian fields ----

void put16(Bytes& out, size_t at, uint16_t v) { out[at] = uint8_t(v); out[at + 1] = uint8_t(v >> 8); }
void put32(Bytes& out, size_t at, uint32_t v) { put16(out, at, uint16_t(v)); put16(out, at + 2, uint16_t(v >> 16)); }
uint16_t get16(const Bytes& in, size_t at) { return static_cast<uint16_t>(in[at] | (in[at + 1] << 8)); }
uint32_t get32(const Bytes& in, size_t at) { return get16(in, at) | uint32_t{get16(in, at + 2)} << 16; }
bool inside(const Bytes& in, uint64_t at, uint64_t length) { return at <= in.size() && length <= in.size() - at; }

// ---- The file table (ftbl.bin) ----

constexpr uint32_t kFtblMagic = 0x4C425446;  // "FTBL"
constexpr uint32_t kEfsMagic = 0x54534645;   // "EFST"
constexpr size_t kFtblMinSize = 1024;
constexpr uint32_t kFtblMaxSkus = 10;
constexpr size_t kEntrySize = 68;
constexpr size_t kNameSize = 48;
constexpr size_t kEfsSection = 32;  // after the header and one SKU descriptor
constexpr size_t kEfsRowSize = 40;
constexpr size_t kEfsFileSize = 60;

// One SKU's table and, for its EFS files, an EFS layout of 2 block-manager
// blocks, 7 data blocks and 3 spares.
Bytes buildFileTable(uint32_t sku, const std::vector<TableFile>& files) {
    std::vector<const TableFile*> efsFiles;
    for (const TableFile& f : files) {
        if (f.storageSelector == kStoreEfs) efsFiles.push_back(&f);
    }
    const size_t fileList = kEfsSection + 16 + kEfsRowSize;
    const size_t tableOffset = fileList + kEfsFileSize * efsFiles.size();
    Bytes out(std::max(kFtblMinSize, tableOffset + kEntrySize * files.size()), 0);
    put32(out, 0, kFtblMagic);
    put32(out, 12, 1);  // one SKU descriptor
    put32(out, 16, sku);
    put32(out, 20, static_cast<uint32_t>(tableOffset));
    put32(out, 24, static_cast<uint32_t>(files.size()));
    put32(out, kEfsSection, kEfsMagic);
    put32(out, kEfsSection + 12, 1);  // one layout row
    const size_t row = kEfsSection + 16;
    const uint32_t rowFields[] = {sku, static_cast<uint32_t>(fileList), static_cast<uint32_t>(efsFiles.size()),
                                  static_cast<uint32_t>(kEfsFileSize * efsFiles.size()), 2, 7, 3, 16, 100, 0};
    for (size_t i = 0; i < 10; ++i) put32(out, row + 4 * i, rowFields[i]);
    for (size_t i = 0; i < efsFiles.size(); ++i) {
        const size_t at = fileList + kEfsFileSize * i;
        put16(out, at, efsFiles[i]->storageIndex);
        put16(out, at + 50, efsFiles[i]->efsBlock);
        put16(out, at + 52, efsFiles[i]->efsOffset);
        put16(out, at + 54, static_cast<uint16_t>(efsFiles[i]->maxSize));
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const size_t at = tableOffset + kEntrySize * i;
        for (size_t c = 0; c < files[i].name.size() && c < kNameSize; ++c) out[at + c] = files[i].name[c];
        put32(out, at + 48, files[i].number);
        put16(out, at + 52, files[i].attributes);
        put16(out, at + 58, files[i].storageIndex);
        out[at + 63] = files[i].storageSelector;
        put32(out, at + 64, files[i].maxSize);
    }
    return out;
}

// ---- FCS buffers and the ombl.cfg partition ----

Bytes buildFcsBuffer(const std::vector<Record>& records) {
    size_t size = 4 + 12 * records.size();
    for (const Record& r : records) size += r.value.size();
    Bytes out(size, 0);
    put32(out, 0, static_cast<uint32_t>(records.size()));
    size_t data = 4 + 12 * records.size();
    for (size_t i = 0; i < records.size(); ++i) {
        const size_t at = 4 + 12 * i;
        put32(out, at, records[i].number);
        put32(out, at + 4, static_cast<uint32_t>(data));
        put16(out, at + 8, static_cast<uint16_t>(records[i].value.size()));
        out[at + 10] = records[i].flags;
        std::copy(records[i].value.begin(), records[i].value.end(), out.begin() + data);
        data += records[i].value.size();
    }
    return out;
}

constexpr size_t kOmblHeadSize = 16;
constexpr size_t kOmblTableSizeAt = 8;

Bytes buildOmblPartition(const Bytes& zanCfg) {
    Bytes out(kOmblHeadSize, 0);
    put32(out, kOmblTableSizeAt, static_cast<uint32_t>(zanCfg.size()));
    out.insert(out.end(), zanCfg.begin(), zanCfg.end());
    return out;
}

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// ---- The sample's flash images, made through the library's flash layers ----

constexpr uint32_t kPqsSize = 0x40000;  // 32 erase units of 8 KB
constexpr uint32_t kPartitionFiles = 1024;

// A new AFS partition over the whole image: the translation layer formatted
// and the partition header created.
bool createPartition(Bytes& image) {
    afs_context_t context{};
    Bytes bounce(4096);
    context.bounce_buffer = bounce.data();
    const uint32_t flags = AFS_INIT_SIZE_TABLE | AFS_INIT_FTL | AFS_INIT_MOUNT_FTL | AFS_INIT_BIND_DEVICE |
                           AFS_INIT_CREATE | AFS_INIT_FORMAT;
    const uint32_t code = afs_init(&context, image.data(), 64, 10, kPartitionFiles, 0,
                                   static_cast<uint32_t>(image.size()), flags, 0, 0);
    afs_free_context(&context);
    return code == 0;
}

// Writes one file by its name in the selected file table, through DFS.
bool writeByName(const std::string& name, const Bytes& content) {
    dfs_file_number_t number = 0;
    static const uint8_t none = 0;
    return pathToFileNumber(name.c_str(), &number) == 0 &&
           dfs_write(number, 0, static_cast<uint32_t>(content.size()), content.empty() ? &none : content.data(),
                     0) == 0;
}

// The two images: the files marked deployed go into the PQS image (or the
// EFS image) with the contents given.
bool buildSampleImages(Inputs& in, const std::vector<TableFile>& files,
                       const std::vector<std::pair<std::string, Bytes>>& deployed) {
    if (load_file_table(in.ftbl.data(), in.sku, static_cast<uint32_t>(in.ftbl.size())) != 0) return false;
    in.pqs.assign(kPqsSize, 0xFF);
    if (!createPartition(in.pqs) || dfs_init(in.pqs.data(), kPqsSize) != 0) return false;
    // A library-owned image, formatted by the EFS itself, then copied out.
    if (EFS_init(1) != 0) return false;
    for (const auto& [name, content] : deployed) {
        for (const TableFile& file : files) {
            if (file.name != name) continue;
            if (file.storageSelector == kStoreEfs) {
                if (EFS_write(file.storageIndex, 0, static_cast<uint32_t>(content.size()), content.data()) != 0) {
                    return false;
                }
            } else if (!writeByName(name, content)) {
                return false;
            }
        }
    }
    in.efs.assign(efs_image, efs_image + efs_size);
    return true;
}

}  // namespace

std::vector<TableFile> readFileTable(const Bytes& ftbl, uint32_t sku) {
    std::vector<TableFile> files;
    if (ftbl.size() < 16 || get32(ftbl, 0) != kFtblMagic) return files;
    const uint32_t skus = get32(ftbl, 12);
    for (uint32_t i = 0; i < skus && inside(ftbl, 16 + 16ull * i, 16); ++i) {
        const size_t at = 16 + 16 * i;
        if (get32(ftbl, at) != sku) continue;
        const uint32_t offset = get32(ftbl, at + 4);
        const uint32_t count = get32(ftbl, at + 8);
        if (!inside(ftbl, offset, uint64_t{kEntrySize} * count)) return files;
        for (uint32_t f = 0; f < count; ++f) {
            const size_t entry = offset + kEntrySize * f;
            TableFile file;
            const auto name = ftbl.begin() + static_cast<std::ptrdiff_t>(entry);
            file.name.assign(name, std::find(name, name + kNameSize, 0));
            file.number = get32(ftbl, entry + 48);
            file.attributes = get16(ftbl, entry + 52);
            file.storageIndex = get16(ftbl, entry + 58);
            file.storageSelector = ftbl[entry + 63];
            file.maxSize = get32(ftbl, entry + 64);
            files.push_back(file);
        }
        break;
    }
    return files;
}

bool skusOf(const Bytes& ftbl, std::vector<uint32_t>& skus) {
    if (ftbl.size() < kFtblMinSize || get32(ftbl, 0) != kFtblMagic || get32(ftbl, 12) > kFtblMaxSkus) return false;
    skus.clear();
    for (uint32_t i = 0; i < get32(ftbl, 12); ++i) skus.push_back(get32(ftbl, 16 + 16 * i));
    return true;
}

bool readFcsBuffer(const Bytes& fcs, std::vector<Record>& records) {
    if (!inside(fcs, 0, 4)) return false;
    const uint32_t count = get32(fcs, 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (!inside(fcs, 4 + 12ull * i, 12)) return false;
        const size_t at = 4 + 12 * i;
        Record r;
        r.number = get32(fcs, at);
        r.offset = get32(fcs, at + 4);
        const uint16_t length = get16(fcs, at + 8);
        r.flags = fcs[at + 10];
        if (!inside(fcs, r.offset, length)) return false;
        r.value.assign(fcs.begin() + r.offset, fcs.begin() + r.offset + length);
        records.push_back(std::move(r));
    }
    return true;
}

namespace {
// Whether the bytes are one FCS buffer, its values after its record headers
// and ending where the bytes end.
bool isWholeFcsBuffer(const Bytes& fcs) {
    std::vector<Record> records;
    if (!readFcsBuffer(fcs, records)) return false;
    const uint64_t headers = 4 + 12ull * records.size();
    uint64_t end = headers;
    for (const Record& r : records) {
        if (r.offset < headers) return false;
        end = std::max<uint64_t>(end, r.offset + r.value.size());
    }
    return end == fcs.size();
}
}  // namespace

bool isBareZanTable(const Bytes& ombl) {
    if (!isWholeFcsBuffer(ombl)) return false;
    // A partition whose head and table happen to read as one buffer too.
    return !omblHeadProblem(ombl).empty() ||
           !isWholeFcsBuffer(Bytes(ombl.begin() + kOmblHeadSize,
                                   ombl.begin() + kOmblHeadSize + get32(ombl, kOmblTableSizeAt)));
}

std::string omblHeadProblem(const Bytes& ombl) {
    if (ombl.size() < kOmblHeadSize) {
        return std::to_string(ombl.size()) + " bytes, shorter than the 16-byte head of an ombl.cfg partition";
    }
    if (get32(ombl, kOmblTableSizeAt) > ombl.size() - kOmblHeadSize) {
        return "no ombl.cfg partition: its head gives a Zan.cfg table of " +
               std::to_string(get32(ombl, kOmblTableSizeAt)) + " bytes, but " +
               std::to_string(ombl.size() - kOmblHeadSize) + " bytes follow the head";
    }
    return "";
}

bool sampleInputs(Inputs& in) {
    constexpr uint32_t kSku = 3;
    const std::vector<TableFile> files = {
        {"/home/mca/deploy", 0x1000, 0x0000, 4, 1, kStoreAfs},  // the marker: values are deployed
        {"/home/mca/board_name", 0x1001, 0x0000, 32, 2, kStoreAfs},
        {"/home/mca/fan_curve", 0x1002, 0x0000, 16, 3, kStoreAfs},
        {"/home/mca/serial_number", 0x1003, FILE_ATTR_HAS_TRAILER, 24, 4, kStoreAfs},
        {"/home/mca/boot_delay", 0x1004, 0x0000, 4, 5, kStoreAfs},
        {"/home/net/hostname", 0x1005, FILE_ATTR_NO_VFS_LOAD, 64, 6, kStoreAfs},
        {"/home/net/hostname.alt", 0x1006, 0x0000, 64, 7, kStoreAfs},
        {"/home/efs/calibration", 0x1007, 0x0000, 16, 0, kStoreEfs, 0, 0},
    };
    in.sku = kSku;
    in.ftbl = buildFileTable(kSku, files);
    in.tarvo = buildFcsBuffer({
        {0x1001, text("reference-board")},
        {0x1002, {20, 30, 45, 60, 80, 100}},
        {0x1003, text("SN-000000")},
        {0x1004, {5, 0, 0, 0}},
        {0x1005, text("engine")},
        {0x1006, text("engine-b"), 0x00},  // present but not valid: not served
        {0x1007, {0, 0, 0, 0}},
    });
    in.ombl = buildOmblPartition(buildFcsBuffer({{0x1005, text("engine-lab-7")}}));
    // On flash: every file with a valid value (termination writes each one
    // back, but for the one with a trailer, and fails on one that is
    // missing); not /home/net/hostname.alt, whose only record is not valid.
    // The board name and fan curve differ from
    // their defaults, the serial number ends in a 40-byte trailer, the host
    // name is there but is not loaded, and the calibration lives in the EFS.
    Bytes serial = text("SN-4711-B");
    serial.resize(serial.size() + 40, 0xA5);
    if (buildSampleImages(in, files, {{"/home/mca/deploy", text("1")},
                                      {"/home/mca/board_name", text("field-board-2")},
                                      {"/home/mca/fan_curve", {25, 35, 50, 70, 90, 100}},
                                      {"/home/mca/serial_number", serial},
                                      {"/home/mca/boot_delay", {7, 0, 0, 0}},
                                      {"/home/net/hostname", text("engine-on-flash")},
                                      {"/home/efs/calibration", {0x12, 0x34, 0x56, 0x78, 0x9A}}})) {
        return true;
    }
    std::fprintf(stderr, "cannot build the sample images\n");
    return false;
}

}  // namespace example
