// A multipart/form-data body, written as Go's mime/multipart writer writes one: a random
// boundary, parts with their headers in name order, CRLF line ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::app::upload {

class MultipartForm {
 public:
  // The form is held in memory, so it refuses to grow past `limit` bytes.
  explicit MultipartForm(size_t limit = 64 << 20);

  // A file part: Content-Disposition form-data with the field and file names (quoted, with
  // backslashes and quotes escaped and line breaks percent-encoded, so that no name can end its
  // header line), Content-Type application/octet-stream.
  base::Status AddFile(std::string_view field, std::string_view fileName, std::string_view content);
  // A part with exactly these two headers.
  base::Status AddPart(std::string_view disposition, std::string_view contentType,
                       std::string_view content);
  // "multipart/form-data; boundary=<boundary>"
  std::string ContentType() const;
  // The body with its closing boundary; the form is empty afterwards.
  std::string Finish();

  const std::string& Boundary() const { return boundary_; }

 private:
  base::Status append(std::string_view headers, std::string_view content);
  size_t limit_;
  std::string boundary_;
  std::string body_;
};

// `name` as it may stand between the quotes of a header parameter.
std::string EscapeQuotes(std::string_view name);

}  // namespace trel::app::upload
