// The version record that makes the program's file version readable from the file.
#include "server/brevant_version.h"
#include "shell/version_record.h"

VELKARO_VERSION_RECORD(kBrevantVersion[0], kBrevantVersion[1], kBrevantVersion[2],
                       kBrevantVersion[3]);
