// UTF-8 and UTF-16 conversions for the Windows calls.
#pragma once

#include <string>
#include <string_view>

namespace zda {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace zda
