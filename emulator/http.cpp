#include "http.h"

#include <algorithm>

namespace emulator {

namespace {
unsigned char lowerASCII(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return lowerASCII(static_cast<unsigned char>(x)) < lowerASCII(static_cast<unsigned char>(y));
  });
}

bool Request::hasHeader(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

void Response::setContent(std::string body, std::string content_type) {
  body_ = std::move(body);
  content_type_ = std::move(content_type);
  has_content_ = true;
  provider_ = nullptr;
  content_length_ = 0;
}

void Response::setContentProvider(size_t length, std::string content_type,
                                  ContentProvider provider) {
  body_.clear();
  content_type_ = std::move(content_type);
  has_content_ = true;
  content_length_ = length;
  provider_ = std::move(provider);
}

void Response::setHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

}  // namespace emulator
