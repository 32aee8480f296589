// Responses read whole into memory, with a bound: a peer that sends more than the bound fails
// the read with ErrBodyTooLarge instead of exhausting the process's memory.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "helpers/http/client.hpp"

namespace trel::helpers::http {

// kMaxBufferedBody and ErrBodyTooLarge: helpers/http/message.hpp.

struct BufferedResponse {
  Response response;  // response.body holds the bytes that arrived
  // Why the body could not be read whole (cut short, past the bound, cancelled); the head in
  // `response` is the one that preceded it.
  std::optional<base::Error> bodyError;
};

// Sends `req` through `client` and reads the body into memory, at most `limit` bytes; a declared
// length past the bound fails before any body byte is read. Fails only when no response head
// arrived (the client's transport error); a failure after it is reported in bodyError.
base::Result<BufferedResponse> DoBuffered(const Client& client, const Request& req,
                                          int64_t limit = kMaxBufferedBody);

}  // namespace trel::helpers::http
