/*
 * Bytes are counted only after the inner write succeeds, and comparing by subtraction keeps the
 * limit check from overflowing.
 */
#include "storage/limit_writer.h"

namespace zandel {

const Error errQuotaExceeded = Error::sentinel("quota exceeded");

Status limitWriter::write(std::string_view data) {
  if (max_ >= 0 && static_cast<int64_t>(data.size()) > max_ - n_) {
    return errQuotaExceeded;
  }
  RETURN_IF_ERROR(inner_.write(data));
  n_ += static_cast<int64_t>(data.size());
  return okStatus();
}

}  // namespace zandel
