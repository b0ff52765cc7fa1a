// Request validation and the byte-changing helper of the corrupting faults.
#include "validation.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>

namespace refserver {
namespace {

// Walks the document without building it, to learn its top-level type and depth.
class ShapeCheck : public nlohmann::json::json_sax_t {
 public:
  // Set by the first container the walk opens. It stays false when the whole text is a single
  // scalar such as 42, so checkDocument rejects that too.
  bool topIsObject = false;
  // Tells a stop for depth apart from a syntax error, since the parse returns false in both cases.
  bool tooDeep = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t&) override { return true; }
  // Returning false ends the parse as failed. The parser's own message is dropped because
  // checkDocument words its own.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  bool scalar() { return true; }
  bool open(bool isObject) {
    if (depth_ == 0 && !seenTop_) {
      seenTop_ = true;
      topIsObject = isObject;
    }
    // The top-level container counts as level 1, so a nesting of exactly kMaxDocumentDepth passes.
    // If the limit were 2, {"a":[1]} would pass and {"a":[[1]]} would stop at its third opening
    // bracket. Returning false aborts the walk there.
    if (++depth_ > kMaxDocumentDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool seenTop_ = false;
};

// Documents up to this size take the fast check first; its parser keeps
// buffers of about ten times this size for each thread that checks.
constexpr size_t kFastCheckBytes = 16 * 1024;

// simdjson validates a document some forty times faster than the SAX walk
// (0.2 against 8 µs for 2 KB), which was most of a write's cost in the server.
// It is stricter in places (integers beyond 64 bits), so a document it
// refuses goes on to the SAX walk, which alone decides and words every refusal.
bool passesFastCheck(const std::string& text) {
  if (text.size() > kFastCheckBytes) return false;
  thread_local simdjson::dom::parser parser;
  thread_local const bool allocated = parser.allocate(kFastCheckBytes, kMaxDocumentDepth) == simdjson::SUCCESS;
  simdjson::dom::element root;
  return allocated &&
         parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root) == simdjson::SUCCESS &&
         root.is_object();
}

}  // namespace

Status checkName(const std::string& what, const std::string& name) {
  if (isValidName(name)) return Status::OK;
  return {StatusCode::INVALID_ARGUMENT,
          what + " name '" + printable(name) + "' must be 1 to 64 characters of [A-Za-z0-9_.-]"};
}

namespace {

// Whether the bytes have UTF-8's shape: ids are text on the wire.
bool isUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

Status checkId(const std::string& id) {
  if (id.empty()) return {StatusCode::INVALID_ARGUMENT, "document id must not be empty"};
  if (!isUtf8(id)) return {StatusCode::INVALID_ARGUMENT, "document id '" + printable(id) + "' is not UTF-8"};
  if (id.size() > kMaxIdBytes) {
    return {StatusCode::INVALID_ARGUMENT, "document id of " + std::to_string(id.size()) +
                                                    " bytes is longer than the limit of " +
                                                    std::to_string(kMaxIdBytes)};
  }
  return Status::OK;
}

Status checkDocument(const std::string& text) {
  if (text.size() > kMaxDocumentBytes) {
    return {StatusCode::INVALID_ARGUMENT, "document of " + std::to_string(text.size()) +
                                                    " bytes is larger than the limit of " +
                                                    std::to_string(kMaxDocumentBytes)};
  }
  if (passesFastCheck(text)) return Status::OK;
  ShapeCheck shape;
  const bool parsed = nlohmann::json::sax_parse(text, &shape, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (shape.tooDeep) {
    return {StatusCode::INVALID_ARGUMENT,
            "document nests deeper than " + std::to_string(kMaxDocumentDepth) + " levels"};
  }
  if (!parsed) {
    return {StatusCode::INVALID_ARGUMENT,
            "document is not valid JSON: '" + printable(text) + "'"};
  }
  if (!shape.topIsObject) {
    return {StatusCode::INVALID_ARGUMENT,
            "document must be a JSON object, got '" + printable(text) + "'"};
  }
  return Status::OK;
}

// Scans the text once, tracking whether it is inside a string and whether that string directly
// follows a colon. Member names and strings inside arrays are passed over. For example, {"a":"z9"}
// becomes {"a":"a9"}.
std::string corruptOneByte(std::string text) {
  // Pick the first letter or digit inside a string value (not a member name):
  // changing it keeps the JSON valid and the member where it was.
  bool inString = false;
  bool inValue = false;
  char lastOutside = 0;
  size_t chosen = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString && !inValue) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (inString) {
      if (c == '\\') {
        ++i;  // skip the escaped character (a \uXXXX body stays untouched: its digits follow)
        if (i < text.size() && text[i] == 'u') i += 4;
      } else if (c == '"') {
        inString = false;
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        chosen = i;
        break;
      }
    } else if (c == '"') {
      inString = true;
      inValue = lastOutside == ':';
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      lastOutside = c;
    }
  }
  if (chosen == std::string::npos) return text;
  char& c = text[chosen];
  // Wraps at the end of each range so that the result is still a letter or digit, differs from the
  // old byte and keeps the text's length.
  if (c == 'z') c = 'a';
  else if (c == 'Z') c = 'A';
  else if (c == '9') c = '0';
  else ++c;
  return text;
}

}  // namespace refserver
