// The fixed errors every archive reader reports, so callers can tell a missing or wrong password
// from damaged data whatever the format.
#pragma once

#include "base/error.h"

namespace zandel {

// The archive (or the entry) is encrypted and no password was given.
extern const Error errArchiveNeedsPassword;
// A password was given and it is not the right one.
extern const Error errArchiveWrongPassword;
// The data does not follow the format (truncated, bad checksum, impossible values).
extern const Error errArchiveCorrupt;
// A feature of the format this program does not implement (the text names it).
extern const Error errArchiveUnsupported;
// A declared size or count beyond this program's limits (dictionary, header, entries).
extern const Error errArchiveTooLarge;

// True for an error raised while reading encrypted entry data that means a wrong or missing
// password rather than damage.
bool isEncryptedReadError(const Error& error);

}  // namespace zandel
