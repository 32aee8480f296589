/*
 * Builds a multipart/form-data request body in one string. AddFile and AddPart both end in append,
 * which writes the delimiter, the part's headers and its content. ContentType carries the boundary
 * that the body was built with, so the two must come from the same form. Finish goes last, because
 * it writes the closing delimiter and gives the buffer away.
 */
#include "app/upload/multipart.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "base/encoding.hpp"

namespace trel::app::upload {

std::string EscapeQuotes(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

MultipartForm::MultipartForm(size_t limit) : limit_(limit) {
  // Thirty bytes become 60 hex digits, under the 70 characters a multipart boundary may have.
  std::array<unsigned char, 30> random{};
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  boundary_ =
      base::HexEncode(std::string_view(reinterpret_cast<char*>(random.data()), random.size()));
}

base::Status MultipartForm::AddFile(std::string_view field, std::string_view fileName,
                                    std::string_view content) {
  return AddPart(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", EscapeQuotes(field),
                             EscapeQuotes(fileName)),
                 "application/octet-stream", content);
}

base::Status MultipartForm::AddPart(std::string_view disposition, std::string_view contentType,
                                    std::string_view content) {
  return append(
      fmt::format("Content-Disposition: {}\r\nContent-Type: {}\r\n", disposition, contentType),
      content);
}

base::Status MultipartForm::append(std::string_view headers, std::string_view content) {
  // The line break before a delimiter belongs to the delimiter, not to the content before it, so
  // the first part goes without one.
  std::string start =
      fmt::format("{}--{}\r\n{}\r\n", body_.empty() ? "" : "\r\n", boundary_, headers);
  // Checked before anything is appended, so a refused part leaves the body as it was.
  if (body_.size() + start.size() + content.size() > limit_)
    return base::Fail(base::Errorf("upload form larger than {} bytes", limit_));
  body_ += start;
  body_.append(content);
  return base::Ok();
}

std::string MultipartForm::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string MultipartForm::Finish() {
  body_ += fmt::format("\r\n--{}--\r\n", boundary_);
  return std::move(body_);
}

}  // namespace trel::app::upload
