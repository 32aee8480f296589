/*
 * Gives each piece a logger whose sink calls back into write, which passes the first piece's lines
 * on and buffers the others. The loggers must not be used once this object is gone.
 */
#include "log/ordered.hpp"

namespace trel::log {

OrderedLines::~OrderedLines() {
  std::lock_guard lock(mu_);
  for (Slot& slot : slots_) slot.ended = true;
  flushReady();
}

OrderedLines::Piece OrderedLines::Begin() {
  std::lock_guard lock(mu_);
  const size_t number = first_ + slots_.size();
  slots_.emplace_back();
  const std::shared_ptr<Sink>& real = base_.SinkOf();
  auto sink = std::make_shared<Sink>([this, number](std::string_view line) { write(number, line); },
                                     real ? real->Min() : Level::kInfo);
  // If the base discards, WithSink does too, so write is never reached and the null sink never
  // used.
  return {number, base_.WithSink(std::move(sink))};
}

void OrderedLines::End(size_t number) {
  std::lock_guard lock(mu_);
  slots_.at(number - first_).ended = true;
  flushReady();
}

void OrderedLines::write(size_t number, std::string_view line) {
  std::lock_guard lock(mu_);
  if (number == first_) {
    base_.SinkOf()->Write(line);
    return;
  }
  slots_.at(number - first_).lines.emplace_back(line);
}

// Writes what the first pieces hold, dropping each that has ended, up to the first still running.
void OrderedLines::flushReady() {
  // With pieces 0, 1 and 2, End(1) pops nothing; End(0) then drops 0, writes out 1 and 2, and
  // leaves first_ at 2.
  while (!slots_.empty()) {
    Slot& head = slots_.front();
    for (const std::string& line : head.lines) base_.SinkOf()->Write(line);
    head.lines.clear();
    if (!head.ended) return;
    slots_.pop_front();
    first_++;
  }
}

}  // namespace trel::log
