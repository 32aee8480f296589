/*
 * Keeps bits as an unbounded integer in 32-bit words and converts it to and from base-62 text by
 * long division and multiplication. Intermediate values are 64 bits wide so that a word times 62
 * plus a carry fits. High zero words are dropped after changes, which the "0" text and the
 * defaulted equality rely on.
 */
#include "helpers/bitmap/bitmap.hpp"

#include <algorithm>

namespace trel::helpers::bitmap {
namespace {

constexpr std::string_view kDigits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kBase = 62;

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return -1;
}

}  // namespace

void BitMap::trim() {
  while (!words_.empty() && words_.back() == 0) words_.pop_back();
}

void BitMap::Set(size_t index, bool value) {
  size_t word = index / 32;
  uint32_t mask = uint32_t{1} << (index % 32);
  if (word >= words_.size()) {
    // Clearing a bit beyond the stored words needs no growth, since absent words read as zero.
    if (!value) return;
    words_.resize(word + 1, 0);
  }
  words_[word] = value ? (words_[word] | mask) : (words_[word] & ~mask);
  trim();
}

bool BitMap::Test(size_t index) const {
  size_t word = index / 32;
  return word < words_.size() && (words_[word] >> (index % 32)) & 1;
}

std::string BitMap::String() const {
  if (words_.empty()) return "0";
  std::vector<uint32_t> n = words_;
  std::string out;
  while (!n.empty()) {  // long division by 62, most significant word first
    uint64_t rem = 0;
    for (size_t i = n.size(); i-- > 0;) {
      // rem is at most 61, so the quotient fits in 32 bits. The value 63 gives digit 1 and
      // quotient 1, then digit 1 and quotient 0: "11".
      uint64_t cur = (rem << 32) | n[i];
      n[i] = static_cast<uint32_t>(cur / kBase);
      rem = cur % kBase;
    }
    out.push_back(kDigits[rem]);
    while (!n.empty() && n.back() == 0) n.pop_back();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<BitMap> NewBitMapFrom(std::string_view text) {
  BitMap b;
  if (text.empty()) return base::Fail(base::Errorf("bitmap string '{}' is invalid", text));
  for (char c : text) {
    int d = digitValue(c);
    if (d < 0) return base::Fail(base::Errorf("bitmap string '{}' is invalid", text));
    uint64_t carry = static_cast<uint64_t>(d);
    for (uint32_t& w : b.words_) {  // n = n * 62 + d
      uint64_t cur = uint64_t{w} * kBase + carry;
      w = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    // For "11" the first digit becomes the first word, 1, and the second makes it 1 * 62 + 1 = 63.
    // Leading zeros carry 0 and add no word.
    if (carry) b.words_.push_back(static_cast<uint32_t>(carry));
  }
  b.trim();
  return b;
}

}  // namespace trel::helpers::bitmap
