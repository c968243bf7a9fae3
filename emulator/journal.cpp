#include "journal.h"

#include <algorithm>
#include <cctype>

namespace emulator {

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name))
      return v;
  }
  return {};
}

size_t Journal::record(RecordedRequest r) {
  std::lock_guard lock(mu_);
  r.t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.received - origin_).count();
  entries_.push_back(std::move(r));
  return base_ + entries_.size() - 1;
}

void Journal::finish(size_t index, int status, bool faulted) {
  std::lock_guard lock(mu_);
  if (index < base_ || index - base_ >= entries_.size())
    return;  // cleared meanwhile
  entries_[index - base_].status = status;
  entries_[index - base_].faulted = faulted;
}

void Journal::setBody(size_t index, std::string body) {
  std::lock_guard lock(mu_);
  if (index < base_ || index - base_ >= entries_.size())
    return;
  entries_[index - base_].body = std::move(body);
}

std::vector<RecordedRequest> Journal::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void Journal::clear() {
  std::lock_guard lock(mu_);
  base_ += entries_.size();
  entries_.clear();
}

void Faults::add(Fault f) {
  std::transform(f.method.begin(), f.method.end(), f.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (f.count < 1)
    f.count = 1;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void Faults::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> Faults::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((it->method.empty() || it->method == method) && it->path == path) {
      Fault f = *it;
      if (--it->count <= 0)
        faults_.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

std::vector<Fault> Faults::pending() const {
  std::lock_guard lock(mu_);
  return faults_;
}

}  // namespace emulator
