// The configuration inputs, written and read byte by byte as a host tool
// would (the file table ftbl.bin, FCS buffers and the ombl.cfg head), and the
// example's sample set made with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace example {

using Bytes = std::vector<uint8_t>;

struct Inputs;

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
    uint32_t offset = 0;   // where the value lies in the buffer (when read)
};

// The records of an FCS buffer; false when one lies outside it.
bool readFcsBuffer(const Bytes& fcs, std::vector<Record>& records);

// The ombl.cfg head: 16 bytes, the size of the Zan.cfg table after it at
// offset 8. Empty when the head holds its table, else why it does not.
std::string omblHeadProblem(const Bytes& ombl);

// Fills `in` with the sample set: a file table, a tarvo.cfg of defaults, an
// ombl.cfg with one override, and a PQS and an EFS image holding deployed
// values, made with the library's own flash layers.
bool sampleInputs(Inputs& in);

}  // namespace example
