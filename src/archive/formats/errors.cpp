/*
 * Defines the sentinels that archive readers attach as causes to their own messages, so callers
 * test the kind of failure with is() and not by its text.
 */
#include "archive/formats/errors.h"

namespace zandel {

const Error errArchiveNeedsPassword = Error::sentinel("archive is encrypted: password required");
const Error errArchiveWrongPassword = Error::sentinel("wrong password");
const Error errArchiveCorrupt = Error::sentinel("archive is damaged");
const Error errArchiveUnsupported = Error::sentinel("unsupported archive feature");
const Error errArchiveTooLarge = Error::sentinel("archive exceeds limits");

bool isEncryptedReadError(const Error& error) {
  return error.is(errArchiveWrongPassword) || error.is(errArchiveNeedsPassword);
}

}  // namespace zandel
