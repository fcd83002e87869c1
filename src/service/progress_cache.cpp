#include "service/progress_cache.h"

#include <algorithm>
#include <mutex>

namespace framestash::service {
namespace {

bool isUTF8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Makes room for `need` bytes, growing geometrically but never past `budget`
// unless `need` itself is larger, so a buffer's capacity stays near its cap
// instead of doubling past it. reserve() on the buffer itself could not
// promise that: libstdc++ rounds a growing reserve up to twice the old
// capacity. A fresh string gets exactly what it asks for.
void growFor(std::string& buf, std::size_t need, std::size_t budget) {
  if (need <= buf.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(need, std::min(buf.capacity() * 2, budget)));
  bigger.append(buf);
  buf.swap(bigger);
}

}  // namespace

std::string LogOmissionLine(std::uint64_t omitted) {
  return "FrameStash: " + std::to_string(omitted) + " bytes of output omitted here.";
}

void ProgressCache::Start(std::int64_t id) {
  std::unique_lock lock(mu_);
  live_[id] = liveDownload{};
}

void ProgressCache::AppendLog(std::int64_t id, std::string_view line) {
  std::unique_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  append(it->second, line);
}

void ProgressCache::append(liveDownload& live, std::string_view line) const {
  const std::size_t n = line.size() + 1;
  if (!live.head_closed) {
    if (live.head.size() + n <= limits_.head) {
      growFor(live.head, live.head.size() + n, limits_.head);
      live.head.append(line);
      live.head.push_back('\n');
      return;
    }
    // The head ends at a line boundary; this line and everything after it
    // belong to the tail.
    live.head_closed = true;
  }
  std::string& tail = live.tail;
  if (tail.size() + n > tail.capacity() && live.tail_start > 0) {
    tail.erase(0, live.tail_start);
    live.tail_start = 0;
  }
  growFor(tail, tail.size() + n, limits_.tail + limits_.tail / 4);
  tail.append(line);
  tail.push_back('\n');
  trimTail(live);
}

void ProgressCache::trimTail(liveDownload& live) const {
  std::string& tail = live.tail;
  const std::uint64_t omitted_before = live.omitted;
  while (tail.size() - live.tail_start > limits_.tail) {
    // The tail always ends with a line feed, so there is one to find.
    const std::size_t nl = tail.find('\n', live.tail_start);
    if (nl + 1 == tail.size()) {
      // A single line longer than the whole tail: keep its end, starting at
      // a character boundary.
      std::size_t cut = tail.size() - limits_.tail;
      while (cut < tail.size() && isUTF8Continuation(tail[cut])) ++cut;
      live.omitted += cut - live.tail_start;
      live.tail_start = cut;
      break;
    }
    live.omitted += nl + 1 - live.tail_start;
    live.tail_start = nl + 1;
  }
  // Bytes already handed out past the head have moved or gone: the stored
  // copy must be rewritten. Output that was never handed out can go freely.
  if (live.omitted != omitted_before && live.stored > live.head.size()) live.rewrite = true;
  // Drop the dead front now and then rather than on every line, so each
  // byte is moved a bounded number of times.
  if (live.tail_start > limits_.tail / 4) {
    tail.erase(0, live.tail_start);
    live.tail_start = 0;
  }
}

std::size_t ProgressCache::textSize(const liveDownload& live) {
  std::size_t size = live.head.size() + (live.tail.size() - live.tail_start);
  if (live.omitted > 0) size += LogOmissionLine(live.omitted).size() + 1;
  return size;
}

std::string ProgressCache::textFrom(const liveDownload& live, std::size_t from) {
  std::string marker;
  if (live.omitted > 0) marker = LogOmissionLine(live.omitted) + "\n";
  const std::string_view pieces[] = {live.head, marker, std::string_view(live.tail).substr(live.tail_start)};
  std::string out;
  out.reserve(textSize(live) - std::min(from, textSize(live)));
  for (std::string_view piece : pieces) {
    if (from >= piece.size()) {
      from -= piece.size();
      continue;
    }
    out.append(piece.substr(from));
    from = 0;
  }
  return out;
}

std::string ProgressCache::Snapshot(std::int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return {};
  return textFrom(it->second, 0);
}

std::string ProgressCache::Recent(std::int64_t id, std::size_t max_bytes) const {
  std::shared_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return {};
  const std::size_t size = textSize(it->second);
  if (size <= max_bytes) return textFrom(it->second, 0);
  // One byte more than the window, to tell whether it begins a line: the
  // text up to the first line feed is a line cut by the window, or empty.
  std::string text = textFrom(it->second, size - max_bytes - 1);
  const std::size_t nl = text.find('\n');
  text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  return text;
}

LogBatch ProgressCache::TakeLogBatch(std::int64_t id) {
  std::unique_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return {};
  liveDownload& live = it->second;
  const std::size_t size = textSize(live);
  LogBatch batch;
  if (live.rewrite) {
    batch.kind = LogBatch::Kind::kReplace;
    batch.replaces = live.stored;
    batch.text = textFrom(live, 0);
    live.rewrite = false;
  } else if (live.stored < size) {
    batch.kind = LogBatch::Kind::kAppend;
    batch.text = textFrom(live, live.stored);
  } else {
    return {};
  }
  live.stored = size;
  return batch;
}

void ProgressCache::ReturnLogBatch(std::int64_t id, const LogBatch& batch) {
  std::unique_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  liveDownload& live = it->second;
  switch (batch.kind) {
    case LogBatch::Kind::kNone:
      return;
    case LogBatch::Kind::kAppend:
      // Handed out again with the next batch. If the cap has moved in the
      // meantime, rewrite is already set.
      if (batch.text.size() <= live.stored) {
        live.stored -= batch.text.size();
      } else {
        live.rewrite = true;
      }
      return;
    case LogBatch::Kind::kReplace:
      // The stored log still holds what it held before this batch.
      live.stored = batch.replaces;
      live.rewrite = true;
      return;
  }
}

void ProgressCache::Delete(std::int64_t id) {
  std::unique_lock lock(mu_);
  live_.erase(id);
}

std::size_t ProgressCache::HeldBytes(std::int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return 0;
  return it->second.head.capacity() + it->second.tail.capacity();
}

}  // namespace framestash::service
