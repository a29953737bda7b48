// Writing JSON answers.
#pragma once

#include <string>

#include "http/json_writer.h"
#include "http/response.h"

namespace zandel {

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
