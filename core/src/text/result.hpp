// The result of anything that can fail: the value, or the text that says what went wrong.
#pragma once

#include <expected>
#include <string>

namespace qv {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace qv
