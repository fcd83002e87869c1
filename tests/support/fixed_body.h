// A request body held in memory, for handler tests without a socket.
#pragma once

#include <string>

#include "handler/http.h"

namespace framestash::testing {

class FixedBody : public handler::BodySource {
 public:
  explicit FixedBody(std::string body) : body_(std::move(body)) {}
  util::Result<std::string> ReadAll(std::size_t limit) override {
    if (body_.size() > limit) return util::Error("http: request body too large");
    return body_;
  }

 private:
  std::string body_;
};

}  // namespace framestash::testing
