// The statistic numbers: they index the controller's counters, travel in the
// statistic field of CModifyStatMsg (connections from the controller,
// transfers from the data connection) and are the record kinds of the
// statistics file. The values are those the file keeps, so they never
// change.
#pragma once

#include <cstdint>

namespace statistic {

enum Number : int32_t {
    TotalConnections = 0,
    CurrentConnections = 1,
    FilesDownloaded = 2,
    FilesUploaded = 3,
    FailedDownloads = 4,
    FailedUploads = 5,
    Count = 6,
};

}  // namespace statistic
