#pragma once
// Either a value or the text of why there is none: the one result type of the
// program (Boost.System's result, its error a message for a log line or a
// reply). Test it with `if (r)`, read the value with `*r` or `r->`, the error
// with `r.error()`.
#include <string>
#include <utility>

#include <boost/system/result.hpp>

namespace kestrix {

template <class T>
using Result = boost::system::result<T, std::string>;

// A failed Result, for the T that can itself be made from text (a string,
// JSON), where a bare string would be taken for the value.
template <class T>
Result<T> failure(std::string text) {
  return Result<T>(boost::system::in_place_error, std::move(text));
}

}  // namespace kestrix
