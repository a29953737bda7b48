// Reading JSON request bodies and writing JSON answers.
#pragma once

#include <string>

#include "http/json_decode.h"
#include "http/json_writer.h"
#include "http/request.h"
#include "http/response.h"

namespace zandel {

// The usual cap on JSON request bodies.
inline constexpr size_t kJsonBodyLimit = size_t{1} << 20;

// Reads the body through `limit` bytes and decodes it strictly as T.
template <class T>
Result<T> readJsonBody(Request& request, size_t limit = kJsonBodyLimit) {
  ASSIGN_OR_RETURN(std::string body, request.readBody(limit));
  return decodeJson<T>(body);
}

// Sets "Content-Type: application/json; charset=utf-8" and sends `value` as JSON (status as set
// before, 200 by default). Values JSON cannot hold are written as null, never refused.
template <class T>
void writeJSON(Response& response, const T& value) {
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.send(toJson(value));
}

// The same with "Content-Type: application/json", the form most answers use.
template <class T>
void sendJson(Response& response, const T& value) {
  response.setHeader("Content-Type", "application/json");
  response.send(toJson(value));
}

}  // namespace zandel
