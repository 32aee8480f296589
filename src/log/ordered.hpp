// The lines of pieces of work that run at the same time, written in the order the pieces were
// begun, as if they had run one after another: each piece logs into its own buffer, which reaches
// the real sink once every piece begun before it has ended.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace trel::log {

class OrderedLines {
 public:
  explicit OrderedLines(Logger base) : base_(std::move(base)) {}
  OrderedLines(const OrderedLines&) = delete;
  OrderedLines& operator=(const OrderedLines&) = delete;
  // Lines of pieces that never ended are written in order too.
  ~OrderedLines();

  // The next piece: its number and a logger (with the base's attributes) for its lines. The first
  // piece not yet ended writes straight through; later ones wait in memory.
  struct Piece {
    size_t number;
    Logger logger;
  };
  Piece Begin();
  // The piece has logged its last line.
  void End(size_t number);

 private:
  struct Slot {
    std::vector<std::string> lines;
    bool ended = false;
  };
  void write(size_t number, std::string_view line);
  void flushReady();  // mu_ held

  Logger base_;
  std::mutex mu_;
  std::deque<Slot> slots_;  // from the first piece not yet written out
  size_t first_ = 0;        // the number of slots_.front()
};

}  // namespace trel::log
