// The library's whole job on one configuration set, as a host tool runs it.
#pragma once

#include <cstdint>
#include <string>

#include "sample_set.h"

namespace example {

// The job's inputs. The paths only name the files in messages; the images
// are changed in place by the job.
struct Inputs {
    Bytes ftbl;
    uint32_t sku = 0;
    Bytes tarvo;
    Bytes ombl;
    Bytes pqs;
    Bytes efs;
    std::string ftblPath, tarvoPath, omblPath, pqsPath, efsPath;  // empty: not from a file
};

// Starts the library on the inputs, prints every value and whether it came
// from flash, changes one value and resizes two, terminates (the values go
// back into the images), prints the new Zan.cfg table, and reads the files
// back from the images. True with the new Zan.cfg table in `zanCfg` when
// every step succeeded; false (the reason on standard error) otherwise.
bool runJob(Inputs& in, Bytes& zanCfg);

}  // namespace example
